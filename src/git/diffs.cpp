/*
 * Lists what differs between a base commit and the working folder, and makes the patch of one
 * change, by running git and parsing its NUL-separated output. Tracked changes come from one diff
 * whose status records and line counts are joined by path. Untracked files are listed by git,
 * classed by their diff attribute and then counted from the disk. Both kinds end up as the same
 * record, which the patch step takes back to choose between a diff against the base and a diff
 * against /dev/null. The functions share no state, so the folder can change between two git runs,
 * and several steps allow for that.
 */
#include "git/diffs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "git/git_runner.hpp"
#include "platform/process/unique_fd.hpp"
#include "util/checked_files.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t read_chunk = 65536;

// Splits on NUL and drops empty pieces, so "a\0\0b\0" gives "a" and "b". The pieces are views into
// `bytes`, which must outlive them. Output where an empty field has a meaning needs its own split,
// as in untracked_changes.
[[nodiscard]] std::vector<std::string_view> nul_pieces(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at <= bytes.size()) {
        auto const end = bytes.find('\0', at);
        auto const piece = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return pieces;
}

// Takes digits with an optional leading "+", which from_chars itself would refuse. The whole text
// must be used up: "12" gives 12, while "-", "12x", an empty text or a number too large for 64
// bits gives nothing.
[[nodiscard]] std::optional<std::uint64_t> read_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Counts {
    bool binary = false;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
};

