/*
 * Sends an agent its `initialize` request and reduces whatever comes back to a JSON result or a
 * `CommandError`. A reply passes two stages: the wait sorts it into result, error or no answer,
 * and the next stage turns the last two into errors a command can return. The request's
 * capabilities are a fixed object with the agent's own keys laid over its `_meta`.
 */
#include "supervisor/open_conversation.hpp"

#include <string>
#include <utility>

#include "agents/agent_adapter.hpp"
#include "agents/agent_extension.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

RunnerAnswer wait_runner_answer(ReplyReceiver<acp::RpcReply> reply, std::chrono::nanoseconds limit) {
    auto got = reply.wait_for(limit);
    // There are two layers to unpack: an empty outer value means no reply came, and otherwise the
    // inner one holds either the result or the error.
    if (!got) return runner_answer::NoAnswer{};
    if (*got) return runner_answer::Result{std::move(**got)};
    return runner_answer::Error{got->error().value()};
}

std::expected<acp::Json, CommandError> runner_request_error(std::string_view method, RunnerAnswer reply) {
    if (auto* result = std::get_if<runner_answer::Result>(&reply)) return std::move(result->result);
    if (auto* error = std::get_if<runner_answer::Error>(&reply)) {
        // An error that is not an object has no code to read. `contains` has to come before the
        // lookup, because indexing a const JSON object with a missing key is undefined. Only an
        // integer -32000 matches; the text "-32000" ends as `Internal`.
        auto const* code = error->error.is_object() ? &error->error : nullptr;
        bool const signed_out = code && code->contains("code") && (*code)["code"].is_number_integer() &&
                                (*code)["code"].get<std::int64_t>() == -32000;
        return std::unexpected(CommandError::make(signed_out ? ErrorCode::RunnerUnavailable : ErrorCode::Internal,
                                                  rpc_error_text(error->error)));
    }
    return std::unexpected(
        CommandError::make(ErrorCode::Internal, "The session runner did not answer " + std::string(method) + "."));
}

acp::Json client_capabilities() {
    return acp::Json{
        {"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
        {"terminal", false},
        {"elicitation", {{"form", acp::Json::object()}}},
        {"session", {{"notices", acp::Json::object()}, {"compaction", acp::Json::object()}}},
        {"_meta", {{"subagent-transcript", true}}},
    };
}

acp::Json initialize_params(AgentId agent, std::string_view version) {
    auto capabilities = client_capabilities();
    if (auto const* extension = adapter_for(agent).extension()) {
        auto const own = extension->client_capabilities_meta(false);
        // Anything but an object is ignored. An agent's key replaces a shared one of the same
        // name, so an extension can turn "subagent-transcript" off for itself.
        if (own.is_object())
            for (auto const& [key, value] : own.items()) capabilities["_meta"][key] = value;
    }
    return acp::Json{
        {"protocolVersion", 1},
        {"clientCapabilities", std::move(capabilities)},
        {"clientInfo", {{"name", "corvane"}, {"version", std::string(version)}}},
    };
}

std::expected<acp::Json, CommandError> initialize_runner(Supervisor& supervisor, AgentId agent,
                                                         acp::AcpConnection& connection, std::string_view version,
                                                         std::chrono::nanoseconds limit) {
    auto reply = wait_runner_answer(connection.request("initialize", initialize_params(agent, version)), limit);
    auto answer = runner_request_error("initialize", std::move(reply));
    // Both a missing answer (`Internal`) and a -32000 reply (`RunnerUnavailable`) pass through
    // here, so the supervisor sees every failed `initialize` along with its agent.
    if (!answer) return std::unexpected(supervisor.runner_unavailable_reply(std::move(answer.error()), agent));
    return answer;
}

}  // namespace corvane
