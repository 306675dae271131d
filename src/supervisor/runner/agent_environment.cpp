/*
 * Builds PATH values and finds configuration folders from a list of name and value pairs, without
 * touching the disk or the process's own environment. The functions share no state and leave their
 * inputs unchanged.
 */
#include "supervisor/runner/agent_environment.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "json/ascii.hpp"
#include "platform/process/path_folders.hpp"

namespace corvane {

Environment agent_path_env(Environment const& environment, std::string_view value) {
    std::string name = "PATH";
    Environment result;
    result.reserve(environment.size() + 1);
    for (auto const& pair : environment) {
        // Every spelling is dropped here: with Path=/a, X=1, PATH=/b the result is X=1, then PATH
        // with the new value.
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
    std::vector<std::string_view> kept = platform::path_folders(fresh);
    if (current)
        for (std::string_view const folder : platform::path_folders(*current)) {
            // Added folders join `kept` too, so one that `current` repeats is appended once;
            // repeats within `fresh` stay.
            if (std::ranges::find(kept, folder) != kept.end()) continue;
            kept.push_back(folder);
            // With an empty fresh value, a leading colon would add an empty entry, which POSIX
            // reads as the current directory.
            if (!value.empty()) value += ':';
            value += folder;
        }
    return value;
}

std::optional<std::filesystem::path> env_folder(Environment const& environment, std::string_view name,
                                                std::optional<std::filesystem::path> const& home,
                                                std::filesystem::path const& fallback) {
    for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
        if (!json::equals_ignoring_ascii_case(it->first, name)) continue;
        // An empty last pair ends the search: an earlier pair of that name is not consulted, and
        // the fallback applies.
        if (it->second.empty()) break;
        std::filesystem::path const folder(it->second);
        if (folder.is_absolute()) return folder;
        return std::nullopt;
    }
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace corvane
