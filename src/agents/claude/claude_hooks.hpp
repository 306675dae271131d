#pragma once
// The PreToolUse hook commands Claude Code runs for side chats and "Show me" forks: POSIX shell
// text that reads the hook's event (JSON) on standard input. Every value placed into a command is
// single-quoted with each ' written as '\'' (`shell_quoted`).
//   std::string guard = side_chat_guard_script(name_file);
//   std::string rule = fork_rule_script(view_file, {"Read", "Write"});
//   std::string hook = side_chat_hook_command("/usr/bin/corvane", "review");
//   // "'/usr/bin/corvane' --side-chat-hook 'review' || true"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// The refusal a "Show me" fork's rule writes to standard error.
inline constexpr std::string_view fork_rule_refusal = "A fork that makes Show me may use its own file alone.";

// Runs this program's side-chat hook mode for the side chat; a failure of the hook mode never
// blocks the tool call ("|| true").
[[nodiscard]] std::string side_chat_hook_command(std::filesystem::path const& executable,
                                                 std::string_view side_chat_name);

// Allows every call while the `name` file is missing or empty, and every call of a subagent (the
// event names an `agent_id`); a SendMessage to the side chat named on the file's first line (as a
// JSON string) gets the file's second line printed: the ready-made answer that refuses it.
[[nodiscard]] std::string side_chat_guard_script(std::filesystem::path const& name_file);

// Refuses (exit code 2, the refusal on standard error) every call but one of the allowed tools on
// the fork's own view file, which gets the answer that asks for permission.
[[nodiscard]] std::string fork_rule_script(std::filesystem::path const& view_file,
                                           std::span<std::string const> allowed_tools);

}  // namespace corvane