// Walks one list of pieces that mixes two record kinds: status records start with ":", count
// records do not. Each branch must consume exactly the paths that belong to its record, or the
// next path would be read as a header. Counts are held by path and joined at the end, so the two
// kinds may come in either order. Output that ends in the middle of a record stops the walk and
// keeps what was read before.
[[nodiscard]] std::vector<ChangedFile> parse_diff(std::string_view bytes) {
    auto const pieces = nul_pieces(bytes);
    std::map<std::string, Counts> counts;
    std::vector<ChangedFile> files;
    std::set<std::string> listed;
    std::size_t i = 0;
    while (i < pieces.size()) {
        std::string_view const piece = pieces[i++];
        if (!piece.starts_with(':')) {
            // "added\tremoved\tpath"; an empty path means the old and new paths follow.
            auto const tab1 = piece.find('\t');
            auto const tab2 = tab1 == std::string_view::npos ? tab1 : piece.find('\t', tab1 + 1);
            if (tab2 == std::string_view::npos) continue;
            std::string_view path = piece.substr(tab2 + 1);
            if (path.empty()) {
                // For a rename the pieces are "3\t1\t", old path, new path. Here `i` is at the old
                // path, so the new one is at `i + 1`; the counts are filed under the new path, as
                // the status record is.
                if (i + 1 >= pieces.size()) break;
                path = pieces[i + 1];
                i += 2;
            }
            auto const added = read_count(piece.substr(0, tab1));
            auto const removed = read_count(piece.substr(tab1 + 1, tab2 - tab1 - 1));
            // git prints "-" for both counts of a binary file, which read_count refuses, so a
            // missing count marks the file as binary with zero lines.
            Counts entry = (added && removed) ? Counts{false, *added, *removed} : Counts{true, 0, 0};
            counts.try_emplace(to_valid_utf8(path), entry);
            continue;
        }
        // ":old new oldid newid status"
        std::vector<std::string_view> fields;
        // ":100644 100644 1a2b 3c4d R086" splits into five fields. Only the first letter of the
        // fifth counts, so the similarity score after "R" or "C" is ignored. A record with fewer
        // fields is taken as modified.
        std::string_view rest = piece.substr(1);
        while (!rest.empty()) {
            auto const space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        char const letter = fields.size() >= 5 && !fields[4].empty() ? fields[4].front() : 'M';
        std::optional<std::string> from;
        // Renames and copies carry two paths, old then new. The old path must be consumed for a
        // copy too, though a copy is then listed as a plain addition without it.
        if (letter == 'R' || letter == 'C') {
            if (i >= pieces.size()) break;
            from = to_valid_utf8(pieces[i++]);
        }
        if (i >= pieces.size()) break;
        std::string path = to_valid_utf8(pieces[i++]);
        // The first record of a path wins. The check comes after both paths are consumed, so
        // skipping a duplicate leaves the walk at the next header.
        if (!listed.insert(path).second) continue;
        ChangedFile file;
        file.path = std::move(path);
        switch (letter) {
        case 'A':
        case 'C': file.status = ChangeStatus::Added; break;
        case 'D': file.status = ChangeStatus::Deleted; break;
        case 'R':
            file.status = ChangeStatus::Renamed;
            file.from = std::move(from);
            break;
        default: file.status = ChangeStatus::Modified; break;
        }
        files.push_back(std::move(file));
    }
    for (auto& file : files) {
        auto const found = counts.find(file.path);
        // Without --numstat there are no counts at all, and each file keeps the defaults of its
        // record.
        if (found == counts.end()) continue;
        file.binary = found->second.binary;
        file.added = found->second.added;
        file.removed = found->second.removed;
    }
    return files;
}

// Every part of the path is a name: not empty of meaning, not absolute, no "." or "..".
[[nodiscard]] bool is_plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t at = 0;
    for (;;) {
        auto const slash = path.find('/', at);
        auto const part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

// Reads errno when called, so it has to run before another system call can overwrite the value.
[[nodiscard]] std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// The folder that holds an untracked file, opened from the repository folder one part at a time
// without following links: a part the agent swapped for a link after the listing is refused
// instead of read through.
struct CheckedParent {
    // The handle pins the folder itself, not its name, so a later rename or swap of the path does
    // not change what it refers to. The two views point into the path given to
    // open_checked_parent, which must outlive this value.
    platform::UniqueFd folder;
    std::string_view folder_part;  // the path up to and with its last "/", or empty
    std::string_view name;
};

// For "src/a/b.cpp" the folder part is "src/a/" and the name "b.cpp"; "src" is opened from the
// repository folder, then "a" from "src". An absolute path fails at its empty first part, and a
// path ending in "/" fails for its empty name. Links in `folder` itself are still followed.
[[nodiscard]] std::expected<CheckedParent, std::string> open_checked_parent(fs::path const& folder,
                                                                           std::string_view path) {
    platform::UniqueFd current(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text()));
    auto const last = path.rfind('/');
    std::string_view const folder_part = last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
    std::string_view const name = path.substr(folder_part.size());
    if (name.empty() || name == "." || name == "..") return std::unexpected(fmt::format("{}: not a file", path));
    std::size_t at = 0;
    while (at < folder_part.size()) {
        // The folder part is either empty or ends in "/", so inside this loop a slash is always
        // found.
        auto const slash = folder_part.find('/', at);
        std::string const part(folder_part.substr(at, slash - at));
        if (part.empty() || part == "." || part == "..")
            return std::unexpected(fmt::format("{}: not a path inside the folder", path));
        // O_NOFOLLOW guards only the last part of a path. Opening one part per call makes each
        // part the last one, so a link at any depth is refused.
        platform::UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return std::unexpected(fmt::format("{}: {}", folder_part.substr(0, slash), errno_text()));
        current = std::move(next);
        at = slash + 1;
    }
    return CheckedParent{std::move(current), folder_part, name};
}

// A file the child can read that holds `text`, gone with its handle.
[[nodiscard]] platform::UniqueFd memory_file(std::string_view text) {
    platform::UniqueFd file(::memfd_create("corvane-attributes", MFD_CLOEXEC));
    if (file.get() >= 0 && ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return platform::UniqueFd(-1);
    return file;
}

// Names the descriptor by this process's id, since "/proc/self" would mean the child once git
// opens it. The handle is close-on-exec and not inherited, so it must stay open here until git has
// finished.
[[nodiscard]] std::string own_descriptor_path(platform::UniqueFd const& handle) {
    return fmt::format("/proc/{}/fd/{}", ::getpid(), handle.get());
}

}  // namespace

ChangesResult diff_changes(fs::path const& folder, std::string const& base, bool with_counts,
                           std::vector<std::string> const& pathspecs, Environment const& environment) {
    // With -z git leaves paths unquoted and ends them with NUL, which is what parse_diff splits
    // on. External diff and textconv helpers are turned off, so the counts describe the stored
    // contents and not a helper's output.
    std::vector<std::string> args{"diff", "--raw", "-z", "-M"};
    if (with_counts) args.emplace_back("--numstat");
    // `base` stands before "--" and is read as a revision; everything after it is a path. An empty
    // pathspec list means the whole repository.
    args.insert(args.end(), {"--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/", "--dst-prefix=b/", base,
                             "--"});
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    auto const out = TRY(run_git_bytes(folder, environment, args, std::nullopt, GitPass::Background));
    return parse_diff(out);
}

std::expected<std::vector<std::string>, std::string> untracked_files(fs::path const& folder,
                                                                     std::optional<std::string> const& pathspec,
                                                                     Environment const& environment) {
    std::vector<std::string> args{"ls-files", "--others", "--exclude-standard", "-z"};
    if (pathspec) args.insert(args.end(), {"--", *pathspec});
    auto const out = TRY(run_git_bytes(folder, environment, args, std::nullopt, GitPass::Background));
    std::vector<std::string> paths;
    for (auto const piece : nul_pieces(out))
        if (!piece.ends_with('/')) paths.push_back(to_valid_utf8(piece));
    return paths;
}

std::optional<ChangedFile> untracked_change(fs::path const& folder, std::string const& path,
                                            std::map<std::string, DiffAttribute> const& classes) {
    fs::path const file = folder / path;
    struct stat info {};
    // lstat looks at the link itself. A file that vanished since the listing gives nothing, not an
    // error.
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    ChangedFile change;
    change.path = path;
    change.status = ChangeStatus::Added;
    change.untracked = true;
    // git stores a link as its target text, normally one line without a newline, so it counts as
    // one added line and the target is never opened.
    if (S_ISLNK(info.st_mode)) {
        change.added = 1;
        return change;
    }
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    auto const found = classes.find(path);
    DiffAttribute const attribute = found == classes.end() ? DiffAttribute::Unspecified : found->second;
    // A path with "-diff" is binary by decision: the file is not opened and its counts stay at
    // zero.
    if (attribute == DiffAttribute::Unset) {
        change.binary = true;
        return change;
    }
    // Never blocks on a named pipe, never follows a link that replaced the file meanwhile.
    auto handle = CheckedFile::open(file, FinalLink::Refuse);
    if (!handle) return std::nullopt;
    // A path with "diff" set is text whatever it holds, so the probe length is 0 and no NUL is
    // looked for. Otherwise a NUL within the first 8000 bytes makes the file binary; one after
    // that does not.
    std::size_t const limit = attribute == DiffAttribute::Set ? 0 : binary_probe_bytes;
    std::array<char, read_chunk> buffer{};
    std::uint64_t newlines = 0;
    std::uint64_t examined = 0;
    bool any = false;
    char last = '\0';
    for (;;) {
        auto const got = handle->read_some(buffer);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        auto const size = *got;
        if (examined < limit) {
            // Limits the search to what is left of the probe. A first read of 65536 bytes has only
            // 8000 searched; after a short read of 5000, the next one has at most 3000 searched.
            std::size_t const look = std::min<std::uint64_t>(size, limit - examined);
            if (std::find(buffer.data(), buffer.data() + look, '\0') != buffer.data() + look) {
                change.binary = true;
                change.added = 0;
                return change;
            }
        }
        examined += size;
        newlines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + size, '\n'));
        any = true;
        last = buffer[size - 1];
    }
    // A last line without a newline still counts: "a\nb" has one newline and gives 2, "a\nb\n"
    // also gives 2, and an empty file gives 0.
    change.added = newlines + ((any && last != '\n') ? 1 : 0);
    return change;
}

