/*
 * Checks how programs, search paths and folders are found, named and removed, mostly against real
 * files and small shell scripts in a temporary folder. The fixture supplies that folder and a
 * helper for writing files into it, and its aliases exist so that each group of tests gets its own
 * suite name. Tests that change the process environment keep the override in an optional and reset
 * it straight after the calls under test, before the results are asserted. The functions that only
 * work on names and path text are run through tables or literal paths instead.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "followed_clock.hpp"
#include "../support/scoped_environment.hpp"
#include "../support/temp_folder.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Folder : public ::testing::Test {
protected:
    // Writes a file below the temporary folder, with its parent folders, and returns the full
    // path. The stream is a temporary, so the text is flushed and the file closed before the mode
    // is set and before a test runs it as a script. Setting the mode explicitly makes it
    // independent of the umask.
    fs::path file(fs::path const& relative, std::string const& text, fs::perms mode = fs::perms(0755)) {
        fs::path const path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        fs::permissions(path, mode);
        return path;
    }
    tests::TempFolder m_folder{"corvane-util-test"};
    // Must stay below m_folder: members are initialised in declaration order and this one reads
    // the other.
    fs::path m_root = m_folder.path();
};

using FindExecutable = Folder;

TEST_F(FindExecutable, SearchesPathFoldersInOrderForARunnableFile) {
    file("a/tool", "not runnable", fs::perms(0644));
    fs::create_directories(m_root / "b/tool");  // a folder of that name is passed over
    fs::path const found = file("c/tool", "#!/bin/sh\n");
    file("d/tool", "#!/bin/sh\n");
    // The double colon puts an empty entry between a and b. The search has to get past a file
    // without execute permission, the empty entry and a folder, then stop at c, so the equally
    // good d/tool is not chosen.
    std::string const path = (m_root / "a").string() + "::" + (m_root / "b").string() + ":" + (m_root / "c").string() +
                             ":" + (m_root / "d").string();
    EXPECT_EQ(find_executable({{"PATH", path}}, "tool"), found);
    EXPECT_EQ(find_executable({{"PATH", path}}, "missing"), std::nullopt);
    EXPECT_EQ(find_executable({}, "tool"), std::nullopt);
}

TEST_F(FindExecutable, FollowsLinksAndTakesTheLastPathPair) {
    fs::path const target = file("lib/real-tool", "#!/bin/sh\n");
    fs::create_directories(m_root / "bin");
    fs::create_symlink(target, m_root / "bin/tool");
    fs::create_directories(m_root / "dirs/target");
    fs::create_symlink(m_root / "dirs/target", m_root / "bin/folder-link");
    // The two names differ only in case and count as the same variable; the later pair wins, so
    // bin is searched and /nonexistent is not.
    Environment const environment{{"PATH", "/nonexistent"}, {"Path", (m_root / "bin").string()}};
    // The link's own path is returned, not its target, although the target decides whether it
    // qualifies: the link to a folder is refused below.
    EXPECT_EQ(find_executable(environment, "tool"), m_root / "bin/tool");
    EXPECT_EQ(find_executable(environment, "folder-link"), std::nullopt);
    EXPECT_EQ(git_installed({{"PATH", "/nonexistent"}}), ToolPresence::Missing);
}

TEST_F(FindExecutable, EnvironmentLookupIsCaseInsensitiveLastWins) {
    Environment const environment{{"HOME", "/a"}, {"home", "/b"}, {"OTHER", "x"}};
    EXPECT_EQ(environment_value(environment, "Home"), "/b");
    EXPECT_EQ(environment_value(environment, "MISSING"), std::nullopt);
}

TEST_F(FindExecutable, ExeInFolderAndShims) {
    // The file is empty but has the default mode 0755, so being found does not depend on its
    // contents.
    fs::path const adapter = file("adapters/claude-agent-acp", "");
    EXPECT_EQ(exe_in_folder(m_root / "adapters", "claude-agent-acp"), adapter);
    EXPECT_EQ(exe_in_folder(m_root / "adapters", "other"), std::nullopt);
    EXPECT_EQ(resolve_cmd_shim("/usr/bin/tool"), fs::path("/usr/bin/tool"));
    EXPECT_TRUE(program_folder().has_value());
}

using FreshPath = Folder;

TEST_F(FreshPath, ComesFromTheLoginShellPastItsGreeting) {
    // Stands in for a login shell with a talkative profile. It exits with 9 unless called with -l
    // -c, prints a greeting, changes PATH and only then evaluates the command it was given, so the
    // reader has to pick the path out from behind other output.
    fs::path const shell = file("shell", "#!/bin/sh\n[ \"$1 $2\" = '-l -c' ] || exit 9\necho 'Welcome!'\nPATH=/fresh/bin:/usr/bin\nshift 2\neval \"$1\"\n");
    Environment const environment{{"SHELL", shell.string()}, {"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(fresh_path_from_login_shell(environment), "/fresh/bin:/usr/bin");
}

TEST_F(FreshPath, AShellThatHangsOrFailsGivesNothing) {
    // exec replaces the shell with sleep, so the process that was started is itself the one that
    // hangs.
    fs::path const hangs = file("hangs", "#!/bin/sh\nexec sleep 1000\n");
    corvane::testing::FollowedClock clock;
    std::jthread mover([&] {
        // The clock must not move until the call under test is following it; an earlier jump could
        // pass before the limit is measured. The one-second limit then expires without a real
        // second going by.
        EXPECT_TRUE(clock.wait_followed());
        clock.advance(1s + 1ns);  // just past the limit: the shell is killed
    });
    EXPECT_EQ(fresh_path_from_login_shell({{"SHELL", hangs.string()}}, 1s, &clock), std::nullopt);
    fs::path const fails = file("fails", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(fresh_path_from_login_shell({{"SHELL", fails.string()}}), std::nullopt);
}

using PrivateFolder = Folder;

TEST_F(PrivateFolder, RunnerFolderLivesUnderTheRuntimeFolder) {
    fs::path const runtime = m_root / "run";
    fs::create_directories(runtime);
    // Set explicitly because create_directories leaves the mode to the umask, and the runtime
    // folder is meant to be closed to other users.
    fs::permissions(runtime, fs::perms(0700));
    std::optional<tests::ScopedEnvironment> env;
    env.emplace("XDG_RUNTIME_DIR", runtime.string());
    auto const folder = runner_temp_folder();
    env.reset();
    ASSERT_TRUE(folder);
    // The name carries no user id here, unlike in the fallback under TMPDIR.
    EXPECT_EQ(*folder, runtime / "corvane-runner");
}

TEST_F(PrivateFolder, RunnerFolderFallsBackWhenTheRuntimeFolderIsMissing) {
    fs::path const temp = m_root / "tmp";
    fs::create_directories(temp);
    std::optional<tests::ScopedEnvironment> env;
    env.emplace(tests::ScopedEnvironment::Values{{"XDG_RUNTIME_DIR", (m_root / "missing").string()},
                                                 {"TMPDIR", temp.string()}});
    auto const folder = runner_temp_folder();
    // The first call has created the folder, so its mode can now be opened to everyone. The second
    // call finds the same folder and must fail instead of handing it out.
    fs::permissions(temp / ("corvane-runner-" + std::to_string(::geteuid())), fs::perms(0777));
    auto const open_to_others = runner_temp_folder();
    env.reset();

    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, temp / ("corvane-runner-" + std::to_string(::geteuid())));
    EXPECT_FALSE(open_to_others) << "the fallback keeps the private-folder checks";
}

TEST(DisplayPath, ReplacesOnlyAWholeHomeFolder) {
    struct Case {
        char const* path;
        std::optional<std::string_view> home;
        char const* shown;
    };
    // The home folder matches only up to a separator, so /home/al does not shorten /home/alice.
    // Slashes at the end of the home are ignored, while a home that is the root, empty or absent
    // replaces nothing. The last row has a byte that is not valid UTF-8, which is shown as U+FFFD.
    Case const cases[] = {
        {"/home/al/src/app", "/home/al", "~/src/app"},
        {"/home/alice/src", "/home/al", "/home/alice/src"},
        {"/home/al", "/home/al", "~"},
        {"/home/al/src", "/home/al/", "~/src"},
        {"/home/al", "/home/al//", "~"},
        {"/etc/passwd", "/", "/etc/passwd"},
        {"/", "/", "/"},
        {"/home/al/x", "", "/home/al/x"},
        {"/home/al/x", std::nullopt, "/home/al/x"},
        {"relative/path", "/home/al", "relative/path"},
        {"/home/al/bad\xFF", "/home/al", "~/bad\uFFFD"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(display_path_with_home(c.path, c.home), c.shown) << c.path << " with home " << c.home.value_or("(none)");
    }
}

TEST(FolderNameFrom, Examples) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    // 79 letters, a space and a b make 81 characters; cutting at 80 removes the b and leaves the
    // space at the end.
    std::string long_text(79, 'a');
    long_text.append(" b");
    std::string cut(79, 'a');
    cut.push_back(' ');
    // Characters that do not belong in a name act as spaces, and runs of spaces shrink to one, so
    // "My App: beta/2" becomes "My App beta 2". Leading dots and words made only of dots go, but
    // the dot ending "Co." stays. When nothing is left there is no name.
    Case const cases[] = {
        {"My App: beta/2", "My App beta 2"},
        {"..hidden", "hidden"},
        {"...", std::nullopt},
        {"Ärger & Co.", "Ärger Co."},
        {"???", std::nullopt},
        {"日本語 プロジェクト", "日本語 プロジェクト"},
        {"a .. b", "a b"},
        {"x\u00A0\u00A0y", "x y"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {long_text, cut},  // the cut may end on a space
        {"Ⅻ ½", "Ⅻ ½"},                           // numbers of other kinds count as digits
    };
    for (auto const& c : cases) EXPECT_EQ(folder_name_from(c.text), c.name) << c.text;
}

TEST(FreeWorkspaceFolder, NumbersPastUsedFolders) {
    fs::path const home = "/home/ann";
    EXPECT_EQ(free_workspace_folder(home, "p1", "Shop", "Acme", {"/home/ann/Corvane/Acme/Shop"}),
              "/home/ann/Corvane/Acme/Shop 2");
    // Another case is the same folder; a used folder that holds the root is ignored.
    EXPECT_EQ(free_workspace_folder(home, "p1", "Shop", "Acme", {"/home/ann/corvane/acme/shop", "/home/ann"}),
              "/home/ann/Corvane/Acme/Shop 2");
    EXPECT_EQ(free_workspace_folder(home, "p1", "Shop", std::nullopt, {"/home/ann/Corvane/Shop/inner"}),
              "/home/ann/Corvane/Shop 2");  // a project folder may not contain a used folder
    // The used folder is the parent of all workspaces, so counting it as taken would rule out
    // every candidate.
    EXPECT_EQ(free_workspace_folder(home, "p1", "Shop", std::nullopt, {"/home/ann/Corvane"}), "/home/ann/Corvane/Shop");
    EXPECT_EQ(free_workspace_folder(home, "proj-7", "???", std::nullopt, {}), "/home/ann/Corvane/proj-7");
    // An organisation folder is refused only when it lies inside a used folder.
    EXPECT_EQ(free_workspace_folder(home, "p1", "Shop", "Acme", {"/home/ann/Corvane/Acme"}),
              "/home/ann/Corvane/Acme 2/Shop");
    EXPECT_EQ(free_workspace_folder(home, "p1", "Site", "Acme", {"/home/ann/Corvane/Acme/Shop"}),
              "/home/ann/Corvane/Acme/Site");
    // The slash at the end of the second used folder makes no difference: Shop and Shop 2 are both
    // taken, which leaves 3.
    EXPECT_EQ(free_workspace_folder(home, "p1", "Shop", "Acme",
                                    {"/home/ann/Corvane/Acme/Shop", "/home/ann/Corvane/Acme/Shop 2/"}),
              "/home/ann/Corvane/Acme/Shop 3");
}

using RemoveFolder = Folder;

TEST_F(RemoveFolder, RemovesTreesWithClosedFoldersAndNeverFollowsLinks) {
    file("tree/a/b/file", "x");
    // Entries cannot be unlinked from a folder without write permission, so the removal has to
    // open up both a and b on its way down.
    fs::permissions(m_root / "tree/a/b", fs::perms(0555));
    fs::permissions(m_root / "tree/a", fs::perms(0555));
    fs::path const outside = m_root / "outside";
    file("outside/keep", "keep");
    // Closed as well, so that a permission change made through the link would show in the mode
    // checked at the end.
    fs::permissions(outside, fs::perms(0555));
    fs::create_directory_symlink(outside, m_root / "tree/link");
    EXPECT_TRUE(remove_folder(m_root / "tree"));
    EXPECT_FALSE(fs::exists(m_root / "tree"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0555));  // not opened up
    // A folder that is already absent counts as removed.
    EXPECT_TRUE(remove_folder(m_root / "missing"));
}

TEST_F(RemoveFolder, CanonicalPathResolvesLinksAndReportsMissing) {
    fs::create_directories(m_root / "real");
    fs::create_directory_symlink(m_root / "real", m_root / "link");
    auto const resolved = canonical_path(m_root / "link/../link/.");
    ASSERT_TRUE(resolved);
    // Compared with the canonical form because the temporary folder may itself be reached through
    // a link.
    EXPECT_EQ(*resolved, fs::canonical(m_root / "real"));
    EXPECT_FALSE(canonical_path(m_root / "missing"));
}

}  // namespace
}  // namespace corvane
