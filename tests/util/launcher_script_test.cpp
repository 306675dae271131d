/*
 * Writes launcher scripts into a temporary folder and runs them through the real shell, so
 * quoting, file mode and exit codes are checked by their effect. A test calls
 * `write_launcher_script`, then either inspects the file or hands it to `run`, which feeds it
 * standard input and collects exit code and output. Small shell programs written by the tests
 * stand in for the agent and leave a trace when they start.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/temp_folder.hpp"
#include "util/launcher_script.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class LauncherScript : public ::testing::Test {
protected:
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string read(fs::path const& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the script with the given standard input; gives the exit code and standard output.
    std::pair<int, std::string> run(fs::path const& script, std::string const& input = "\n") {
        fs::path const out = m_root / "out.txt";
        // `input` must end with a line break, or the closing EOF would not stand on its own line.
        // The default is one empty line, which answers the script's "Press Enter" prompt. The
        // quotes around the first EOF keep the shell from expanding the input.
        std::string const command =
            shell_quoted(script.native()) + " > " + shell_quoted(out.native()) + " 2>&1 <<'EOF'\n" + input + "EOF\n";
        int const status = std::system(command.c_str());
        // -1 stands for a script that did not exit normally, such as one ended by a signal, and
        // cannot be mistaken for an exit code.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out)};
    }
    // Must stay declared before `m_root`, which is initialized from it.
    tests::TempFolder m_folder{"corvane-launcher-test"};
    fs::path m_root = m_folder.path();
};

TEST(ShellQuoted, WritesEverySingleQuoteAsCloseEscapedReopen) {
    EXPECT_EQ(shell_quoted("/home/ann/app"), "'/home/ann/app'");
    // Inside single quotes the shell leaves `$`, backticks and double quotes alone, so only the
    // single quote needs the close, escape, reopen treatment.
    EXPECT_EQ(shell_quoted("/home/o'neil/$HOME `x` \"y\""), "'/home/o'\\''neil/$HOME `x` \"y\"'");
    EXPECT_EQ(shell_quoted(""), "''");
}

TEST_F(LauncherScript, IsWrittenPrivateAndReplacedOnTheSecondWrite) {
    auto const first = write_launcher_script(m_root, "claude", "p1", "/work/a", "/usr/bin/claude");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, m_root / "start-claude-p1.sh");
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read(*first), launcher_script_text("/work/a", "/usr/bin/claude"));

    ::chmod(first->c_str(), 0644);
    // Same agent and id, so the same file name: both the text and the mode, loosened just above,
    // must be set anew.
    auto const second = write_launcher_script(m_root, "claude", "p1", "/work/b", "/opt/claude");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(read(*second), launcher_script_text("/work/b", "/opt/claude"));
    ASSERT_EQ(::stat(second->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LauncherScript, AWriteThatFailsGivesItsError) {
    // The parent folder is not created on the way; its absence comes back as the error.
    auto const written = write_launcher_script(m_root / "missing", "codex", "p", "/", "/bin/true");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
}

TEST_F(LauncherScript, RunsTheProgramInTheFolderEvenWithQuotesInThePaths) {
    fs::path const folder = m_root / "it's $here";
    fs::create_directories(folder);
    fs::path const program = m_root / "o'neil agent";
    // The temporary stream closes at the end of this statement, so the program is complete and no
    // longer open for writing when it is run.
    std::ofstream(program) << "#!/bin/sh\necho \"ran in $(pwd)\"\n";
    fs::permissions(program, fs::perms(0755));
    auto const script = write_launcher_script(m_root, "kiro-cli", "p", folder, program);
    ASSERT_TRUE(script);
    auto const [code, out] = run(*script);
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("ran in " + folder.string()), std::string::npos) << out;
    EXPECT_NE(out.find("Press Enter"), std::string::npos) << out;
}

TEST_F(LauncherScript, AFolderThatCannotBeEnteredWaitsAndExitsOneWithoutStartingTheAgent) {
    fs::path const marker = m_root / "started";
    fs::path const program = m_root / "agent";
    // The marker file would appear if the agent ran, so its absence at the end proves that it was
    // never started.
    std::ofstream(program) << "#!/bin/sh\ntouch " << shell_quoted(marker.native()) << "\n";
    fs::permissions(program, fs::perms(0755));
    auto const script = write_launcher_script(m_root, "codex", "p", m_root / "gone", program);
    ASSERT_TRUE(script);
    auto const [code, out] = run(*script);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("Press Enter"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace corvane
