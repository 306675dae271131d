// Show me runs through the real fork opener, the scripted fake agent as the session's Claude Code:
// the fork's opening exchange, its turns, the one-file rule, its failures and a stop while it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "../side_chat/opened_session_fixture.hpp"
#include "agents/claude/claude_hooks.hpp"
#include "json/json.hpp"
#include "platform/process/process_probe.hpp"
#include "previews/show_me_fork.hpp"
#include "supervisor/running_session_support.hpp"
#include "supervisor/start/life.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using dispatch_support::eventually;
using dispatch_support::received_request;
using side_chat_testing::end_turn;
using side_chat_testing::initialize;
using side_chat_testing::load;
using side_chat_testing::prompt;
using testing_support::read_file;
using Json = nlohmann::json;

// The fake agent's script holds one JSON step per line, so steps are joined by plain
// concatenation.
std::string line(Json const& step) { return step.dump() + "\n"; }

// The fork's request for permission to use `tool` on `path`, waited for.
std::string permission(std::string const& id, std::string const& tool, std::string const& path) {
    // The option ids are chosen for the test: "yes" allows once and "no" rejects once, so the id
    // in the answer shows what was decided. The tool's name travels in _meta and the path in
    // rawInput, and the one-file rule needs both.
    return line(Json{{"request", "session/request_permission"},
                     {"id", id},
                     {"wait", true},
                     {"params",
                      {{"sessionId", "fork-7"},
                       {"toolCall",
                        {{"toolCallId", "c-" + id},
                         {"_meta", {{"claudeCode", {{"toolName", tool}}}}},
                         {"rawInput", {{"file_path", path}}}}},
                       {"options", Json::array({Json{{"optionId", "yes"}, {"kind", "allow_once"}},
                                                Json{{"optionId", "no"}, {"kind", "reject_once"}}})}}}});
}

// Claude Code's result of a turn: its tokens and the conversation's running cost.
std::string usage(int output, double total) {
    // The tokens belong to one turn, but total_cost_usd covers the whole conversation, including
    // what was spent before the fork.
    return line(Json{{"notify", "_claude/sdkMessage"},
                     {"params",
                      {{"message",
                        {{"type", "result"},
                         {"total_cost_usd", total},
                         {"usage",
                          {{"output_tokens", output}, {"cache_read_input_tokens", 3}, {"cache_creation_input_tokens", 4}}}}}}}});
}

// The answer the fake agent received for its request `id`.
std::optional<Json> answer_to(fs::path const& log, std::string const& id) {
    std::istringstream lines(read_file(log));
    for (std::string text; std::getline(lines, text);) {
        // With exceptions off, a line that does not parse becomes a discarded value, which is no
        // object and is passed over. A message with this id but no method is the answer; the
        // request itself would carry a method.
        auto value = Json::parse(text, nullptr, false);
        if (value.is_object() && !value.contains("method") && value.value("id", Json()) == id) return value;
    }
    return std::nullopt;
}

// How many requests named `method` the fake agent's processes have received.
std::size_t requests_named(fs::path const& log, std::string const& method) {
    // The log also holds what the session's own agent received, so a test that waits for the fork
    // takes a count first and waits for more.
    std::istringstream lines(read_file(log));
    std::size_t count = 0;
    for (std::string text; std::getline(lines, text);) {
        auto value = Json::parse(text, nullptr, false);
        if (value.is_object() && value.value("method", "") == method) ++count;
    }
    return count;
}

// Used as a plain local object rather than through TEST_F, so a test that loops over cases can
// build a fresh one for each.
struct ShowMeFork : side_chat_testing::OpenedSessionFixture {
    ShowMeFork() : OpenedSessionFixture(false) {}