ChangesResult untracked_changes(fs::path const& folder, std::vector<std::string> const& paths,
                                Environment const& environment) {
    std::map<std::string, DiffAttribute> classes;
    // Passes at most 500 paths per git run to bound the command line: 1201 paths take three runs
    // of 500, 500 and 201. With no paths, git is not run at all. One failed run fails the whole
    // call.
    for (std::size_t from = 0; from < paths.size(); from += check_attr_chunk) {
        std::vector<std::string> args{"check-attr", "-z", "diff", "--"};
        auto const end = std::min(paths.size(), from + check_attr_chunk);
        args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(from),
                    paths.begin() + static_cast<std::ptrdiff_t>(end));
        auto const out = TRY(run_git_bytes(folder, environment, args, std::nullopt, GitPass::Background));
        // check-attr -z gives every field NUL-terminated, empty ones included.
        std::vector<std::string_view> fields;
        // Split here and not with nul_pieces, which drops empty fields: one lost field would shift
        // all later groups of path, attribute name and value.
        std::string_view rest = out;
        while (!rest.empty()) {
            auto const nul = rest.find('\0');
            fields.push_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
        for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
            // A named diff driver, as in "diff=cpp", is neither "set" nor "unset", so it counts as
            // unspecified and the file's bytes decide whether it is binary.
            DiffAttribute const value = fields[i + 2] == "set"     ? DiffAttribute::Set
                                        : fields[i + 2] == "unset" ? DiffAttribute::Unset
                                                                   : DiffAttribute::Unspecified;
            classes.insert_or_assign(to_valid_utf8(fields[i]), value);
        }
    }
    std::vector<ChangedFile> changes;
    for (auto const& path : paths)
        if (auto change = untracked_change(folder, path, classes)) changes.push_back(std::move(*change));
    return changes;
}

