/*
 * Turns a side chat into a session of its own. side_continue first claims the side chat by setting
 * becoming_session and copies it in the same locked step. It then copies what it needs from the
 * session, reads the repositories' heads through git, and passes transcript, starting points and
 * conversation to start_session. Working on copies is what lets the slow steps run without a lock.
 * Once the claim is made, each failure has to go through the failed helper, or the side chat would
 * stay claimed.
 */
#include "side_chat/side_chat_continue.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "git/repository_state.hpp"
#include "git/session_folders.hpp"
#include "side_chat/fork/fork_source.hpp"
#include "side_chat/side_chat_life.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/start/session_start.hpp"
#include "supervisor/start/repository_heads.hpp"
#include "util/ids.hpp"
#include "util/time_text.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

CommandError not_answered() {
    return CommandError::make(ErrorCode::NotPending, "Couldn't start a session: the side chat has not answered yet.");
}

// Whether the side chat answered and rests: a conversation of its own, no turn running or
// starting, no message waiting for one, and no hand-over begun.
bool can_continue(SideChatRecord const& record) {
    // The conversation is required because side_continue later dereferences it for the hand-over.
    // becoming_session makes a second call fail while the first is still running.
    if (!record.side_chat.conversation || record.state.turns_in_flight != 0 || record.side_chat.working ||
        record.becoming_session)
        return false;
    // A message still queued has had no turn yet, so one such entry is enough to refuse. An empty
    // transcript passes this test.
    return std::ranges::none_of(record.state.entries, [](TranscriptEntry const& entry) {
        auto const* message = std::get_if<entry::Message>(&entry);
        return message != nullptr && message->queued;
    });
}

// What the side chat hands over, copied under the registry lock.
struct SideChatCopy {
    SideChat side_chat;
    std::vector<TranscriptEntry> transcript;
};

// What the new session takes from the session, copied under the state mutex.
struct SessionCopy {
    std::filesystem::path folder;
    std::string project_id;
    AgentId agent = AgentId::ClaudeCode;
    std::optional<std::string> model;
    std::vector<FolderRepository> repositories;
    std::optional<WindowAccount> account;
};

std::expected<SessionCopy, CommandError> copy_session(Supervisor& supervisor, std::string const& session_id) {
    // Held until the function returns. The slot and session references below are valid only under
    // it, which is why the result is a copy with no pointers into the state.
    auto state = supervisor.lock();
    SessionSlot const& slot = *TRY(find_session(*state, session_id));
    Session const& session = slot.live.session;
    // The new worktrees start from branches checked out in the session's own folder. A session
    // without a branch, working in the checkout itself, or without repositories has none to offer.
    if (!session.folder.branch || session.folder.in_checkout || session.folder.repositories.empty())
        return std::unexpected(
            CommandError::make(ErrorCode::NotPending, "Couldn't start a session: this session has no branch of its own."));
    auto folder = TRY(session_folder_path(slot.working_folder, session));
    return SessionCopy{.folder = std::move(folder),
                       .project_id = session.project_id,
                       .agent = session.agent,
                       .model = session_fork_source(slot).model,
                       .repositories = session.folder.repositories,
                       .account = slot.corvane_account};
}

// Where each repository's new branch starts: the commit its worktree in the session's folder is on
// now, on the branch it is on.
std::expected<std::vector<StartPoint>, CommandError> starting_points(Supervisor& supervisor,
                                                                     SessionCopy const& session) {
    // Only id and name are filled in; the other fields keep their defaults.
    std::vector<RepositoryRecord> repositories;
    for (auto const& repository : session.repositories)
        repositories.push_back(RepositoryRecord{.id = repository.id, .name = repository.name});
    auto const environment = supervisor.environment();
    // heads[i] is taken to describe repositories[i]: the error below names the repository by that
    // index, and side_continue pairs points with repositories the same way.
    auto heads = TRY(continued_repository_heads(session.folder, repositories, read_repository_head(*environment)));
    std::vector<StartPoint> points;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        RepositoryHead& head = heads[i];
        // A branch without a commit gives a worktree nothing to start from.
        if (!head.commit)
            return std::unexpected(CommandError::make(
                ErrorCode::NotPending, fmt::format("Couldn't start a session: {} is not on a branch in its folder.",
                                                   repositories[i].name)));
        // No origin gives None, an origin that parses as a GitHub remote gives Github, and any
        // other gives Other. local is then false only for None.
        RemoteKind const remote = !head.origin                      ? RemoteKind::None
                                  : parse_github_remote(*head.origin) ? RemoteKind::Github
                                                                      : RemoteKind::Other;
        // Initializers run in the order written, so start_ref must be formatted before branch is
        // moved out of head. A branch "topic" gives "refs/heads/topic" and then "topic"; the other
        // way round, start_ref would be built from a moved-from string.
        points.push_back(StartPoint{.commit = std::move(*head.commit),
                                    .start_ref = fmt::format("refs/heads/{}", head.branch),
                                    .branch = std::move(head.branch),
                                    .local = remote != RemoteKind::None,
                                    .origin_answered = true,
                                    .remote = remote});
    }
    return points;
}

