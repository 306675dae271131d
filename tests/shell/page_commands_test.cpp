// Every page command over the supervisor, registered as the shell registers them: each reads its
// arguments in their set order (the first that fails is the one reported), and together with the
// shell's own commands they cover the whole table of names.
#include "shell/commands/page_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_calls.hpp"
#include "shell/commands/command_names.hpp"
#include "shell/host_services.hpp"
#include "shell/update_loop.hpp"
#include "side_chat/side_chat_registry.hpp"

namespace corvane::shell {
namespace {

using enum platform::Reply::Outcome;

// Checks the page commands from the page's side: which argument a bad call is blamed on, the exact
// wording of refusals, and the shape of answers. The fixture registers the commands on the base
// class's dispatcher, and call() sends JSON text through the bridge and returns the outcome with
// its text, which is itself JSON. One table of argument orders serves both the argument test and a
// registration test. The tests at the end use no page: they build a CommandLayer, add the page and
// update commands to it, and ask whether names are registered.
class PageCommandsTest : public testing_support::SupervisorCommandsTest {
protected:
    // The base constructor calls this lambda before any part of the derived class is built. It may
    // use page.framework because that is a base member, and the base's members are complete before
    // its constructor body runs. Anything added to this class itself would not exist yet at that
    // point.
    PageCommandsTest()
        : SupervisorCommandsTest([this](Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
              // The side chat commands keep the registry alive.
              register_page_commands(dispatcher, supervisor, page.framework, SideChats::create(*supervisor));
          }) {}
};

// The commands' arguments in the order they are read, each with a value that reads.
struct Reads {
    std::string command;
    // A list of pairs, because a nlohmann::json object sorts its keys and would lose the reading
    // order.
    std::vector<std::pair<std::string, nlohmann::json>> arguments;
};

// The order inside a row is the expectation itself, so a new argument goes where the command reads
// it. A value that failed to read would be blamed in place of the arguments after it. Nested
// braces of string-keyed pairs become a JSON object, so the scope of sessions_changes is
// {"uncommitted":null}; an empty list has to be written as json::array().
std::vector<Reads> const argument_orders = {
    {"sessions_workspace", {{"projectId", "p1"}, {"projectName", "Shop"}, {"organisation", "Acme"}}},
    {"sessions_choose_working_folder", {{"projectId", "p1"}}},
    {"sessions_set_sessions_in", {{"projectId", "p1"}, {"place", "copy"}}},
    {"sessions_add_local_repository", {{"projectId", "p1"}}},
    {"sessions_add_github_repository", {{"projectId", "p1"}, {"owner", "me"}, {"name", "tool"}}},
    {"sessions_remove_repository", {{"projectId", "p1"}, {"repositoryId", "r1"}}},
    {"sessions_branches", {{"projectId", "p1"}, {"repositoryId", "r1"}}},
    {"sessions_set_agents", {{"list", {"codex"}}}},
    {"sessions_set_default_agent", {{"agent", "codex"}}},
    {"sessions_set_default_choices", {{"agent", "codex"}, {"model", "m"}, {"mode", "auto"}}},
    {"sessions_want_agent", {{"agent", "codex"}}},
    {"sessions_ask_choices", {{"agent", "codex"}}},
    {"sessions_window_account", {{"account", nullptr}}},
    {"sessions_project_corvane", {{"projectId", "p1"}, {"agent", "codex"}}},
    {"sessions_add_corvane_server", {{"projectId", "p1"}, {"agent", "codex"}}},
    {"sessions_sign_in_corvane", {{"agent", "codex"}}},
    {"sessions_listeners", {{"sessionId", "s1"}}},
    {"sessions_open_listener", {{"sessionId", "s1"}, {"port", 80}}},
    {"sessions_open_terminal", {{"projectId", "p1"}}},
    {"sessions_open_agent_in_terminal", {{"projectId", "p1"}, {"agent", "codex"}}},
    {"sessions_open_artifact", {{"sessionId", "s1"}, {"artifactId", "a1"}}},
    {"sessions_open_in_terminal", {{"sessionId", "s1"}}},
    {"sessions_open_remote", {{"sessionId", "s1"}}},
    {"sessions_set_remote_default", {{"agent", "claude-code"}, {"on", true}}},
    {"sessions_set_chrome", {{"sessionId", "s1"}, {"on", true}}},
    {"sessions_set_remote", {{"sessionId", "s1"}, {"on", true}}},
    {"choose_renderer", {{"sessionId", "s1"}, {"renderer", "page"}}},
    {"show_me", {{"sessionId", "s1"}}},
    {"redraw_session", {{"sessionId", "s1"}, {"renderer", "views"}, {"prompt", "draw"}, {"look", nullptr}}},
    {"redraw_stop", {{"sessionId", "s1"}, {"renderer", "page"}}},
    {"sessions_mcp_servers", {{"sessionId", "s1"}}},
    {"sessions_mcp_toggle", {{"sessionId", "s1"}, {"name", "github"}, {"enabled", true}}},
    {"sessions_mcp_reconnect", {{"sessionId", "s1"}, {"name", "github"}}},
    {"sessions_change_patch", {{"sessionId", "s1"}, {"scope", "branch"}, {"repository", "web"}, {"path", "a.txt"}}},
    {"sessions_change", {{"sessionId", "s1"}}},
    {"sessions_changes", {{"sessionId", "s1"}, {"scope", {{"uncommitted", nullptr}}}}},
    {"sessions_open_pull_request", {{"sessionId", "s1"}, {"pullRequestId", "pr1"}}},
    {"sessions_clear_landed", {{"projectId", "p1"}}},
    {"sessions_check_landed", {{"projectId", "p1"}}},
    {"sessions_archive", {{"sessionId", "s1"}}},
    {"side_chat", {{"sessionId", "s1"}}},
    {"side_transcript", {{"sessionId", "s1"}}},
    {"side_ask", {{"sessionId", "s1"}, {"text", "why?"}, {"images", nlohmann::json::array()}}},
    {"side_stop", {{"sessionId", "s1"}}},
    {"side_review_permission", {{"sessionId", "s1"}, {"requestId", "r-1"}}},
    {"side_answer", {{"sessionId", "s1"}, {"requestId", "r-1"}, {"answer", {{"action", "decline"}}}}},
    {"side_new", {{"sessionId", "s1"}}},
    {"side_continue", {{"sessionId", "s1"}}},
};

// For sessions_set_sessions_in the first round sends 12.5 for both arguments and must name
// projectId; the second sends "p1" and 12.5 and must name place. A command that read place first
// would fail the first round. 12.5 suits every row, since a fraction is no string, boolean, whole
// number, list or object.
TEST_F(PageCommandsTest, EachCommandReportsTheFirstArgumentThatDoesNotRead) {
    for (auto const& reads : argument_orders) {
        // Stops the test here, since an unregistered command would fail the checks below for a
        // reason that has nothing to do with its arguments.
        ASSERT_TRUE(dispatcher.registered(reads.command)) << reads.command;
        // Every argument from the i-th on is of the wrong type: the i-th is the one named.
        for (std::size_t bad = 0; bad < reads.arguments.size(); ++bad) {
            // Starts afresh each round, so no value is left over from the round before.
            nlohmann::json args = nlohmann::json::object();
            for (std::size_t i = 0; i < reads.arguments.size(); ++i)
                args[reads.arguments[i].first] = i < bad ? reads.arguments[i].second : nlohmann::json(12.5);
            auto const answered = call(reads.command, args.dump());
            auto const& key = reads.arguments[bad].first;
            EXPECT_EQ(answered.outcome, Rejected) << reads.command << " " << args.dump();
            // The text is a JSON string, hence the leading quote. Just the start is compared,
            // because the reason after the colon depends on the argument's type.
            EXPECT_TRUE(answered.text.starts_with(fmt::format("\"invalid args `{}` for command `{}`: ", key, reads.command)))
                << reads.command << " " << args.dump() << " → " << answered.text;
        }
    }
}

// Separates the ways an argument can fail: absent, of the wrong type, or of the right type with an
// unknown value. An empty projectName reads, so the second case gets as far as organisation. A
// null agent counts as present with the wrong type, not as missing.
TEST_F(PageCommandsTest, TheReasonsNameWhatWasExpected) {
    struct Case {
        std::string command;
        std::string args;
        std::string text;
    };
    std::vector<Case> const cases = {
        {"sessions_workspace", R"({"projectId":"p1"})",
         "invalid args `projectName` for command `sessions_workspace`: command sessions_workspace missing required key projectName"},
        {"sessions_workspace", R"({"projectId":"p1","projectName":"","organisation":3})",
         "invalid args `organisation` for command `sessions_workspace`: invalid type: integer `3`, expected a string"},
        {"sessions_set_sessions_in", R"({"projectId":"p1","place":"elsewhere"})",
         "invalid args `place` for command `sessions_set_sessions_in`: unknown variant `elsewhere`, expected `copy` or `checkout`"},
        {"sessions_set_sessions_in", R"({"projectId":"p1","place":true})",
         "invalid args `place` for command `sessions_set_sessions_in`: invalid type: boolean `true`, expected string or map"},
        {"sessions_project_corvane", R"({"projectId":"p1","agent":"gemini"})",
         "invalid args `agent` for command `sessions_project_corvane`: unknown variant `gemini`, expected one of "
         "`claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {"sessions_project_corvane", R"({"projectId":"p1","agent":null})",
         "invalid args `agent` for command `sessions_project_corvane`: invalid type: null, expected string or map"},
    };
    for (auto const& c : cases) {
        auto const answered = call(c.command, c.args);
        EXPECT_EQ(answered.outcome, Rejected) << c.args;
        // The cases hold plain text; dump() adds the quotes and escapes with which the answer
        // arrives.
        EXPECT_EQ(answered.text, nlohmann::json(c.text).dump()) << c.args;
    }
}

// The operations answer as their own tests show; through the commands, the answers' shapes and
// the refusals of sessions and projects this PC does not hold.
TEST_F(PageCommandsTest, OutsideCommandsAnswerTheirOperationsShapes) {
    struct Case {
        std::string command;
        std::string args;
        platform::Reply::Outcome outcome;
        // Left empty where just the outcome is checked.
        std::string text;
    };
    // Port 0 for an unknown session is answered with not-found, so 0 itself reads as a port. The
    // staged scope is refused as an argument, before any word about the session. Stopping a redraw
    // of an unknown session, or checking what landed in an unknown project, resolves with null:
    // having nothing to do is no error there.
    std::vector<Case> const cases = {
        {"sessions_chrome_on", R"({"ignored":1})", Resolved, "[]"},
        {"sessions_listeners", R"({"sessionId":"nope"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_open_listener", R"({"sessionId":"nope","port":0})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_open_artifact", R"({"sessionId":"nope","artifactId":"a1"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_open_terminal", R"({"projectId":"p9"})", Rejected,
         R"({"code":"no-workspace","message":"This project has no workspace on this PC yet."})"},
        {"sessions_open_agent_in_terminal", R"({"projectId":"p9","agent":"kiro"})", Rejected,
         R"({"code":"no-workspace","message":"This project has no workspace on this PC yet."})"},
        // The shipped Claude Code adapter program serves no remote control.
        {"sessions_set_remote_default", R"({"agent":"claude-code","on":false})", Rejected,
         R"({"code":"not-implemented","message":"Claude Code has no Remote Control."})"},
        {"redraw_stop", R"({"sessionId":"nope","renderer":"views"})", Resolved, "null"},
        {"sessions_changes", R"({"sessionId":"nope","scope":"branch"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_archive", R"({"sessionId":"nope"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_open_pull_request", R"({"sessionId":"nope","pullRequestId":"pr1"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_check_landed", R"({"projectId":"p9"})", Resolved, "null"},
        {"side_chat", R"({"sessionId":"nope"})", Rejected, R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"side_new", R"({"sessionId":"nope"})", Rejected, R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"side_ask", R"({"sessionId":"nope","text":"  ","images":[]})", Rejected, ""},
        {"sessions_changes", R"({"sessionId":"s1","scope":"staged"})", Rejected,
         nlohmann::json("invalid args `scope` for command `sessions_changes`: unknown variant `staged`, expected `uncommitted` or `branch`").dump()},
        {"show_me", R"({"sessionId":"nope"})", Rejected, R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"redraw_session", R"({"sessionId":"s1","renderer":"svg","prompt":"p"})", Rejected,
         nlohmann::json("invalid args `renderer` for command `redraw_session`: unknown variant `svg`, expected `views` or `page`").dump()},
        {"redraw_session", R"({"sessionId":"s1","renderer":"page","prompt":"p","look":[[390]]})", Rejected, ""},
    };
    for (auto const& c : cases) {
        auto const answered = call(c.command, c.args);
        EXPECT_EQ(answered.outcome, c.outcome) << c.command << " " << answered.text;
        if (!c.text.empty()) {
            EXPECT_EQ(answered.text, c.text) << c.command;
        }
    }
    // -1 and 65536 lie just outside the range of a port, 0 to 65535. The others are a fraction, a
    // number written as a string, and null, none of which is converted.
    for (auto const* port : {"-1", "65536", "80.5", "\"80\"", "null"}) {
        // Doubled braces are fmt's way to write one brace. The port is put in as raw JSON, so the
        // fourth value keeps its quotes and arrives as a string, while the first gives
        // {"sessionId":"s1","port":-1}.
        auto const answered = call("sessions_open_listener", fmt::format(R"({{"sessionId":"s1","port":{}}})", port));
        EXPECT_EQ(answered.outcome, Rejected) << port;
        EXPECT_TRUE(answered.text.starts_with("\"invalid args `port` for command `sessions_open_listener`: ")) << answered.text;
    }
}

// Works on the text rather than on parsed JSON, because parsing into a sorted object would hide
// the order of the keys, and a missing defaultAgent must be told apart from one written as null.
TEST_F(PageCommandsTest, TheRunnerWritesEveryKeyAndNoDefaultAgentAsNull) {
    auto const answered = call("sessions_runner", "{}");
    EXPECT_EQ(answered.outcome, Resolved) << answered.text;
    auto const at = answered.text.find(R"(],"defaultAgent":null,"github":)");
    EXPECT_NE(at, std::string::npos) << answered.text;
    // Searches on from the first match, so installable has to come after github. If the first
    // search found nothing, `at` is npos and this one finds nothing either.
    EXPECT_NE(answered.text.find(R"(,"installable":[)", at), std::string::npos) << answered.text;
}

// Every command the page may call has its handler: a name left out would answer "Command {} not
// found".
TEST(PageCommandNames, EveryNameOfTheTableIsRegistered) {
    // Declared first so that it is destroyed last, after the framework and the layer whose
    // commands use its supervisor.
    testing_support::SupervisorFixture fixture;
    platform::headless::HeadlessFramework framework(std::filesystem::temp_directory_path());
    CommandLayer layer(framework);
    register_page_commands(layer.dispatcher(), fixture.supervisor, framework, SideChats::create(*fixture.supervisor));
    // The null second argument is enough here, since the test asks whether the names are
    // registered and never calls these commands.
    add_update_commands(layer.dispatcher(), nullptr);
    // Goes from the table to the dispatcher, so it finds a name without a handler; a handler whose
    // name is not in the table would go unnoticed here.
    for (auto const name : command_names) EXPECT_TRUE(layer.dispatcher().registered(name)) << name;
}

// The order is the one that matters to the check: the CommandLayer exists first, then the page
// commands and the update commands are added to the same dispatcher, so a name shared between any
// of them collides.
TEST(PageCommandNames, TheShellAndThePageCommandsRegisterTheirNamesOnce) {
    testing_support::SupervisorFixture fixture;
    platform::headless::HeadlessFramework framework(std::filesystem::temp_directory_path());
    CommandLayer layer(framework);
    // A second registration of any name would throw here.
    register_page_commands(layer.dispatcher(), fixture.supervisor, framework, SideChats::create(*fixture.supervisor));
    add_update_commands(layer.dispatcher(), nullptr);
    // Ties the table of argument orders to the full set of registrations, so a row with a misspelt
    // or dropped command fails by name.
    for (auto const& reads : argument_orders) EXPECT_TRUE(layer.dispatcher().registered(reads.command)) << reads.command;
    // Neither this name nor sessions_runner has a row in argument_orders, so the loop above does
    // not reach them.
    EXPECT_TRUE(layer.dispatcher().registered("sessions_github_repositories"));
    EXPECT_TRUE(layer.dispatcher().registered("sessions_runner"));
}

}  // namespace
}  // namespace corvane::shell