ChangesResult list_changes(fs::path const& folder, std::string const& base, Environment const& environment) {
    auto files = TRY(diff_changes(folder, base, true, {}, environment));
    auto untracked = TRY(untracked_files(folder, std::nullopt, environment));
    // These are views into the paths in `files`, so the lookups must be done before `files` grows
    // below and may move its strings.
    std::set<std::string_view> tracked;
    for (auto const& file : files) tracked.insert(file.path);
    std::vector<std::string> remaining;
    // A path taken out of the index but left on disk can be in both lists, as deleted against the
    // base and as untracked. The tracked record is kept, so the path appears once.
    for (auto& path : untracked)
        if (!tracked.contains(path)) remaining.push_back(std::move(path));
    auto extra = TRY(untracked_changes(folder, remaining, environment));
    for (auto& file : extra) files.push_back(std::move(file));
    std::ranges::stable_sort(files, [](ChangedFile const& a, ChangedFile const& b) { return a.path < b.path; });
    return files;
}

std::expected<std::optional<ChangedFile>, std::string> find_change(fs::path const& folder, std::string const& base,
                                                                   std::string const& path,
                                                                   Environment const& environment) {
    if (!is_plain_relative(path)) return std::optional<ChangedFile>();
    // The first diff covers the whole repository without counts. Limited to `path` alone, git
    // could not pair a rename with its old path and would show it as an addition.
    auto const quick = TRY(diff_changes(folder, base, false, {}, environment));
    auto const match = std::ranges::find(quick, path, &ChangedFile::path);
    if (match != quick.end()) {
        std::vector<std::string> pathspecs;
        // The counting run needs both sides of a rename, or it would lose the pairing found above.
        if (match->from) pathspecs.push_back(*match->from);
        pathspecs.push_back(path);
        auto const counted = TRY(diff_changes(folder, base, true, pathspecs, environment));
        auto const again = std::ranges::find(counted, path, &ChangedFile::path);
        // The folder may have changed between the two runs. If the path is no longer listed, the
        // first match is returned without counts.
        return std::optional<ChangedFile>(again != counted.end() ? *again : *match);
    }
    auto const untracked = TRY(untracked_files(folder, path, environment));
    // git takes `path` as a pattern, which can match other files or those below a folder, so only
    // an exact match counts.
    if (std::ranges::find(untracked, path) == untracked.end()) return std::optional<ChangedFile>();
    auto const change = TRY(untracked_changes(folder, {path}, environment));
    if (change.empty()) return std::optional<ChangedFile>();
    return std::optional<ChangedFile>(change.front());
}

