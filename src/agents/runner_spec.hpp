#pragma once
// What a session's runner is started and opened with. The supervisor builds it for a session;
// side chats and forks build their own with the fork fields filled. The adapters read the agent,
// the instructions folder and the options (turn limit, hook choice).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/enums.hpp"
#include "util/run_captured.hpp"

namespace corvane {

// The conversation a fork continues.
struct ForkDescription {
    std::string conversation;
    bool operator==(ForkDescription const&) const = default;
};

// The PreToolUse guard a Claude Code runner gets, if any.
namespace runner_hook {
// A side chat's guard run as a shell script over its `name` file.
struct SideChatScript {
    std::filesystem::path name_file;
    bool operator==(SideChatScript const&) const = default;
};
// The "Show me" fork's rule: its own view file and the tools it may call.
struct ShowMeRule {
    std::filesystem::path view_file;
    std::vector<std::string> allowed_tools;
    bool operator==(ShowMeRule const&) const = default;
};
// A side chat's guard run by this program's hook mode.
struct SideChatHookMode {
    std::filesystem::path executable;
    std::string side_chat_name;
    bool operator==(SideChatHookMode const&) const = default;
};
}  // namespace runner_hook

using RunnerHook = std::variant<std::monostate, runner_hook::SideChatScript, runner_hook::ShowMeRule,
                                runner_hook::SideChatHookMode>;

struct RunnerSpec {
    AgentId agent = AgentId::ClaudeCode;
    // The session's own folder for instruction files ({store}/instructions/{session id}).
    std::optional<std::filesystem::path> instructions_folder;
    // The session's side-chat `name` file.
    std::optional<std::filesystem::path> side_chat_name_file;
    // Absent for a conversation of its own.
    std::optional<ForkDescription> fork;
    // 0 counts as no fork even when a description is present.
    std::uint8_t fork_kind = 0;
    bool read_only_by_hook = false;
    bool default_mode_asked = false;
    // The program's folder for the agent's background-command output files; absent when it
    // could not be made.
    std::optional<std::filesystem::path> task_output_folder;
    // Added to the runner's environment after everything else.
    Environment extra_environment;
    std::optional<std::uint64_t> max_turns;
    RunnerHook hook;
    // A side chat's: the name it addresses its session by (none for an agent without hooks), that
    // it refuses slash commands, the session's `beside` marker while it runs, and that it never
    // takes the session's Chrome switch.
    std::optional<std::string> message_target;
    bool refuses_commands = false;
    std::optional<BesideKind> beside;
    bool without_session_chrome = false;

    bool operator==(RunnerSpec const&) const = default;
};

}  // namespace corvane
