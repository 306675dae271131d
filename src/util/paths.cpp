/*
 * Turns paths into text for display, resolves links, removes folder trees and picks names for new
 * workspace folders. For a new workspace, the project and organisation names are first reduced to
 * usable folder names, then numbered candidates are compared with the used folders as lists of
 * lower-case components. That search looks only at the given list and never at the disk. Removal
 * works in two passes, first opening the folders' permissions and then deleting.
 */
#include "util/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string display_path_with_home(fs::path const& path, std::optional<std::string_view> home) {
    std::string text = to_valid_utf8(path.native());
    // The path's text has been made valid UTF-8 by now, so a home that is not valid could not
    // match it.
    if (!home || home->empty() || !is_valid_utf8(*home)) return text;
    std::string_view trimmed = *home;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed.empty()) return text;  // a home of "/" would turn every path into "~..."
    if (!text.starts_with(trimmed)) return text;
    if (text.size() == trimmed.size()) return "~";
    if (text[trimmed.size()] != '/') return text;  // "/home/al" is not the home of "/home/alice"
    text.replace(0, trimmed.size(), "~");
    return text;
}

std::string display_path(fs::path const& path) {
    char const* home = std::getenv("HOME");
    return display_path_with_home(path, home != nullptr ? std::optional<std::string_view>(home) : std::nullopt);
}

std::expected<fs::path, std::error_code> canonical_path(fs::path const& path) {
    std::error_code error;
    // Every part of the path must exist, since canonical resolves it on the disk; a missing file
    // is an error here.
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::unexpected(error);
    return canonical;
}

fs::path link_target(fs::path path) {
    constexpr int most_links = 40;  // the kernel's own limit on a chain of links
    for (int i = 0; i < most_links; ++i) {
        std::error_code error;
        // symlink_status looks at the link itself, where status would follow it. A path that does
        // not exist also ends the loop here, which is how a missing target gets returned.
        if (!fs::is_symlink(fs::symlink_status(path, error)) || error) return path;
        fs::path const next = fs::read_symlink(path, error);
        if (error) return path;
        // A relative target starts at the link's folder: "/a/link" pointing to "b" goes on with
        // "/a/b".
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

namespace {

// Gives the owner write and search rights on every folder of the tree, so that their entries can
// be removed; links are looked at, never followed.
void open_folders(fs::path const& folder) {
    struct stat info {};
    // lstat keeps links out, because chmod would follow one and change a folder outside the tree.
    // The rights are set before the listing, which needs them; the other bits stay, so 0555
    // becomes 0755.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    ::chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU);
    // A failed chmod or listing is not reported from here; whatever then cannot be deleted shows
    // up as the error of remove_all.
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        open_folders(it->path());
    }
}

}  // namespace

std::expected<void, std::error_code> remove_folder(fs::path const& folder) {
    open_folders(folder);
    std::error_code error;
    fs::remove_all(folder, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error);
    return {};
}

namespace {

bool is_name_char(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '_' || is_alphanumeric(c); }

constexpr std::size_t folder_name_limit = 80;

// The path's components in lower case, without empty or "." parts.
std::vector<std::string> lower_components(fs::path const& path) {
    std::vector<std::string> parts;
    for (auto const& part : fs::path(to_lower_case(path.native()))) {
        // A trailing "/" yields an empty last part, which would make "/a/b/" differ from "/a/b".
        if (part.empty() || part == ".") continue;
        parts.push_back(part.native());
    }
    return parts;
}

bool begins_with(std::vector<std::string> const& path, std::vector<std::string> const& prefix) {
    // The size test must come first, since std::equal would otherwise read past the end of a
    // shorter path.
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The used folders that matter under the root: those that do not contain it.
std::vector<std::vector<std::string>> prepared_for(fs::path const& root, std::vector<fs::path> const& used_folders) {
    auto const root_parts = lower_components(root);
    std::vector<std::vector<std::string>> prepared;
    for (auto const& used : used_folders) {
        auto parts = lower_components(used);
        // A used folder that is the root or contains it would block every candidate below it, and
        // the numbering loops would never end. Of those left, each can block only one number.
        if (!begins_with(root_parts, parts)) prepared.push_back(std::move(parts));
    }
    return prepared;
}

fs::path numbered(fs::path const& root, std::string const& name, std::size_t k) {
    return k == 1 ? root / name : root / (name + " " + std::to_string(k));
}

}  // namespace

std::optional<std::string> folder_name_from(std::string_view text) {
    std::string replaced;
    for (std::size_t at = 0; at < text.size();) {
        auto const c = decode_utf8(text, at);
        // Separators and invalid bytes become spaces and so split words: "My App: beta/2" is later
        // joined again as "My App beta 2".
        if (c.valid && is_name_char(c.code_point)) {
            replaced.append(text.substr(at, c.length));
        } else {
            replaced += ' ';
        }
        at += c.length;
    }
    std::string joined;
    for (std::string_view rest = replaced; !rest.empty();) {
        rest = trim_white_space_start(rest);
        std::size_t end = 0;
        while (end < rest.size()) {
            auto const c = decode_utf8(rest, end);
            if (c.valid && is_white_space(c.code_point)) break;
            end += c.length;
        }
        std::string_view const word = rest.substr(0, end);
        rest.remove_prefix(end);
        // Words made only of dots are dropped, so "a/../b" gives "a b" and no ".." can come
        // through as a name.
        if (word.empty() || word.find_first_not_of('.') == std::string_view::npos) continue;
        if (!joined.empty()) joined += ' ';
        joined.append(word);
    }
    std::string_view name = joined;
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    name = trim_white_space(name);
    std::size_t at = 0;
    // Counts characters but moves by their byte lengths, so the cut never splits a multi-byte
    // character.
    for (std::size_t count = 0; count < folder_name_limit && at < name.size(); ++count) at += decode_utf8(name, at).length;
    name = name.substr(0, at);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

fs::path free_workspace_folder(fs::path const& home, std::string_view fallback_name, std::string_view project_name,
                               std::optional<std::string_view> organisation_name, std::vector<fs::path> const& used_folders) {
    fs::path root = home / "Corvane";
    if (organisation_name) {
        // An organisation name with nothing usable in it leaves out that level, and the project
        // goes directly under "Corvane".
        if (auto const organisation = folder_name_from(*organisation_name)) {
            auto const used = prepared_for(root, used_folders);
            for (std::size_t k = 1;; ++k) {
                fs::path const candidate = numbered(root, *organisation, k);
                auto const parts = lower_components(candidate);
                // An organisation folder may hold workspaces; it is only refused inside one.
                bool const taken = std::any_of(used.begin(), used.end(), [&](auto const& u) { return begins_with(parts, u); });
                if (!taken) {
                    root = candidate;
                    break;
                }
            }
        }
    }
    // Worked out again because the root may now be the organisation's folder.
    auto const used = prepared_for(root, used_folders);
    std::string const project = folder_name_from(project_name).value_or(std::string(fallback_name));
    for (std::size_t k = 1;; ++k) {
        fs::path const candidate = numbered(root, project, k);
        auto const parts = lower_components(candidate);
        // Refused both inside a used folder and around one. With "Corvane/Acme/shop" used, "Shop"
        // matches in lower case, so the result is "Shop 2".
        bool const taken = std::any_of(used.begin(), used.end(),
                                       [&](auto const& u) { return begins_with(parts, u) || begins_with(u, parts); });
        if (!taken) return candidate;
    }
}

}  // namespace corvane
