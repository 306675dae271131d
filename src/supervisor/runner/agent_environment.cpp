#include "supervisor/runner/agent_environment.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "json/ascii.hpp"

namespace corvane {

Environment agent_path_env(Environment const& environment, std::string_view value) {
    std::string name = "PATH";
    Environment result;
    result.reserve(environment.size() + 1);
    for (auto const& pair : environment) {
        if (json::equals_ignoring_ascii_case(pair.first, "path")) {
            name = pair.first;
            continue;
        }
        result.push_back(pair);
    }
    result.emplace_back(std::move(name), std::string(value));
    return result;
}

std::string refreshed_path(std::string_view fresh, std::optional<std::string_view> current) {
    std::string value(fresh);
    std::vector<std::string_view> kept;
    auto const each_folder = [](std::string_view path, auto&& visit) {
        while (!path.empty()) {
            auto const colon = path.find(':');
            if (auto const folder = path.substr(0, colon); !folder.empty()) visit(folder);
            path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
        }
    };
    each_folder(fresh, [&](std::string_view folder) { kept.push_back(folder); });
    if (current)
        each_folder(*current, [&](std::string_view folder) {
            if (std::ranges::find(kept, folder) != kept.end()) return;
            kept.push_back(folder);
            if (!value.empty()) value += ':';
            value += folder;
        });
    return value;
}

std::optional<std::filesystem::path> env_folder(Environment const& environment, std::string_view name,
                                                std::optional<std::filesystem::path> const& home,
                                                std::filesystem::path const& fallback) {
    for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
        if (!json::equals_ignoring_ascii_case(it->first, name)) continue;
        if (it->second.empty()) break;
        std::filesystem::path const folder(it->second);
        if (folder.is_absolute()) return folder;
        return std::nullopt;
    }
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace corvane
