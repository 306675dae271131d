/*
 * Records what a folder's files look like compared with a base commit, without touching the
 * repository's index or object store. snapshot_diff copies the index into a scratch folder, points
 * git at the copy through environment variables, stages there and writes trees. The diff functions
 * then compare the base with such a tree, so they need the same environment to find its objects.
 * Untracked files are listed from the real index, and the scratch folder goes when the snapshot
 * ends.
 */
#include "git/snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "git/diffs.hpp"
#include "git/git_runner.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Passed with -c, these hold for one git run and leave the configuration files alone. required has
// to be false too, or git would refuse an LFS file for want of its filter.
std::vector<std::string> const lfs_off{"-c", "filter.lfs.process=", "-c", "filter.lfs.clean=",
                                       "-c", "filter.lfs.smudge=",  "-c", "filter.lfs.required=false"};

// Put in front because git takes -c only before the subcommand.
[[nodiscard]] std::vector<std::string> without_lfs(std::vector<std::string> args) {
    args.insert(args.begin(), lfs_off.begin(), lfs_off.end());
    return args;
}

// "rev-parse --git-path {name}" joined to the folder; git's one line break dropped, nothing else.
[[nodiscard]] std::expected<fs::path, std::string> git_path(fs::path const& folder, Environment const& environment,
                                                            std::string const& name) {
    // Git is asked instead of assuming ".git/index": in a linked worktree ".git" is a file, the
    // index is the worktree's own and the objects are shared. The answer may be relative to the
    // folder.
    auto out =
        TRY(run_git_bytes(folder, environment, {"rev-parse", "--git-path", name}, std::nullopt, GitPass::Background));
    std::string text = std::move(out);
    if (text.ends_with('\n')) text.pop_back();
    fs::path const path(text);
    return path.is_absolute() ? path : folder / path;
}

// The scratch folder exists from its creation to the end of the snapshot, whatever happens.
class ScratchFolder {
public:
    explicit ScratchFolder(fs::path path) : m_path(std::move(path)) {}
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;
    // A failed removal is dropped, as a destructor has no way to return it.
    ~ScratchFolder() { (void)remove_folder(m_path); }
    [[nodiscard]] fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

[[nodiscard]] std::expected<fs::path, std::string> make_scratch_folder() {
    auto const parent = runner_temp_folder();
    if (!parent) return std::unexpected(fmt::format("no scratch folder: {}", parent.error().message()));
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = (*parent / fmt::format("corvane-snapshot-{}-XXXXXX", new_random_id())).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            fmt::format("no scratch folder: {}", std::error_code(errno, std::generic_category()).message()));
    return fs::path(pattern);
}

// The copy keeps the index's own times: git trusts a file's cached stat data only when the file
// is older than the index, so a copy stamped now would hide a same-size change made within the
// index's last second.
void keep_index_times(fs::path const& index, fs::path const& copy) {
    struct stat info {};
    if (::stat(index.c_str(), &info) != 0) return;
    std::array<timespec, 2> const times{info.st_atim, info.st_mtim};
    (void)::utimensat(AT_FDCWD, copy.c_str(), times.data(), 0);
}

}  // namespace

