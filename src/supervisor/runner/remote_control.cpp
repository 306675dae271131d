/*
 * Sends the agent a request to switch remote control and interprets the reply. The reply and the
 * end of the wait arrive as two separate inbox messages, both carrying the process generation and
 * a request number, so whoever reads the inbox can tell them from those of an earlier request or
 * process. Reading the reply is a pure function of its arguments: it yields an outcome and leaves
 * the session's state alone.
 */
#include "supervisor/runner/remote_control.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "json/members.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/session_views.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/log_lines.hpp"

namespace corvane {

void request_remote_control(Supervisor& supervisor, SessionSlot& slot, bool enabled) {
    if (slot.runner == nullptr || !slot.inbox || !slot.acp_id) return;
    // The callbacks below hold copies of the inbox sender and the numbers, never the slot, because
    // they may run after this call has returned and the lock is released.
    std::shared_ptr<acp::AcpConnection> const runner = slot.runner;
    InboxSender const inbox = *slot.inbox;
    // Switching on and then off gives, say, numbers 1 and 2; a late notice for 1 can then be told
    // from the wait for 2.
    std::uint64_t const request_no = ++slot.remote_request;
    std::uint64_t const generation = slot.runner_generation;

    acp::Json params{{"sessionId", *slot.acp_id}, {"enabled", enabled}};
    if (enabled) {
        std::string name = untitled_session_name(slot.live.session);
        // The name is copied here because it may be moved into the slot below.
        params["name"] = name;
        // With a known bridge the agent is asked to reattach to it and no name is remembered;
        // without one, the name sent is kept in the slot.
        if (slot.remote_bridge) {
            params["reattachSessionId"] = *slot.remote_bridge;
            slot.remote_name.reset();
        } else {
            slot.remote_name = std::move(name);
        }
    }

    // The sink may run at once, on this thread, when the pipe to the agent is already closed: it
    // only posts to the inbox and never touches the supervisor's state.
    runner->send_request(remote_control_method, std::move(params),
                         [inbox, generation, request_no, enabled](acp::RpcReply reply) {
                             (void)inbox.send(InboxMessage{
                                 generation, InboxMessage::RemoteControlAnswer{request_no, enabled, std::move(reply)}});
                         });

    // Armed for switching off as well as on. The answer does not cancel it, so the notice also
    // arrives after an answered request.
    auto const armed = supervisor.timers().after(slot.remote_wait, [inbox, generation, request_no] {
        (void)inbox.send(InboxMessage{generation, InboxMessage::RemoteControlUnanswered{request_no}});
    });
    if (armed == TimerService::no_timer)
        log_line(fmt::format("corvane sessions: {}: no timer for the remote-control wait; only the agent's answer "
                             "settles it",
                             slot.live.session.id));
}

namespace {

using json_read::member;

}  // namespace

// The checks run in order: a failed reply, then "refused", then "answer". A refusal therefore wins
// even if an answer stands beside it.
RemoteOutcome read_remote_outcome(acp::RpcReply const& reply, bool enabling, std::string_view prefix) {
    if (!reply) {
        if (reply.error().code() == acp::client_error_code) return remote_outcome::Ignore{};
        return remote_outcome::Refusal{rpc_error_text(reply.error().value()), false};
    }
    acp::Json const& result = *reply;
    // The member's presence is enough. If its value is not a string, the result is still a
    // refusal, only without words.
    if (auto const* refused = member(result, "refused")) {
        std::optional<std::string> words;
        if (refused->is_string()) words = refused->get<std::string>();
        return remote_outcome::Refusal{std::move(words), false};
    }
    acp::Json const* answer = member(result, "answer");
    // Only an explicit null answer confirms switching off; a missing or different answer says
    // nothing.
    if (!enabling) {
        if (answer != nullptr && answer->is_null()) return remote_outcome::TurnedOff{};
        return remote_outcome::Nothing{};
    }
    acp::Json const* url = answer ? member(*answer, "session_url") : nullptr;
    acp::Json const* bridge = answer ? member(*answer, "bridge_session_id") : nullptr;
    // An empty prefix must be ruled out by itself, because every string starts with the empty
    // string.
    bool const address = url != nullptr && url->is_string() && !prefix.empty() &&
                         url->get_ref<std::string const&>().starts_with(prefix);
    bool const bridged = bridge != nullptr && bridge->is_string() && !bridge->get_ref<std::string const&>().empty();
    if (address && bridged) return remote_outcome::Address{url->get<std::string>(), bridge->get<std::string>()};
    return remote_outcome::Refusal{std::nullopt, true};
}

}  // namespace corvane
