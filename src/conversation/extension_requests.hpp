#pragma once
// The program's own "_corvane/" requests to a session's agent: sent on the session's connection,
// waited for with the caller's limit and no lock held, and the agent's "method not found" turned
// into the caller's refusal.
//
//   auto answer = TRY(agent_extension_request(*connection, "_corvane/mcpStatus", params,
//                                             "This session's agent cannot report its MCP servers.",
//                                             extension_request_limit));
//   if (!answer) return std::unexpected(CommandError::internal(rpc_error_text(answer.error())));
//
// The caller looks the connection up under the supervisor's lock, keeps its own reference,
// releases the lock and only then calls this; it looks the session up again afterwards.

#include <chrono>
#include <expected>
#include <string_view>

#include "acp/connection.hpp"
#include "model/commands.hpp"

namespace corvane {

// How long the program waits for each of its requests to an agent, and for a running command's
// output, which the page asks for often.
inline constexpr std::chrono::seconds extension_request_limit{120};
inline constexpr std::chrono::seconds live_output_limit{5};

// The agent's reply: its result, or its error value handed back unchanged.
using ExtensionReply = std::expected<acp::Json, acp::Json>;

// No reply within `limit` (or the reply channel closed first): "internal" "The session runner did
// not answer {method}."; an error whose code is the integer -32601: "not-implemented" with
// `refusal`. Every other error, the connection's own -32099 among them, is the caller's to judge.
[[nodiscard]] std::expected<ExtensionReply, CommandError> agent_extension_request(acp::AcpConnection& connection,
                                                                                  std::string_view method,
                                                                                  acp::Json params,
                                                                                  std::string_view refusal,
                                                                                  std::chrono::nanoseconds limit);

// The error's "code" is the JSON integer `code` (a floating-point -32601.0 is not).
[[nodiscard]] bool rpc_error_code_is(acp::Json const& error, std::int64_t code);
// The connection's own error for an agent process that ended before it answered.
[[nodiscard]] bool process_gone(acp::Json const& error);
// "not-pending" "The session's process stopped."
[[nodiscard]] CommandError process_stopped();

}  // namespace corvane
