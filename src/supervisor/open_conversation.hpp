#pragma once
// Making a started agent usable: one `initialize`, then the request that opens the conversation.
// Every request that brings an agent up waits at most `runner_request_limit` for its reply; no
// lock is held while waiting.
//
//   auto answer = TRY(initialize_runner(supervisor, AgentId::Codex, *connection, app_version));

#include <chrono>
#include <expected>
#include <string_view>
#include <variant>

#include "acp/connection.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "util/oneshot.hpp"

namespace corvane {

class Supervisor;

inline constexpr std::chrono::seconds runner_request_limit{120};

// The outcome of waiting for one request's reply.
namespace runner_answer {
struct Result {
    acp::Json result;
};
struct Error {
    acp::Json error;
};
// No reply within the limit, or the connection closed first.
struct NoAnswer {};
}  // namespace runner_answer
using RunnerAnswer = std::variant<runner_answer::Result, runner_answer::Error, runner_answer::NoAnswer>;

[[nodiscard]] RunnerAnswer wait_runner_answer(ReplyReceiver<acp::RpcReply> reply,
                                            std::chrono::nanoseconds limit = runner_request_limit);

// A result as it is; no answer is "internal" "The session runner did not answer {method}."; an
// error reply gives its text, "runner-unavailable" for code -32000 and "internal" otherwise.
[[nodiscard]] std::expected<acp::Json, CommandError> runner_request_error(std::string_view method,
                                                                          RunnerAnswer reply);

// What the program tells every agent it can do: nothing of the file system nor a terminal.
[[nodiscard]] acp::Json client_capabilities();

// The `initialize` parameters for the agent: protocol 1, the capabilities with the agent's own
// `_meta` keys (asked without the extension flag), and "corvane" with `version` as client.
[[nodiscard]] acp::Json initialize_params(AgentId agent, std::string_view version);

// Sends `initialize` and waits for its answer; a "runner-unavailable" error carries the agent's
// readiness. The caller stops the process on an error.
[[nodiscard]] std::expected<acp::Json, CommandError> initialize_runner(
    Supervisor& supervisor, AgentId agent, acp::AcpConnection& connection, std::string_view version,
    std::chrono::nanoseconds limit = runner_request_limit);

}  // namespace corvane
