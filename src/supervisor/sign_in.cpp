/*
 * Drives one sign-in as a loop on the job's thread. The delivery sink pushes the process's
 * messages into a locked queue; the loop takes them one at a time, reads the MCP server's status
 * from each and moves through two phases, before and after the reset request, told apart by
 * `sent_at`. Flags shared through the job (browser opened, odd request, login stored) decide how
 * an ending is judged. Whichever way the loop ends, the connection is killed before the single
 * outcome is sent.
 */
#include "supervisor/sign_in.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

void SignInMessages::push(acp::AgentMessage message) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(message));
    }
    // Notified after the lock is let go, so the woken thread does not run straight into a held
    // mutex. One wake-up is enough because a single thread waits.
    m_ready.notify_one();
}

std::optional<acp::AgentMessage> SignInMessages::wait_for(std::chrono::nanoseconds limit, std::stop_token const& stop) {
    std::unique_lock lock(m_mutex);
    // The queue is tested before sleeping, so a message pushed earlier is not missed. One still
    // queued is handed out even after a stop was asked for, which is why `run_sign_in` tests the
    // stop itself.
    if (!m_ready.wait_for(lock, stop, limit, [&] { return !m_queue.empty(); })) return std::nullopt;
    acp::AgentMessage message = std::move(m_queue.front());
    m_queue.pop_front();
    return message;
}

acp::AgentMessageSink sign_in_delivery(std::shared_ptr<SignInMessages> messages) {
    // The closure holds its own reference, so the queue lives as long as the sink does. A batch is
    // split in order, with one wake-up for each message.
    return [messages = std::move(messages)](acp::AgentBatch&& batch) {
        for (auto& message : std::move(batch).messages()) messages->push(std::move(message));
    };
}

std::string sign_in_failure_text(AgentId agent, bool browser_opened) {
    auto const name = adapter_for(agent).display_name();
    return browser_opened ? fmt::format("{} did not sign in to corvane.", name)
                          : fmt::format("{} could not reach corvane.", name);
}

void note_agent_keeps_no_corvane_login(Supervisor& supervisor, AgentId agent, LoginKey const& key,
                                       std::string_view reason) {
    fmt::print(stderr, "corvane sessions: {} keeps no corvane login: {}\n", adapter_for(agent).display_name(), reason);
    auto state = supervisor.lock();
    NoLoginNote note;
    if (auto const runner = state->runner_table.find(agent); runner != state->runner_table.end())
        note.version = runner->second.status.version;
    note.noted_at = supervisor.clock().now();
    // A newer note for the same agent and login replaces the earlier one, version and time
    // together.
    state->no_login_notes.insert_or_assign({agent, login_store_key(key)}, std::move(note));
}

namespace {

[[nodiscard]] bool is_set(std::shared_ptr<std::atomic<bool>> const& flag) { return flag && flag->load(); }

}  // namespace

