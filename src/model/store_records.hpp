/*
 * Gives each record a plain struct with a `json_fields` table beside it, and declares the calls
 * that turn whole files into these structs and back. A table row binds a JSON key to a member and
 * says how an unset value is written and whether a missing key is accepted on read, so the table,
 * not the struct, fixes the shape of the file. Smaller records are nested in larger ones and so
 * are declared before them. A failure comes back inside the `std::expected`.
 */
#pragma once

// The records of the store's own files: the session index (`index.json`), the workspaces
// (`workspaces.json`), the drawing kept beside a session (`Before`), and the person's GitHub
// repositories as the page lists them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "model/session.hpp"

namespace corvane {

// Neither string has an absent state of its own. That there is nowhere to resume is said by
// leaving the whole `resume_at` unset in `IndexedSession`, not by empty strings here.
struct ResumeAt {
    std::string conversation{};
    std::string uuid{};

    bool operator==(ResumeAt const&) const = default;

    static constexpr std::string_view json_name = "ResumeAt";
    // The table has to stand below the members: a static member's initialiser sees just what the
    // class has declared so far, so `&ResumeAt::uuid` would not compile above `uuid`.
    static constexpr auto json_fields = std::tuple{
        json::field("conversation", &ResumeAt::conversation),
        json::field("uuid", &ResumeAt::uuid),
    };
};

struct Continued {
    std::string conversation{};
    std::string session{};
    std::string at{};

    bool operator==(Continued const&) const = default;

    static constexpr std::string_view json_name = "Continued";
    static constexpr auto json_fields = std::tuple{
        json::field("conversation", &Continued::conversation),
        json::field("session", &Continued::session),
        json::field("at", &Continued::at),
    };
};

struct Base {
    // Unset is not the same as an empty name: it is written as `"refname":null`, so a commit can
    // be kept without a name and the key stays in the file.
    std::optional<std::string> refname{};
    std::string commit{};

    bool operator==(Base const&) const = default;

    static constexpr std::string_view json_name = "Base";
    static constexpr auto json_fields = std::tuple{
        json::field("refname", &Base::refname, json::Presence::NullWhenAbsent),
        json::field("commit", &Base::commit),
    };
};

// One element of `index.json`. `bases` is an ordered map so the file comes out the same every time.
struct IndexedSession {
    Session session{};
    // Written even when false, yet a file without the key still reads, as false. `rebuild`,
    // `chrome_ran` and `forks` leave their keys out when false instead.
    bool archived = false;
    std::vector<std::string> pr_urls{};
    std::optional<std::string> acp_id{};
    std::optional<std::string> conversation{};
    std::optional<ResumeAt> resume_at{};
    std::filesystem::path root{};
    std::optional<std::filesystem::path> cwd{};
    bool unseen = false;
    // One base to a name. `insert` or `emplace` on a name already there keeps the base it has, so
    // replacing one takes `insert_or_assign` or an assignment.
    std::map<std::string, Base> bases{};
    bool rebuild = false;
    std::optional<std::string> remote_bridge{};
    bool chrome_ran = false;
    std::optional<Rewound> handed_back{};
    std::optional<WindowAccount> corvane_account{};
    std::optional<std::string> freed_idle{};
    std::optional<Continued> continued{};
    bool forks = false;

    // Compares all the members in the order declared. Paths are compared by their parts as text,
    // with no look at the disk, so `/w/a` and `/w/a/` differ. A member added to the struct but not
    // to the table would count here and yet be lost over a write and a read.
    bool operator==(IndexedSession const&) const = default;

