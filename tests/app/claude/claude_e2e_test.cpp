// The shipped program under Xvfb with the real Claude Code behind the adapter program beside it,
// pointed at the scripted model server, and a project page that makes the program's calls as the
// person's page would: a session rewound to before the turn that changed a file gets the file
// back and a shorter conversation; a question is answered from the page and the model reads the
// answer; an MCP server is switched off and on; a running command goes to the background and its
// output is read while it runs; a dismissed question lets the turn go on; a Stop of a turn is one
// change of the session's state; a Stop while a teammate (a background subagent) runs its command
// stops the main agent's command only, and the teammate's words reach its transcript; a turn the
// model service refuses as unauthorised fails with its error and leaves Claude Code reading as
// signed out.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app_process.hpp"
#include "model/transcript_entry.hpp"
#include "page_driver.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);
constexpr auto call_limit = std::chrono::milliseconds(60s);
fs::path const built_folder = fs::path(CORVANE_APP_PATH).parent_path();

constexpr std::string_view question = "Which colour should the page use?";

// The model: the person's last words in the conversation pick the step; a request that answers
// the step's tool calls gets the step's closing text.
std::string model_script(fs::path const& notes, fs::path const& teammate_mark) {
    return R"(const question = )" + json_text(std::string(question)) + R"(;
const notes = )" + json_text(notes.string()) + R"(;
const mark = )" + json_text(teammate_mark.string()) + R"(;
const blocks = (m) => (typeof m?.content === "string" ? [{ type: "text", text: m.content }] : m?.content ?? []);
const words = (m) => blocks(m).filter((b) => b.type === "text" && !b.text.startsWith("<system-reminder>")).map((b) => b.text).join(" ");
const steps = [
  ["WRITE-ONE", { text: "Writing the first version.", tools: [{ name: "Write", input: { file_path: notes, content: "first\n" } }] }, () => "Wrote the first version."],
  ["WRITE-TWO", { text: "Writing the second version.", tools: [{ name: "Write", input: { file_path: notes, content: "second\n" } }] }, () => "Wrote the second version."],
  ["ASK", { text: "One question first.", tools: [{ name: "AskUserQuestion", input: { questions: [{ question, header: "Colour", multiSelect: false,
      options: [{ label: "Teal", description: "Cool" }, { label: "Amber", description: "Warm" }] }] } }] },
    (results) => (results.includes("Amber") ? "Going with Amber." : results.includes("Teal") ? "Going with Teal." : "No colour was chosen.")],
  ["BACKGROUND", { tools: [{ name: "Bash", input: { command: "echo started-output; sleep 60", description: "Run long" } }] }, () => "The command runs on."],
  ["FAIL-AUTH", { error: { status: 401, type: "authentication_error", message: "invalid x-api-key" } }, () => ""],
  ["SLEEP", { tools: [{ name: "Bash", input: { command: "sleep 45", description: "Wait long" } }] }, () => "Slept."],
  // The main agent sends a teammate and waits on a command of its own; the teammate runs a command
  // that takes a while and then reports.
  ["TEAM", { text: "Sending a helper.", tools: [
      { name: "Agent", input: { description: "Helper", prompt: "SUB-WORK please", subagent_type: "general-purpose", run_in_background: true } },
      { name: "Bash", input: { command: "sleep 45", description: "Main wait" } }] }, () => "The main agent stopped."],
  ["SUB-WORK", { text: "Helper starting.", tools: [{ name: "Bash", input: { command: "sleep 15; touch " + JSON.stringify(mark), description: "Helper work" } }] },
    () => "Helper report: the mark is made."],
];
export default function ({ body }) {
  const users = (body.messages ?? []).filter((m) => m.role === "user");
  const last = users.at(-1);
  const asked = [...users].reverse().map(words).find((w) => w.trim() !== "") ?? "";
  const step = steps.find(([word]) => asked.includes(word));
  // Tool results without new words of the person: the step's closing text. (After a Stop the
  // next message carries the stopped call's result and the person's words together.)
  if (blocks(last).some((b) => b.type === "tool_result") && words(last).trim() === "")
    return { text: step ? step[2](JSON.stringify(last.content)) : "Done after the tools." };
  return step ? step[1] : { text: "Plain answer." };
}
)";
}

