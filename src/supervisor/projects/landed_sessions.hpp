#pragma once
// Finished sessions and their worktrees: which have landed (checked per project in the
// background), clearing a project's landed sessions, archiving a session and then removing its
// landed worktrees, and the start-up pass that removes archived sessions' landed worktrees and
// frees the cache folders of sessions idle for a week. Results reach a session only while it is
// still the same finished session; no git runs under the lock.
//
//   (void)check_landed(supervisor, project_id);            // answers at once, a thread checks
//   ClearLandedReply reply = TRY(clear_landed(supervisor, project_id));
//   TRY(archive_session(supervisor, session_id));          // removal runs in the background

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "git/landed.hpp"
#include "model/commands.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/runner/turn_control.hpp"

namespace corvane {

// How long a project's landed results stay good enough not to check again, and how long a
// finished session stays before its cache folders are freed.
inline constexpr std::chrono::seconds landed_check_interval{120};
inline constexpr std::chrono::seconds idle_folder_age{604800};

// One finished session a pass looks at.
struct LandedCandidate {
    std::string session_id;
    std::string state_since;
    std::filesystem::path session_folder;
    std::vector<std::string> repositories;
    std::string branch;
    std::vector<PullRequest> pull_requests;
};

// Finished, not archived sessions with a session folder of their own and a branch, in the table's
// order; of one project when given, and only those recorded as landed when asked.
[[nodiscard]] std::vector<LandedCandidate> landed_candidates(Supervisor& supervisor,
                                                             std::optional<std::string> const& project_id,
                                                             bool only_landed);

// The session with that id while it is not archived, finished, and finished at that moment.
[[nodiscard]] SessionSlot* find_finished_session(SupervisorState& state, std::string const& session_id,
                                                 std::string const& state_since);

// Deletes the ignored cache folders of sessions finished for more than a week, once per finish.
void free_idle_folders(Supervisor& supervisor, std::stop_token const& stop = {});

struct ArchiveOutcome {
    bool archived = false;  // false: it was archived already
    TakenRunner process;    // to stop once the lock is released
};

// Under the lock: marks the session archived, lets its agent connection go, ends its turn as
// cancelled, stops its card watches and publishes its removal.
[[nodiscard]] std::expected<ArchiveOutcome, CommandError> archive_session_locked(Supervisor& supervisor,
                                                                                SupervisorState& state,
                                                                                std::string const& session_id);

// Archives the session, stops its agent and its side chat's, and starts the removal of its landed
// worktrees.
[[nodiscard]] std::expected<void, CommandError> archive_session(Supervisor& supervisor, std::string const& session_id);

// Stops each given process on a thread of its own; returns when all have stopped.
void stop_processes(std::shared_ptr<acp::AcpConnection> session_process,
                    std::shared_ptr<acp::AcpConnection> side_chat_process);

// Removes the landed worktrees of archived sessions whose session folder still exists: of the
// given sessions, or of all.
void remove_queued_worktrees(Supervisor& supervisor, std::optional<std::vector<std::string>> const& session_ids,
                             FetchCache& cache, std::stop_token const& stop = {});

// The start-up pass: archived sessions' landed worktrees removed, then idle folders freed.
void startup_git_pass(Supervisor& supervisor, std::stop_token const& stop);

// Starts a background landed check of the project's finished sessions unless one runs, or every
// result is known and the last check started less than `landed_check_interval` ago.
void check_landed(Supervisor& supervisor, std::string const& project_id);

// Checks the project's landed sessions again and archives those still landed; their worktrees are
// removed in the background.
[[nodiscard]] std::expected<ClearLandedReply, CommandError> clear_landed(Supervisor& supervisor,
                                                                         std::string const& project_id);

}  // namespace corvane
