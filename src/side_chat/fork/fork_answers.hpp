#pragma once
// Nobody sits in front of a fork, so its requests are answered at once and by rule: permissions
// are rejected unless the caller's tool rule allows the tool (then "allow_once", never
// "allow_always"), questions are declined, anything else is not served. A fork that must stay
// read-only relies on a Claude Code hook; `check_hooks_enabled` refuses it before it starts when
// Claude Code's settings turn hooks off.
//
//   ToolCallMemory memory{.agent = AgentId::ClaudeCode};
//   acp::track_tool_call_update(memory.calls, update, allowed, reader);      // as updates arrive
//   answer_fork_request(*connection, id, method, params, fork_tool_allowed(view_file), memory);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acp/connection.hpp"
#include "acp/tool_calls.hpp"
#include "agents/runner_spec.hpp"
#include "model/enums.hpp"

namespace corvane {

// The caller's rule over (tool name, raw input): true allows the call.
using ToolRule = std::function<bool(std::optional<std::string> const& tool, acp::Json const& input)>;

// What the fork's earlier updates told of its tool calls, and whose adapter reads tool names.
struct ToolCallMemory {
    acp::ToolCallTracker calls;
    AgentId agent = AgentId::ClaudeCode;
};

inline constexpr std::string_view not_served_to_fork_text = "not served to a fork";

// Writes exactly one answer; a lost write is dropped (the fork's own waits see it go).
void answer_fork_request(acp::AcpConnection& connection, acp::Json const& id, std::string_view method,
                         acp::Json const& params, ToolRule const& rule, ToolCallMemory const& memory);

// One message the fork's reader delivered: a request is answered without a tool rule; anything
// else is dropped.
void answer_fork_message(acp::AcpConnection& connection, acp::AgentMessage const& message, AgentId agent);

// Claude Code's managed settings on this system.
inline constexpr std::string_view managed_settings_path = "/etc/claude-code/managed-settings.json";

// None when hooks are on (or the start does not rely on one); else the refusal text.
[[nodiscard]] std::optional<std::string> check_hooks_enabled(
    RunnerSpec const& start, std::filesystem::path const& working_folder, std::filesystem::path const& home,
    std::filesystem::path const& managed_settings = std::filesystem::path(managed_settings_path));

// The one-file rule: "Read", "Edit" or "Write" of exactly `path` (its `file_path`, byte for byte).
[[nodiscard]] bool fork_rule_allows(std::filesystem::path const& path, std::optional<std::string> const& tool,
                                    acp::Json const& input);
// The same rule as a callable that owns its path.
[[nodiscard]] ToolRule fork_tool_allowed(std::filesystem::path path);

}  // namespace corvane
