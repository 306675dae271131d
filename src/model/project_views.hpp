/*
 * Declares plain records that become JSON for the page, each through its own `json_fields` table
 * that pairs a key with a member. The records nest: a workspace holds its repositories, a
 * repository's changes hold its files, and a session's change may hold a `SessionChangePr`. An
 * absent optional is either written as null or has its key left out, as its table entry says, and
 * a reader of the JSON sees the difference. A member without a table entry stays out of the
 * output.
 */
#pragma once

// The page's views of a project's workspace, a repository's branches and a session's changes.
// Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "model/enums.hpp"
#include "model/accounts.hpp"  // GitHubName

namespace corvane {

// The four optional members are written as null when absent, so all ten keys are present however
// little is known of the repository.
struct RepositoryView {
    std::string id;
    std::string name;
    RepositorySource source = RepositorySource::Local;
    std::optional<GitHubName> github;
    std::string display_path;
    RemoteKind remote = RemoteKind::None;
    std::optional<std::string> default_branch;
    std::optional<std::string> last_branch;
    // Written even when `last_branch` is absent, so false alone does not tell that there is a last
    // branch.
    bool last_gone = false;
    std::optional<std::string> start_branch;

    static constexpr std::string_view json_name = "RepositoryView";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &RepositoryView::id),
        json::field("name", &RepositoryView::name),
        json::field("source", &RepositoryView::source),
        json::field("github", &RepositoryView::github, json::Presence::NullWhenAbsent),
        json::field("displayPath", &RepositoryView::display_path),
        json::field("remote", &RepositoryView::remote),
        json::field("defaultBranch", &RepositoryView::default_branch, json::Presence::NullWhenAbsent),
        json::field("lastBranch", &RepositoryView::last_branch, json::Presence::NullWhenAbsent),
        json::field("lastGone", &RepositoryView::last_gone),
        json::field("startBranch", &RepositoryView::start_branch, json::Presence::NullWhenAbsent),
    };
};

struct WorkspaceView {
    std::string project_id;
    std::string name;
    std::string display_path;
    std::vector<RepositoryView> repositories;
    // Has no default among the enum's values: unset is written as null.
    std::optional<SessionsIn> sessions_in;

    static constexpr std::string_view json_name = "WorkspaceView";
    static constexpr auto json_fields = std::tuple{
        json::field("projectId", &WorkspaceView::project_id),
        json::field("name", &WorkspaceView::name),
        json::field("displayPath", &WorkspaceView::display_path),
        json::field("repositories", &WorkspaceView::repositories),
        json::field("sessionsIn", &WorkspaceView::sessions_in, json::Presence::NullWhenAbsent),
    };
};

// A branch and the time of its last commit as git gives it.
struct BranchItem {
    std::string name;
    // Text that is passed on without being parsed here; a branch without a time is written with
    // null.
    std::optional<std::string> committed_at;

    static constexpr std::string_view json_name = "BranchItem";
    static constexpr auto json_fields = std::tuple{
        json::field("name", &BranchItem::name),
        json::field("committedAt", &BranchItem::committed_at, json::Presence::NullWhenAbsent),
    };
};

// A file with neither `from` nor `modified` set is written with five keys: path, status, binary,
// added and removed.
struct ChangedFile {
    std::string path;
    ChangeStatus status = ChangeStatus::Modified;
    std::optional<std::string> from;  // the earlier path of a renamed file
    bool binary = false;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    // Unset and 0 differ in the output: unset leaves the key out, while 0 is written as a count.
    std::optional<std::uint64_t> modified;
    bool untracked = false;  // git does not track it yet; never written, it only chooses how its patch is made

    static constexpr std::string_view json_name = "ChangedFile";
    static constexpr auto json_fields = std::tuple{
        json::field("path", &ChangedFile::path),
        json::field("status", &ChangedFile::status),
        json::field("from", &ChangedFile::from, json::Presence::OmitWhenAbsent),
        json::field("binary", &ChangedFile::binary),
        json::field("added", &ChangedFile::added),
        json::field("removed", &ChangedFile::removed),
        json::field("modified", &ChangedFile::modified, json::Presence::OmitWhenAbsent),
    };
};

// `files` is written even when `error` is set, so look at `error` before taking an empty list to
// mean that nothing changed.
struct RepositoryChanges {
    std::string repository;
    // Left out when absent, whereas the `base` of `SessionChange` is written as null.
    std::optional<std::string> base;
    std::vector<ChangedFile> files;
    std::optional<std::string> error;  // why the repository's changes could not be read

    static constexpr std::string_view json_name = "RepositoryChanges";
    static constexpr auto json_fields = std::tuple{
        json::field("repository", &RepositoryChanges::repository),
        json::field("base", &RepositoryChanges::base, json::Presence::OmitWhenAbsent),
        json::field("files", &RepositoryChanges::files),
        json::field("error", &RepositoryChanges::error, json::Presence::OmitWhenAbsent),
    };
};

// Both keys are written whenever this record exists; having none is told by an empty
// `SessionChange::pr`, not by number 0.
struct SessionChangePr {
    std::uint64_t number = 0;
    bool draft = false;

    static constexpr std::string_view json_name = "SessionChangePr";
    static constexpr auto json_fields = std::tuple{
        json::field("number", &SessionChangePr::number),
        json::field("draft", &SessionChangePr::draft),
    };
};

// All nine keys are written each time, with null standing for a missing branch, base or pr.
struct SessionChange {
    std::optional<std::string> branch;  // none on a detached head
    std::optional<std::string> base;
    std::uint64_t ahead = 0;
    std::string tree_hash;
    std::optional<SessionChangePr> pr;
    std::string diffstat;
    std::string diff;
    // Must be set by the code that fills `diff`, since nothing in the record derives it from the
    // text.
    bool diff_truncated = false;
    // A list written to the page, unlike the flag of the same name in `ChangedFile`, which is kept
    // out of the output.
    std::vector<std::string> untracked;

    static constexpr std::string_view json_name = "SessionChange";
    static constexpr auto json_fields = std::tuple{
        json::field("branch", &SessionChange::branch, json::Presence::NullWhenAbsent),
        json::field("base", &SessionChange::base, json::Presence::NullWhenAbsent),
        json::field("ahead", &SessionChange::ahead),
        json::field("treeHash", &SessionChange::tree_hash),
        json::field("pr", &SessionChange::pr, json::Presence::NullWhenAbsent),
        json::field("diffstat", &SessionChange::diffstat),
        json::field("diff", &SessionChange::diff),
        json::field("diffTruncated", &SessionChange::diff_truncated),
        json::field("untracked", &SessionChange::untracked),
    };
};

}  // namespace corvane
