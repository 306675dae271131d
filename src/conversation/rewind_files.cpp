// The files of a rewind point: the agent's preview of what going back would restore, shown
// relative to the session's folder or the home folder, and the restore itself.
#include <utility>
#include <variant>

#include "acp/methods.hpp"
#include "conversation/extension_requests.hpp"
#include "conversation/rewinds.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/supervisor.hpp"
#include "util/paths.hpp"
#include "util/try.hpp"

namespace fs = std::filesystem;

namespace corvane {

namespace {

constexpr std::string_view cannot_restore_text = "This session's agent cannot restore files.";
constexpr std::string_view files_not_kept_text =
    "Only the conversation can go back here: Claude Code has no copy of the files from before this message.";

// The part of `file` below `folder`, matched by whole components; none when it does not lie there.
[[nodiscard]] std::optional<fs::path> below(fs::path const& file, fs::path const& folder) {
    // The comparison is by text and resolves neither links nor "..". Folder /w/app/ and file
    // /w/app/src/x.c give src/x.c, while /w/apple/x.c gives none because apple is not app. A file
    // equal to the folder gives an empty path, which callers must test for apart from none.
    auto f = file.begin();
    for (auto const& part : folder) {
        if (part.empty()) continue;  // a trailing separator
        if (f == file.end() || *f != part) return std::nullopt;
        ++f;
    }
    fs::path rest;
    for (; f != file.end(); ++f)
        if (!f->empty()) rest /= *f;
    return rest;
}

[[nodiscard]] acp::Json rewind_files_params(std::string const& acp_id, std::string const& user_message_id, bool dry_run) {
    return acp::Json{{"dryRun", dry_run}, {"sessionId", acp_id}, {"userMessageId", user_message_id}};
}

}  // namespace

// Sorts the agent's changed files into those inside the session's folder, memory files and the
// rest. None means that the agent cannot go back or that its reply is malformed; an empty
// filesChanged array still gives a value, with three empty lists.
std::optional<FilesToRestore> read_files_to_restore(acp::Json const& result, fs::path const& folder,
                                                    fs::path const& home) {
    if (!result.is_object()) return std::nullopt;
    auto const can = result.find("canRewind");
    if (can == result.end() || !can->is_boolean() || !can->get<bool>()) return std::nullopt;
    auto const changed = result.find("filesChanged");
    if (changed == result.end() || !changed->is_array()) return std::nullopt;
    // Checks all items before any is used, so one bad item rejects the whole reply and the
    // get<std::string>() below cannot throw.
    for (auto const& item : *changed)
        if (!item.is_string()) return std::nullopt;

    // The folder may be reached through a link: with /tmp/w leading to /private/tmp/w, files named
    // either way count as inside. If the path cannot be resolved, the given spelling is used
    // alone.
    std::vector<fs::path> folders{folder};
    if (auto real = canonical_path(folder)) folders.push_back(std::move(*real));
    fs::path const memory_root = home / ".claude" / "projects";

    FilesToRestore files;
    for (auto const& item : *changed) {
        fs::path const file(item.get<std::string>());
        bool inside = false;
        for (auto const& own : folders)
            if (auto rest = below(file, own); rest && !rest->empty()) {
                files.inside.push_back(rest->string());
                inside = true;
                break;
            }
        // Inside wins over the other groups, so a memory file that lies in the session's folder is
        // listed as inside.
        if (inside) continue;
        std::string shown = file.string();
        // A home of "/" is never written as "~".
        if (!home.relative_path().empty())
            if (auto rest = below(file, home); rest && !rest->empty()) shown = "~/" + rest->string();
        bool memory = false;
        if (auto rest = below(file, memory_root)) {
            // The first component below the root may have any name and the second must be memory.
            // With home /home/u, the file /home/u/.claude/projects/p/memory/n.md leaves
            // p/memory/n.md and counts as memory, while p/n.md goes to outside. The increment is
            // guarded, so a path of one component ends the test.
            auto part = rest->begin();
            if (part != rest->end() && ++part != rest->end() && *part == "memory") memory = true;
        }
        (memory ? files.memory : files.outside).push_back(std::move(shown));
    }
    return files;
}

std::optional<FilesToRestore> read_rewind_files_reply(fs::path const& folder, Supervisor& supervisor,
                                                      acp::Json const& result) {
    return read_files_to_restore(result, folder, supervisor.home_folder());
}

// A preview for callers that need one flat list and no reason for failure: a timeout, an agent
// error and an unusable reply all give none. The order is inside, memory, outside, and the paths
// keep their shown form, relative or with "~/", so they are for display and not for opening.
std::optional<std::vector<std::string>> request_rewind_files(RewindConnection const& connection,
                                                             std::string const& user_message_id, fs::path const& home,
                                                             std::chrono::nanoseconds limit) {
    auto answer = agent_extension_request(*connection.connection, acp::method::corvane_rewind_files,
                                          rewind_files_params(connection.acp_id, user_message_id, true),
                                          cannot_restore_text, limit);
    if (!answer || !*answer) return std::nullopt;
    auto files = read_files_to_restore(**answer, connection.folder, home);
    if (!files) return std::nullopt;
    std::vector<std::string> all = std::move(files->inside);
    all.insert(all.end(), files->memory.begin(), files->memory.end());
    all.insert(all.end(), files->outside.begin(), files->outside.end());
    return all;
}

// Changes files on disk, unlike the dry run. Success is reported only for a reply whose canRewind
// is true; the wait has no deadline, so it must not run under the supervisor's lock.
std::expected<void, CommandError> restore_files(acp::AcpConnection& connection, std::string const& acp_id,
                                                std::string const& user_message_id) {
    // No limit: the agent takes as long as the files do. The connection's end answers the request
    // with its own error, and a closed reply channel ends the wait as well.
    auto got = connection.request(acp::method::corvane_rewind_files, rewind_files_params(acp_id, user_message_id, false)).wait();
    auto const partway = [] {
        return CommandError::make(ErrorCode::FilesUncertain,
                                  "Claude Code stopped partway through restoring the files, so some may have gone "
                                  "back and others not. The conversation stayed where it was.");
    };
    // The channel closed without an answer, and by then the agent may have restored some files, so
    // the result is reported as uncertain.
    if (!got) return std::unexpected(partway());
    if (*got) {
        auto const& result = **got;
        if (result.is_object())
            if (auto const can = result.find("canRewind"); can != result.end() && can->is_boolean() && can->get<bool>())
                return {};
        // The agent answered but did not confirm with a true canRewind; a missing or non-boolean
        // value is treated like false.
        return std::unexpected(CommandError::make(ErrorCode::NotPending, std::string(files_not_kept_text)));
    }
    // An agent that does not know the method has touched no files, so this error is kept apart
    // from the uncertain ones below.
    if (rpc_error_code_is(got->error().value(), acp::method_not_found_code))
        return std::unexpected(CommandError::make(ErrorCode::NotImplemented, std::string(cannot_restore_text)));
    // Other errors, among them the connection's own for an ended process, do not tell how far the
    // restore got.
    return std::unexpected(partway());
}

// Keeps failure apart from having nothing to show: an error means the rewind is refused or the
// session failed, while an empty optional means that there is no preview of files for this
// message.
std::expected<std::optional<FilesToRestore>, CommandError> rewind_files(Supervisor& supervisor,
                                                                       std::string const& session_id,
                                                                       std::string const& entry_id) {
    std::string user_message_id;
    {
        auto state = supervisor.lock();
        auto const target = TRY(rewind_check(*TRY(find_session(*state, session_id)), entry_id));
        // Without the agent's id for the message there is nothing to ask about, so no process is
        // started for it.
        if (!target.agent_id) return std::optional<FilesToRestore>{};
        user_message_id = *target.agent_id;
    }
    // Runs after the lock is released, since it locks for itself and may wait for a process to
    // start. The session can change in between; this preview does not repeat the check.
    auto const connection = TRY(connection_for_rewind(supervisor, session_id));
    auto answer = agent_extension_request(*connection.connection, acp::method::corvane_rewind_files,
                                          rewind_files_params(connection.acp_id, user_message_id, true),
                                          cannot_restore_text, extension_request_limit);
    if (!answer) {
        // An agent without the method is no failure here, just a message without a file preview. A
        // missing reply is passed on as an error.
        if (answer.error().code == ErrorCode::NotImplemented) return std::optional<FilesToRestore>{};
        return std::unexpected(answer.error());
    }
    if (!*answer) {
        // The process ended before it answered: the session's process stopped, as for every request.
        if (process_gone(answer->error())) return std::unexpected(process_stopped());
        // The agent is still there but refused, which also counts as no preview.
        return std::optional<FilesToRestore>{};
    }
    return read_rewind_files_reply(connection.folder, supervisor, **answer);
}

}  // namespace corvane
