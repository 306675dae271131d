/*
 * Gives the landed checks and the worktree removal a current list of a session's pull requests.
 * The inputs are copied under the lock so that the listing can run without it, and the result is
 * compared with what the slot holds at that later moment, not with the copy taken first. An
 * unchanged list is returned without marking or publishing anything.
 */
#include "supervisor/projects/pull_request_refresh.hpp"

#include <filesystem>
#include <system_error>

#include "git/pull_requests.hpp"
#include "git/session_folders.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::optional<std::vector<PullRequest>> refresh_pull_requests(Supervisor& supervisor, std::string const& session_id) {
    fs::path folder;
    std::vector<std::string> names;
    std::optional<std::string> branch;
    std::vector<std::string> known_urls;
    std::vector<PullRequest> stored;
    {
        auto state = supervisor.lock();
        // Archived slots count: the worktree removal asks whether a deleted branch went in
        // through a pull request merged since.
        SessionSlot const* slot = find_slot(*state, session_id);
        if (slot == nullptr) return std::nullopt;
        auto resolved = session_folder_path(slot->working_folder, slot->live.session);
        if (!resolved) return std::nullopt;
        folder = std::move(*resolved);
        Session const& session = slot->live.session;
        names = folder_repository_names(session.folder.repositories);
        branch = session.folder.branch;
        known_urls = slot->live.pull_request_links;
        stored = session.pull_requests;
    }
    std::vector<fs::path> folders;
    // With no repository names, the session folder itself is taken as the repository. Otherwise a
    // name must pass the name check and be a folder on disk; the error_code form makes an
    // unreadable one count as absent instead of throwing.
    if (names.empty()) folders.push_back(folder);
    for (auto const& name : names) {
        std::error_code error;
        if (is_repository_folder_name(name) && fs::is_directory(folder / name, error)) folders.push_back(folder / name);
    }
    auto const environment = supervisor.environment();
    std::vector<PullRequest> list = list_pull_requests(folders, branch, known_urls, stored, *environment);

    auto state = supervisor.lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::nullopt;
    if (slot->live.session.pull_requests != list) {
        slot->live.session.pull_requests = list;
        slot->live.dirty = true;
        supervisor.session_changed(*state, *slot);
        supervisor.publish_sessions(*state);
    }
    return list;
}

}  // namespace corvane