    // The folder is dereferenced unchecked, so the session s-1 must exist.
    fs::path scratch(Renderer renderer) { return fork_file_of(*show_me_folder(*supervisor, "s-1"), renderer).path; }
    std::size_t runs() {
        // The redraw table is not limited to this fixture: its keys name a supervisor, so runs of
        // others are left out of the count.
        return redraw_table().with_locked([&](RedrawTable const& table) {
            return static_cast<std::size_t>(std::count_if(
                table.begin(), table.end(), [&](auto const& run) { return run.first.supervisor == supervisor.get(); }));
        });
    }
    std::vector<BesideKind> beside() {
        return with_slot("s-1", [](SessionSlot& slot) { return slot.live.session.beside; });
    }
    // Blocks until the run has ended and returns its reply. A test that wants to interfere with a
    // running fork must call it from another thread.
    std::expected<RedrawReply, CommandError> redraw(Renderer renderer, std::optional<LookAsk> look = std::nullopt) {
        return start_redraw(*supervisor,
                            RedrawAsk{.session_id = "s-1", .renderer = renderer, .prompt = "draw", .look = std::move(look),
                                      .stage = {}},
                            show_me_fork_opener());
    }
    // Whether the fork's process is there and has read an `initialize` beyond the `before` ones.
    bool waits_for_initialize(std::size_t before) {
        // Both parts are needed: the process is in the table before it has read anything, and the
        // log alone could not tell whether the run still has a process.
        return eventually([&] { return fork_pid() && requests_named(log, "initialize") > before; });
    }
    // The running fork's process, while the run has one.
    std::optional<pid_t> fork_pid() {
        return redraw_table().with_locked([&](RedrawTable const& table) -> std::optional<pid_t> {
            // Takes the first process found, which is enough while a test keeps to one run at a
            // time. The pid is copied out under the lock, since the entry goes away with the run.
            for (auto const& [key, entry] : table)
                if (key.supervisor == supervisor.get() && entry.process) return entry.process->pid();
            return std::nullopt;
        });
    }
};

TEST(ShowMeForkRun, ForksTheConversationReadOnlyDrawsLooksAndFixes) {
    ShowMeFork f;
    // What the conversation cost before the fork: the fork's usage counts from there.
    auto const projects = f.home / ".claude" / "projects" / "-work";
    fs::create_directories(projects);
    // The opener reads the cost so far from the transcript of conv-1, so the file must be there
    // before the run starts.
    std::ofstream(projects / "conv-1.jsonl") << R"({"type":"cost-state","totalCostUSD":1.0})" "\n";
    // Needed before the script is built, because the script has the fake agent write to this very
    // path.
    auto const page = f.scratch(Renderer::Page).string();
    // The script covers the opening exchange and two turns. The first asks for two permissions and
    // writes a page, the second writes the corrected one. The drawing is taken from the written
    // file, not from anything the agent says.
    f.agent(initialize + R"({"on": "session/load", "result": {"sessionId": "fork-7"}})" "\n" +
            R"({"on": "session/set_config_option", "result": {}})" "\n" + R"({"on": "session/set_mode", "result": {}})" "\n" +
            prompt + permission("p-read", "Read", "/etc/passwd") + permission("p-write", "Write", page) +
            line(Json{{"write_file", {{"path", page}, {"text", "<p>wide</p>"}}}}) +
            usage(10, 1.5) + end_turn + prompt + line(Json{{"write_file", {{"path", page}, {"text", "<p>fixed</p>"}}}}) +
            usage(5, 1.5) + end_turn);
    std::optional<pid_t> pid;
    std::vector<std::string> looked;
    // Stands in for the windows and returns one finding, which is what makes the run send its fix
    // prompt. The pid is taken here because the fork is certainly running between its two turns.
    f.host.look = [&](std::string const& drawn, std::vector<std::uint32_t> const&) {
        pid = f.fork_pid();
        looked.push_back(drawn);
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"It is too wide."});
    };

    auto reply = f.redraw(Renderer::Page, LookAsk{.widths = {800}, .fix = "Fix:\n{findings}"});
    ASSERT_TRUE(reply) << reply.error().message;
    auto const* drawing = std::get_if<redraw_reply::Drawing>(&*reply);
    ASSERT_NE(drawing, nullptr) << *json::to_text(*reply);
    EXPECT_EQ(drawing->drawing, "<p>fixed</p>");
    ASSERT_TRUE(drawing->usage);
    // Tokens add up over the turns, 10 + 5 = 15. The cost below counts each turn from the 1.0
    // before the fork: (1.5 - 1.0) + (1.5 - 1.0) = 1.0. Counting the second turn from the first
    // would give 0.5.
    EXPECT_EQ(drawing->usage->output_tokens, 15u);
    EXPECT_EQ(drawing->usage->total_cost_usd, 1.0) << "each turn's cost counts from the conversation's cost before";
    // One look for the whole run: the corrected page is not looked at again.
    EXPECT_EQ(looked, std::vector<std::string>{"<p>wide</p>"});
    // The stored result matches the reply, so a later view shows the corrected page too.
    EXPECT_EQ(show_me_view(*f.supervisor, "s-1")->results.at(Renderer::Page).drawing, "<p>fixed</p>");

    // The opening exchange: a load that forks the session's conversation, guarded by the one-file hook.
    auto opened = received_request(f.log, "session/load");  // not const: a missing member reads as null
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["params"]["sessionId"], "conv-1");
    EXPECT_EQ((*opened)["params"]["cwd"], f.repository.string());
    auto& options = (*opened)["params"]["_meta"]["claudeCode"]["options"];
    EXPECT_EQ(options["forkSession"], true);
    auto& hook = options["settings"]["hooks"]["PreToolUse"];
    // A single hook that matches all tools, so no tool call goes round the rule. Its command is
    // compared with the script built for the same file and tool list.
    ASSERT_EQ(hook.size(), 1u) << hook.dump();
    EXPECT_EQ(hook[0]["matcher"], "*");
    EXPECT_EQ(hook[0]["hooks"][0]["command"], fork_rule_script(page, std::vector<std::string>{"Read", "Edit", "Write"}));
    // Its turns go to the fork's own session; its calls are answered by the one-file rule.
    auto sent = received_request(f.log, "session/prompt");
    ASSERT_TRUE(sent);
    // The load named conv-1 but answered with fork-7. Prompting the new id keeps these turns out
    // of the session's own conversation.
    EXPECT_EQ((*sent)["params"]["sessionId"], "fork-7");
    EXPECT_EQ((*sent)["params"]["prompt"], Json::array({Json{{"type", "text"}, {"text", "draw"}}}));
    // Read is one of the permitted tools, yet this request is refused because its path is not the
    // scratch file. The write to that file is allowed.
    EXPECT_EQ(answer_to(f.log, "p-read").value_or(Json())["result"]["outcome"]["optionId"], "no");
    EXPECT_EQ(answer_to(f.log, "p-write").value_or(Json())["result"]["outcome"]["optionId"], "yes");

    // The fork's process ended with the run.
    ASSERT_TRUE(pid);
    // Uses the pid saved during the look, since the table no longer has an entry for the run.
    EXPECT_TRUE(testing::wait_until_gone(*pid));
    EXPECT_TRUE(testing::leftover_members(*pid).empty());
    EXPECT_EQ(f.runs(), 0u);
    EXPECT_TRUE(f.beside().empty());
}