Json const* agent_named(Json const& runner, std::string_view id) {
    if (!runner.contains("agents") || !runner["agents"].is_array()) return nullptr;
    for (auto const& agent : runner["agents"])
        if (agent.value("id", "") == id) return &agent;
    return nullptr;
}

// One program for the whole suite: each test starts sessions of its own in it, and the sign-out
// comes last.
class ClaudeCodeThroughThePage : public ::testing::Test {
protected:
    struct Run {
        ProgramFolder folder{fs::path(CORVANE_BINARY_DIR) / "e2e" / ("claude-" + std::to_string(::getpid())),
                             CORVANE_APP_PATH};
        PageDriver driver;
        std::unique_ptr<ModelServer> model;
        std::unique_ptr<FakeSite> site;
        AppRun app;
        bool failed = false;
    };
    static inline std::unique_ptr<Run> run;
    static inline std::string skipped;

    static void SetUpTestSuite() {
        if (!fs::exists(real_agents_bin() / "claude") || !fs::exists(built_folder / "claude-agent-acp")) {
            skipped = "run scripts/setup (adapters/claude, tests/node/adapters), then configure and build";
            return;
        }
        run = std::make_unique<Run>();
        ProgramFolder& folder = run->folder;
        folder.add_runner("claude-agent-acp", shell_word((built_folder / "claude-agent-acp").string()));
        std::string const path = (folder.dir / "bin").string() + ":" + real_agents_bin().string() + ":/usr/local/bin:/usr/bin:/bin";
        // The program takes PATH from the login shell.
        write_file(folder.home / ".profile", "export PATH=" + shell_word(path) + "\n");
        fs::create_directories(folder.dir / "tmp");
        run->model = std::make_unique<ModelServer>(
            folder.dir, model_script(folder.work / "notes.txt", folder.dir / "teammate-mark"), "model-script.mjs");
        // A refused request is not tried again: the failure reaches the turn at once.
        folder.point_claude_at(run->model->url(), {{"CLAUDE_CODE_MAX_RETRIES", "0"}});
        // An MCP server of the person's own, beside the program's.
        Json const stub = {{"type", "stdio"}, {"command", "node"}, {"args", {CORVANE_SOURCE_DIR "/tests/tools/mcp_stub/mcp_stub.mjs"}}};
        write_file(folder.home / ".claude.json", Json{{"mcpServers", {{"stub", stub}}}}.dump());
        run->site = std::make_unique<FakeSite>(run->driver.handler());
        run->app = start_app({folder.program().string()},
                             folder.environment(run->site->origin(), path,
                                                {{"SHELL", "/bin/sh"}, {"IS_SANDBOX", "1"}, {"TMPDIR", (folder.dir / "tmp").string()}}),
                             folder.dir / "app.log");
    }

    static void TearDownTestSuite() {
        if (!run) return;
        if (wait_until([] { return request_close(run->app.pid) == 1; }, wait_limit))
            (void)wait_app(run->app, wait_limit);
        stop_app(run->app);
        run->site.reset();
        if (run->failed) {
            run->folder.keep();
            std::cerr << "kept " << run->folder.dir << "\napp.log:\n" << read_text(run->folder.dir / "app.log").substr(0, 40000)
                      << "\nmodel.out:\n" << read_text(run->folder.dir / "model.out") << "\n";
        }
        run.reset();
    }

    void SetUp() override {
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        ASSERT_TRUE(run->model->running()) << read_text(run->folder.dir / "model.out");
    }

    void TearDown() override {
        if (run && HasFailure()) run->failed = true;
    }

    static std::expected<Json, Json> call(std::string const& command, Json const& args) {
        return run->driver.call(command, args, call_limit);
    }

