/*
 * Turns an agent's general status into the one for a given account, using stored answers of the
 * service's server check. The stored answers are keyed by agent and the text of the server entry,
 * so a changed entry counts as never checked. Reading a status does not wait for a check: a
 * missing or old answer starts one on a thread of its own, and an old answer is still used
 * meanwhile. The account is compared first, and only then is the check itself weighed.
 */
#include "supervisor/readiness/window_readiness.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "json/members.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/supervisor.hpp"
#include "util/version.hpp"

namespace corvane {

namespace {

[[nodiscard]] std::string text_or(nlohmann::json const& entry, char const* key, std::string fallback) {
    return json_read::owned_string_at(entry, key).value_or(std::move(fallback));
}

[[nodiscard]] std::optional<StoredCorvaneCheck> stored_check(Supervisor& supervisor, AgentId agent,
                                                             std::string const& entry_text) {
    auto state = supervisor.lock();
    auto const found = state->corvane_checks.find({agent, entry_text});
    if (found == state->corvane_checks.end()) return std::nullopt;
    return found->second;
}

// Counts whole seconds and includes the limit itself: with a limit of 10 s, an answer aged 9.9 s
// is still fresh and one aged 10 s is not.
[[nodiscard]] bool older_than(Supervisor& supervisor, Clock::Instant checked_at, std::chrono::seconds limit) {
    return whole_seconds_since(checked_at, supervisor.clock().now()) >= limit.count();
}

// Builds a new status from the id, name and version alone, then adds the account's label; other
// fields of the old status are not passed on.
[[nodiscard]] AgentStatus not_ready_status(AgentStatus const& old, NotReady reason, std::string const& label) {
    AgentStatus status = new_agent_check(old.id, old.name, old.version, std::move(reason));
    status.corvane_account = label;
    return status;
}

template <class Reason>
[[nodiscard]] bool holds(NotReady const& reason) {
    return std::holds_alternative<Reason>(reason);
}

}  // namespace

std::pair<std::string, std::string> entry_url_and_name(nlohmann::json const& entry) {
    return {text_or(entry, "url", std::string()), text_or(entry, "name", "corvane")};
}

std::string account_label(WindowAccount const& account) {
    if (!account.organisation) return account.email;
    return fmt::format("{} in {}", account.email, account.organisation->name);
}

// Gives a reason only for a check that found someone signed in; other answers say nothing about
// the account. A window account without an organisation matches on its id alone: "u1" accepts a
// login of "u1" in "o2", while "u1" in "o3" does not.
std::optional<NotReady> wrong_account_reason(Supervisor& supervisor, CorvaneCheck const& check,
                                             WindowAccount const& account, std::string const& server) {
    auto const* signed_in = std::get_if<CorvaneCheck::SignedIn>(&check);
    if (signed_in == nullptr) return std::nullopt;
    bool const matches = signed_in->account == account.id &&
                         (!account.organisation || account.organisation->id == signed_in->organisation);
    if (matches) return std::nullopt;
    std::optional<std::string> organisation;
    {
        // Held for the name lookup only. An organisation whose name was never recorded leaves the
        // name empty in the reason.
        auto state = supervisor.lock();
        if (auto const found = state->organisation_names.find(signed_in->organisation);
            found != state->organisation_names.end())
            organisation = found->second;
    }
    return NotReady::CorvaneWrongAccount{server, signed_in->person, std::move(organisation)};
}

std::optional<NotReady> corvane_server_ready_for(Supervisor& supervisor, AgentId agent, CorvaneCheck const& check,
                                                 WindowAccount const& account, std::string const& server) {
    if (auto reason = wrong_account_reason(supervisor, check, account, server)) return reason;
    // A matching login needs no reason. A check that is itself not ready gets none here either;
    // its own reason is left to the caller.
    if (std::holds_alternative<CorvaneCheck::SignedIn>(check) || std::holds_alternative<CorvaneCheck::NotReady>(check))
        return std::nullopt;
    // What remains is an answer that names no account. It counts as unknown only for an agent with
    // an extension and an account the supervisor can resolve.
    if (adapter_for(agent).extension() != nullptr && supervisor.resolve_window_account(account))
        return NotReady::CorvaneAccountUnknown{server};
    return std::nullopt;
}

void start_corvane_server_check(Supervisor& supervisor, AgentId agent, nlohmann::json const& entry, bool configured) {
    using Key = std::pair<AgentId, std::string>;
    // The same key as the stored answers use, so a running check and its later answer belong to
    // the same entry.
    Key key{agent, corvane_entry_text(entry)};
    // Taken before the thread starts, so the time spent getting the runner ready does not make the
    // request look newer than it is.
    auto const requested_at = supervisor.clock().now();
    // Claimed here, so that a second read while this one runs starts nothing; the check's own
    // callers wait on the same mark. The claim ends the check however this ends: no thread, no
    // runner, a throw, or the check's own end.
    auto claim = std::make_shared<FlightClaim<Key>>();
    {
        auto state = supervisor.lock();
        // True when a check of this key is already running, and then nothing is started. The
        // callback takes the lock itself, so a claim still open must not be dropped while the lock
        // is held.
        if (state->corvane_checks_running.join_or_claim(key, *claim, [&supervisor](Key const& running) {
                supervisor.lock()->corvane_checks_running.finish(running);
            }))
            return;
    }
    (void)supervisor.start_owned_thread([&supervisor, agent, entry, configured, requested_at, claim](std::stop_token) {
        // May probe the agent's program and block, which is why it runs on the thread and without
        // the lock.
        RunnerEntry const runner = fresh_runner_entry(supervisor, agent);
        if (!runner.status.ready || !runner.program) {
            auto state = supervisor.lock();
            // Ended by hand with the lock already held, so the claim's own callback has nothing
            // left to do when the claim is dropped.
            claim->finish(state->corvane_checks_running);
            return;
        }
        // The claim moves into the check, which keeps the key marked as running until it is done.
        check_project_corvane(supervisor, agent, *runner.program, entry, configured, requested_at, std::move(*claim));
    });
}

// Only a wrong account can turn a ready status into one that is not. Without a stored answer the
// status stays ready while the check runs, unlike for a window's account, where it shows as
// checking.
AgentStatus readiness_for_own_account(Supervisor& supervisor, AgentStatus status, WindowAccount const& account) {
    if (!status.ready) return status;
    AgentId const agent = status.id;
    auto const [entry, configured] = corvane_server_entry(supervisor, agent, {}, std::nullopt);
    std::string const server = entry_url_and_name(entry).second;
    auto const stored = stored_check(supervisor, agent, corvane_entry_text(entry));
    if (!stored) {
        start_corvane_server_check(supervisor, agent, entry, configured);
        return status;
    }
    auto reason = wrong_account_reason(supervisor, stored->check, account, server);
    // A wrong account is checked again by the limit for answers that are not ready, so that a
    // corrected login is noticed by that schedule.
    if (older_than(supervisor, stored->checked_at, reason ? corvane_not_ready_fresh_for : corvane_answer_fresh_for))
        start_corvane_server_check(supervisor, agent, entry, configured);
    if (!reason) return status;
    return not_ready_status(status, std::move(*reason), account_label(account));
}

AgentStatus readiness_for_window_account(Supervisor& supervisor, AgentStatus status, WindowAccount const& account) {
    if (!status.ready) {
        if (!status.reason) return status;
        NotReady const& reason = *status.reason;
        // These reasons concern the server entry of the general status, which may differ from the
        // one for this account, so they are judged anew. Another reason, such as a program that
        // cannot run, holds for every account and is returned unchanged.
        bool const reconsidered = holds<NotReady::CorvaneMissing>(reason) || holds<NotReady::CorvaneSignedOut>(reason) ||
                                  holds<NotReady::CorvaneElsewhere>(reason) || holds<NotReady::CorvaneOff>(reason) ||
                                  holds<NotReady::CorvaneUnreachable>(reason) ||
                                  holds<NotReady::CorvaneKeepsNoLogin>(reason);
        if (!reconsidered) return status;
    }
    AgentId const agent = status.id;
    AgentAdapter const& adapter = adapter_for(agent);
    std::string const label = account_label(account);
    // Decided before a stored answer is looked up, so no check is started for such an agent.
    if (adapter.keeps_one_login()) return not_ready_status(status, NotReady::CorvaneOneLogin{}, label);

    // The answer for the case that nothing stands in the way: the old reason is cleared because it
    // belonged to the general status.
    AgentStatus base = status;
    base.ready = true;
    base.reason.reset();
    base.corvane_account = label;

    // The entry name depends on the account, so two accounts can have entries, and stored answers,
    // of their own.
    std::string const name = corvane_entry_name(supervisor, agent, account);
    auto const [entry, configured] = corvane_server_entry(supervisor, agent, {}, name);
    auto const stored = stored_check(supervisor, agent, corvane_entry_text(entry));
    if (!stored) {
        start_corvane_server_check(supervisor, agent, entry, configured);
        return not_ready_status(status, NotReady::Checking{}, label);
    }
    CorvaneCheck const& check = stored->check;
    bool const blocked = std::holds_alternative<CorvaneCheck::NotReady>(check);
    auto reason = corvane_server_ready_for(supervisor, agent, check, account, name);
    // A blocked check or a wrong account uses the limit for answers that are not ready. A good
    // answer, or one that only leaves the account unknown, uses the other limit.
    std::chrono::seconds limit = blocked ? corvane_not_ready_fresh_for : corvane_answer_fresh_for;
    if (reason)
        limit = holds<NotReady::CorvaneAccountUnknown>(*reason) && !blocked ? corvane_answer_fresh_for
                                                                             : corvane_not_ready_fresh_for;
    if (older_than(supervisor, stored->checked_at, limit))
        start_corvane_server_check(supervisor, agent, entry, configured);
    if (reason) return not_ready_status(status, std::move(*reason), label);

    // Weighs the stored answer against the entry and whether it is configured, so the result can
    // differ from what was stored.
    CorvaneCheck const decided = corvane_server_not_ready(agent, check, entry, configured);
    auto const* not_ready = std::get_if<CorvaneCheck::NotReady>(&decided);
    if (not_ready == nullptr) return base;
    NotReady const& found = not_ready->reason;
    // A missing server entry does not block an agent whose adapter needs a login to that server;
    // for the others it is the reason shown.
    if (holds<NotReady::CorvaneMissing>(found))
        return adapter.needs_corvane_server_login() ? base : not_ready_status(status, found, label);
    // Neither of these keeps the agent from running for this account, so it is shown as ready.
    // What is left, such as signed out or switched off, blocks it.
    if (holds<NotReady::CorvaneUnreachable>(found) || holds<NotReady::CorvaneKeepsNoLogin>(found)) return base;
    return not_ready_status(status, found, label);
}

}  // namespace corvane