// Git splits this variable at colons and reads an entry that begins with a quote as an escaped
// one. So /w/a:b becomes "/w/a:b" in quotes, while a plain path, even one with a backslash, is
// passed unchanged.
std::string alternate_objects_value(std::string const& folder) {
    if (folder.find(':') == std::string::npos && folder.find('"') == std::string::npos) return folder;
    std::string quoted = "\"";
    for (char const c : folder) {
        if (c == '\\' || c == '"') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

// Counts as UTF-16 does: a four-byte character weighs two units, any other one. The length is
// taken from the lead byte alone, so the text must be valid UTF-8.
std::pair<std::string, bool> cut_diff_text(std::string text) {
    std::size_t units = 0;
    std::size_t last_newline_end = std::string::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        auto const lead = static_cast<unsigned char>(text[at]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::size_t const weight = length == 4 ? 2 : 1;
        if (units + weight > diff_text_limit) {
            // With a limit of 5, "ab\ncdef" overruns at "e" and is cut back to "ab\n", so no
            // partial line remains. Text without a line break so far is cut before the character
            // that did not fit. Text of exactly the limit is kept whole.
            text.resize(last_newline_end != std::string::npos ? last_newline_end : at);
            return {std::move(text), true};
        }
        units += weight;
        if (text[at] == '\n') last_newline_end = at + 1;
        at += length;
    }
    return {std::move(text), false};
}

// The options pin down what a user's configuration could change: prefixes, colour, external diff
// programs and text conversion.
std::expected<std::string, std::string> git_diffstat(fs::path const& folder, std::string const& base,
                                                     std::string const& tree, Environment const& environment) {
    auto out = TRY(run_git_bytes(folder, environment,
                                 {"diff", "--stat=120", "--stat-count=100", "-M", "--no-ext-diff", "--no-textconv",
                                  "--no-color", "--src-prefix=a/", "--dst-prefix=b/", base, tree},
                                 std::nullopt, GitPass::Background));
    return to_valid_utf8(out);
}

std::expected<std::pair<std::string, bool>, std::string> git_diff_lines(fs::path const& folder,
                                                                         std::string const& base,
                                                                         std::string const& tree,
                                                                         Environment const& environment) {
    RunOptions options;
    options.stdout_cap = diff_output_cap;
    auto const ran = run_prepared_git(git_command(folder, environment,
                                                  {"diff", "-M", "--no-ext-diff", "--no-textconv", "--no-color",
                                                   "--src-prefix=a/", "--dst-prefix=b/", base, tree},
                                                  GitPass::Background),
                                      git_read_limit, options);
    if (!ran) return std::unexpected(git_spawn_error("diff", environment));
    // Output that reached the cap is used whatever the exit status was. Shorter output counts only
    // when git ended well.
    if (ran->out.size() < diff_output_cap) {
        (void)TRY(git_exit_error(*ran, "diff"));
    }
    // The cap counts bytes and may split a character, so the text is made valid before
    // cut_diff_text measures it.
    return cut_diff_text(to_valid_utf8(ran->out));
}

std::expected<SnapshotDiff, std::string> snapshot_diff(fs::path const& folder, std::string const& base,
                                                       Environment const& environment) {
    // Both paths are asked for with the caller's environment: under the overrides set below, git
    // would answer with the scratch paths.
    auto const index = TRY(git_path(folder, environment, "index"));
    auto const objects = TRY(git_path(folder, environment, "objects"));

    auto const made = TRY(make_scratch_folder());
    // Made right after the folder exists, so each return below removes it. New objects go with it,
    // so the returned tree id does not make the tree readable later.
    ScratchFolder const scratch(made);
    fs::path const scratch_index = scratch.path() / "index";
    fs::path const scratch_objects = scratch.path() / "objects";
    std::error_code error;
    fs::create_directories(scratch_objects, error);
    if (error) return std::unexpected(fmt::format("no scratch folder: {}", error.message()));
    fs::copy_file(index, scratch_index, error);
    // A repository in which nothing was ever staged has no index file; git then starts from an
    // empty one.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("the index could not be copied: {}", error.message()));
    if (!error) keep_index_times(index, scratch_index);

    Environment snapshot_environment = environment;
    snapshot_environment.emplace_back("GIT_INDEX_FILE", scratch_index.string());
    snapshot_environment.emplace_back("GIT_OBJECT_DIRECTORY", scratch_objects.string());
    // New objects are written to the scratch folder, while existing ones are still read from the
    // repository through the alternate path.
    snapshot_environment.emplace_back("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternate_objects_value(objects.string()));

    (void)TRY(run_git_bytes(folder, snapshot_environment,
                            without_lfs({"add", "--update", "--ignore-errors"}), std::nullopt,
                            GitPass::Background));
    // This tree holds changes and deletions of tracked files only. It must be written before the
    // next add, which brings new files into the same index.
    auto const tracked_tree = TRY(run_git_text(folder, snapshot_environment, {"write-tree"}, GitPass::Background));
    (void)TRY(run_git_bytes(folder, snapshot_environment, without_lfs({"add", "--all", "--ignore-errors"}),
                            std::nullopt, GitPass::Background));
    auto const whole_tree = TRY(run_git_text(folder, snapshot_environment, {"write-tree"}, GitPass::Background));

    SnapshotDiff snapshot;
    snapshot.tree = whole_tree;
    // The tracked tree is used, so new files do not appear in the diff; they are only named in the
    // untracked list.
    auto stat = TRY(git_diffstat(folder, base, tracked_tree, snapshot_environment));
    snapshot.diffstat = std::move(stat);
    auto lines = TRY(git_diff_lines(folder, base, tracked_tree, snapshot_environment));
    snapshot.diff = std::move(lines.first);
    snapshot.diff_truncated = lines.second;
    // Needs the caller's environment: in the scratch index the new files are staged by now and
    // would no longer count as untracked.
    auto untracked = TRY(untracked_files(folder, std::nullopt, environment));
    if (untracked.size() > snapshot_untracked_limit) untracked.resize(snapshot_untracked_limit);
    snapshot.untracked = std::move(untracked);
    return snapshot;
}

}  // namespace corvane
