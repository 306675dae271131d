// Adding the service's MCP server to an agent: the agents' own command lines (fake scripts that
// log their arguments and working folder), OpenCode's configuration in a temporary home, and the
// reasons that refuse. The limits run on the supervisor's manual clock, which a test moves itself.
#include "mcp/corvane_server_add.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../platform/process/process_probe.hpp"
#include "mcp/corvane_sign_in.hpp"
#include "mcp/terminals.hpp"
#include "mcp_support.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::leftover_members;
using testing_support::agent_program;
using testing_support::eventually;
using testing_support::McpRun;
using testing_support::ReadinessFixture;
using testing_support::set_reason;
using testing_support::write_text;

using Answer = std::expected<std::optional<std::string>, CommandError>;

// The reason that makes an add possible. Its address and name come back in the expected command
// lines and messages, so a change here must be made there too.
NotReady const missing = NotReady::CorvaneMissing{"https://corvane.test/mcp", "corvane"};

// A success can itself hold null, so the failure text looks through both layers and prints "null"
// when there is no address.
void expect_error(Answer const& answer, ErrorCode code, std::string const& message) {
    ASSERT_FALSE(answer.has_value()) << (answer->has_value() ? **answer : "null");
    EXPECT_EQ(answer.error().code, code);
    EXPECT_EQ(answer.error().message, message);
}

// Resolves symbolic links, as the folders logged by the scripts are resolved. canonical throws
// when the path does not exist, so a call also needs the folder to be there.
std::filesystem::path real(std::filesystem::path const& path) { return std::filesystem::canonical(path); }

struct AddFixture : ReadinessFixture {
    McpRun run{data.path()};
    // Only a path: the fixture does not create the folder, so a test can tell whether the code
    // under test did.
    std::filesystem::path project = data.path() / "projects" / "shop";

    AddFixture() {
        // A wait that sleeps on the clock takes a little real time too, so a script finishes well
        // within the limits the manual clock counts.
        clock.on_sleep([](Clock::Instant, Clock::Instant) { std::this_thread::sleep_for(2ms); });
        supervisor->lock()->workspaces.push_back(WorkspaceRecord{.project_id = "p1", .folder = project});
        // GitHub Copilot counts as signed in to its own service.
        write_text(home / ".copilot" / "config.json", R"({"loggedInUsers": [{"login": "ann"}]})");
    }

    Answer add(AgentId agent, std::optional<std::string> project_id = std::nullopt, CorvaneAddTimes times = {}) {
        return add_corvane_server(*supervisor, project_id, agent, "main", times);
    }

    // The answer was null, the agent's readiness refreshed once.
    void expect_added(Answer const& answer, AgentId agent) {
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(*answer, std::nullopt);
        EXPECT_EQ(runner_events(), 1u);
        auto state = supervisor->lock();
        // The entry may be gone or kept. A kept one must look at least 10 s old, so that its check
        // is due again instead of resting on the reason from before the add.
        if (auto const found = state->agent_table.find(agent); found != state->agent_table.end()) {
            EXPECT_LE(found->second.checked_at, clock.now() - 10s);
        }
    }
};

// The project id decides both scope and folder: "p1" gives -s local in the project's folder, no
// project gives -s user in the runner's temporary folder. Claude Code ties local scope to the
// folder the command runs in, so a wrong folder would add the server in the wrong place.
TEST(AddCorvaneServer, ClaudeCodeAddsInTheProjectOrForThePerson) {
    {
        AddFixture f;
        agent_program(f, AgentId::ClaudeCode, f.run.script("exit 0"));
        set_reason(f, AgentId::ClaudeCode, missing);
        f.expect_added(f.add(AgentId::ClaudeCode, "p1"), AgentId::ClaudeCode);
        EXPECT_EQ(f.run.logged_args(), "mcp add --transport http -s local corvane https://corvane.test/mcp");
        EXPECT_EQ(f.run.logged_folder(), real(f.project).string()) << "the deleted folder is made again";
    }
    {
        AddFixture f;
        agent_program(f, AgentId::ClaudeCode, f.run.script("exit 0"));
        set_reason(f, AgentId::ClaudeCode, missing);
        f.expect_added(f.add(AgentId::ClaudeCode), AgentId::ClaudeCode);
        EXPECT_EQ(f.run.logged_args(), "mcp add --transport http -s user corvane https://corvane.test/mcp");
        EXPECT_EQ(f.run.logged_folder(), real(*runner_temp_folder()).string());
        EXPECT_FALSE(std::filesystem::exists(f.project)) << "no project, no project folder";
    }
}