TEST(ShowMeForkRun, FailuresOfTheOpener) {
    // An empty script marks a case that must fail before any agent process reads input; the
    // default script is used then, and the log must not exist afterwards. The message is compared
    // in full, except where the system adds its own reason.
    struct Case {
        std::string name;
        std::function<void(ShowMeFork&)> setup;
        std::string script;
        ErrorCode code;
        std::string message;
    };
    // The last cases reach a running agent. Its error message is put behind the name of the
    // request that failed, as in "initialize: too old"; an error without a message reads
    // "refused".
    std::vector<Case> const cases{
        {"no conversation",
         [](ShowMeFork& f) {
             f.with_slot("s-1", [](SessionSlot& slot) {
                 // Both ids are cleared, so there is nothing left that a fork could load.
                 slot.conversation.reset();
                 slot.acp_id.reset();
                 return 0;
             });
         },
         "", ErrorCode::NotFound, "The session has no conversation to fork yet."},
        {"hooks off",
         [](ShowMeFork& f) {
             fs::create_directories(f.home / ".claude");
             std::ofstream(f.home / ".claude" / "settings.json") << R"({"disableAllHooks": true})";
         },
         "", ErrorCode::HooksOff,
         "Hooks are turned off in Claude Code's settings, and this needs one to stay read-only. Turn them back on "
         "(disableAllHooks) to use it."},
        {"an agent that cannot fork",
         [](ShowMeFork& f) {
             f.with_slot("s-1", [](SessionSlot& slot) {
                 slot.live.session.agent = AgentId::Codex;
                 return 0;
             });
         },
         "", ErrorCode::NotImplemented, "Codex sessions have no Show me."},
        {"the process does not start",
         [](ShowMeFork& f) {
             // The file still exists but names an interpreter that does not, so the failure comes
             // from starting the process and not from looking it up.
             std::ofstream(f.bin / "claude-agent-acp", std::ios::trunc) << "#!/nonexistent/interpreter\n";
         },
         "", ErrorCode::RunnerUnavailable, "The session runner did not start: "},
        {"initialize refused", {}, R"({"on": "initialize", "error": {"code": -32000, "message": "too old"}})" "\n",
         ErrorCode::Internal, "The Show me fork failed: initialize: too old"},
        {"load refused", {},
         initialize + R"({"on": "session/load", "error": {"code": -32000}})" "\n", ErrorCode::Internal,
         "The Show me fork failed: session/load: refused"},
        {"process ends at once", {}, R"({"exit": 3})" "\n", ErrorCode::Internal,
         "The Show me fork failed: the fork's process ended"},
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        ShowMeFork f;
        f.agent(one.script.empty() ? initialize + load + prompt + end_turn : one.script);
        // Runs after the agent is set up, so what a case changes stands. Cases without a setup
        // hold an empty function, and calling that would throw.
        if (one.setup) one.setup(f);
        auto reply = f.redraw(Renderer::Views);
        ASSERT_FALSE(reply) << *json::to_text(*reply);
        EXPECT_EQ(reply.error().code, one.code);
        // The system's own reason follows a start that failed.
        if (one.code == ErrorCode::RunnerUnavailable) {
            // Compared as a prefix because the text after it comes from the system and can differ
            // between machines.
            EXPECT_TRUE(reply.error().message.starts_with(one.message)) << reply.error().message;
        } else {
            EXPECT_EQ(reply.error().message, one.message);
        }
        // A failed run must clean up like a finished one: no entry in the table and nothing left
        // beside the session.
        EXPECT_EQ(f.runs(), 0u);
        EXPECT_TRUE(f.beside().empty());
        // A refusal before the process starts sends the agent nothing.
        if (one.script.empty()) {
            EXPECT_FALSE(fs::exists(f.log));
        }
    }
}