    static constexpr std::string_view json_name = "IndexedSession";
    static constexpr auto json_fields = std::tuple{
        json::field("session", &IndexedSession::session),
        json::field("archived", &IndexedSession::archived, json::ReadAs::Defaulted),
        json::field("prUrls", &IndexedSession::pr_urls, json::ReadAs::Defaulted),
        json::field("acpId", &IndexedSession::acp_id, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("conversation", &IndexedSession::conversation, json::Presence::OmitWhenAbsent),
        json::field("resumeAt", &IndexedSession::resume_at, json::Presence::OmitWhenAbsent),
        json::field("root", &IndexedSession::root, json::ReadAs::Defaulted),
        json::field("cwd", &IndexedSession::cwd, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("unseen", &IndexedSession::unseen, json::ReadAs::Defaulted),
        json::field("bases", &IndexedSession::bases, json::ReadAs::Defaulted),
        json::field("rebuild", &IndexedSession::rebuild, json::Presence::OmitWhenFalse),
        json::field("remoteBridge", &IndexedSession::remote_bridge, json::Presence::OmitWhenAbsent),
        json::field("chromeRan", &IndexedSession::chrome_ran, json::Presence::OmitWhenFalse),
        json::field("handedBack", &IndexedSession::handed_back, json::Presence::OmitWhenAbsent),
        json::field("corvaneAccount", &IndexedSession::corvane_account, json::Presence::OmitWhenAbsent),
        json::field("freedIdle", &IndexedSession::freed_idle, json::Presence::OmitWhenAbsent),
        json::field("continued", &IndexedSession::continued, json::Presence::OmitWhenAbsent),
        json::field("forks", &IndexedSession::forks, json::Presence::OmitWhenFalse),
    };
};

// The last three keys are marked as defaulted, so a record without them still reads, with both
// branches unset and `last_gone` false. The rows above them have no such mark.
struct RepositoryRecord {
    std::string id{};
    std::string name{};
    RepositorySource source{};
    std::optional<GitHubName> github{};
    std::filesystem::path path{};
    std::optional<std::string> last_branch{};
    std::optional<std::string> default_branch{};
    bool last_gone = false;

    bool operator==(RepositoryRecord const&) const = default;

    static constexpr std::string_view json_name = "RepositoryRecord";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &RepositoryRecord::id),
        json::field("name", &RepositoryRecord::name),
        json::field("source", &RepositoryRecord::source),
        json::field("github", &RepositoryRecord::github, json::Presence::NullWhenAbsent),
        json::field("path", &RepositoryRecord::path),
        json::field("lastBranch", &RepositoryRecord::last_branch, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("defaultBranch", &RepositoryRecord::default_branch, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("lastGone", &RepositoryRecord::last_gone, json::ReadAs::Defaulted),
    };
};

// One element of `workspaces.json`.
struct WorkspaceRecord {
    std::string project_id{};
    std::filesystem::path folder{};
    std::vector<RepositoryRecord> repositories{};
    // Null in the file and no key at all both read back as unset; an unset value is written as
    // null.
    std::optional<SessionsIn> sessions_in{};
    bool without_organisation = false;
    std::optional<std::string> project_name{};

    bool operator==(WorkspaceRecord const&) const = default;

    static constexpr std::string_view json_name = "WorkspaceRecord";
    static constexpr auto json_fields = std::tuple{
        json::field("projectId", &WorkspaceRecord::project_id),
        json::field("folder", &WorkspaceRecord::folder),
        json::field("repositories", &WorkspaceRecord::repositories),
        json::field("sessionsIn", &WorkspaceRecord::sessions_in, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("withoutOrganisation", &WorkspaceRecord::without_organisation, json::Presence::OmitWhenFalse),
        json::field("projectName", &WorkspaceRecord::project_name, json::Presence::OmitWhenAbsent),
    };
};

// One of the person's GitHub repositories as the page lists them; written only.
struct GitHubRepository {
    std::string owner{};
    std::string name{};
    std::optional<std::string> description{};
    // Not called `private` because that is a C++ keyword; the JSON key is the plain word.
    bool is_private = false;
    std::optional<std::string> pushed_at{};

    bool operator==(GitHubRepository const&) const = default;

    static constexpr std::string_view json_name = "GitHubRepository";
    static constexpr auto json_fields = std::tuple{
        json::field("owner", &GitHubRepository::owner),
        json::field("name", &GitHubRepository::name),
        json::field("description", &GitHubRepository::description, json::Presence::NullWhenAbsent),
        json::field("private", &GitHubRepository::is_private),
        json::field("pushedAt", &GitHubRepository::pushed_at, json::Presence::NullWhenAbsent),
    };
};

// A drawing of a session's work kept in its drawing file, with the turn mark that goes with it.
struct Before {
    std::string drawing{};
    std::string after_turn{};

    bool operator==(Before const&) const = default;

    static constexpr std::string_view json_name = "Before";
    static constexpr auto json_fields = std::tuple{
        json::field("drawing", &Before::drawing),
        json::field("afterTurn", &Before::after_turn),
    };
};

// The store's files, read whole and written compact. A path that is not UTF-8 fails the write.
[[nodiscard]] std::expected<std::vector<IndexedSession>, json::ReadError> read_index(std::string_view text);
// The result is the text of the whole file, so pass the full list: a session left out of `entries`
// is left out of the file. An empty list still gives an array, `[]`.
[[nodiscard]] std::expected<std::string, json::WriteError> write_index(std::vector<IndexedSession> const& entries);
// Either all the records come back or an error does; when one element fails there is no partial
// list to go on with.
[[nodiscard]] std::expected<std::vector<WorkspaceRecord>, json::ReadError> read_workspaces(std::string_view text);
// The list is only read and the text is new, so a failed write leaves the records as they were.
// Look at the result before putting it in place of a file.
[[nodiscard]] std::expected<std::string, json::WriteError> write_workspaces(std::vector<WorkspaceRecord> const& records);
// A session's drawing file.
[[nodiscard]] std::expected<Before, json::ReadError> read_before(std::string_view text);

}  // namespace corvane
