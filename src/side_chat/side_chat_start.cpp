/*
 * Builds the settings that start a side chat's agent as a fork of its session. make_side_chat_hook
 * gets the program's path from own_program_path, refuses a path or name with a NUL, and hands both
 * to side_chat_runner_start, which fills the RunnerSpec.
 */
#include "side_chat/side_chat_start.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace corvane {

namespace fs = std::filesystem;

RunnerSpec side_chat_runner_start(AgentId agent, fs::path const& program, std::string_view session_name) {
    RunnerSpec start;
    start.agent = agent;
    start.fork = ForkDescription{};
    start.fork_kind = side_chat_fork_kind;
    start.refuses_commands = true;
    start.beside = BesideKind::SideChat;
    start.without_session_chrome = true;
    if (agent != AgentId::Opencode) {
        // OpenCode is left without a target, and side_ask then clears the peer link instead of
        // setting one.
        start.message_target = std::string(session_name);
        start.hook = runner_hook::SideChatHookMode{program, std::string(session_name)};
    }
    return start;
}

std::expected<fs::path, std::string> own_program_path() {
    static std::once_flag once;
    // The first call's result is kept, a failure too, so later calls do not try again.
    static std::expected<fs::path, std::string> resolved = std::unexpected(std::string());
    std::call_once(once, [] {
        std::error_code error;
        fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (error) {
            resolved = std::unexpected(error.message());
            return;
        }
        constexpr std::string_view deleted = " (deleted)";
        if (std::string const& text = self.native(); text.ends_with(deleted)) {
            fs::path const stripped = text.substr(0, text.size() - deleted.size());
            std::error_code exists;
            // "/opt/app (deleted)" becomes "/opt/app" only if a regular file is there; otherwise
            // the marked text stays.
            if (fs::is_regular_file(stripped, exists)) self = stripped;
        }
        resolved = std::move(self);
    });
    return resolved;
}

std::expected<RunnerSpec, CommandError> make_side_chat_hook(AgentId agent, std::string_view session_name) {
    auto const fail = [](std::string_view why) {
        return std::unexpected(
            CommandError::make(ErrorCode::Internal, fmt::format("The side chat's hook could not be named: {}", why)));
    };
    auto program = own_program_path();
    if (!program) return fail(program.error());
    // A NUL would cut the text short wherever it is used as a C string.
    if (program->native().find('\0') != std::string::npos) return fail("the program's path holds a NUL");
    if (session_name.find('\0') != std::string_view::npos) return fail("the name holds a NUL");
    return side_chat_runner_start(agent, *program, session_name);
}

}  // namespace corvane
