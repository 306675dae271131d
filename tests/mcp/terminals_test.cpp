// Terminals for the person: a recording script stands in for the terminal program ($TERMINAL in
// the supervisor's environment copy) and notes its arguments, working folder, environment and
// process id.
#include "mcp/terminals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "../platform/process/process_probe.hpp"
#include "mcp_support.hpp"
#include "store/session_store.hpp"
#include "supervisor/start/life.hpp"
#include "transcript/rebuild.hpp"
#include "util/launcher_script.hpp"
#include "util/paths.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::McpRun;
using testing_support::read_file;
using testing_support::ReadinessFixture;
using testing_support::write_script;
using testing_support::write_text;

// The supervisor's environment names the recording terminal; it lingers while `linger` exists.
struct TerminalFixture : ReadinessFixture {
    // The base class is built first, so its `data`, `bin` and `home` can be used in these
    // initialisers. The constructor then uses these members to write the script.
    McpRun run{data.path()};
    std::filesystem::path environ_file = data.path() / "terminal-environ";
    std::filesystem::path linger = data.path() / "linger";
    std::filesystem::path project = data.path() / "projects" / "shop";
    // PATH holds only the test's own folder, so a terminal installed on the machine cannot be
    // picked by way of it. TERMINAL is a bare name and has to be found through that PATH. The
    // order of the pairs counts, as a test compares it.
    Environment environment{{"PATH", bin.string()}, {"HOME", home.string()}, {"TERMINAL", "record-terminal"},
                            {"LANG", "C.UTF-8"}};

    TerminalFixture() {
        // The script calls `/bin/cat` and `/bin/sleep` by full path because its PATH does not
        // contain `/bin`. It copies `/proc/$$/environ` first, which shows the environment the
        // shell was started with, not changes it made later. Without the `linger` file the loop
        // ends at once.
        write_script(bin / "record-terminal",
                     "/bin/cat /proc/$$/environ > '" + environ_file.string() + "'\n" +
                         run.script("while [ -e '" + linger.string() + "' ]; do /bin/sleep 0.05; done\n"));
        supervisor->set_environment(environment);
        // Only the workspace record is added. The folder itself is not made, so a test can see
        // whether the code under test creates it; the others create it themselves.
        supervisor->lock()->workspaces.push_back(WorkspaceRecord{.project_id = "p1", .folder = project});
    }

    // The terminal's whole environment, in order.
    [[nodiscard]] Environment terminal_environment() const {
        Environment pairs;
        std::string const text = read_file(environ_file);
        // Entries end in a zero byte. For "A=1\0B=2\0", 8 bytes long, `end` is 3 and then 7, and
        // `at` goes from 0 to 4 to 8, where the loop stops. A last entry without its zero byte
        // runs to the end of the text.
        for (std::size_t at = 0; at < text.size();) {
            auto const end = text.find('\0', at);
            std::string const pair = text.substr(at, end - at);
            // Splits at the first equals sign only, so a value may contain more of them.
            auto const equals = pair.find('=');
            pairs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return pairs;
    }

    // Waits until the terminal noted its start.
    bool started() {
        // The environment copy comes before the part of the script that notes the process id, so
        // waiting for both means the copy is finished, not merely begun.
        return eventually([&] { return run.logged_pid() != 0 && std::filesystem::exists(environ_file); });
    }

    // Builds the session from an empty transcript before taking the lock, then inserts it and sets
    // the flag under that same lock. The folder is neither made nor checked, which lets a test
    // pass one that is not a folder.
    void add_session(std::string const& id, std::filesystem::path const& folder, bool archived = false) {
        auto record = testing_support::session_record(id, "p1", "2026-12-17T09:00:00.000Z");
        auto live = rebuild_from_transcript(record, {}, {}, clock);
        auto state = supervisor->lock();
        SessionSlot& slot =
            supervisor->insert_session(*state, id, supervisor->new_slot(std::move(live), folder, data.path() / "images"));
        slot.archived = archived;
    }
};

// The assertion guards the reads of `error()`, which need an answer without a value. It returns
// from this helper only; the calling test goes on with its next line.
void expect_error(std::expected<void, CommandError> const& answer, ErrorCode code, std::string const& message) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, code);
    EXPECT_EQ(answer.error().message, message);
}

