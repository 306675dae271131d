/*
 * Works on finished sessions in steps: facts are copied from the supervisor's table under its
 * lock, git runs on the copies with the lock free, and a result is written back only once
 * find_finished_session has matched the id and the finish again. A session may therefore be
 * resumed or archived in the middle of a check without receiving a stale answer. Archiving changes
 * the table first, then stops the processes, then lets a background thread remove the worktrees.
 * The archived flag doubles as the removal queue, so startup_git_pass picks up a removal that was
 * cut short.
 */
#include "supervisor/projects/landed_sessions.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "git/session_folders.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/projects/pull_request_refresh.hpp"
#include "transcript/changes.hpp"
#include "transcript/turns.hpp"
#include "util/log_lines.hpp"
#include "util/paths.hpp"
#include "util/try.hpp"
#include "util/time_text.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Unknown becomes an empty optional, not false: check_landed has to tell a session still to be
// settled from one known not to have landed.
[[nodiscard]] std::optional<bool> landed_value(LandedVerdict verdict) {
    switch (verdict) {
    case LandedVerdict::Landed: return true;
    case LandedVerdict::NotLanded: return false;
    case LandedVerdict::Unknown: return std::nullopt;
    }
    return std::nullopt;
}

// The function keeps its own copy of the id but only a reference to the supervisor, which must
// outlive it. Calling it takes the supervisor's lock, so it belongs to the work done with the lock
// free.
[[nodiscard]] std::function<std::optional<std::vector<PullRequest>>()> refresher_for(Supervisor& supervisor,
                                                                                     std::string const& session_id) {
    return [&supervisor, session_id] { return refresh_pull_requests(supervisor, session_id); };
}

struct RemovalJob {
    std::string session_id;
    fs::path session_folder;
    std::vector<std::string> repositories;
    std::string branch;
    std::vector<PullRequest> pull_requests;
};

// The archiving steps after the lock: the side chat dropped, both processes stopped.
void stop_archived(Supervisor& supervisor, std::string const& session_id, ArchiveOutcome outcome) {
    // stop_processes blocks until both kills return, so callers end their lock block before they
    // come here.
    std::shared_ptr<acp::AcpConnection> side;
    if (auto const& link = supervisor.side_chats()) side = link->drop_side_chat(session_id);
    stop_processes(std::move(outcome.process.connection), std::move(side));
    outcome.process.earlier.reset();
    // With the agent stopped, its background commands' output files go with the session.
    if (auto const tasks = agent_task_output_path(supervisor.data_folder(), session_id)) (void)remove_folder(*tasks);
}

// The thread outlives the caller, so it owns the ids and shares the cache: clear_landed passes on
// the one its checks used, archive_session a fresh one.
void start_removal(Supervisor& supervisor, std::vector<std::string> ids, std::shared_ptr<FetchCache> cache) {
    bool const started =
        supervisor.start_owned_thread(
            [&supervisor, ids = std::move(ids), cache = std::move(cache)](std::stop_token stop) {
                remove_queued_worktrees(supervisor, ids, *cache, stop);
            });
    // The archived marks are stored already: the next start-up's pass removes what this would have.
    if (!started) log_line("corvane sessions: a worktree removal could not start");
}

}  // namespace

// Returns copies, so callers can walk the list with the lock free for as long as git takes. An
// entry may be out of date by then.
std::vector<LandedCandidate> landed_candidates(Supervisor& supervisor, std::optional<std::string> const& project_id,
                                               bool only_landed) {
    std::vector<LandedCandidate> candidates;
    auto state = supervisor.lock();
    for (auto const& [id, slot] : state->sessions) {
        Session const& session = slot.live.session;
        if (slot.archived || session.state != SessionState::Finished) continue;
        if (project_id && session.project_id != *project_id) continue;
        // An unknown value differs from true as well, so only_landed leaves out both false and
        // empty.
        if (only_landed && session.landed != true) continue;
        if (!session.folder.branch || !session.folder.name) continue;
        auto folder = session_folder_path(slot.working_folder, session);
        if (!folder) continue;
        candidates.push_back(LandedCandidate{id, session.state_since, std::move(*folder),
                                             folder_repository_names(session.folder.repositories),
                                             *session.folder.branch, session.pull_requests});
    }
    return candidates;
}

