#pragma once

// The page's views of a project's workspace, a repository's branches and a session's changes.
// Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/enums.hpp"
#include "model/accounts.hpp"  // GitHubName

namespace corvane {

struct RepositoryView {
    std::string id;
    std::string name;
    RepositorySource source = RepositorySource::Local;
    std::optional<GitHubName> github;
    std::string display_path;
    RemoteKind remote = RemoteKind::None;
    std::optional<std::string> default_branch;
    std::optional<std::string> last_branch;
    bool last_gone = false;
    std::optional<std::string> start_branch;
};

struct WorkspaceView {
    std::string project_id;
    std::string name;
    std::string display_path;
    std::vector<RepositoryView> repositories;
    std::optional<SessionsIn> sessions_in;
};

// A branch and the time of its last commit as git gives it.
struct BranchItem {
    std::string name;
    std::optional<std::string> committed_at;
};

struct ChangedFile {
    std::string path;
    ChangeStatus status = ChangeStatus::Modified;
    std::optional<std::string> from;  // the earlier path of a renamed file
    bool binary = false;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::optional<std::uint64_t> modified;
};

struct RepositoryChanges {
    std::string repository;
    std::optional<std::string> base;
    std::vector<ChangedFile> files;
    std::optional<std::string> error;  // why the repository's changes could not be read
};

struct SessionChangePr {
    std::uint64_t number = 0;
    bool draft = false;
};

struct SessionChange {
    std::optional<std::string> branch;  // none on a detached head
    std::optional<std::string> base;
    std::uint64_t ahead = 0;
    std::string tree_hash;
    std::optional<SessionChangePr> pr;
    std::string diffstat;
    std::string diff;
    bool diff_truncated = false;
    std::vector<std::string> untracked;
};

}  // namespace corvane