    // Starts a session of Claude Code with `prompt`; its id, or empty when it did not start.
    static std::string start(std::string const& prompt) {
        auto const started = call("sessions_start", {{"req",
                                                      {{"projectId", "proj1"},
                                                       {"projectName", "Project one"},
                                                       {"cardId", nullptr},
                                                       {"prompt", prompt},
                                                       {"model", nullptr},
                                                       {"mode", nullptr},
                                                       {"agent", "claude-code"}}}});
        EXPECT_TRUE(started && started->is_string()) << (started ? started->dump() : started.error().dump());
        return started && started->is_string() ? started->get<std::string>() : std::string();
    }

    static std::expected<Json, Json> send(std::string const& id, std::string const& text) {
        return call("sessions_send", {{"sessionId", id}, {"text", text}, {"images", Json::array()}, {"via", nullptr}});
    }

    static Json session(std::string const& id) {
        auto got = call("sessions_get", {{"sessionId", id}});
        return got ? *got : Json();
    }

    static std::vector<std::string> lines(std::string const& id) { return transcript_lines(run->folder.transcript(id)); }

    // Until the session's transcript holds `line` and its turn is over.
    static bool turn_ends_with(std::string const& id, std::string const& line) {
        return wait_until(
            [&] {
                auto const seen = lines(id);
                if (std::ranges::find(seen, line) == seen.end()) return false;
                return session(id).value("state", "") != "working";
            },
            wait_limit);
    }

    // Until the session's transcript holds `answer` after the person's `words` and its turn is
    // over: an answer of an earlier turn, or one the history repeats when a process loads the
    // conversation, does not count.
    static bool turn_answers(std::string const& id, std::string const& words, std::string const& answer) {
        return wait_until(
            [&] {
                auto const seen = lines(id);
                auto const asked = std::ranges::find(seen, "person: " + words);
                if (asked == seen.end() || std::find(asked, seen.end(), answer) == seen.end()) return false;
                return session(id).value("state", "") != "working";
            },
            wait_limit);
    }

