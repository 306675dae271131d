#pragma once
// Starting a session: the checks of a start request, the new session registered at once, and the
// start thread that makes its folders, brings its agent up and sends the first prompt. Starting an
// existing session's agent again (restarts, bring-backs) shares the same bring-up.
//
//   auto id = TRY(start_session_from_request(*supervisor, "main", request));   // no process yet
//   // the start thread runs on; a failure shows in the transcript, not here
//
// The supervisor's lock is taken only for short reads and writes; never while git runs, an agent
// starts or a reply is awaited.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/repository_state.hpp"
#include "model/commands.hpp"
#include "model/readiness.hpp"
#include "model/session.hpp"
#include "model/store_records.hpp"
#include "model/transcript_entry.hpp"
#include "platform/process/spawn.hpp"
#include "supervisor/inbox.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;
struct SupervisorState;

// The work of `sessions_start`: the window's account, then `start_session`.
[[nodiscard]] std::expected<std::string, CommandError> start_session_from_request(Supervisor& supervisor,
                                                                                  std::string const& window,
                                                                                  StartSession request);

// What a side chat hands over when it goes on as a session of its own: the entries the new
// session's transcript begins with, where each of its repositories' branches starts (in the
// order of the request's repositories), the conversation it continues, and the session whose side
// chat it was.
struct SideChatHandover {
    std::vector<TranscriptEntry> transcript;
    std::vector<StartPoint> starting_points;
    Continued continued;
    std::string from;
};

// Checks the request, registers the new session and starts its start thread; the new session's id.
// With a hand-over the session begins with its entries and no first prompt is queued: its folders
// are made from the starting points and its agent comes up later, forking the continued
// conversation.
[[nodiscard]] std::expected<std::string, CommandError> start_session(
    Supervisor& supervisor, StartSession request, std::optional<WindowAccount> account,
    std::optional<SideChatHandover> handover = std::nullopt);

// A folder to look for among the sessions' folders: as given, and its real path when it has one.
// Made by `checked_folder`, which touches the disk: call it before taking the lock.
struct CheckedFolder {
    std::filesystem::path given;
    std::optional<std::filesystem::path> real;
};
[[nodiscard]] CheckedFolder checked_folder(std::filesystem::path const& folder);
// The session (other than `except`) that works in the project's own checkout in `folder` and
// keeps it busy. Reads no disk: a session's folder matches as given or by the real path of its
// agent's working folder, resolved when its process was attached or at restore. Under the lock.
[[nodiscard]] std::optional<std::string> session_folder_check(SupervisorState const& state, CheckedFolder const& folder,
                                                              std::optional<std::string> const& except);
// Runs on a start thread: keeps the session's `waitingFor` up to date until the folder is free
// (true: go on with the start), the session no longer waits (false), or the supervisor shuts down
// (false; the start is then recorded as failed). Takes the lock itself (folder_wait.cpp).
[[nodiscard]] bool wait_for_free_folder(Supervisor& supervisor, std::string const& session_id,
                                        std::filesystem::path const& folder);

// "folder-busy" "Another session is working in this folder." naming the other session.
[[nodiscard]] CommandError folder_busy_error(std::string const& other_session);
// "not-found" "No mode {} on this PC."
[[nodiscard]] CommandError no_mode_error(std::string const& mode);
// The project's own checkout: the one repository's path, or the workspace folder when every
// repository sits in it under its own name.
[[nodiscard]] std::optional<std::filesystem::path> own_checkout_folder(WorkspaceRecord const& workspace);
// The agent's branch prefix followed by the worktree name.
[[nodiscard]] std::string worktree_branch_name(AgentId agent, std::string const& name);

// What the start thread of a new session works with.
struct ChosenRepository {
    RepositoryRecord record;
    std::optional<std::string> branch;
};
struct StartContext {
    std::string session_id;
    std::string project_id;
    std::filesystem::path base_folder;
    std::filesystem::path working_folder;
    std::optional<std::string> worktree_name;
    std::optional<std::string> worktree_branch;
    std::vector<ChosenRepository> repositories;
    std::filesystem::path program;
    AgentId agent = AgentId::ClaudeCode;
    bool waits_for_folder = false;
    // A side chat's hand-over, its transcript already in the slot (left empty here).
    std::optional<SideChatHandover> handover;
};

// The body of a new session's start thread (new_session_thread.cpp): its folders and agent
// (worktree_start.cpp), then what came of them recorded in the slot.
void new_session_thread(Supervisor& supervisor, StartContext context);

// Brings an existing session's agent up again (restarts, bring-backs) and hands the outcome to
// the session's process-change handling (start_session_thread.cpp).
void start_session_thread(Supervisor& supervisor, std::string const& session_id, AgentId agent,
                          std::filesystem::path const& program);

// The instruction text of a session's agent, from the session record as it is now: where the
// agent works, and for a session that continues a side chat, that note. Under the supervisor's lock.
[[nodiscard]] std::string session_instructions_text(SessionSlot const& slot);

// "HH:MM UTC" of a time as `now_timestamp` writes it (bytes 11 to 15); any text that is too short,
// or whose bytes 11 or 16 fall inside a character, comes back as it is.
[[nodiscard]] std::string utc_time_label(std::string_view time);
// Where the session works (`where_you_work_text`), followed, when the session continues a side
// chat, by a blank line and the note that says so.
[[nodiscard]] std::string side_chat_continuation_text(Session const& session, std::optional<Continued> const& continued);

// Whether a session's remote control is in any state but off or refused: the states a restart of
// its agent has to take up again.
[[nodiscard]] bool remote_is_live(std::optional<RemoteControl> const& remote);

}  // namespace corvane