TEST(ShowMeForkRun, AStopWhileTheForkStartsAnswersStoppedAndLeavesNoProcess) {
    ShowMeFork f;
    // The fork never answers `initialize`: the run waits in its opening exchange.
    f.agent(R"({"expect": "initialize"})" "\n" R"({"hang": true})" "\n");
    // Opening the session may already have sent an initialize, so the wait below looks for one
    // more than this.
    auto const opened_before = requests_named(f.log, "initialize");
    std::expected<RedrawReply, CommandError> reply;
    ::testing::internal::CaptureStderr();
    // The reply is declared before the thread that writes it and is read after the join, so the
    // two never touch it at once.
    std::jthread run([&] { reply = f.redraw(Renderer::Page); });
    ASSERT_TRUE(f.waits_for_initialize(opened_before));
    // Read before the stop, as the run drops its process when it ends.
    auto const pid = f.fork_pid();
    stop_redraw(*f.supervisor, "s-1", Renderer::Page);
    // Joined before the captured output is read, because the run itself writes the line that is
    // checked below.
    run.join();
    std::string const logged = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(reply) << reply.error().message;
    // A stop is an answer and not an error: the reply holds a value that says stopped.
    EXPECT_EQ(*json::to_text(*reply), R"({"stopped":true})");
    EXPECT_NE(logged.find("corvane sessions: s-1 Page from conv-1: stopped\n"), std::string::npos) << logged;
    ASSERT_TRUE(pid);
    EXPECT_TRUE(testing::wait_until_gone(*pid));
    EXPECT_TRUE(testing::leftover_members(*pid).empty());
    EXPECT_FALSE(received_request(f.log, "session/load")) << "the conversation was never opened";
    // A run stopped this early has nothing to keep, so no state is saved for the session.
    EXPECT_FALSE(fs::exists(show_me_folder(*f.supervisor, "s-1")->folder / "state.json"));
    EXPECT_EQ(f.runs(), 0u);
    EXPECT_TRUE(f.beside().empty());
}


TEST(ShowMeForkRun, AQuitWhileTheForkHasNotAnsweredEndsTheRunAsStoppedAndLeavesNoProcess) {
    ShowMeFork f;
    // The fork never answers `initialize`; on the manual clock its wait would end only at the limit.
    f.agent(R"({"expect": "initialize"})" "\n" R"({"hang": true})" "\n");
    auto const opened_before = requests_named(f.log, "initialize");
    std::expected<RedrawReply, CommandError> reply;
    std::jthread run([&] { reply = f.redraw(Renderer::Page); });
    ASSERT_TRUE(f.waits_for_initialize(opened_before));
    auto const pid = f.fork_pid();
    ::testing::internal::CaptureStderr();
    // Shutting down is the only thing here that ends the run: no stop is sent and the test does
    // not advance the clock.
    shut_down(*f.supervisor, ShutDownLimits{.workers = std::chrono::seconds(20), .flush = std::chrono::milliseconds(10),
                                           .logins = std::chrono::seconds(1)});
    // The quit killed the fork, and the run's wait ended with it.
    ASSERT_TRUE(pid);
    // Checked before the join, so the fork's end is seen to come from the quit and not from the
    // test waiting for the run.
    EXPECT_TRUE(testing::wait_until_gone(*pid));
    run.join();
    std::string const logged = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(reply) << reply.error().message;
    // The caller gets the same reply as after a stop, not the failure reported when a fork ends by
    // itself.
    EXPECT_EQ(*json::to_text(*reply), R"({"stopped":true})");
    // The quit must not have logged that something was still running when its limit passed.
    EXPECT_EQ(logged.find("did not end"), std::string::npos) << logged;
    EXPECT_TRUE(testing::leftover_members(*pid).empty());
    EXPECT_EQ(f.runs(), 0u);
}

}  // namespace
}  // namespace corvane