    // The messages of the request that the scripted model server recorded for the turn whose last
    // message holds `words`, once it is recorded; otherwise which request is missing, with the
    // last message of each request it did record.
    static std::expected<std::string, std::string> conversation_with(std::string const& words) {
        auto const dump = [](Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
        auto const turn_messages = [](Json const& request) -> Json const* {
            if (request.value("api", "") != "anthropic" || !request.contains("body")) return nullptr;
            Json const& body = request["body"];
            if (!body.is_object() || !body.contains("tools") || !body.contains("messages")) return nullptr;
            Json const& messages = body["messages"];
            return messages.is_array() && !messages.empty() ? &messages : nullptr;
        };
        std::string found;
        bool const recorded = wait_until(
            [&] {
                for (auto const& request : model_requests(run->model->requests()))
                    if (Json const* messages = turn_messages(request);
                        messages != nullptr && dump(messages->back()).find(words) != std::string::npos) {
                        found = dump(*messages);
                        return true;
                    }
                return false;
            },
            wait_limit);
        if (recorded) return found;
        std::string seen;
        std::size_t turns = 0;
        for (auto const& request : model_requests(run->model->requests()))
            if (Json const* messages = turn_messages(request)) {
                ++turns;
                seen += "\n  " + dump(messages->back()).substr(0, 300);
            }
        return std::unexpected("the model server recorded no request of a turn whose last message holds " + words +
                               "; the last messages of the " + std::to_string(turns) + " it recorded:" + seen);
    }

    // The session record once `ready` holds for it; null at the deadline.
    static Json session_once(std::string const& id, std::function<bool(Json const&)> const& ready) {
        Json found;
        (void)wait_until(
            [&] {
                Json seen = session(id);
                if (!ready(seen)) return false;
                found = std::move(seen);
                return true;
            },
            wait_limit);
        return found;
    }

    static std::string transcript_dump(std::string const& id) {
        return ::testing::PrintToString(lines(id)) + "\nsession: " + session(id).dump();
    }

    // The error entries of the session's transcript that ended a turn.
    static std::vector<std::string> error_texts(std::string const& id) {
        std::vector<std::string> texts;
        auto const entries = read_transcript(read_text(run->folder.transcript(id)));
        if (!entries) return texts;
        for (auto const& entry : *entries)
            if (auto const* error = std::get_if<entry::Error>(&static_cast<TranscriptEntry::variant const&>(entry));
                error && error->turn)
                texts.push_back(error->text);
        return texts;
    }

    // What the page heard of the session's state from its `from`th change on: each change of
    // (state, stop reason) as "state/stopReason", repeats left out.
    static std::vector<std::string> state_trail(std::string const& id, std::size_t from) {
        auto const changes = run->driver.session_changes(id);
        std::vector<std::string> trail;
        for (std::size_t i = from; i < changes.size(); ++i) {
            Json const& c = changes[i];
            std::string const step = c.value("state", "?") + "/" +
                                     (c["stopReason"].is_string() ? c["stopReason"].get<std::string>() : "none");
            if (trail.empty() || trail.back() != step) trail.push_back(step);
        }
        return trail;
    }

    static std::size_t changes_heard(std::string const& id) { return run->driver.session_changes(id).size(); }

    // The subagent the session runs in the background, once it shows; empty at the deadline.
    static std::string teammate_of(std::string const& id) {
        Json const seen = session_once(id, [](Json const& s) {
            if (!s.contains("subagents")) return false;
            return std::ranges::any_of(s["subagents"], [](Json const& a) { return a.value("background", false); });
        });
        if (seen.is_null()) return {};
        for (auto const& a : seen["subagents"])
            if (a.value("background", false)) return a.value("id", "");
        return {};
    }

    static std::expected<Json, Json> subagent_transcript(std::string const& id, std::string const& subagent) {
        return call("sessions_subagent_transcript", {{"sessionId", id}, {"subagentId", subagent}});
    }

    // The texts of the subagent's transcript entries that the agent wrote, and its commands.
    static std::string subagent_dump(std::string const& id, std::string const& subagent) {
        auto const got = subagent_transcript(id, subagent);
        return got ? got->dump() : got.error().dump();
    }
};

TEST_F(ClaudeCodeThroughThePage, RewindingBothTakesBackTheTurnThatChangedAFile) {
    fs::path const notes = run->folder.work / "notes.txt";
    std::string const id = start("WRITE-ONE please");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(turn_ends_with(id, "agent: Wrote the first version.")) << transcript_dump(id);
    ASSERT_EQ(read_text(notes), "first\n");
    auto const before_second = lines(id);

    ASSERT_TRUE(send(id, "WRITE-TWO now"));
    ASSERT_TRUE(turn_ends_with(id, "agent: Wrote the second version.")) << transcript_dump(id);
    ASSERT_EQ(read_text(notes), "second\n");

    // The second message of the person, and the page may rewind to it.
    auto const entries = read_transcript(read_text(run->folder.transcript(id)));
    ASSERT_TRUE(entries);
    std::string second;
    for (auto const& entry : *entries)
        if (auto const* message = std::get_if<entry::Message>(&static_cast<TranscriptEntry::variant const&>(entry));
            message && message->text == "WRITE-TWO now")
            second = message->id;
    ASSERT_FALSE(second.empty()) << transcript_dump(id);
    Json const rewindable = session_once(id, [&](Json const& s) {
        return s.contains("rewindable") && std::ranges::count(s["rewindable"], Json(second)) == 1;
    });
    ASSERT_FALSE(rewindable.is_null()) << "the second message is not offered: " << session(id).dump();

    auto const rewound = call("sessions_rewind", {{"sessionId", id}, {"entryId", second}, {"what", "both"}});
    ASSERT_TRUE(rewound) << rewound.error().dump();
    EXPECT_EQ(rewound->value("entryId", ""), second) << rewound->dump();
    EXPECT_EQ(rewound->value("text", ""), "WRITE-TWO now") << rewound->dump();
    EXPECT_EQ(rewound->value("restored", -1), 1) << rewound->dump();
    EXPECT_EQ(rewound->value("skipped", Json()), Json::array()) << rewound->dump();
    EXPECT_EQ(read_text(notes), "first\n") << "the file is as it was before the second message";
    EXPECT_TRUE(wait_until([&] { return lines(id) == before_second; }, wait_limit))
        << "the transcript ends before the second message: " << transcript_dump(id);

    // The page takes the message back once.
    auto const taken = call("sessions_take_rewound", {{"sessionId", id}, {"handedBackOnly", false}});
    ASSERT_TRUE(taken) << taken.error().dump();
    EXPECT_EQ(taken->value("text", ""), "WRITE-TWO now") << taken->dump();
    auto const again = call("sessions_take_rewound", {{"sessionId", id}, {"handedBackOnly", false}});
    ASSERT_TRUE(again) << again.error().dump();
    EXPECT_TRUE(again->is_null()) << again->dump();

    // Claude Code goes on from before the second message: the model never reads it again, also
    // after a restart of the process once the conversation went on from there.
    ASSERT_TRUE(send(id, "AFTER-REWIND"));
    ASSERT_TRUE(turn_answers(id, "AFTER-REWIND", "agent: Plain answer.")) << transcript_dump(id);
    auto const after_rewind = conversation_with("AFTER-REWIND");
    ASSERT_TRUE(after_rewind) << after_rewind.error();
    EXPECT_NE(after_rewind->find("WRITE-ONE"), std::string::npos) << *after_rewind;
    EXPECT_EQ(after_rewind->find("WRITE-TWO"), std::string::npos) << *after_rewind;

    auto const restarted = call("sessions_restart", {{"sessionId", id}});
    ASSERT_TRUE(restarted) << restarted.error().dump();
    ASSERT_TRUE(send(id, "AFTER-RESTART"));
    ASSERT_TRUE(turn_answers(id, "AFTER-RESTART", "agent: Plain answer.")) << transcript_dump(id);
    auto const after_restart = conversation_with("AFTER-RESTART");
    ASSERT_TRUE(after_restart) << after_restart.error();
    EXPECT_NE(after_restart->find("AFTER-REWIND"), std::string::npos) << *after_restart;
    EXPECT_EQ(after_restart->find("WRITE-TWO"), std::string::npos) << *after_restart;
}

TEST_F(ClaudeCodeThroughThePage, AQuestionIsAnsweredFromThePage) {
    std::string const id = start("ASK me first");
    ASSERT_FALSE(id.empty());
    Json const asked = session_once(id, [](Json const& s) { return s.contains("pending") && !s["pending"].empty(); });
    ASSERT_FALSE(asked.is_null()) << transcript_dump(id);
    Json const& ask = asked["pending"][0];
    ASSERT_EQ(ask.value("kind", ""), "question") << ask.dump();
    EXPECT_EQ(ask.value("message", ""), question) << ask.dump();
    Json const choices = ask["requestedSchema"]["properties"][std::string(question)]["oneOf"];
    ASSERT_TRUE(choices.is_array()) << ask.dump();
    std::vector<std::string> labels;
    for (auto const& choice : choices) labels.push_back(choice.value("const", ""));
    EXPECT_EQ(labels, (std::vector<std::string>{"Teal", "Amber"})) << ask.dump();

    auto const answered = call("sessions_answer", {{"sessionId", id},
                                                   {"requestId", ask["requestId"]},
                                                   {"answer", {{"action", "accept"}, {"content", {{std::string(question), "Amber"}}}}}});
    ASSERT_TRUE(answered) << answered.error().dump();
    EXPECT_TRUE(turn_ends_with(id, "agent: Going with Amber.")) << transcript_dump(id);
    EXPECT_EQ(session(id)["pending"], Json::array());
}

// The person dismisses the question: the model reads that nobody answered and ends the turn its
// own way; the turn does not fail and no error is written.
TEST_F(ClaudeCodeThroughThePage, ADismissedQuestionLetsTheTurnGoOn) {
    std::string const id = start("ASK me first");
    ASSERT_FALSE(id.empty());
    Json const asked = session_once(id, [](Json const& s) { return s.contains("pending") && !s["pending"].empty(); });
    ASSERT_FALSE(asked.is_null()) << transcript_dump(id);
    auto const dismissed = call("sessions_answer", {{"sessionId", id},
                                                    {"requestId", asked["pending"][0]["requestId"]},
                                                    {"answer", {{"action", "cancel"}}}});
    ASSERT_TRUE(dismissed) << dismissed.error().dump();
    EXPECT_TRUE(turn_ends_with(id, "agent: No colour was chosen.")) << transcript_dump(id);
    Json const ended = session(id);
    EXPECT_NE(ended.value("stopReason", Json()).dump(), "\"failed\"") << ended.dump();
    EXPECT_EQ(error_texts(id), std::vector<std::string>{}) << transcript_dump(id);
}

// A Stop while the question waits withdraws it and ends the turn cancelled, with no error.
TEST_F(ClaudeCodeThroughThePage, AStopWithAQuestionOpenEndsTheTurnCancelled) {
    std::string const id = start("ASK me first");
    ASSERT_FALSE(id.empty());
    Json const asked = session_once(id, [](Json const& s) { return s.contains("pending") && !s["pending"].empty(); });
    ASSERT_FALSE(asked.is_null()) << transcript_dump(id);
    std::size_t const from = changes_heard(id);
    auto const stopped = call("sessions_interrupt", {{"sessionId", id}, {"takeBack", false}});
    ASSERT_TRUE(stopped) << stopped.error().dump();
    EXPECT_EQ(*stopped, Json(true));
    Json const ended = session_once(id, [](Json const& s) { return s.value("state", "") != "working" && s.value("state", "") != "waiting"; });
    ASSERT_FALSE(ended.is_null()) << transcript_dump(id);
    EXPECT_EQ(ended.value("state", ""), "finished") << ended.dump();
    EXPECT_EQ(ended.value("stopReason", Json()), Json("cancelled")) << ended.dump();
    EXPECT_EQ(ended["pending"], Json::array());
    (void)wait_until([&] { return !state_trail(id, from).empty() && state_trail(id, from).back() == "finished/cancelled"; },
                     wait_limit);
    std::cout << "stop with a question open, trail: " << ::testing::PrintToString(state_trail(id, from)) << "\n";
    EXPECT_EQ(error_texts(id), std::vector<std::string>{}) << transcript_dump(id);
}

// Each Stop of a running turn is one change the page sees: from working straight to finished and
// cancelled, never through "finished" without a stop reason first.
TEST_F(ClaudeCodeThroughThePage, EachStopIsOneChangeOfTheSessionsState) {
    std::string const id = start("Hello there");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(turn_ends_with(id, "agent: Plain answer.")) << transcript_dump(id);
    for (int stop = 1; stop <= 5; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        std::size_t const commands_before = std::ranges::count_if(lines(id), [](std::string const& l) {
            return l.find("sleep 45") != std::string::npos;
        });
        ASSERT_TRUE(send(id, "SLEEP a while"));
        // The command runs: the turn is at its longest wait.
        ASSERT_TRUE(wait_until(
            [&] {
                auto const seen = lines(id);
                return static_cast<std::size_t>(std::ranges::count_if(seen, [](std::string const& l) {
                           return l.find("sleep 45") != std::string::npos;
                       })) > commands_before &&
                       session(id).value("interrupt", Json()) == Json("turn");
            },
            wait_limit))
            << transcript_dump(id);
        std::size_t const from = changes_heard(id);
        auto const stopped = call("sessions_interrupt", {{"sessionId", id}, {"takeBack", false}});
        ASSERT_TRUE(stopped) << stopped.error().dump();
        EXPECT_EQ(*stopped, Json(true));
        Json const ended = session_once(id, [](Json const& s) { return s.value("state", "") != "working"; });
        ASSERT_FALSE(ended.is_null()) << transcript_dump(id);
        // The page hears the ending a moment after the record shows it.
        (void)wait_until([&] { return !state_trail(id, from).empty() && state_trail(id, from).back() != "working/none"; },
                         wait_limit);
        auto const trail = state_trail(id, from);
        std::cout << "stop " << stop << " trail: " << ::testing::PrintToString(trail) << "\n";
        EXPECT_TRUE(trail == std::vector<std::string>{"finished/cancelled"} ||
                    trail == (std::vector<std::string>{"working/none", "finished/cancelled"}))
            << ::testing::PrintToString(trail) << "\n" << transcript_dump(id);
        EXPECT_EQ(error_texts(id), std::vector<std::string>{}) << transcript_dump(id);
    }
}

// A Stop while a teammate works stops the main agent and its command only: the teammate's own
// command goes on to its end, the teammate finishes, and its transcript holds what it said and did.
TEST_F(ClaudeCodeThroughThePage, AStopLeavesTheTeammatesCommandRunningAndItsWordsReachItsTranscript) {
    fs::path const mark = run->folder.dir / "teammate-mark";
    std::string const id = start("TEAM go");
    ASSERT_FALSE(id.empty());
    std::string const teammate = teammate_of(id);
    ASSERT_FALSE(teammate.empty()) << transcript_dump(id);
    // The teammate's command runs and the main agent waits on its own: the Stop is for the main agent.
    ASSERT_TRUE(wait_until(
        [&] {
            return subagent_dump(id, teammate).find("touch") != std::string::npos &&
                   session(id).value("interrupt", Json()) == Json("main");
        },
        wait_limit))
        << subagent_dump(id, teammate) << "\n" << transcript_dump(id);
    ASSERT_FALSE(fs::exists(mark));
    auto const stopped = call("sessions_interrupt", {{"sessionId", id}, {"takeBack", false}});
    ASSERT_TRUE(stopped) << stopped.error().dump();
    EXPECT_EQ(*stopped, Json(true));

    EXPECT_TRUE(wait_until([&] { return fs::exists(mark); }, wait_limit))
        << "the teammate's command was stopped\n" << subagent_dump(id, teammate) << "\n" << transcript_dump(id);
    Json const done = session_once(id, [&](Json const& s) {
        return std::ranges::any_of(s.value("subagents", Json::array()), [&](Json const& a) {
            return a.value("id", "") == teammate && a.value("state", "") != "running";
        });
    });
    EXPECT_FALSE(done.is_null()) << transcript_dump(id);
    std::string said;
    EXPECT_TRUE(wait_until(
        [&] {
            said = subagent_dump(id, teammate);
            return said.find("Helper report: the mark is made.") != std::string::npos;
        },
        wait_limit))
        << said;
    EXPECT_NE(said.find("Helper starting."), std::string::npos) << said;
    EXPECT_NE(said.find("SUB-WORK please"), std::string::npos) << said;
    // Wait for the session to come to rest so that later tests start on a quiet program.
    EXPECT_TRUE(wait_until([&] { return session(id).value("state", "") != "working"; }, wait_limit))
        << transcript_dump(id);
}

TEST_F(ClaudeCodeThroughThePage, McpSwitchesAndABackgroundCallWithItsRunningOutput) {
    std::string const id = start("Hello there");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(turn_ends_with(id, "agent: Plain answer.")) << transcript_dump(id);

    auto const stub_state = [](std::expected<Json, Json> const& servers) -> std::string {
        if (!servers || !servers->is_array()) return "not listed";
        for (auto const& server : *servers)
            if (server.value("name", "") == "stub") return server.value("status", "");
        return "not listed";
    };
    auto const listed = [&] { return stub_state(call("sessions_mcp_servers", {{"sessionId", id}})); };
    ASSERT_TRUE(wait_until([&] { return listed() == "connected"; }, wait_limit))
        << call("sessions_mcp_servers", {{"sessionId", id}}).value_or(Json("refused")).dump();
    auto const off = call("sessions_mcp_toggle", {{"sessionId", id}, {"name", "stub"}, {"enabled", false}});
    ASSERT_TRUE(off) << off.error().dump();
    EXPECT_EQ(stub_state(off), "disabled") << off->dump();
    auto const on = call("sessions_mcp_toggle", {{"sessionId", id}, {"name", "stub"}, {"enabled", true}});
    ASSERT_TRUE(on) << on.error().dump();
    EXPECT_TRUE(wait_until([&] { return listed() == "connected"; }, wait_limit))
        << call("sessions_mcp_servers", {{"sessionId", id}}).value_or(Json("refused")).dump();

    // A command that would hold the turn for a minute goes to the background, and the turn ends.
    ASSERT_TRUE(send(id, "BACKGROUND this"));
    Json const offered = session_once(id, [](Json const& s) { return s.contains("backgroundable"); });
    ASSERT_FALSE(offered.is_null()) << transcript_dump(id);
    std::string const call_id = offered["backgroundable"];
    auto const sent = call("sessions_background_call", {{"sessionId", id}, {"callId", call_id}});
    ASSERT_TRUE(sent) << sent.error().dump();
    EXPECT_TRUE(sent->is_null()) << sent->dump();
    // The session stays busy while the command runs; the turn itself is over.
    ASSERT_TRUE(wait_until([&] { return std::ranges::count(lines(id), "agent: The command runs on.") == 1; }, wait_limit))
        << transcript_dump(id);

    // Its output is read while it still runs.
    std::expected<Json, Json> output = std::unexpected(Json());
    EXPECT_TRUE(wait_until(
        [&] {
            output = call("sessions_running_output", {{"sessionId", id}, {"commandId", call_id}});
            return output && output->value("text", "").find("started-output") != std::string::npos;
        },
        wait_limit))
        << (output ? output->dump() : output.error().dump()) << "\n" << transcript_dump(id);
    if (output) {
        EXPECT_FALSE(output->value("cut", false)) << output->dump();
    }
    auto const stopped = call("sessions_stop_command", {{"sessionId", id}, {"commandId", call_id}});
    EXPECT_TRUE(stopped) << stopped.error().dump();
}

// Last: Claude Code reads as signed out from here on.
TEST_F(ClaudeCodeThroughThePage, ATurnRefusedAsUnauthorisedFailsAndSignsTheAgentOut) {
    std::string const id = start("FAIL-AUTH please");
    ASSERT_FALSE(id.empty());
    Json const ended = session_once(id, [](Json const& s) { return s.value("state", "") != "working" && !s["stopReason"].is_null(); });
    ASSERT_FALSE(ended.is_null()) << transcript_dump(id);
    EXPECT_EQ(ended["stopReason"], "failed") << ended.dump();
    // The error that ended the turn, in Claude Code's words. The file is written a little after the
    // record the page reads, so wait for the entry to reach it.
    std::vector<std::string> ended_by;
    (void)wait_until(
        [&] {
            ended_by.clear();
            auto const entries = read_transcript(read_text(run->folder.transcript(id)));
            if (!entries) return false;
            for (auto const& entry : *entries)
                if (auto const* error =
                        std::get_if<entry::Error>(&static_cast<TranscriptEntry::variant const&>(entry));
                    error && error->turn)
                    ended_by.push_back(error->text);
            return !ended_by.empty();
        },
        wait_limit);
    ASSERT_EQ(ended_by.size(), 1u) << transcript_dump(id);
    EXPECT_NE(ended_by[0].find("Invalid API key"), std::string::npos) << ended_by[0];

    Json runner;
    EXPECT_TRUE(wait_until(
        [&] {
            runner = call("sessions_runner", Json::object()).value_or(Json());
            Json const* claude = agent_named(runner, "claude-code");
            return claude != nullptr && !claude->value("ready", true) && claude->value("reason", "") == "signed-out";
        },
        wait_limit))
        << runner.dump();
}

}  // namespace
}  // namespace corvane::testing
