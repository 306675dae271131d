#pragma once
// The method names of the agent protocol, written once: what the program sends, what agents send
// it, and the extension methods of the program and of the agents it knows. The texts are the wire's
// own; code names them by these constants, so a misspelt method is a compile error, not a request
// no agent answers.
//
//   auto reply = connection.request(acp::method::session_prompt, std::move(params));
//   if (note.method == acp::method::session_update) apply(note);

#include <string_view>

namespace corvane::acp::method {

// The protocol's own.
inline constexpr std::string_view initialize = "initialize";
inline constexpr std::string_view session_new = "session/new";
inline constexpr std::string_view session_load = "session/load";
inline constexpr std::string_view session_fork = "session/fork";
inline constexpr std::string_view session_prompt = "session/prompt";
inline constexpr std::string_view session_cancel = "session/cancel";
inline constexpr std::string_view session_update = "session/update";
inline constexpr std::string_view session_set_mode = "session/set_mode";
inline constexpr std::string_view session_set_config_option = "session/set_config_option";
inline constexpr std::string_view session_request_permission = "session/request_permission";
inline constexpr std::string_view elicitation_create = "elicitation/create";
// The agent withdraws one of its own requests.
inline constexpr std::string_view cancel_request = "$/cancel_request";

// Sending a message into a running turn.
inline constexpr std::string_view session_steering = "_session/steering";

// The program's own extension requests, answered by the adapters it ships.
inline constexpr std::string_view corvane_remote_control = "_corvane/remoteControl";
inline constexpr std::string_view corvane_mcp_status = "_corvane/mcpStatus";
inline constexpr std::string_view corvane_mcp_toggle = "_corvane/mcpToggle";
inline constexpr std::string_view corvane_mcp_reconnect = "_corvane/mcpReconnect";
inline constexpr std::string_view corvane_stop_task = "_corvane/stopTask";
inline constexpr std::string_view corvane_task_output = "_corvane/taskOutput";
inline constexpr std::string_view corvane_background_task = "_corvane/backgroundTask";
inline constexpr std::string_view corvane_rename_session = "_corvane/renameSession";
inline constexpr std::string_view corvane_rewind_point = "_corvane/rewindPoint";
inline constexpr std::string_view corvane_rewind_files = "_corvane/rewindFiles";

// Claude's adapter: one message of its SDK's stream.
inline constexpr std::string_view claude_sdk_message = "_claude/sdkMessage";

// An agent's report of its sign-in state.
inline constexpr std::string_view auth_status_update = "_auth/status_update";

// Kiro's extension methods.
inline constexpr std::string_view kiro_secret_get = "_kiro/secret/get";
inline constexpr std::string_view kiro_secret_store = "_kiro/secret/store";
inline constexpr std::string_view kiro_secret_delete = "_kiro/secret/delete";
inline constexpr std::string_view kiro_open_external_url = "_kiro/openExternalUrl";
inline constexpr std::string_view kiro_mcp_status = "_kiro/mcp/status";
inline constexpr std::string_view kiro_mcp_reset_server = "_kiro/mcp/resetServer";

}  // namespace corvane::acp::method
