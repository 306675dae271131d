/*
 * Turns a session's record into a folder on disk and refuses what lies outside the session's own
 * place. session_working_folder builds on session_folder_path: once the session folder is settled,
 * it takes a recorded folder inside it, or else works one out from the repository list. Names are
 * checked as text before they become part of a path.
 */
#include "git/session_folders.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/ascii.hpp"
#include "util/paths.hpp"
#include "util/try.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t name_limit = 128;
constexpr std::string_view not_ours_text = "This session's folder is not one corvane made.";

[[nodiscard]] CommandError gone(fs::path const& folder) {
    return CommandError::make(ErrorCode::Git, fmt::format("{} is gone.", display_path(folder)));
}

// Whether `inner` resolves to `outer` or a folder inside it, compared component by component.
[[nodiscard]] bool resolves_inside(fs::path const& inner, fs::path const& outer) {
    // Whole components are compared, so "/w/.sessions2/a" is not inside "/w/.sessions" although
    // the text begins alike. A path that cannot be resolved counts as outside.
    auto const a = canonical_path(inner);
    auto const b = canonical_path(outer);
    if (!a || !b) return false;
    return std::mismatch(b->begin(), b->end(), a->begin(), a->end()).first == b->end();
}

[[nodiscard]] bool is_folder(fs::path const& folder) {
    std::error_code error;
    return fs::is_directory(folder, error);
}

}  // namespace

// With neither dot nor slash allowed, a name can be neither ".." nor more than one path component.
bool is_session_folder_name(std::string_view name) {
    if (name.empty() || name.size() > name_limit) return false;
    return std::ranges::all_of(name, [](char c) { return json::is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Dots are allowed inside, as in "tool.js", but not in front, which rules out ".", ".." and
// ".git".
bool is_repository_folder_name(std::string_view name) {
    if (name.empty() || name.size() > name_limit || name.front() == '.') return false;
    return std::ranges::all_of(
        name, [](char c) { return json::is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_'; });
}

std::vector<std::string> folder_repository_names(std::vector<FolderRepository> const& repositories) {
    std::vector<std::string> names;
    names.reserve(repositories.size());
    for (auto const& repository : repositories) names.push_back(repository.name);
    return names;
}

std::expected<fs::path, CommandError> session_folder_path(fs::path const& root, Session const& session) {
    if (root.empty())
        return std::unexpected(
            CommandError::make(ErrorCode::NoWorkspace, "This session's working folder is not known on this PC."));
    auto const& name = session.folder.name;
    if (!name) return root;
    if (!is_session_folder_name(*name)) return std::unexpected(CommandError::internal(std::string(not_ours_text)));
    fs::path const sessions = root / ".sessions";
    fs::path path = sessions / *name;
    // The name is already known to be one plain component, so this fails when the folder does not
    // resolve or is a link leading elsewhere. Both are reported as gone.
    if (!resolves_inside(path, sessions)) return std::unexpected(gone(path));
    return path;
}

std::expected<fs::path, CommandError> session_working_folder(fs::path const& root, Session const& session,
                                                             std::optional<fs::path> const& recorded) {
    auto folder = TRY(session_folder_path(root, session));
    if (recorded) {
        // Checked before containment, because a deleted folder would not resolve and would be
        // reported as not ours instead of gone.
        if (!is_folder(*recorded)) return std::unexpected(gone(*recorded));
        if (!resolves_inside(*recorded, folder)) return std::unexpected(CommandError::internal(std::string(not_ours_text)));
        return *recorded;
    }
    if (!session.folder.name) return folder;
    auto const names = folder_repository_names(session.folder.repositories);
    fs::path candidate = folder;
    // Exactly one repository "tool" in session "fix-1" gives ".sessions/fix-1/tool". With none,
    // several or an unusable name, the agent works in the session folder.
    if (names.size() == 1 && is_repository_folder_name(names.front())) candidate /= names.front();
    if (!is_folder(candidate)) return std::unexpected(gone(candidate));
    return candidate;
}

}  // namespace corvane