// No reason is set in this test, so the add has to look in Claude Code's own configuration to tell
// whether the server is missing.
TEST(AddCorvaneServer, ClaudeCodeWithoutAReasonLooksForTheEntryItself) {
    {
        // The person's configuration lacks the server: added for the person.
        AddFixture f;
        agent_program(f, AgentId::ClaudeCode, f.run.script("exit 0"));
        f.expect_added(f.add(AgentId::ClaudeCode), AgentId::ClaudeCode);
        EXPECT_EQ(f.run.logged_args(), "mcp add --transport http -s user corvane https://corvane.test/mcp");
    }
    {
        // The person's configuration has it; so has the project's.
        AddFixture f;
        agent_program(f, AgentId::ClaudeCode, f.run.script("exit 0"));
        // The same entry serves both places: .claude.json in the home folder answers for the
        // person, .mcp.json in the project folder for "p1".
        std::string const configured = R"({"mcpServers": {"corvane": {"type": "http", "url": "https://corvane.test/mcp"}}})";
        write_text(f.home / ".claude.json", configured);
        write_text(f.project / ".mcp.json", configured);
        expect_error(f.add(AgentId::ClaudeCode), ErrorCode::NotPending, "Claude Code is not missing corvane.");
        expect_error(f.add(AgentId::ClaudeCode, "p1"), ErrorCode::NotPending, "Claude Code is not missing corvane.");
        EXPECT_FALSE(std::filesystem::exists(f.run.args)) << "nothing ran";
        (void)eventually([&] { return f.supervisor->lock()->corvane_checks_running.idle(); });
    }
}

// The reason picks the command: a server switched off is enabled by name, while a missing one, or
// one set up elsewhere, is added with the address the reason carries.
TEST(AddCorvaneServer, GitHubCopilotSwitchesOnOrAdds) {
    struct Case {
        NotReady reason;
        std::string args;
    };
    for (Case const& c : {Case{NotReady::CorvaneOff{"corvane"}, "mcp enable corvane"},
                          Case{missing, "mcp add --transport http corvane https://corvane.test/mcp"},
                          Case{NotReady::CorvaneElsewhere{"https://corvane.test/mcp", "corvane"},
                               "mcp add --transport http corvane https://corvane.test/mcp"}}) {
        SCOPED_TRACE(c.args);
        AddFixture f;
        agent_program(f, AgentId::Copilot, f.run.script("exit 0"), "GitHub Copilot CLI 1.0.110.");
        set_reason(f, AgentId::Copilot, c.reason);
        f.expect_added(f.add(AgentId::Copilot, "p1"), AgentId::Copilot);
        EXPECT_EQ(f.run.logged_args(), c.args);
        EXPECT_EQ(f.run.logged_folder(), real(*runner_temp_folder()).string()) << "not Claude Code: no project folder";
    }
}

// The message comes from the error stream if it has text, else from the output, else from the
// command line itself. A command past its limit gets a sentence of its own.
TEST(AddCorvaneServer, ACommandThatFails) {
    struct Case {
        std::string what;
        std::string body;
        std::string message;
    };
    // The text is trimmed: ' err ' on the error stream wins over ' out ' and becomes "err", and '
    // out ' alone becomes "out".
    std::vector<Case> const cases = {
        {"silent", "exit 1", "claude mcp add --transport http -s user corvane https://corvane.test/mcp failed."},
        {"errors first", "echo ' out '\necho ' err ' >&2\nexit 2", "err"},
        {"output only", "echo ' out '\nexit 2", "out"},
        {"past the limit", "/bin/sleep 600", "Claude Code did not answer."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        AddFixture f;
        agent_program(f, AgentId::ClaudeCode, f.run.script(c.body));
        set_reason(f, AgentId::ClaudeCode, missing);
        // The supervisor's clock moves only when told to: for the command that never ends it is
        // moved on, a step at a time, until the command is given up.
        std::atomic<bool> answered = false;
        // Declared after f and answered, so its destructor joins the thread while both still
        // exist. The loop ends on answered alone, which must be true before this scope is left.
        std::jthread mover;
        if (c.body.starts_with("/bin/sleep"))
            mover = std::jthread([&] {
                while (!answered) {
                    // At 100 ms a step, the 2 s limit takes 20 steps, at least 40 ms of real time.
                    f.clock.advance(100ms);
                    std::this_thread::sleep_for(2ms);
                }
            });
        auto const answer = f.add(AgentId::ClaudeCode, std::nullopt, CorvaneAddTimes{.command_limit = 2s});
        answered = true;
        expect_error(answer, ErrorCode::Internal, c.message);
        EXPECT_EQ(f.runner_events(), 0u) << "nothing refreshed";
        // Zero would mean that no script had started, and the search for leftovers would then
        // prove nothing.
        ASSERT_NE(f.run.logged_pid(), 0);
        EXPECT_TRUE(eventually([&] { return leftover_members(f.run.logged_pid()).empty(); }));
    }
}

// Codex signs in as part of the add, so the answer is the address found in the command's output
// and not null.
TEST(AddCorvaneServer, CodexAddsThroughASignIn) {
    AddFixture f;
    agent_program(f, AgentId::Codex, f.run.script("echo 'Authorize at https://h/a?b=1'\nexit 0"));
    set_reason(f, AgentId::Codex, missing);
    auto const answer = f.add(AgentId::Codex);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, "https://h/a?b=1");
    EXPECT_EQ(f.run.logged_args(), "mcp add corvane --url https://corvane.test/mcp");
    EXPECT_TRUE(f.host.opened().empty()) << "Codex opens the browser itself";
    EXPECT_TRUE(eventually([&] { return !f.supervisor->lock()->corvane_sign_ins.contains(AgentId::Codex); }));
}

