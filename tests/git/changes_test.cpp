/*
 * Builds throwaway repositories with real git and checks the change lists, patches, snapshots and
 * change bases computed from them. A typical test takes a commit id as its base, edits the working
 * tree and then looks results up by path with file_of. The order matters: what is committed before
 * the base is taken is no change, and what comes after it is. Where a test must show that git did
 * not run, logging_git supplies an environment whose git leaves a log, and the log's absence is
 * the proof. Cutting text and matching pull requests are checked on plain values, without a
 * repository.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "git/change_base.hpp"
#include "git/diffs.hpp"
#include "git/snapshots.hpp"
#include "git_test_support.hpp"
#include "../support/scoped_environment.hpp"
#include "util/utf8.hpp"

namespace corvane {
namespace {

using namespace git_testing;

// The pointer leads into the caller's vector and is valid as long as that is neither changed nor
// destroyed. It is null when no entry has exactly this path, so tests assert it before use.
[[nodiscard]] ChangedFile const* file_of(std::vector<ChangedFile> const& files, std::string const& path) {
    auto const found = std::ranges::find(files, path, &ChangedFile::path);
    return found == files.end() ? nullptr : &*found;
}

// A PATH whose git logs every run to `log`, then runs the real one.
[[nodiscard]] Environment logging_git(fs::path const& folder, fs::path const& log) {
    auto const real = find_tool(environment(), "git");
    if (!real) throw std::runtime_error("no git");
    // The script runs git by its full path, since a bare "git" would be looked up in the new PATH
    // and find the script again. "$*" logs the arguments as one line, while "$@" hands them on
    // with their boundaries intact.
    write_script(folder / "bin" / "git", "echo \"$*\" >> '" + log.string() + "'\nexec '" + real->string() + "' \"$@\"\n");
    return with_path((folder / "bin").string());
}

TEST(Diffs, ListsTrackedAndUntrackedChangesAsThePageShowsThem) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    make_repository(repo);
    std::string lines;
    // Forty shared lines keep the file similar enough for git to see a rename after one more line
    // is added below.
    for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\n";
    commit_file(repo, "old.txt", lines);
    commit_file(repo, "copied.txt", lines);
    commit_file(repo, "image.bin", std::string("\0\1\2", 3));
    commit_file(repo, "both.txt", "one\n");
    // Taken after the last commit of the setup, so that the files above count as existing and only
    // the edits below are changes.
    std::string const base = git(repo, {"rev-parse", "HEAD"});
    git(repo, {"mv", "old.txt", "new.txt"});
    write_file(repo / "new.txt", lines + "added\n");
    write_file(repo / "image.bin", std::string("\0\3\4", 3));
    git(repo, {"rm", "-q", "--cached", "both.txt"});  // changed in git and untracked on disk

    write_file(repo / "u-empty", "");
    write_file(repo / "u-two", "a\nb");
    // Git looks for a NUL in the first 8000 bytes to tell binary from text. Index 8000 is the
    // 8001st byte, just past that window, so this file counts as text with one line.
    std::string late_nul(9000, 'x');
    late_nul[8000] = '\0';
    late_nul += "\n";
    write_file(repo / "u-late-nul", late_nul);
    write_file(repo / "u-unset", "plain\n");
    // The explicit length keeps all four bytes; without it the string would end at the NUL.
    write_file(repo / "u-set", std::string("a\0b\n", 4));
    // The attributes overrule the content: plain text marked -diff counts as binary with no lines,
    // and the file with a NUL marked diff counts as text.
    write_file(repo / ".gitattributes", "u-unset -diff\nu-set diff\n");
    // A link's content is its target's name, here one line without a newline. Following it would
    // count the two lines of u-two instead.
    fs::create_symlink("u-two", repo / "u-link");
    make_repository(repo / "nested");

    auto const files = list_changes(repo, base, environment());
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> paths;
    for (auto const& file : *files) paths.push_back(file.path);
    EXPECT_TRUE(std::ranges::is_sorted(paths));
    // The path is gone from the index but still on disk, so it could turn up as deleted and again
    // as untracked. One entry must remain, the deletion.
    EXPECT_EQ(std::ranges::count(paths, "both.txt"), 1);
    // Git names an untracked nested repository with a trailing slash, so both spellings are
    // checked.
    EXPECT_FALSE(file_of(*files, "nested"));
    EXPECT_FALSE(file_of(*files, "nested/"));

    auto const* renamed = file_of(*files, "new.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->status, ChangeStatus::Renamed);
    EXPECT_EQ(renamed->from, "old.txt");
    EXPECT_EQ(renamed->added, 1u);
    auto const* binary = file_of(*files, "image.bin");
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->binary);
    EXPECT_EQ(binary->added + binary->removed, 0u);
    auto const* both = file_of(*files, "both.txt");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status, ChangeStatus::Deleted);
    EXPECT_FALSE(both->untracked);

    struct Expect {
        char const* path;
        bool binary;
        std::uint64_t added;
    };
    // "a\nb" counts as two lines, because the last one counts without a newline too.
    Expect const untracked[] = {{"u-empty", false, 0}, {"u-two", false, 2},  {"u-late-nul", false, 1},
                                {"u-unset", true, 0},  {"u-set", false, 1},  {"u-link", false, 1}};
    for (auto const& e : untracked) {
        auto const* file = file_of(*files, e.path);
        ASSERT_TRUE(file) << e.path;
        EXPECT_TRUE(file->untracked) << e.path;
        EXPECT_EQ(file->status, ChangeStatus::Added) << e.path;
        EXPECT_EQ(file->binary, e.binary) << e.path;
        EXPECT_EQ(file->added, e.added) << e.path;
    }

    auto const patch = file_patch(repo, base, *binary, environment());
    // The answer has two layers: the outer one fails with an error text, the inner one is empty
    // when there is a change but no patch to show. Both are checked before the text is used.
    ASSERT_TRUE(patch && *patch) << (patch ? "" : patch.error());
    EXPECT_NE(patch->value().find("Binary files"), std::string::npos);
    auto const untracked_patch = file_patch(repo, base, *file_of(*files, "u-two"), environment());
    ASSERT_TRUE(untracked_patch && *untracked_patch);
    EXPECT_NE(untracked_patch->value().find("+b"), std::string::npos);
}

TEST(Diffs, AnUntrackedPatchIsGitsOwnAndNeverReadsThroughAFolderSwappedForALink) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    std::string const base = make_repository(repo);
    write_file(repo / ".gitattributes", "*.x -diff\n*.y diff\n");
    git(repo, {"add", ".gitattributes"});
    git(repo, {"commit", "-q", "-m", "attributes"});
    write_file(repo / "top.txt", "top\n");
    write_file(repo / "sub" / "deep" / "f.txt", "a\nb");
    write_file(repo / "sub" / "unset.x", "plain\n");
    write_file(repo / "sub" / "set.y", std::string("a\0b\n", 4));
    write_file(repo / "sub" / "bin", std::string("\0\1", 2));
    // A tab and quotes in a name make git quote it in the patch header, which the patch has to
    // reproduce.
    write_file(repo / "sub" / "tab\tname \"q\"", "odd\n");
    fs::create_symlink("deep/f.txt", repo / "sub" / "link");
    auto const files = list_changes(repo, base, environment());
    ASSERT_TRUE(files) << files.error();
    // Each patch reads as git gives it for the same file in the repository.
    for (char const* path : {"top.txt", "sub/deep/f.txt", "sub/unset.x", "sub/set.y", "sub/bin", "sub/tab\tname \"q\"",
                             "sub/link"}) {
        auto const* change = file_of(*files, path);
        ASSERT_TRUE(change) << path;
        auto const patch = file_patch(repo, base, *change, environment());
        ASSERT_TRUE(patch && *patch) << path << ": " << (patch ? "" : patch.error());
        // git diff --no-index exits with 1 when the two sides differ, as they do here, which is
        // what the final argument allows for. The options keep a person's own diff settings out of
        // the output, so the bytes can be compared exactly.
        auto const expected = run_git_bytes(repo, environment(),
                                            {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/",
                                             "--dst-prefix=b/", "--no-index", "--", "/dev/null", path},
                                            1);
        ASSERT_TRUE(expected) << path;
        EXPECT_EQ(**patch, *expected) << path;
    }

    // Between listing and reading, the agent swaps a folder of the path for a link out of the repository.
    auto const* deep = file_of(*files, "sub/deep/f.txt");
    ASSERT_TRUE(deep);
    // The outside folder has the same deep/f.txt below it, so a read that followed the swapped
    // link would succeed and return this text.
    write_file(temp.path() / "outside" / "deep" / "f.txt", "secret\n");
    fs::rename(repo / "sub", repo / "sub.real");
    fs::create_symlink(temp.path() / "outside", repo / "sub");
    // The change still comes from the listing made before the swap; the path has to be checked
    // again when the file is read.
    auto const swapped = file_patch(repo, base, *deep, environment());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().find("secret"), std::string::npos) << swapped.error();
    // The error names the folder that was swapped, not the whole path.
    EXPECT_TRUE(swapped.error().starts_with("sub: ")) << swapped.error();
}

TEST(Diffs, CopiesAreAddedAndTwoLinesCountTwoWithATrailingNewline) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    make_repository(repo);
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "copy line " + std::to_string(i) + "\n";
    commit_file(repo, "source.txt", lines);
    std::string const base = git(repo, {"rev-parse", "HEAD"});
    // The source has to change as well, because git's ordinary copy detection considers only files
    // changed in the same diff as sources.
    write_file(repo / "source.txt", lines + "more\n");
    write_file(repo / "copy.txt", lines);
    git(repo, {"add", "-A"});
    // Copies are detected only when asked for; git's "C" reads as added either way.
    auto const files = diff_changes(repo, base, true, {}, environment());
    ASSERT_TRUE(files);
    auto const* copy = file_of(*files, "copy.txt");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->status, ChangeStatus::Added);
    // A rename carries the old path in from; a copy, reported as added, leaves it empty.
    EXPECT_FALSE(copy->from);
    write_file(repo / "two", "a\nb\n");
    auto const two = untracked_change(repo, "two", {});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->added, 2u);
}

TEST(Diffs, FindChangeRefusesOddPathsWithoutGitAndPatchesHaveLimits) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    make_repository(repo);
    std::string const base = git(repo, {"rev-parse", "HEAD"});
    fs::path const log = temp.path() / "git.log";
    Environment const env = logging_git(temp.path(), log);
    // An empty path, an absolute one and any with a "." or ".." component are answered as no such
    // change, not as an error.
    for (char const* path : {"", "/x", "a/../b", "./x", "a/./b", "..", "a/.."}) {
        auto const found = find_change(repo, base, path, env);
        ASSERT_TRUE(found) << path;
        EXPECT_FALSE(*found) << path;
    }
    // The script creates the log on its first run, so a missing file shows that the paths were
    // turned away before git was started.
    EXPECT_FALSE(fs::exists(log)) << read_file(log);

    write_file(repo / "README", "hello\nchanged\n");
    write_file(repo / "fresh.txt", "x\n");
    auto const changed = find_change(repo, base, "README", env);
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ((*changed)->added, 1u);
    auto const fresh = find_change(repo, base, "fresh.txt", env);
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_TRUE((*fresh)->untracked);
    auto const absent = find_change(repo, base, "nothing.txt", env);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // The counts are set by hand and have nothing to do with README's real one-line change: the
    // limit is judged by what the listing recorded. 19999 + 1 is 20000 lines and still answered;
    // 20000 + 1 is one too many.
    ChangedFile lines_limit;
    lines_limit.path = "README";
    lines_limit.added = 19999;
    lines_limit.removed = 1;
    EXPECT_TRUE(file_patch(repo, base, lines_limit, env).value());
    lines_limit.added = 20000;
    // The calls above have written to the log; it must be gone for the check below to mean
    // anything.
    std::filesystem::remove(log);
    EXPECT_FALSE(file_patch(repo, base, lines_limit, env).value());
    EXPECT_FALSE(fs::exists(log));
}

TEST(Diffs, PatchOfExactlyTheByteLimitIsAnsweredOneMoreIsNot) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    make_repository(repo);
    std::string const base = git(repo, {"rev-parse", "HEAD"});
    // An untracked file's patch is its header and one "+" line; size the line to hit the limit.
    write_file(repo / "big", "x\n");
    ChangedFile change;
    change.path = "big";
    change.status = ChangeStatus::Added;
    change.added = 1;
    change.untracked = true;
    // With the content "x\n" the patch ends in "+x\n", three bytes, and the rest is header. The
    // header keeps its length for the longer line, since the file still has one line.
    std::size_t const header = file_patch(repo, base, change, environment()).value()->size() - 3;
    for (std::size_t const total : {patch_byte_limit, patch_byte_limit + 1}) {
        std::size_t const line = total - header - 2;  // "+" and "\n"
        write_file(repo / "big", std::string(line, 'y') + "\n");
        auto const patch = file_patch(repo, base, change, environment());
        ASSERT_TRUE(patch);
        if (total == patch_byte_limit) {
            ASSERT_TRUE(*patch);
            EXPECT_EQ((*patch)->size(), total);
        } else {
            // Too large a patch is an empty answer, not an error.
            EXPECT_FALSE(*patch);
        }
    }
}

TEST(Snapshots, CutTextAtTheLimitByUtf16Units) {
    std::string const exact(diff_text_limit, 'a');
    EXPECT_EQ(cut_diff_text(exact), std::pair(exact, false));
    // The parts add up to 100 + 1 + (limit - 101) + 1, one unit over the limit. The cut then goes
    // back to the last newline that fits, which leaves the first 101 characters.
    std::string lines = std::string(100, 'a') + "\n" + std::string(diff_text_limit - 101, 'b') + "c";
    auto const [cut, flag] = cut_diff_text(lines);
    EXPECT_TRUE(flag);
    EXPECT_EQ(cut, std::string(100, 'a') + "\n");
    // With no newline to go back to, the text is cut at the limit itself.
    auto const [no_newline, cut_flag] = cut_diff_text(std::string(diff_text_limit + 1, 'z'));
    EXPECT_TRUE(cut_flag);
    EXPECT_EQ(no_newline.size(), diff_text_limit);
    // U+1F600 counts two units: 47999 'a' and one emoji is 48001.
    std::string const wide = std::string(diff_text_limit - 1, 'a') + "\xF0\x9F\x98\x80";
    // A cut at exactly the limit would fall between the emoji's two units, so the whole character
    // goes and the result is one unit short of the limit.
    auto const [wide_cut, wide_flag] = cut_diff_text(wide);
    EXPECT_TRUE(wide_flag);
    EXPECT_EQ(wide_cut, std::string(diff_text_limit - 1, 'a'));
    // Git separates alternate object folders with colons. A path that contains one has to be put
    // in quotes, with its own quotes and backslashes escaped; a plain path stays as it is.
    EXPECT_EQ(alternate_objects_value("/a/b"), "/a/b");
    EXPECT_EQ(alternate_objects_value("/a:b/\"q\\"), "\"/a:b/\\\"q\\\\\"");
}

// Counts loose objects and pack files alike, so whatever git adds to the store raises the number.
[[nodiscard]] std::size_t object_count(fs::path const& repo) {
    std::size_t count = 0;
    for (auto const& entry : fs::recursive_directory_iterator(repo / ".git" / "objects"))
        if (entry.is_regular_file()) ++count;
    return count;
}

// Counts the scratch folders now present, so that a count before and after shows whether a
// snapshot left one behind. Without a temp folder the count is 0.
[[nodiscard]] std::size_t snapshot_folders() {
    auto const parent = runner_temp_folder();
    if (!parent) return 0;
    std::size_t count = 0;
    for (auto const& entry : fs::directory_iterator(*parent))
        if (entry.path().filename().string().starts_with("corvane-snapshot-")) ++count;
    return count;
}

TEST(Snapshots, RecordTheWorkingTreeWithoutTouchingTheRepository) {
    TempFolder temp;
    // Other tests make snapshots at the same time: this one's scratch folders go to a runtime
    // folder of its own, so that counting them counts only this test's.
    fs::path const runtime = temp.path() / "run";
    fs::create_directories(runtime);
    // A runtime folder is meant to be open to its owner alone, as the XDG rules ask.
    fs::permissions(runtime, fs::perms(0700));
    tests::ScopedEnvironment const own_runtime("XDG_RUNTIME_DIR", runtime.string());
    // The colon puts the repository's object folder in need of the quoting that
    // alternate_objects_value does.
    fs::path const repo = temp.path() / "co:lon" / "repo";
    std::string const head = make_repository(repo);
    std::string const head_tree = git(repo, {"rev-parse", "HEAD^{tree}"});
    std::size_t const before = snapshot_folders();

    auto const clean = snapshot_diff(repo, head, environment());
    ASSERT_TRUE(clean) << clean.error();
    // With nothing changed, the recorded tree has the same content as HEAD's and therefore the
    // same id.
    EXPECT_EQ(clean->tree, head_tree);
    EXPECT_TRUE(clean->diff.empty());
    EXPECT_TRUE(clean->diffstat.empty());
    EXPECT_FALSE(clean->diff_truncated);

    write_file(repo / "new.txt", "untracked\n");
    // Index and object count are taken after the edit and right before the snapshot, so any
    // difference later is the snapshot's doing.
    std::string const index_bytes = read_file(repo / ".git" / "index");
    std::size_t const objects = object_count(repo);
    auto const untracked = snapshot_diff(repo, head, environment());
    ASSERT_TRUE(untracked) << untracked.error();
    EXPECT_NE(untracked->tree, head_tree);
    // An untracked file alters the tree, but is reported by name and stays out of the diff.
    EXPECT_TRUE(untracked->diff.empty());
    EXPECT_EQ(untracked->untracked, std::vector<std::string>{"new.txt"});
    EXPECT_EQ(read_file(repo / ".git" / "index"), index_bytes);
    EXPECT_EQ(object_count(repo), objects);

    write_file(repo / "README", "changed\n");
    std::expected<SnapshotDiff, std::string> twice[2];
    {
        // The jthread joins at the end of this block, so both results are complete before they are
        // read. Each side writes its own element, which needs no lock.
        std::jthread other([&] { twice[1] = snapshot_diff(repo, head, environment()); });
        twice[0] = snapshot_diff(repo, head, environment());
    }
    for (auto const& one : twice) {
        ASSERT_TRUE(one) << one.error();
        EXPECT_NE(one->diff.find("+changed"), std::string::npos);
        EXPECT_NE(one->diffstat.find("README"), std::string::npos);
    }
    // Equal content gives equal tree ids, even for snapshots taken at the same time.
    EXPECT_EQ(twice[0]->tree, twice[1]->tree);
    EXPECT_EQ(snapshot_folders(), before);
}

TEST(Snapshots, SameSizeChangeRightAfterTheIndexWasWrittenShows) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    std::string const head = make_repository(repo);  // README is "hello\n"
    // The size stays at six bytes and the write can share the index's timestamp, so file times and
    // sizes alone may show no change. The content itself has to be compared.
    write_file(repo / "README", "HELLO\n");
    auto const snapshot = snapshot_diff(repo, head, environment());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_NE(snapshot->diff.find("+HELLO"), std::string::npos) << snapshot->diff;
}

TEST(Snapshots, RepositoryWithoutAnIndexAndALongDiff) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write_file(repo / "a.txt", "a\n");
    // After init alone there is neither a commit nor an index, so the empty tree stands in as the
    // base.
    auto const fresh = snapshot_diff(repo, empty_tree_id, environment());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->untracked, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(fresh->diff.empty());

    std::string const head = make_repository(temp.path() / "long");
    std::string text;
    // Each line has at least 47 characters, so 3000 of them make more than 141000, far over the
    // limit.
    for (int i = 0; i < 3000; ++i) text += "a line that is long enough to pass the limit " + std::to_string(i) + "\n";
    write_file(temp.path() / "long" / "README", text);
    auto const long_diff = snapshot_diff(temp.path() / "long", head, environment());
    ASSERT_TRUE(long_diff) << long_diff.error();
    EXPECT_TRUE(long_diff->diff_truncated);
    EXPECT_LE(utf16_length(long_diff->diff), diff_text_limit);
    // The cut falls at the end of a line, not inside one.
    EXPECT_TRUE(long_diff->diff.ends_with("\n"));
}

TEST(ChangeBase, FindsTheForkPointStartCommitAndMergedWork) {
    TempFolder temp;
    fs::path const repo = temp.path() / "repo";
    std::string const root = make_repository(repo);
    git(repo, {"checkout", "-q", "-b", "work"});
    std::string const first = commit_file(repo, "one.txt", "1\n");
    std::string const second = commit_file(repo, "two.txt", "2\n");

    auto const plain = change_base(repo, environment(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    // work left main at the first commit, so that is the base, and main is the name given with it.
    EXPECT_EQ(*plain, (ChangeBase{"main", root}));
    EXPECT_EQ(count_commits_since(repo, plain->commit, environment()).value(), 2u);
    // Counting from the empty tree takes in the whole history: the first commit and the two on
    // work.
    EXPECT_EQ(count_commits_since(repo, empty_tree_id, environment()).value(), 3u);

    // A start between the fork point and HEAD hides the earlier commit.
    auto const started = change_base(repo, environment(), std::nullopt, std::nullopt, ChangeStart{first, "main"});
    EXPECT_EQ(started.value(), (ChangeBase{"main", first}));
    // A stored start that reads as an option is no start at all.
    fs::path const marker = temp.path() / "x";
    auto const odd = change_base(repo, environment(), std::nullopt, "--output=" + marker.string(),
                                 ChangeStart{"--output=" + marker.string(), std::nullopt});
    EXPECT_EQ(odd.value(), (ChangeBase{"main", root}));
    // Git would take such a value as the option that writes output to a file. The missing marker
    // shows that it was not passed on as one.
    EXPECT_FALSE(fs::exists(marker));

    // Merged into main with a merge commit: the work still shows from the first parent's side.
    git(repo, {"checkout", "-q", "main"});
    // A commit of main's own makes the two branches diverge, and --no-ff makes certain that there
    // is a merge commit.
    commit_file(repo, "main.txt", "m\n");
    git(repo, {"merge", "-q", "--no-ff", "-m", "merge work", "work"});
    std::string const merge = git(repo, {"rev-parse", "HEAD"});
    git(repo, {"checkout", "-q", "work"});
    auto const after_merge = change_base(repo, environment(), std::nullopt, merge, std::nullopt);
    ASSERT_TRUE(after_merge);
    // The merge's first parent is main before the merge, and work meets it at the first commit, so
    // both commits of work still count as changes.
    EXPECT_EQ(after_merge->commit, root);
    auto const without_merge = change_base(repo, environment(), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(without_merge.value().commit, second);  // main holds HEAD: nothing shows

    // Detached and no candidate: the start commit, else the sentence.
    fs::path const lonely = temp.path() / "lonely";
    fs::create_directories(lonely);
    git(lonely, {"init", "-q", "-b", "trunk"});
    std::string const only = commit_file(lonely, "f", "f\n");
    git(lonely, {"checkout", "-q", "--detach"});
    auto const none = change_base(lonely, environment(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), missing_start_text);
    auto const from_start = change_base(lonely, environment(), std::nullopt, std::nullopt, ChangeStart{only, "refs/heads/trunk"});
    // The full ref name of the start is shortened to the plain branch name.
    EXPECT_EQ(from_start.value(), (ChangeBase{"trunk", only}));

    fs::path const empty = temp.path() / "empty";
    fs::create_directories(empty);
    git(empty, {"init", "-q"});
    EXPECT_FALSE(change_base(empty, environment(), std::nullopt, std::nullopt, std::nullopt));
    // Without a commit HEAD resolves to nothing, so the change base fails while this function
    // falls back to the empty tree.
    EXPECT_EQ(head_or_empty_tree(empty, environment()), empty_tree_id);
}

TEST(ChangeBase, PullRequestsMatchByOwnerAndNameThenNameAlone) {
    auto pr = [](char const* owner, char const* name, PullRequestState state, std::optional<std::string> base,
                 std::optional<std::string> merge) {
        PullRequest p;
        p.repository = GitHubName{owner, name};
        p.state = state;
        p.base = std::move(base);
        p.merge_commit = std::move(merge);
        return p;
    };
    // Forty hex digits, the form of a full commit id, which the merge commit must have to be
    // accepted.
    std::string const id(40, 'c');
    // Names are compared without regard to case, so "ME" matches "me". Its merge commit is no id
    // and is passed over, which leaves the third entry to supply it.
    std::vector<PullRequest> const prs{pr("fork", "Tool", PullRequestState::Open, "dev", std::nullopt),
                                       pr("ME", "tool", PullRequestState::Merged, "main", "--output=x"),
                                       pr("me", "tool", PullRequestState::Merged, "main", id)};
    GitHubName const origin{"me", "tool"};
    // Two entries match owner and name, both merged, so there is no open one among them. The
    // fork's open request, a match by name alone, is not consulted.
    EXPECT_EQ(open_pull_request_base(prs, origin), std::nullopt);  // the owner's own come first
    EXPECT_EQ(merged_pull_request_commit(prs, origin), id);
    // No entry has this owner, so the name alone decides and the fork's "Tool" supplies its base.
    EXPECT_EQ(open_pull_request_base(prs, GitHubName{"other", "tool"}), "dev");
    EXPECT_TRUE(session_has_pull_request_for(prs, origin));
    EXPECT_FALSE(session_has_pull_request_for(prs, std::nullopt));
    // The same owner with a different repository name is no match.
    EXPECT_FALSE(session_has_pull_request_for(prs, GitHubName{"me", "else"}));
}

}  // namespace
}  // namespace corvane
