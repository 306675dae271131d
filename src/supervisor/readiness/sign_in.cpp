/*
 * Drives one browser sign-in from the claim of an agent's place to its outcome. A claimed slot
 * sits in the supervisor's set until it is released, which also refreshes the agent's readiness.
 * The sign-in loop reads the agent's messages in batches and works in two phases split by
 * `sent_at`: first it waits for a server status worth acting on, then it sends the reset request
 * and judges the next settled status. Failure reasons that mean the agent keeps no login are
 * stored as a note instead of being shown to the person.
 */
#include "supervisor/readiness/sign_in.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/supervisor.hpp"
#include "util/log_lines.hpp"

namespace corvane {

// The set insertion is both the test and the claim, made under one lock, so two callers cannot
// both get the place. `m_held` is set only after it succeeded: a refused claim creates no slot,
// and so nothing that could release the other holder's place.
std::expected<SignInSlot, CommandError> SignInSlot::claim(Supervisor& supervisor, AgentId agent) {
    if (!supervisor.lock()->corvane_sign_ins.insert(agent).second)
        return std::unexpected(CommandError::make(ErrorCode::NotPending, std::string(sign_in_already_open)));
    SignInSlot slot(supervisor, agent);
    slot.m_held = true;
    return slot;
}

// Takes the held mark from the source, so its destructor releases nothing and the place is given
// up once, by the last owner.
SignInSlot::SignInSlot(SignInSlot&& other) noexcept
    : m_supervisor(other.m_supervisor), m_agent(other.m_agent), m_held(std::exchange(other.m_held, false)) {}

SignInSlot& SignInSlot::operator=(SignInSlot&& other) noexcept {
    if (this != &other) {
        // The place held so far must be given up before its agent is overwritten, or that agent
        // would stay in the set and refuse later sign-ins.
        release();
        m_supervisor = other.m_supervisor;
        m_agent = other.m_agent;
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

void SignInSlot::release() {
    // The mark is cleared before the work, so the destructor after an explicit release finds
    // nothing to do.
    if (!std::exchange(m_held, false)) return;
    // The lock is a temporary that ends with this statement. The refresh below takes the lock
    // itself, so the two cannot be joined under one lock.
    m_supervisor->lock()->corvane_sign_ins.erase(m_agent);
    refresh_agent_readiness(*m_supervisor, m_agent);
}

std::string did_not_sign_in_text(AgentId agent) {
    return fmt::format("{} did not sign in to corvane.", adapter_for(agent).display_name());
}

std::string sign_in_failure_text(AgentId agent, bool browser_opened) {
    auto const name = adapter_for(agent).display_name();
    return browser_opened ? did_not_sign_in_text(agent)
                          : fmt::format("{} could not reach corvane.", name);
}

void note_agent_keeps_no_corvane_login(Supervisor& supervisor, AgentId agent, LoginKey const& key,
                                       std::string_view reason) {
    log_line(fmt::format("corvane sessions: {} keeps no corvane login: {}", adapter_for(agent).display_name(),
                         quote_outside(reason)));
    auto state = supervisor.lock();
    NoLoginNote note;
    // An agent without a runner entry leaves the version at its default; the note is stored all
    // the same.
    if (auto const runner = state->runner_table.find(agent); runner != state->runner_table.end())
        note.version = runner->second.status.version;
    note.noted_at = supervisor.clock().now();
    state->no_login_notes.insert_or_assign({agent, login_store_key(key)}, std::move(note));
}

namespace {

// A missing flag reads as not set.
[[nodiscard]] bool is_set(std::shared_ptr<std::atomic<bool>> const& flag) { return flag && flag->load(); }

// The runner's messages one by one, as its connection delivered them in batches.
class RunnerMessages {
public:
    explicit RunnerMessages(Receiver<InboxMessage>& inbox) : m_inbox(inbox) {}

    // The next message of the agent, or none when nothing came within `limit` or `stop` was asked
    // for. An inbox that every sender left reads as the end of the agent's output.
    [[nodiscard]] std::optional<acp::AgentMessage> next(std::chrono::nanoseconds limit, std::stop_token const& stop) {
        // Fixed once for the whole call, so messages that are skipped do not extend the wait.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // What is left of the last batch goes out before the inbox is looked at again, without
            // waiting and whatever `stop` says. The index moves on before the type is tested, so
            // messages that are not the agent's are dropped here.
            while (m_next < m_unpacked.size()) {
                auto* agent = std::get_if<InboxMessage::Agent>(&m_unpacked[m_next++].payload);
                if (agent != nullptr) return std::move(agent->message);
            }
            m_unpacked.clear();
            m_next = 0;
            if (m_inbox.closed()) return acp::AgentEnded{};
            auto received = m_inbox.recv_until(deadline, stop);
            if (!received) return std::nullopt;
            unpack_agent_lines(std::move(*received), m_unpacked);
        }
    }

private:
    Receiver<InboxMessage>& m_inbox;
    std::vector<InboxMessage> m_unpacked;
    std::size_t m_next = 0;
};

}  // namespace

namespace {

// Returns SignedIn or Failed, never OpenBrowser, which comes from the opener. The job is only
// borrowed, so its slot is still held when this returns.
[[nodiscard]] SignInOutcome sign_in_until_done(SignInJob& job) {
    Supervisor& supervisor = *job.supervisor;
    Clock& clock = supervisor.clock();
    auto const start = clock.now();
    auto const name = adapter_for(job.agent).display_name();
    std::string const did_not_sign_in = did_not_sign_in_text(job.agent);

    auto const odd_request = [&] { return job.login_flags && job.login_flags->odd_request.load(); };
    // The starting reason stands only if the loop ends without setting another, which is the case
    // when the browser did not open in time after the reset request.
    std::string reason(no_browser_opened);
    // A reason set by the limit, an error answer, the end of the process or a status gives way to
    // the malformed login request that may lie behind it.
    auto const fail = [&](std::string text) { reason = odd_request() ? std::string(odd_login_request) : std::move(text); };

    RunnerMessages messages(job.messages);
    // Shared with the reply handler, which may still hold it when this loop has ended; the fields
    // are read under its mutex.
    auto const reply_slot = std::make_shared<acp::ReplyErrorSlot>();
    std::optional<Clock::Instant> sent_at;
    bool signed_in = false;

    for (;;) {
        auto const elapsed = clock.now() - start;
        if (elapsed > job.times.limit || job.stop.stop_requested()) {
            fail(did_not_sign_in);
            break;
        }
        // No status led to a reset request in time. With the default times this ends the sign-in
        // after 30 s instead of the full 300 s.
        if (!sent_at && elapsed > job.times.step_limit) {
            reason = did_not_sign_in;
            break;
        }
        // Copied out so that the reply's mutex is not held while the error is logged and judged.
        std::optional<std::pair<std::int64_t, std::string>> error;
        {
            std::lock_guard lock(reply_slot->mutex);
            if (reply_slot->failed) error.emplace(reply_slot->code, reply_slot->message);
        }
        if (error) {
            if (error->first == acp::method_not_found_code) {
                reason = sign_in_request_unknown;
            } else {
                log_line(fmt::format("corvane sessions: {} would not start the sign-in: {}", name, quote_outside(error->second)));
                fail(did_not_sign_in);
            }
            break;
        }
        // The step limit counts anew from the request: sent at 12 s with the default times, it
        // runs out after 42 s. Once the browser is open only the whole limit applies, since the
        // person may need longer.
        if (sent_at && clock.now() - *sent_at > job.times.step_limit && !is_set(job.browser_opened)) break;

        // Never negative, because the limit was checked against the same `elapsed`. With 0.4 s
        // left of the limit and a pass of 1 s it waits 0.4 s.
        auto const wait = std::min<std::chrono::nanoseconds>(job.times.limit - elapsed, job.times.pass);
        auto message = messages.next(wait, job.stop);
        if (!message) continue;
        if (std::holds_alternative<acp::AgentEnded>(*message)) {
            fail(sign_in_failure_text(job.agent, is_set(job.browser_opened)));
            break;
        }
        auto const* notification = std::get_if<acp::AgentNotification>(&*message);
        if (notification == nullptr) continue;
        auto const status = job.extension->mcp_server_status(notification->method, notification->params, job.server_name);
        // Pending settles nothing, and no value means the notification gives no status for this
        // server.
        if (!status || *status == McpServerState::Pending) continue;

        if (!sent_at) {
            if (*status == McpServerState::Failed) {
                fail(sign_in_failure_text(job.agent, is_set(job.browser_opened)));
                break;
            }
            // With `again` set, a connected server goes on to the reset below, because its present
            // login belongs to another account.
            if (*status == McpServerState::Connected && !job.again) {
                signed_in = true;
                break;
            }
            auto request = job.extension->mcp_reset_request(job.agent_session_id, job.server_name);
            job.connection->send_request(request.method, std::move(request.params),
                                         acp::record_reply_error(reply_slot));
            // From here on a status is read as the result of the reset: Connected succeeds and
            // anything else that is settled fails.
            sent_at = clock.now();
            continue;
        }
        if (*status == McpServerState::Connected) {
            signed_in = true;
            if (!job.login_flags || !job.login_flags->stored_since_open.load())
                note_agent_keeps_no_corvane_login(supervisor, job.agent, job.login_key, connected_storing_nothing);
            break;
        }
        fail(sign_in_failure_text(job.agent, is_set(job.browser_opened)));
        break;
    }

    // Reached on every way out of the loop, so the process is told to end before the outcome is
    // sent.
    job.connection->kill();
    if (signed_in) {
        // A server that was connected from the start needed no reset, so the time of its stored
        // login is left as it was.
        if (sent_at) {
            auto state = supervisor.lock();
            state->stored_logins.insert_or_assign({job.agent, login_store_key(job.login_key)}, clock.now());
        }
        return sign_in_outcome::SignedIn{};
    }
    // These three reasons go to the log and the note, while the person gets the general text. The
    // other reasons are already written for the person and are returned as they are.
    if (reason == no_browser_opened || reason == sign_in_request_unknown || reason == odd_login_request) {
        note_agent_keeps_no_corvane_login(supervisor, job.agent, job.login_key, reason);
        return sign_in_outcome::Failed{did_not_sign_in};
    }
    return sign_in_outcome::Failed{std::move(reason)};
}

}  // namespace

void run_sign_in(SignInJob job) {
    (void)job.outcome.send(sign_in_until_done(job));
    // The outcome first: by the time the agent's place is free and the windows hear of it, the
    // command that waited has its answer.
    job.slot.reset();
}

}  // namespace corvane