std::expected<std::optional<std::string>, std::string> file_patch(fs::path const& folder, std::string const& base,
                                                                  ChangedFile const& change,
                                                                  Environment const& environment) {
    // Added and removed lines are summed: 15000 and 6000 make 21000, over the limit of 20000, and
    // git is not run. Binary files have zero counts and pass.
    if (change.added + change.removed > patch_line_limit) return std::optional<std::string>();
    std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv", "--no-color"};
    // One byte past the limit is enough to know the patch is too large.
    RunOptions options;
    options.stdout_cap = patch_byte_limit + 1;
    std::optional<CapturedOutput> ran;
    if (change.untracked) {
        // git reads the file by its bare name inside the checked folder and outside any repository,
        // so nothing walks the path again; the folder part goes into the prefixes, and the diff
        // attribute the listing found is handed over, since outside a repository git reads no
        // attribute file of the workspace.
        auto const parent = TRY(open_checked_parent(folder, change.path));
        // Applies the listing's verdict to every name, so the patch agrees with the list on
        // whether the file is binary. This handle and `parent` must live until git has run,
        // because git opens both through /proc.
        platform::UniqueFd const attributes = memory_file(change.binary ? "* -diff\n" : "* diff\n");
        if (attributes.get() < 0) return std::unexpected(fmt::format("diff attributes: {}", errno_text()));
        // "-c" is an option of git itself and has to come before "diff", hence the insertion at
        // the front.
        args.insert(args.begin(), {"-c", "core.attributesFile=" + own_descriptor_path(attributes)});
        // For "src/a.txt" the prefix "b/src/" and the bare name "a.txt" give "b/src/a.txt" in the
        // patch, the same form a tracked file has.
        args.insert(args.end(), {fmt::format("--src-prefix=a/{}", parent.folder_part),
                                 fmt::format("--dst-prefix=b/{}", parent.folder_part), "--no-index", "--", "/dev/null",
                                 std::string(parent.name)});
        ran = run_prepared_git(git_command(own_descriptor_path(parent.folder),
                                           with_fixed_values(environment, {{"GIT_DIR", "/dev/null"}}), args,
                                           GitPass::Background),
                               git_read_limit, options);
    } else {
        args.insert(args.end(), {"--src-prefix=a/", "--dst-prefix=b/", "-M", base, "--"});
        // With a path limit, -M can pair a rename only when the old path is given too.
        if (change.from) args.push_back(*change.from);
        args.push_back(change.path);
        ran = run_prepared_git(git_command(folder, environment, args, GitPass::Background), git_read_limit, options);
    }
    if (!ran) return std::unexpected(git_spawn_error("diff", environment));
    // Tested before the exit status, so output past the cap is reported as too large however git
    // ended. Exactly 1048576 bytes still passes.
    if (ran->out.size() > patch_byte_limit) return std::optional<std::string>();
    // For an untracked file git answers 1: the files differ.
    auto const out =
        TRY(git_exit_error(*ran, "diff", change.untracked ? std::optional<std::uint32_t>(1) : std::nullopt));
    return std::optional<std::string>(to_valid_utf8(out));
}

}  // namespace corvane