// No add command is run here: the entry goes into the configuration file, and the command logged
// is the sign-in. The script prints no address and exits with 0, which answers null.
TEST(AddCorvaneServer, OpenCodeWritesItsConfigurationThenSignsIn) {
    AddFixture f;
    agent_program(f, AgentId::Opencode, f.run.script("exit 0"));
    set_reason(f, AgentId::Opencode, missing);
    auto const answer = f.add(AgentId::Opencode);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(f.run.logged_args(), "mcp auth corvane");
    std::string written;
    // Takes names that start with opencode.json, so neither the subfolder nor an ending such as
    // .jsonc is fixed. With no such file, written stays empty and the check below fails.
    for (auto const& file : std::filesystem::recursive_directory_iterator(f.home))
        if (file.path().filename().string().starts_with("opencode.json")) written = testing_support::read_file(file.path());
    EXPECT_NE(written.find("https://corvane.test/mcp"), std::string::npos) << written;
    EXPECT_EQ(f.runner_events(), 2u) << "after the write, and when the sign-in ended";
}

TEST(AddCorvaneServer, WhatIsNotAdded) {
    {
        // Kiro adds the server in its own screen: nothing runs.
        AddFixture f;
        set_reason(f, AgentId::Kiro, missing);
        auto const calls = f.data.path() / "kiro-calls";
        // A call of any kind, even one that only asks for the version, would create the log file.
        testing_support::write_script(f.bin / "kiro-cli", "echo \"$*\" >> '" + calls.string() + "'\n");
        expect_error(f.add(AgentId::Kiro), ErrorCode::NotImplemented, "Kiro adds corvane in its own screen.");
        EXPECT_FALSE(std::filesystem::exists(calls)) << "no process started";
    }
    // No reason at all, a signed-out server and one switched off are refused alike for Codex,
    // though Claude Code looks for itself without a reason and GitHub Copilot accepts one switched
    // off.
    for (std::optional<NotReady> const& reason :
         {std::optional<NotReady>{}, std::optional<NotReady>{NotReady::CorvaneSignedOut{"corvane"}},
          std::optional<NotReady>{NotReady::CorvaneOff{"corvane"}}}) {
        AddFixture f;
        agent_program(f, AgentId::Codex, f.run.script("exit 0"));
        if (reason) set_reason(f, AgentId::Codex, *reason);
        expect_error(f.add(AgentId::Codex), ErrorCode::NotPending, "Codex is not missing corvane.");
        EXPECT_FALSE(std::filesystem::exists(f.run.args));
    }
}

TEST(ProjectTerminalFolder, TheWorkspaceFolderIsMadeWhenMissing) {
    AddFixture f;
    auto const folder = project_terminal_folder(*f.supervisor, "p1");
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_EQ(*folder, f.project);
    EXPECT_TRUE(std::filesystem::is_directory(f.project));

    auto const unknown = project_terminal_folder(*f.supervisor, "p2");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, ErrorCode::NoWorkspace);
    EXPECT_EQ(unknown.error().message, "This project has no workspace on this PC yet.");

    // A file where the folder should be.
    std::filesystem::remove_all(f.project);
    write_text(f.project, "");
    auto const blocked = project_terminal_folder(*f.supervisor, "p1");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, ErrorCode::Internal);
    // Only the start is fixed: the shown path, a colon and a space. What follows is left open.
    EXPECT_TRUE(blocked.error().message.starts_with(display_path(f.project) + ": ")) << blocked.error().message;
}

}  // namespace
}  // namespace corvane
