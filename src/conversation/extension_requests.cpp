/*
 * Sends one request to an agent, waits for the answer up to the caller's limit and sorts the
 * outcome into two layers. The outer error means that no answer came or that the agent lacks the
 * method; the inner reply holds the agent's result or its own error. The helpers beside it
 * recognise errors by code, so callers can tell an ended process from an agent that refused.
 */
#include "conversation/extension_requests.hpp"

#include <string>
#include <utility>
#include <variant>

#include "acp/rpc.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "util/reply_forwarder.hpp"

namespace corvane {

bool rpc_error_code_is(acp::Json const& error, std::int64_t code) {
    if (!error.is_object()) return false;
    auto const found = error.find("code");
    if (found == error.end() || !found->is_number_integer()) return false;
    // Without this, get() would wrap a huge unsigned code into a negative one:
    // 18446744073709519015 would read as -32601.
    if (found->is_number_unsigned()) return false;  // every code compared here is negative
    return found->get<std::int64_t>() == code;
}

bool process_gone(acp::Json const& error) { return rpc_error_code_is(error, acp::client_error_code); }

CommandError process_stopped() { return CommandError::make(ErrorCode::NotPending, std::string(process_stopped_text)); }

std::expected<ExtensionReply, CommandError> agent_extension_request(acp::AcpConnection& connection,
                                                                    std::string_view method, acp::Json params,
                                                                    std::string_view refusal,
                                                                    std::chrono::nanoseconds limit) {
    auto answer = wait_runner_answer(connection.request(method, std::move(params)), limit);
    if (auto* result = std::get_if<runner_answer::Result>(&answer)) return ExtensionReply(std::move(result->result));
    if (auto* error = std::get_if<runner_answer::Error>(&answer)) {
        if (rpc_error_code_is(error->error, acp::method_not_found_code))
            return std::unexpected(CommandError::make(ErrorCode::NotImplemented, std::string(refusal)));
        // The agent did answer, so the outer value is set and the caller must still check the
        // inner one.
        return ExtensionReply(std::unexpected(std::move(error->error)));
    }
    // No answer: the runner error's own wording of a missing reply.
    auto const none = runner_request_error(method, std::move(answer));
    return std::unexpected(none.error());
}

}  // namespace corvane