// The first thing the person wrote to the side chat directly; else the session's name there.
std::string first_prompt(SideChatCopy const& copy) {
    // Messages with via set are passed over even when their role is Person. If the transcript
    // holds an agent message, a Person message with via and then a Person message "Why?", the
    // result is "Why?".
    for (auto const& entry : copy.transcript)
        if (auto const* message = std::get_if<entry::Message>(&entry);
            message != nullptr && message->role == Role::Person && !message->via)
            return message->text;
    return copy.side_chat.session;
}

}  // namespace

// Until becoming_session is set, errors return directly because there is nothing to undo.
// Afterwards they go through failed. On success the mark is not cleared here.
std::expected<std::string, CommandError> side_continue(SideChats& chats, std::string const& session_id) {
    AgentId const agent = TRY(chats.side_chat_agent(session_id));
    // Other kinds of fork support are refused before anything is loaded or claimed.
    if (chats.agent_kind_operation(agent) != ForkSupport::LoadWithMarker)
        return std::unexpected(CommandError::make(
            ErrorCode::NotImplemented, fmt::format("Couldn't start a session: a side chat on {} cannot continue as one.",
                                                   adapter_for(agent).display_name())));
    Supervisor& supervisor = chats.supervisor();
    if (!side_chat_dir(supervisor.store().root(), session_id)) return std::unexpected(missing_session(session_id));
    TRY(chats.load_side_chat(session_id));

    std::optional<bool> waits_now;
    // The outer result is empty when the session has no record, the inner one when the side chat
    // cannot continue now. The two get different errors below.
    auto taken = chats.with_record(session_id, [&](SideChatRecord& record) -> std::optional<SideChatCopy> {
        waits_now = SideChats::sync_waits(record);
        if (!can_continue(record)) return std::nullopt;
        // Set before the lock goes: a second call and every message meanwhile are refused.
        record.becoming_session = true;
        // Checked, claimed and copied under one lock, so no message can slip in between the check
        // and the copy.
        return SideChatCopy{record.side_chat, record.state.entries.to_vector()};
    });
    // Reported even when the side chat was refused, since the waits were synced before that check.
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    if (!taken) return std::unexpected(missing_session(session_id));
    if (!*taken) return std::unexpected(not_answered());
    SideChatCopy const side = std::move(**taken);

    // From here on a failure takes the mark off again before it is answered.
    auto const failed = [&](CommandError error) -> std::expected<std::string, CommandError> {
        renew_side_chat(chats, session_id, false);
        return std::unexpected(std::move(error));
    };
    // Called only after the registry callback has ended, so the state mutex is not taken inside
    // the registry lock.
    auto session = copy_session(supervisor, session_id);
    if (!session) return failed(std::move(session.error()));
    auto points = starting_points(supervisor, *session);
    if (!points) return failed(std::move(points.error()));

    std::string const now = now_timestamp(supervisor.clock());
    std::vector<TranscriptEntry> transcript;
    // One more than the side chat's entries, for the continued entry in front: 12 entries become
    // 13.
    transcript.reserve(side.transcript.size() + 1);
    // seen_at is the time of the fork; a side chat that recorded none gets the same timestamp as
    // at.
    transcript.emplace_back(entry::Continued{.id = "continued-" + new_random_id(supervisor.clock()),
                                             .from = session_id,
                                             .name = side.side_chat.session,
                                             .seen_at = side.side_chat.forked_at.value_or(now),
                                             .at = now});
    transcript.insert(transcript.end(), side.transcript.begin(), side.transcript.end());

    StartSession request;
    request.project_id = session->project_id;
    request.prompt = first_prompt(side);
    request.model = session->model;
    request.agent = session->agent;
    std::vector<StartRepository> repositories;
    // Reads the branch names by index, so it has to come before points is moved into the handover.
    for (std::size_t i = 0; i < session->repositories.size(); ++i)
        repositories.push_back(StartRepository{.id = session->repositories[i].id, .branch = (*points)[i].branch});
    request.repositories = std::move(repositories);
    request.in_checkout = false;

    // The conversation is present here because can_continue checked it in the same locked step
    // that made the copy. The starting points carry the commits, while the request above names
    // just the branches.
    SideChatHandover handover{
        .transcript = std::move(transcript),
        .starting_points = std::move(*points),
        .continued = Continued{.conversation = *side.side_chat.conversation, .session = side.side_chat.session, .at = now},
        .from = session_id,
    };
    auto started = start_session(supervisor, std::move(request), std::move(session->account), std::move(handover));
    // A start that fails releases the side chat like the earlier failures, so the person can try
    // again.
    if (!started) return failed(std::move(started.error()));
    return std::move(*started);
}

}  // namespace corvane
