#include "git/git_runner.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "util/paths.hpp"
#include "util/programs.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

[[nodiscard]] std::string lenient_trimmed(std::string_view bytes) {
    return std::string(trim_white_space(to_valid_utf8(bytes)));
}

}  // namespace

std::string git_spawn_error(std::string_view first_arg, Environment const& environment) {
    auto const path = environment_value(environment, "PATH");
    if (path && !path->empty() && !find_executable(environment, "git")) return "Git is not installed on this PC.";
    return fmt::format("git {} did not finish", first_arg);
}

std::expected<std::string, std::string> run_git(std::filesystem::path const& folder, Environment const& environment,
                                                std::vector<std::string> const& args, std::chrono::seconds limit) {
    Command command{.program = "git", .args = {"-C", folder.string()}, .environment = environment};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.environment.emplace_back("GIT_TERMINAL_PROMPT", "0");
    std::string_view const first = args.empty() ? std::string_view() : std::string_view(args.front());
    auto const ran = run_captured(command, limit);
    if (!ran) return std::unexpected(git_spawn_error(first, environment));
    if (ran->exit_code != 0) {
        std::string message = lenient_trimmed(ran->err);
        if (message.empty()) message = fmt::format("git {} failed", first);
        return std::unexpected(std::move(message));
    }
    return lenient_trimmed(ran->out);
}

std::shared_ptr<std::mutex> repository_lock(std::filesystem::path const& folder) {
    static std::mutex table_mutex;
    static auto* const table = new std::map<std::string, std::shared_ptr<std::mutex>>();
    auto const canonical = canonical_path(folder);
    std::string const key = canonical ? canonical->string() : folder.string();
    std::lock_guard lock(table_mutex);
    auto& entry = (*table)[key];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

}  // namespace corvane
