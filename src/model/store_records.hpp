#pragma once

// The records of the store's own files: the session index (`index.json`), the workspaces
// (`workspaces.json`), the drawing kept beside a session (`Before`), and the person's GitHub
// repositories as the page lists them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "model/session.hpp"

namespace corvane {

struct ResumeAt {
    std::string conversation;
    std::string uuid;

    bool operator==(ResumeAt const&) const = default;
};

struct Continued {
    std::string conversation;
    std::string session;
    std::string at;

    bool operator==(Continued const&) const = default;
};

struct Base {
    std::optional<std::string> refname;
    std::string commit;

    bool operator==(Base const&) const = default;
};

// One element of `index.json`. `bases` is an ordered map so the file comes out the same every time.
struct IndexedSession {
    Session session;
    bool archived = false;
    std::vector<std::string> pr_urls;
    std::optional<std::string> acp_id;
    std::optional<std::string> conversation;
    std::optional<ResumeAt> resume_at;
    std::filesystem::path root;
    std::optional<std::filesystem::path> cwd;
    bool unseen = false;
    std::map<std::string, Base> bases;
    bool rebuild = false;
    std::optional<std::string> remote_bridge;
    bool chrome_ran = false;
    std::optional<Rewound> handed_back;
    std::optional<WindowAccount> corvane_account;
    std::optional<std::string> freed_idle;
    std::optional<Continued> continued;
    bool forks = false;

    bool operator==(IndexedSession const&) const = default;
};

struct RepositoryRecord {
    std::string id;
    std::string name;
    RepositorySource source{};
    std::optional<GitHubName> github;
    std::filesystem::path path;
    std::optional<std::string> last_branch;
    std::optional<std::string> default_branch;
    bool last_gone = false;

    bool operator==(RepositoryRecord const&) const = default;
};

// One element of `workspaces.json`.
struct WorkspaceRecord {
    std::string project_id;
    std::filesystem::path folder;
    std::vector<RepositoryRecord> repositories;
    std::optional<SessionsIn> sessions_in;
    bool without_organisation = false;
    std::optional<std::string> project_name;

    bool operator==(WorkspaceRecord const&) const = default;
};

// One of the person's GitHub repositories as the page lists them; written only.
struct GitHubRepository {
    std::string owner;
    std::string name;
    std::optional<std::string> description;
    bool is_private = false;
    std::optional<std::string> pushed_at;

    bool operator==(GitHubRepository const&) const = default;
};

// A drawing of a session's work kept in its drawing file, with the turn mark that goes with it.
struct Before {
    std::string drawing;
    std::string after_turn;

    bool operator==(Before const&) const = default;
};

}  // namespace corvane
