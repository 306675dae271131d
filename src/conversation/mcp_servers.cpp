/*
 * Reads an agent's list of MCP servers, and switches or reconnects one of them, by requests on the
 * session's connection. mcp_target looks the session up under the supervisor's lock and hands back
 * copies, so the requests that follow wait without the lock. Switching and reconnecting ignore
 * what the agent replied and end in mcp_servers, which looks the session up afresh and asks for
 * the list again.
 */
#include "conversation/mcp_servers.hpp"

#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "conversation/extension_requests.hpp"
#include "supervisor/readiness/agent_mcp_servers.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

constexpr std::string_view cannot_report_text = "This session's agent cannot report its MCP servers.";

}  // namespace

std::expected<McpTarget, CommandError> mcp_target(Supervisor& supervisor, std::string const& session_id) {
    auto state = supervisor.lock();
    SessionSlot const& slot = *TRY(find_session(*state, session_id));
    // Requests need both the connection and the agent's id for the conversation, which they carry
    // as sessionId.
    if (slot.runner == nullptr || !slot.acp_id)
        return std::unexpected(CommandError::make(
            ErrorCode::NotPending,
            fmt::format("{} is not running for this session. Send it a message, then /mcp again.",
                        adapter_for(slot.live.session.agent).display_name())));
    // The copied shared_ptr keeps the connection object alive once the lock is released, even if
    // the slot lets go of its runner during the wait.
    return McpTarget{*slot.acp_id, slot.runner, slot.mcp_entry_name};
}

std::expected<std::vector<McpServerStatus>, CommandError> mcp_servers(Supervisor& supervisor,
                                                                      std::string const& session_id) {
    McpTarget const target = TRY(mcp_target(supervisor, session_id));
    auto const answer = TRY(agent_extension_request(*target.connection, acp::method::corvane_mcp_status,
                                                    acp::Json{{"sessionId", target.acp_id}}, cannot_report_text,
                                                    extension_request_limit));
    if (!answer) {
        // An ended process is a state of the session, reported as not-pending; other errors from
        // the agent become internal ones with their own text.
        if (process_gone(answer.error())) return std::unexpected(process_stopped());
        return std::unexpected(CommandError::internal(rpc_error_text(answer.error())));
    }
    return read_server_entries(*answer, target.own_entry);
}

std::expected<std::vector<McpServerStatus>, CommandError> mcp_toggle(Supervisor& supervisor,
                                                                     std::string const& session_id,
                                                                     std::string const& name, bool enabled) {
    McpTarget target = TRY(mcp_target(supervisor, session_id));
    // Refused before anything is sent. When the slot has no name for its own entry, no name is
    // refused here.
    if (target.own_entry && *target.own_entry == name)
        return std::unexpected(CommandError::not_found("The corvane server stays on in every session."));
    (void)TRY(agent_extension_request(
        *target.connection, acp::method::corvane_mcp_toggle,
        acp::Json{{"enabled", enabled}, {"serverName", name}, {"sessionId", target.acp_id}}, cannot_report_text,
        extension_request_limit));
    // Whatever the agent answered, the list shows the state it reports now.
    target = {};
    // The emptied target gave up its reference to the old connection, so the second lookup decides
    // alone whether the session still has one. If it has none by now, the caller gets that error
    // although the toggle was sent.
    return mcp_servers(supervisor, session_id);
}

std::expected<std::vector<McpServerStatus>, CommandError> mcp_reconnect(Supervisor& supervisor,
                                                                        std::string const& session_id,
                                                                        std::string const& name) {
    McpTarget target = TRY(mcp_target(supervisor, session_id));
    (void)TRY(agent_extension_request(*target.connection, acp::method::corvane_mcp_reconnect,
                                      acp::Json{{"serverName", name}, {"sessionId", target.acp_id}},
                                      cannot_report_text, extension_request_limit));
    // As in mcp_toggle, an error value from the agent does not end the call, but a missing reply
    // or an unknown method already has.
    target = {};
    return mcp_servers(supervisor, session_id);
}

}  // namespace corvane