TEST(Terminals, ASessionsTerminalOpensInItsFolderWithTheEnvironmentCopy) {
    TerminalFixture f;
    auto const folder = f.data.path() / "work" / "s1";
    std::filesystem::create_directories(folder);
    f.add_session("s1", folder, true);  // archived sessions are found here
    auto const opened = open_session_in_terminal(*f.supervisor, "s1");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    ASSERT_TRUE(f.started());
    EXPECT_EQ(f.run.logged_args(), "") << "a shell, no command";
    // The expected path is resolved first, since the temporary folder may itself be reached
    // through a symbolic link.
    EXPECT_EQ(f.run.logged_folder(), std::filesystem::canonical(folder).string());
    // Full equality, order included: nothing from the test's own environment leaks in and nothing
    // is lost.
    EXPECT_EQ(f.terminal_environment(), f.environment);

    expect_error(open_session_in_terminal(*f.supervisor, "s2"), ErrorCode::NotFound, "No session s2 on this PC");
}

TEST(Terminals, OnlyAFolderOpensAsOne) {
    TerminalFixture f;
    // The session's folder was replaced by a program: it is not run.
    auto const replaced = f.data.path() / "work" / "s1";
    // An executable stands where the folder should be. If it were ever run, it would leave the
    // file `ran` behind.
    write_script(replaced, "echo ran > '" + (f.data.path() / "ran").string() + "'\n");
    f.add_session("s1", replaced);
    expect_error(open_session_in_terminal(*f.supervisor, "s1"), ErrorCode::Internal,
                 display_path(replaced) + ": Not a directory");
    expect_error(open_terminal_at(*f.supervisor, f.data.path() / "missing"), ErrorCode::Internal,
                 display_path(f.data.path() / "missing") + ": Not a directory");
    // A process started by mistake would need a moment to leave its traces, so the checks for
    // absence wait first.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(f.data.path() / "ran"));
    EXPECT_FALSE(std::filesystem::exists(f.run.pid)) << "no terminal";
}

TEST(Terminals, AProjectsTerminalMakesItsFolderFirst) {
    TerminalFixture f;
    auto const opened = open_project_terminal(*f.supervisor, "p1");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    ASSERT_TRUE(f.started());
    // `canonical` fails on a path that does not exist, so this line also needs the project folder,
    // which the fixture left unmade.
    EXPECT_EQ(f.run.logged_folder(), std::filesystem::canonical(f.project).string());
}