// state_since stands for one particular finish: a session resumed and finished again has another,
// and a result worked out for the earlier finish gets null. The pointer leads into the table and
// holds only while the caller keeps the lock.
SessionSlot* find_finished_session(SupervisorState& state, std::string const& session_id,
                                   std::string const& state_since) {
    SessionSlot* slot = find_slot(state, session_id);
    if (slot == nullptr || slot->archived) return nullptr;
    Session const& session = slot->live.session;
    if (session.state != SessionState::Finished || session.state_since != state_since) return nullptr;
    return slot;
}

void free_idle_folders(Supervisor& supervisor, std::stop_token const& stop) {
    // Times are compared as text below, which relies on their order as text being their order in
    // time. The age of 604800 seconds is seven days: a session finished eight days ago is swept,
    // one finished six days ago is passed over.
    std::string const cut_off = timestamp_text(supervisor.clock().wall_now() - idle_folder_age);
    auto const environment = supervisor.environment();
    for (auto const& candidate : landed_candidates(supervisor, std::nullopt, false)) {
        if (stop.stop_requested()) return;
        if (!(candidate.state_since < cut_off)) continue;
        {
            auto state = supervisor.lock();
            SessionSlot const* slot = find_slot(*state, candidate.session_id);
            if (slot == nullptr || slot->freed_idle == candidate.state_since) continue;
        }
        // Lets the sweep ask whether this is still the same finished session. The callback takes
        // the lock itself, so the block above has to release it first.
        SweepContext const context{[&supervisor, &candidate] {
            auto state = supervisor.lock();
            return find_finished_session(*state, candidate.session_id, candidate.state_since) != nullptr;
        }};
        // When the sweep returns false, freed_idle stays as it was and the next pass tries this
        // session again.
        if (!sweep_idle_repositories(candidate.session_folder, candidate.repositories, context, *environment)) continue;
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_finished_session(*state, candidate.session_id, candidate.state_since)) {
            slot->freed_idle = candidate.state_since;
            supervisor.publish_sessions(*state);
        }
    }
}