void run_sign_in(SignInJob job) {
    Supervisor& supervisor = *job.supervisor;
    Clock& clock = supervisor.clock();
    auto const start = clock.now();
    auto const name = adapter_for(job.agent).display_name();
    std::string const did_not_sign_in = fmt::format("{} did not sign in to corvane.", name);

    auto const odd_request = [&] { return job.login_flags && job.login_flags->odd_request.load(); };
    // Starts as the reason for the one ending that sets none: the step limit passing after the
    // request with no browser opened.
    std::string reason(no_browser_opened);
    // A reason set by the limit, an error answer, the end of the process or a status gives way to
    // the malformed login request that may lie behind it.
    auto const fail = [&](std::string text) { reason = odd_request() ? std::string(odd_login_request) : std::move(text); };

    // Shared with the reply handler given to `send_request`, so it stays valid if an answer comes
    // after the loop has ended.
    auto const reply_slot = std::make_shared<acp::ReplyErrorSlot>();
    std::optional<Clock::Instant> sent_at;
    bool signed_in = false;

    for (;;) {
        auto const elapsed = clock.now() - start;
        if (elapsed > job.times.limit || job.stop.stop_requested()) {
            fail(did_not_sign_in);
            break;
        }
        // No status has led to a reset request in time. The reason is set directly, not through
        // `fail`, so this ending leaves no login note even when an odd request was seen.
        if (!sent_at && elapsed > job.times.step_limit) {
            reason = did_not_sign_in;
            break;
        }
        std::optional<std::pair<std::int64_t, std::string>> error;
        {
            std::lock_guard lock(reply_slot->mutex);
            if (reply_slot->failed) error.emplace(reply_slot->code, reply_slot->message);
        }
        if (error) {
            // An agent that does not know the method cannot sign in this way at all, so this
            // reason is noted below; other errors are only logged and end as an ordinary failure.
            if (error->first == acp::method_not_found_code) {
                reason = sign_in_request_unknown;
            } else {
                fmt::print(stderr, "corvane sessions: {} would not start the sign-in: {}\n", name, error->second);
                fail(did_not_sign_in);
            }
            break;
        }
        // Once the browser is open this limit no longer applies, and the person has whatever
        // remains of the whole limit.
        if (sent_at && clock.now() - *sent_at > job.times.step_limit && !is_set(job.browser_opened)) break;

        // Never negative, since `elapsed` past the limit has already ended the loop. With a limit
        // of 300 s and a pass of 1 s, at 299.6 s the wait is 0.4 s.
        auto const wait = std::min<std::chrono::nanoseconds>(job.times.limit - elapsed, job.times.pass);
        auto message = job.messages->wait_for(wait, job.stop);
        if (!message) continue;
        if (std::holds_alternative<acp::AgentEnded>(*message)) {
            fail(sign_in_failure_text(job.agent, is_set(job.browser_opened)));
            break;
        }
        auto const* notification = std::get_if<acp::AgentNotification>(&*message);
        if (notification == nullptr) continue;
        auto const status = job.extension->mcp_server_status(notification->method, notification->params, job.server_name);
        // Messages about something else and a server still starting change nothing; the limits
        // above keep running.
        if (!status || *status == McpServerState::Pending) continue;

        if (!sent_at) {
            if (*status == McpServerState::Failed) {
                fail(sign_in_failure_text(job.agent, is_set(job.browser_opened)));
                break;
            }
            // Already connected and no other account wanted: done without a request, so `sent_at`
            // stays empty and no stored login is recorded below.
            if (*status == McpServerState::Connected && !job.again) {
                signed_in = true;
                break;
            }
            // Reached when the server is neither failed nor pending, or is connected while `again`
            // asks for a fresh login.
            auto request = job.extension->mcp_reset_request(job.agent_session_id, job.server_name);
            job.connection->send_request(request.method, std::move(request.params),
                                         acp::record_reply_error(reply_slot));
            sent_at = clock.now();
            continue;
        }
        if (*status == McpServerState::Connected) {
            signed_in = true;
            // Connected, yet nothing was stored through the client logins: the sign-in still
            // counts as a success, but the agent is noted as keeping no login.
            if (!job.login_flags || !job.login_flags->stored_since_open.load())
                note_agent_keeps_no_corvane_login(supervisor, job.agent, job.login_key, connected_storing_nothing);
            break;
        }
        // After the request, any status other than pending or connected is final.
        fail(sign_in_failure_text(job.agent, is_set(job.browser_opened)));
        break;
    }

    job.connection->kill();
    if (signed_in) {
        // Only a sign-in that went through the request updates the stored login's time. The state
        // lock ends with this block, before the outcome is sent.
        if (sent_at) {
            auto state = supervisor.lock();
            state->stored_logins.insert_or_assign({job.agent, login_store_key(job.login_key)}, clock.now());
        }
        (void)job.outcome.send(sign_in_outcome::SignedIn{});
        return;
    }
    // These reasons say something about the agent, so they are noted under their own wording,
    // while the receiver gets the general sentence.
    if (reason == no_browser_opened || reason == sign_in_request_unknown || reason == odd_login_request) {
        note_agent_keeps_no_corvane_login(supervisor, job.agent, job.login_key, reason);
        (void)job.outcome.send(sign_in_outcome::Failed{did_not_sign_in});
        return;
    }
    (void)job.outcome.send(sign_in_outcome::Failed{std::move(reason)});
}

}  // namespace corvane