TEST(Terminals, TheAgentsTerminalRunsItsLauncherScript) {
    TerminalFixture f;
    write_script(f.bin / "kiro-cli", "exit 0\n");
    auto const opened = open_agent_in_terminal(*f.supervisor, "p1", AgentId::Kiro);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    ASSERT_TRUE(f.started());
    auto const launchers = f.data.path() / "launchers";
    auto const script = launchers / "start-kiro-cli-p1.sh";
    // A terminal of unknown name is given `-e` and then the script. The script's name joins the
    // agent's program and the project id, so two projects do not share one.
    EXPECT_EQ(f.run.logged_args(), "-e " + script.string());
    // The mask drops bits beyond the ordinary nine. What remains must be read, write and search
    // for the owner and nothing for anyone else.
    EXPECT_EQ(std::filesystem::status(launchers).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::string const text = read_file(script);
    EXPECT_NE(text.find((f.bin / "kiro-cli").string()), std::string::npos) << text;
    EXPECT_NE(text.find(f.project.string()), std::string::npos) << text;
}

// What a terminal that splits its "-e" text as a shell does leaves one program with the path.
[[nodiscard]] std::string split_as_one_program(std::string const& command_line) {
    std::array<char, 4096> buffer{};
    // `eval set --` splits the text by shell rules, and `$1` is printed only if exactly one word
    // came out. The quoted '/a b/x.sh' prints /a b/x.sh; the same path unquoted gives two words
    // and prints nothing. The text is quoted twice, once for `eval` and once for the shell that
    // `popen` starts.
    std::string const command = "eval set -- " + shell_quoted(command_line) + "; [ $# = 1 ] && printf %s \"$1\"";
    std::string out;
    FILE* pipe = ::popen(("/bin/sh -c " + shell_quoted(command)).c_str(), "r");
    if (pipe == nullptr) return out;
    // Reads until the pipe ends, as the output may come in pieces. `printf %s` adds no newline, so
    // the result can be compared exactly.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), got);
    ::pclose(pipe);
    return out;
}

TEST(Terminals, ALauncherPathWithSpacesAndQuotesStaysOneProgramForEveryTerminal) {
    testing_support::TempFolder temp;
    // This path is only turned into arguments and is never run, so it need not exist. Its spaces
    // and both kinds of quote break any form that is not quoted properly.
    std::filesystem::path const script = "/home/a b/it's \"here\"/start kiro.sh";
    // x-terminal-emulator answers by the terminal it links to.
    std::filesystem::create_directories(temp.path() / "bin");
    write_script(temp.path() / "bin" / "lxterminal", "exit 0\n");
    std::filesystem::create_symlink(temp.path() / "bin" / "lxterminal", temp.path() / "bin" / "x-terminal-emulator");
    write_script(temp.path() / "bin" / "xterm", "exit 0\n");
    // `one_command_line` marks terminals that split the text after their option themselves and so
    // need the path quoted. The others get the path as an argument of its own, where quotes would
    // become part of the name.
    struct Case {
        std::filesystem::path terminal;
        std::string option;
        bool one_command_line;
    };
    for (auto const& c : std::vector<Case>{
             {"/usr/bin/gnome-terminal", "--", false},
             {"/usr/bin/xfce4-terminal", "-x", false},
             {"/usr/bin/terminator", "-x", false},
             {"/usr/bin/lxterminal", "-e", true},
             {"/usr/bin/tilix", "-e", true},
             {"/usr/bin/konsole", "-e", false},
             {temp.path() / "bin" / "xterm", "-e", false},
             {temp.path() / "bin" / "x-terminal-emulator", "-e", true},
         }) {
        auto const args = terminal_arguments(c.terminal, script);
        ASSERT_EQ(args.size(), 2u) << c.terminal;
        EXPECT_EQ(args[0], c.option) << c.terminal;
        // Both kinds are brought back to the bare path before comparing: the quoted form by a real
        // shell, the separate argument as it stands.
        EXPECT_EQ(c.one_command_line ? split_as_one_program(args[1]) : args[1], script.string()) << c.terminal;
    }
}

TEST(Terminals, WhatOpensNoTerminal) {
    {
        TerminalFixture f;
        expect_error(open_agent_in_terminal(*f.supervisor, "p1", AgentId::Kiro), ErrorCode::NotFound,
                     "Kiro is not on this PC.");
        // The project id "../x" is answered as a project without a workspace. The last check of
        // this block shows that no launcher folder was made for it or for the missing program.
        expect_error(open_agent_in_terminal(*f.supervisor, "../x", AgentId::Kiro), ErrorCode::NoWorkspace,
                     "This project has no workspace on this PC yet.");
        expect_error(open_project_terminal(*f.supervisor, "p2"), ErrorCode::NoWorkspace,
                     "This project has no workspace on this PC yet.");
        EXPECT_FALSE(std::filesystem::exists(f.data.path() / "launchers")) << "no script written";
    }
    {
        // The terminal named is found only through a relative PATH folder: not started, and none
        // other is there.
        TerminalFixture f;
        // The relative path leads to the same folder, where the program does exist. The refusal
        // can therefore come only from how the folder is named, not from a missing file.
        auto const relative = std::filesystem::relative(f.bin);
        ASSERT_TRUE(relative.is_relative());
        f.supervisor->set_environment({{"PATH", relative.string()}, {"TERMINAL", "record-terminal"}});
        std::filesystem::create_directories(f.project);
        expect_error(open_terminal_at(*f.supervisor, f.project), ErrorCode::Internal, std::string(no_terminal_text));
        EXPECT_FALSE(std::filesystem::exists(f.run.pid));
    }
}

TEST(Terminals, TheTerminalOutlivesTheSupervisor) {
    // Declared outside the block because the process is checked once more after the fixture is
    // gone.
    pid_t terminal = 0;
    {
        TerminalFixture f;
        // While this file exists the terminal's script keeps looping, so a live process later on
        // is no accident of timing. It has to be there before the terminal starts.
        write_text(f.linger, "");
        std::filesystem::create_directories(f.project);
        ASSERT_TRUE(open_terminal_at(*f.supervisor, f.project).has_value());
        ASSERT_TRUE(f.started());
        terminal = f.run.logged_pid();
        // An orderly shutdown and then the destruction of the supervisor: the terminal has to
        // survive both.
        shut_down(*f.supervisor);
        f.supervisor.reset();
        EXPECT_TRUE(testing::is_live(terminal));
        auto const stat = testing::read_proc_stat(terminal);
        ASSERT_TRUE(stat.has_value());
        // A different parent means that the terminal was detached when started, so its life is not
        // tied to this process and this process does not have to reap it.
        EXPECT_NE(stat->ppid, ::getpid()) << "not the test's own child";
        ::kill(terminal, SIGKILL);
    }
    EXPECT_TRUE(testing::wait_until_gone(terminal));
}

}  // namespace
}  // namespace corvane