// Hands the connection back in the outcome, because stopping a process would hold the lock too
// long. A repeated call returns archived false, which tells callers to skip the stopping and the
// worktree removal.
std::expected<ArchiveOutcome, CommandError> archive_session_locked(Supervisor& supervisor, SupervisorState& state,
                                                                  std::string const& session_id) {
    SessionSlot* slot = find_slot(state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    if (slot->archived) return ArchiveOutcome{};
    slot->archived = true;
    if (auto const folder = instructions_file_path(supervisor.data_folder(), session_id))
        (void)remove_folder(*folder);
    // The at-rest timer finds another generation and does nothing.
    ++slot->rest_generation;
    slot->last_activity.reset();
    ArchiveOutcome outcome{true, take_runner_connection(*slot)};
    LiveSession& live = slot->live;
    if (live.turns_in_flight > 0) {
        finish_turn(live, StopReason::Cancelled, std::nullopt, std::nullopt);
        reset_runner_state(live);
    }
    // Cards with nothing to clear are passed over, so they do not mark the session dirty.
    for (auto& card : live.session.cards) {
        if (!card.watching && !card.watched_to) continue;
        card.watching = false;
        card.watched_to.reset();
        live.dirty = true;
    }
    supervisor.host().publish_session_event(SessionEvent{session_event::Removed{session_id}});
    // The transcript write reads the entries the turn's end changed from the queued changes, so
    // they are dropped only after it: an entry changed in place would otherwise keep its old
    // content in the file.
    supervisor.publish_sessions(state, session_id);
    (void)drain_session_changes(live);
    return outcome;
}

std::expected<void, CommandError> archive_session(Supervisor& supervisor, std::string const& session_id) {
    ArchiveOutcome outcome;
    {
        auto state = supervisor.lock();
        outcome = TRY(archive_session_locked(supervisor, *state, session_id));
    }
    if (!outcome.archived) return {};
    stop_archived(supervisor, session_id, std::move(outcome));
    // Comes after the stop, because an agent still running could go on writing in the worktree
    // being removed.
    start_removal(supervisor, {session_id}, std::make_shared<FetchCache>());
    return {};
}

// The kills run side by side, so the wait is that of the slower one: 3 and 5 seconds take about 5,
// not 8.
void stop_processes(std::shared_ptr<acp::AcpConnection> session_process,
                    std::shared_ptr<acp::AcpConnection> side_chat_process) {
    std::vector<std::thread> stopping;
    for (auto* process : {&session_process, &side_chat_process}) {
        if (*process == nullptr) continue;
        try {
            // The pointer is copied, not moved: if the thread cannot start, the catch branch still
            // has a connection to kill.
            stopping.emplace_back([connection = *process] { connection->kill(); });
        } catch (std::system_error const&) {
            (*process)->kill();  // no thread to spare: stopped here instead
        }
    }
    for (auto& thread : stopping) thread.join();
}

void remove_queued_worktrees(Supervisor& supervisor, std::optional<std::vector<std::string>> const& session_ids,
                             FetchCache& cache, std::stop_token const& stop) {
    std::vector<RemovalJob> jobs;
    {
        auto state = supervisor.lock();
        for (auto const& [id, slot] : state->sessions) {
            if (!slot.archived) continue;
            // No list lets every archived session through, while an empty list matches none.
            if (session_ids && std::ranges::find(*session_ids, id) == session_ids->end()) continue;
            Session const& session = slot.live.session;
            if (!session.folder.name || !session.folder.branch) continue;
            auto folder = session_folder_path(slot.working_folder, session);
            if (!folder) continue;
            jobs.push_back(RemovalJob{id, std::move(*folder), folder_repository_names(session.folder.repositories),
                                      *session.folder.branch, session.pull_requests});
        }
    }
    if (jobs.empty()) return;
    auto const environment = supervisor.environment();
    for (auto& job : jobs) {
        if (stop.stop_requested()) return;
        // Each job is used once, so its pull requests can be moved out. The refresher can read
        // them again, for a merge made after they were stored.
        PullRequestSource source{std::move(job.pull_requests), refresher_for(supervisor, job.session_id)};
        (void)remove_session_worktree(job.session_folder, job.repositories, job.branch, source, cache, *environment);
    }
}

void startup_git_pass(Supervisor& supervisor, std::stop_token const& stop) {
    {
        FetchCache cache;
        remove_queued_worktrees(supervisor, std::nullopt, cache, stop);
    }
    if (stop.stop_requested()) return;
    free_idle_folders(supervisor, stop);
}

void check_landed(Supervisor& supervisor, std::string const& project_id) {
    auto const candidates = landed_candidates(supervisor, project_id, false);
    {
        auto state = supervisor.lock();
        // A session gone from the table since the candidates were read counts as known. With no
        // candidates at all, all_of is true, so the interval applies there too.
        bool const known = std::ranges::all_of(candidates, [&](LandedCandidate const& candidate) {
            auto const slot = find_session(*state, candidate.session_id);
            return !slot || (*slot)->live.session.landed.has_value();
        });
        Clock::Instant const now = supervisor.clock().now();
        if (state->landed_checks_running.contains(project_id)) return;
        // With all results known, a check started 50 seconds ago ends the call here and one
        // started 120 seconds ago does not. With one result unknown, the age does not matter.
        if (auto const last = state->landed_checks.find(project_id);
            known && last != state->landed_checks.end() &&
            std::chrono::duration_cast<std::chrono::seconds>(now - last->second) < landed_check_interval)
            return;
        state->landed_checks.insert_or_assign(project_id, now);
        // Set under the same lock as the tests above, so two calls at once cannot both start a
        // check.
        state->landed_checks_running.insert(project_id);
    }
    bool const started = supervisor.start_owned_thread([&supervisor, project_id](std::stop_token stop) {
        struct Result {
            std::string session_id;
            std::string state_since;
            LandedVerdict verdict;
        };
        std::vector<Result> results;
        auto const environment = supervisor.environment();
        FetchCache cache;
        for (auto const& candidate : landed_candidates(supervisor, project_id, false)) {
            // A break, not a return: the running mark below must still be erased, or no further
            // check of this project could start. The results found so far are stored as well.
            if (stop.stop_requested()) break;
            PullRequestSource source{candidate.pull_requests, refresher_for(supervisor, candidate.session_id)};
            results.push_back({candidate.session_id, candidate.state_since,
                               session_landed(candidate.session_folder, candidate.repositories, candidate.branch,
                                              source, cache, *environment)});
        }
        auto state = supervisor.lock();
        state->landed_checks_running.erase(project_id);
        for (auto const& result : results) {
            SessionSlot* slot = find_finished_session(*state, result.session_id, result.state_since);
            if (slot == nullptr) continue;
            // An Unknown verdict replaces an earlier answer with an empty one, so the next
            // check_landed ignores the interval.
            std::optional<bool> const value = landed_value(result.verdict);
            if (slot->live.session.landed != value) {
                slot->live.session.landed = value;
                slot->live.dirty = true;
            }
            supervisor.session_changed(*state, *slot);
        }
    });
    if (started) return;
    // No thread will erase the running mark, so it is taken back here.
    auto state = supervisor.lock();
    state->landed_checks_running.erase(project_id);
}

std::expected<ClearLandedReply, CommandError> clear_landed(Supervisor& supervisor, std::string const& project_id) {
    auto const environment = supervisor.environment();
    auto cache = std::make_shared<FetchCache>();
    std::vector<std::string> cleared;
    bool unknown_seen = false;
    for (auto const& candidate : landed_candidates(supervisor, project_id, true)) {
        // Without a refresher, the verdict has only the stored pull requests to go by.
        PullRequestSource source{candidate.pull_requests, nullptr};
        LandedVerdict const verdict = session_landed(candidate.session_folder, candidate.repositories,
                                                     candidate.branch, source, *cache, *environment);
        ArchiveOutcome outcome;
        {
            auto state = supervisor.lock();
            SessionSlot* slot = find_finished_session(*state, candidate.session_id, candidate.state_since);
            if (slot == nullptr) continue;
            // Inside the switch, continue moves to the next candidate and releases the lock; only
            // Landed goes on to the stopping below. Unknown leaves the session in the table with
            // its landed mark untouched.
            switch (verdict) {
            case LandedVerdict::NotLanded:
                if (slot->live.session.landed != false) {
                    slot->live.session.landed = false;
                    slot->live.dirty = true;
                }
                supervisor.session_changed(*state, *slot);
                continue;
            case LandedVerdict::Unknown: unknown_seen = true; continue;
            case LandedVerdict::Landed: outcome = TRY(archive_session_locked(supervisor, *state, candidate.session_id));
            }
        }
        if (!outcome.archived) continue;
        stop_archived(supervisor, candidate.session_id, std::move(outcome));
        cleared.push_back(candidate.session_id);
    }
    ClearLandedReply reply;
    // The count and the unreached value are read before the last step moves cleared and cache
    // away.
    reply.cleared = cleared.size();
    if (unknown_seen) reply.unreached = cache->unreached();
    if (!cleared.empty()) start_removal(supervisor, std::move(cleared), std::move(cache));
    return reply;
}

}  // namespace corvane
