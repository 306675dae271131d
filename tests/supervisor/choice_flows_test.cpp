// Modes and models of running sessions against the scripted fake agent, the default choices a
// session start applies, and the person's agent choices.
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/session_views.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fake_agent_launch.hpp"
#include "readiness_support.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor_test_support.hpp"
#include "util/text.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::SupervisorFixture;
using testing_support::eventually;

constexpr auto hang_limit = 20s;  // every reply wait of these tests; a fault fails instead of hanging

// The fake agent's log holds one JSON message per line. A log that was never written reads as an
// empty list, which is what the tests that expect nothing to be sent compare against. A line that
// is not JSON throws and fails the test.
std::vector<acp::Json> received(std::filesystem::path const& log) {
    std::vector<acp::Json> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(acp::Json::parse(line));
    return lines;
}

// A message without a method gives an empty string and is not skipped, so positions here match
// positions in the log.
std::vector<std::string> methods_of(std::vector<acp::Json> const& lines) {
    std::vector<std::string> methods;
    for (auto const& line : lines) methods.push_back(line.value("method", ""));
    return methods;
}

// What the session's own agent lists, kept in its slot. It includes the plan mode, which
// offered_claude leaves out, and haiku is in neither, so the tests use haiku as the model nobody
// offers.
AgentChoices claude_choices() {
    AgentChoices choices;
    choices.models = {{"sonnet", "Sonnet", std::nullopt}, {"opus", "Opus", std::nullopt}};
    choices.modes = {{"plan", "Plan", std::nullopt},
                     {"default", "Default", std::nullopt},
                     {"acceptEdits", "Accept edits", std::string("Edits files without asking")}};
    choices.default_model = "sonnet";
    choices.default_mode = "default";
    return choices;
}

// What the supervisor's table of agent choices holds for Claude Code. The last flag is set on
// acceptEdits, the mode for which the tests expect a dialog; "auto" is missing, so it is refused
// as a default.
RunnerChoices offered_claude() {
    RunnerChoices offered;
    offered.models = {{"sonnet", "Sonnet", std::nullopt}, {"opus", "Opus", std::nullopt}};
    offered.modes = {{"default", "Default", std::nullopt, false},
                     {"acceptEdits", "Accept edits", std::nullopt, true}};
    offered.default_model = "sonnet";
    offered.default_mode = "default";
    return offered;
}

// A Claude Code session "s" whose agent is the fake agent playing `script`; its conversation is
// "acp-1" and it has no inbox, so answers are applied as they come.
struct Scenario {
    // Has to stay the first member: the initializer of log reads fixture.data, and members are
    // initialized in the order they are declared.
    SupervisorFixture fixture;
    std::filesystem::path log = fixture.data.path() / "received.log";
    std::shared_ptr<acp::AcpConnection> connection;

    // Without a process the slot keeps its choices but has no runner. A failed launch leaves
    // connection null, because a constructor cannot use ASSERT macros, so tests with a process
    // check the pointer first.
    explicit Scenario(std::string const& script, bool with_process = true) {
        auto session = testing_support::session_record("s", "p", "2026-01-01T00:00:00.000Z");
        session.agent = AgentId::ClaudeCode;
        session.title = "Fix the parser";
        session.model = Choice{"sonnet", "Sonnet", std::nullopt};
        session.mode = Choice{"default", "Default", std::nullopt};
        auto& slot = fixture.add(session);
        slot.live.choices = claude_choices();
        if (!with_process) return;
        auto spawned = testing_support::launch_fake_agent(fixture, fixture.data.path() / "script.jsonl", script, log);
        if (!spawned) return;
        connection = spawned->connection;
        // The launch above gets the fixture, so the lock is taken only afterwards. The slot is
        // then looked up again under that lock instead of through the earlier reference.
        auto state = fixture.supervisor->lock();
        auto* live_slot = find_slot(*state, "s");
        live_slot->runner = connection;
        live_slot->acp_id = "acp-1";
    }

    // The choices table has a lock of its own, apart from the supervisor's state. A test that
    // leaves this out runs with no known offer for Claude Code.
    void offer(RunnerChoices offered) {
        auto const table = fixture.supervisor->agent_choices().lock();
        table->entries[AgentId::ClaudeCode] = choices_entry::Known{std::move(offered)};
    }

    // f runs with the state locked, so a call that locks the supervisor itself must stay outside
    // it. The slot is dereferenced unchecked, which relies on session "s" staying in the state.
    template <class F>
    void with_slot(F f) {
        auto state = fixture.supervisor->lock();
        f(*find_slot(*state, "s"), *state);
    }

    // Draining empties the queue: a second call sees only later writes, and writes of other kinds
    // are dropped on the way. Call it once and keep the result when several checks need it.
    std::vector<StoreWrite::Agents> agents_writes() {
        return testing_support::only<StoreWrite::Agents>(testing_support::drain(fixture.writes));
    }
};

std::size_t runner_events(std::vector<SessionEvent> const& events) {
    return static_cast<std::size_t>(std::ranges::count_if(
        events, [](SessionEvent const& e) { return std::holds_alternative<SessionEvent::Runner>(e); }));
}

// The switch of the running session and the choice kept for new sessions are separate results. The
// first happens in both rounds; the second needs a known offer, since a stored choice pairs a mode
// with a model. Without one, nothing is written and no Runner event goes out.
TEST(SetModeOrModel, AModeAboveTheDefaultIsConfirmedSentAndKeptForNewSessionsWhenAModelIsKnown) {
    for (bool const model_known : {true, false}) {
        SCOPED_TRACE(model_known);
        Scenario scenario(R"({"on": "session/set_mode", "result": {}})"
                          "\n");
        ASSERT_TRUE(scenario.connection);
        if (model_known) scenario.offer(offered_claude());
        // The answer must be the label of the confirming button. Any other text, like a closed
        // dialog, is a refusal.
        scenario.fixture.host.script({std::string("Switch")});

        auto done = set_mode_or_model(*scenario.fixture.supervisor, "s", SwitchLine::Mode, "acceptEdits", hang_limit);
        ASSERT_TRUE(done) << done.error().message;

        auto const lines = received(scenario.log);
        ASSERT_EQ(lines.size(), 1u);
        // The whole message is compared as text. Its keys are in alphabetical order because the
        // JSON object sorts them, so the order says nothing about how the request was built.
        EXPECT_EQ(lines[0].dump(),
                  R"({"id":1,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"acceptEdits","sessionId":"acp-1"}})");
        scenario.with_slot([](SessionSlot& slot, SupervisorState&) {
            ASSERT_TRUE(slot.live.session.mode);
            EXPECT_EQ(slot.live.session.mode->id, "acceptEdits");
            EXPECT_TRUE(std::holds_alternative<TranscriptEntry::Switch>(slot.live.entries.back()));
        });
        auto const writes = scenario.agents_writes();
        auto const events = scenario.fixture.host.take_events();
        if (model_known) {
            ASSERT_EQ(writes.size(), 1u);
            // The mode is stored together with the model "sonnet", although the person chose only
            // a mode.
            EXPECT_EQ(writes[0].record.chosen.at(AgentId::ClaudeCode), (ChosenChoices{"sonnet", "acceptEdits"}));
            EXPECT_EQ(runner_events(events), 1u);
        } else {
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(runner_events(events), 0u);
        }
    }
}

// Each of these refusals has to come before the first request and before any write, so the log and
// the write queue are both empty afterwards. An archived session is answered as if it did not
// exist.
TEST(SetModeOrModel, RefusalsSendNothing) {
    struct Case {
        std::string name;
        std::function<void(Scenario&)> prepare;
        SwitchLine what;
        std::string id;
        ErrorCode code;
        std::string message;
    };
    // Each case fails for one reason only. The archived one asks for plan, which needs no dialog,
    // so its refusal can't come from a missing answer; haiku is not in the slot's list, so it
    // fails without a dialog too.
    std::vector<Case> const cases = {
        {"dialog closed", [](Scenario& s) { s.fixture.host.script({std::nullopt}); }, SwitchLine::Mode, "acceptEdits",
         ErrorCode::Declined, "The switch was not confirmed."},
        {"another button", [](Scenario& s) { s.fixture.host.script({std::string("Cancel")}); }, SwitchLine::Mode,
         "acceptEdits", ErrorCode::Declined, "The switch was not confirmed."},
        {"not offered", [](Scenario&) {}, SwitchLine::Model, "haiku", ErrorCode::NotFound,
         "haiku is not offered on this PC."},
        {"archived", [](Scenario& s) { s.with_slot([](SessionSlot& slot, SupervisorState&) { slot.archived = true; }); },
         SwitchLine::Mode, "plan", ErrorCode::NotFound, "No session s on this PC"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario(R"({"on": "session/set_mode", "result": {}})"
                          "\n");
        ASSERT_TRUE(scenario.connection);
        c.prepare(scenario);
        auto done = set_mode_or_model(*scenario.fixture.supervisor, "s", c.what, c.id, hang_limit);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, c.code);
        EXPECT_EQ(done.error().message, c.message);
        EXPECT_TRUE(received(scenario.log).empty());
        EXPECT_TRUE(scenario.agents_writes().empty());
    }
}

TEST(SetModeOrModel, ModesAtOrBelowTheDefaultAndModelsNeedNoDialog) {
    // The agent accepts the mode and refuses the model, so one scenario covers both the success
    // and an error from the agent.
    Scenario scenario(R"({"on": "session/set_mode", "result": {}})"
                      "\n"
                      R"({"on": "session/set_config_option", "error": {"code": -32000, "message": "Sign in again"}})"
                      "\n");
    ASSERT_TRUE(scenario.connection);
    // No answers scripted: any dialog would decline.
    ASSERT_TRUE(set_mode_or_model(*scenario.fixture.supervisor, "s", SwitchLine::Mode, "plan", hang_limit));
    // The agent's own error text reaches the caller unchanged, under the code RunnerUnavailable.
    auto const refused = set_mode_or_model(*scenario.fixture.supervisor, "s", SwitchLine::Model, "opus", hang_limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(refused.error().message, "Sign in again");
    EXPECT_EQ(methods_of(received(scenario.log)),
              (std::vector<std::string>{"session/set_mode", "session/set_config_option"}));
    // Neither the plan mode (it does not last) nor a model touches agents.json.
    EXPECT_TRUE(scenario.agents_writes().empty());
    // The same mode again sends nothing.
    ASSERT_TRUE(set_mode_or_model(*scenario.fixture.supervisor, "s", SwitchLine::Mode, "plan", hang_limit));
    // The two messages are the first mode and the model. The repeated mode succeeded by comparing
    // with the session's current mode, without asking the agent.
    EXPECT_EQ(received(scenario.log).size(), 2u);
}

// With no agent to ask there is no answer to wait for, so the model changes within the call. The
// transcript still gets its entry, marked as the person's doing.
TEST(SetModeOrModel, ASessionWithoutItsProcessRecordsTheSwitchAtOnce) {
    Scenario scenario("", false);
    ASSERT_TRUE(set_mode_or_model(*scenario.fixture.supervisor, "s", SwitchLine::Model, "opus", hang_limit));
    scenario.with_slot([](SessionSlot& slot, SupervisorState&) {
        EXPECT_EQ(slot.live.session.model->id, "opus");
        // get_if gives null for an entry of another kind, and the null test comes first in the
        // condition below, so a wrong kind fails the check without a crash.
        auto const* entry = std::get_if<TranscriptEntry::Switch>(&slot.live.entries.back());
        EXPECT_TRUE(entry != nullptr && entry->by == Role::Person && entry->to.id == "opus");
    });
}

TEST(SetModeOrModel, AnAgentThatNeverAnswersFailsAfterTheLimit) {
    Scenario scenario(R"({"hang": true})"
                      "\n");
    ASSERT_TRUE(scenario.connection);
    // This wait is meant to run out, so the limit is 200 ms in place of the long one that the
    // other tests never reach.
    auto const done = set_mode_or_model(*scenario.fixture.supervisor, "s", SwitchLine::Model, "opus", 200ms);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "The session runner did not answer session/set_config_option.");
    // The pending change was dropped: the session still runs on its model.
    scenario.with_slot([](SessionSlot& slot, SupervisorState&) {
        // A change is noted as pending while its request is out. When the limit passes it has to
        // be removed, or the slot would go on listing a change nobody waits for.
        EXPECT_TRUE(slot.live.pending_switches.empty());
        EXPECT_EQ(slot.live.session.model->id, "sonnet");
    });
}

// Records the one dialog it is shown and presses `answer`.
class AskingHost final : public SupervisorHost {
public:
    // An empty answer stands for a dialog closed without a button.
    explicit AskingHost(std::optional<std::string> answer) : m_answer(std::move(answer)) {}
    // Apart from the dialog, the calls of this host do nothing or return an empty result, as
    // confirming a choice needs no more than the buttons.
    void publish_session_event(SessionEvent) override {}
    std::optional<std::string> choose_folder(std::string const&) override { return std::nullopt; }
    std::optional<std::string> ask_with_buttons(std::string const& title, std::string const& message,
                                                std::vector<std::string> const& labels) override {
        // Each dialog overwrites the one before, so a host used for two would show just the last.
        asked = {title, message};
        buttons = labels;
        return m_answer;
    }
    std::optional<std::string> open_target(std::string const&) override { return std::nullopt; }
    void close_on_screen_ask() override {}
    std::optional<std::vector<std::string>> run_look(std::string const&, std::vector<std::uint32_t> const&) override {
        return std::nullopt;
    }
    std::shared_ptr<KeyValueStore> open_keychain() override { return nullptr; }

    std::pair<std::string, std::string> asked;
    std::vector<std::string> buttons;

private:
    std::optional<std::string> m_answer;
};

// The message is the choice's description, a blank line, a sentence naming the agent, and then the
// caller's own text. The caller supplies the confirming label, and "Cancel" is added after it.
TEST(ConfirmAboveDefault, TheDialogNamesTheChoiceTheAgentAndTheDetail) {
    Choice const accept{"acceptEdits", "Accept edits", std::string("Edits files without asking")};
    AskingHost host(std::string("Switch"));
    ASSERT_TRUE(confirm_above_default(host, AgentId::ClaudeCode, accept, "Switch to Accept edits?",
                                      "In “Fix the parser”, and in new sessions from now on.", "Switch"));
    EXPECT_EQ(host.asked.first, "Switch to Accept edits?");
    EXPECT_EQ(host.asked.second,
              "Edits files without asking\n\nThis is above your own Claude Code default. "
              "In “Fix the parser”, and in new sessions from now on.");
    EXPECT_EQ(host.buttons, (std::vector<std::string>{"Switch", "Cancel"}));

    // No description: an empty first line. A closed dialog declines.
    AskingHost closed(std::nullopt);
    auto const declined = confirm_above_default(closed, AgentId::Codex, Choice{"x", "X", std::nullopt}, "t", "d.", "Use");
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().code, ErrorCode::Declined);
    // The missing description leaves its place empty and the two line breaks stay, so the text
    // starts with them.
    EXPECT_EQ(closed.asked.second, "\n\nThis is above your own Codex default. d.");
    EXPECT_EQ(closed.buttons, (std::vector<std::string>{"Use", "Cancel"}));
}

// The default is not above itself, and plan and manual do not ask either. A mode the ladder does
// not know, such as "somethingNew", counts as above, so a mode added by a later agent asks first
// instead of passing unnoticed.
TEST(ConfirmAboveDefault, ClaudeCodesLadderDecidesWhichModesAsk) {
    for (auto const& [mode, asks] : std::vector<std::pair<std::string, bool>>{
             {"plan", false}, {"default", false}, {"manual", false}, {"acceptEdits", true}, {"auto", true},
             {"bypassPermissions", true}, {"somethingNew", true}}) {
        EXPECT_EQ(mode_is_above(AgentId::ClaudeCode, mode, "default"), asks) << mode;
    }
}

// With an inbox, the outcome is returned to the caller and also posted as a message, so the
// receiver can put it in order with what else arrives there. Silence is posted too; otherwise the
// receiver would wait for change 4 without end.
TEST(SendConfigRequest, WithAnInboxTheAnswerOrItsAbsenceReachesTheInboxInOrder) {
    // The script answers the first request, waits for session/set_mode and then falls silent, so
    // the second request runs into its 200 ms limit.
    Scenario scenario(R"({"on": "session/set_config_option", "result": {"configOptions": []}})"
                      "\n"
                      R"({"expect": "session/set_mode"})"
                      "\n"
                      R"({"hang": true})"
                      "\n");
    ASSERT_TRUE(scenario.connection);
    auto [inbox, received_messages] = channel<InboxMessage>();
    // The generation is copied into every message, which lets the receiver tell which process an
    // answer came from.
    ConfigTarget const target{.session_id = "s", .inbox = inbox, .generation = 7};
    auto const answered = send_config_request(*scenario.fixture.supervisor, target, *scenario.connection,
                                              "session/set_config_option", {{"configId", "model"}}, 3, hang_limit);
    ASSERT_TRUE(std::holds_alternative<runner_answer::Result>(answered));
    auto const unanswered = send_config_request(*scenario.fixture.supervisor, target, *scenario.connection,
                                                "session/set_mode", {{"modeId", "plan"}}, 4, std::chrono::milliseconds(200));
    EXPECT_TRUE(std::holds_alternative<runner_answer::NoAnswer>(unanswered));

    std::vector<std::pair<std::uint64_t, std::optional<acp::Json>>> posted;
    // try_recv does not wait, so the loop also shows that both messages were in the channel before
    // the calls returned.
    while (auto message = received_messages.try_recv()) {
        EXPECT_EQ(message->generation, 7u);
        auto const* options = std::get_if<InboxMessage::ConfigOptions>(&message->payload);
        ASSERT_NE(options, nullptr);
        posted.emplace_back(options->change_no, options->options);
    }
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].first, 3u);
    // The inbox gets the whole result object, not just the list inside it.
    EXPECT_EQ(posted[0].second, (acp::Json{{"configOptions", acp::Json::array()}}));
    EXPECT_EQ(posted[1].first, 4u);
    // No value here means that no answer came, which differs from an answer with an empty list as
    // in the first message.
    EXPECT_FALSE(posted[1].second);
}

// --- Default choices at session start ---------------------------------------------------------------

struct DefaultCase {
    std::string name;
    std::string script;
    std::optional<std::string> model;
    acp::Json reported_default_model;  // null: none reported
    // The text with which the session start fails, or nothing if it goes on. error_entry is the
    // softer outcome: the start succeeds, and the transcript tells the person what was refused.
    std::optional<std::string> failure;
    std::optional<std::string> error_entry;
    std::vector<std::string> methods;
    // Comes last with a default value, so that only the Copilot case has to name an agent.
    AgentId agent = AgentId::ClaudeCode;
};

// The model is settled before the mode. A refused model is reported in the transcript and the mode
// is still sent, while an agent that is signed out ends the start at once, so session/set_mode
// never goes out.
TEST(ApplyDefaultChoices, ModelRefusalsLeaveTheDefaultModelAndStillApplyTheMode) {
    std::string const set_mode_ok = R"({"on": "session/set_mode", "result": {}})"
                                    "\n";
    // The error entry uses the best names at hand: a listed model appears as "Opus", an unlisted
    // one by its id "haiku", and without a reported default the text says "its default model".
    // Asking for sonnet when sonnet is already the default sends no model request, except for
    // Copilot, which gets one regardless.
    std::vector<DefaultCase> const cases = {
        {"refused listed model",
         set_mode_ok + R"({"expect": "session/set_config_option"})" "\n"
                       R"({"reply": {"error": {"code": -32602, "message": "Invalid params"}}})" "\n",
         "opus", "sonnet", std::nullopt, "Claude Code refused Opus, so the session runs on Sonnet.",
         {"session/set_config_option", "session/set_mode"}},
        {"refused unlisted model, no default",
         set_mode_ok + R"({"on": "session/set_config_option", "error": {"code": -32602, "message": "no"}})" "\n",
         "haiku", nullptr, std::nullopt,
         "This Claude Code doesn't offer haiku, so the session runs on its default model.",
         {"session/set_config_option", "session/set_mode"}},
        {"signed out",
         set_mode_ok + R"({"on": "session/set_config_option", "error": {"code": -32000, "message": "Sign in"}})" "\n",
         "opus", "sonnet", "Sign in", std::nullopt, {"session/set_config_option"}},
        {"the model it already runs on", set_mode_ok, "sonnet", "sonnet", std::nullopt, std::nullopt,
         {"session/set_mode"}},
        {"an agent that always sets its model",
         set_mode_ok + R"({"on": "session/set_config_option", "result": {}})" "\n", "sonnet", "sonnet", std::nullopt,
         std::nullopt, {"session/set_config_option", "session/set_mode"}, AgentId::Copilot},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario(c.script);
        ASSERT_TRUE(scenario.connection);
        // Only the slot's agent changes. The process behind it is still the same fake agent, so
        // Copilot's rule is tested without a second launch.
        scenario.with_slot([&](SessionSlot& slot, SupervisorState&) { slot.live.session.agent = c.agent; });
        DefaultChoices input;
        input.session_id = "s";
        input.connection = scenario.connection;
        input.agent_session_id = "acp-1";
        input.reported = claude_choices();
        // The null value has to be tested first, since reading a string out of it would throw.
        input.reported.default_model = c.reported_default_model.is_null()
                                           ? std::nullopt
                                           : std::optional<std::string>(c.reported_default_model.get<std::string>());
        input.model = c.model;
        input.mode = "acceptEdits";
        auto const done = apply_default_choices(*scenario.fixture.supervisor, input, hang_limit);
        if (c.failure) {
            ASSERT_FALSE(done);
            // The error here is the plain text itself, not a structure with a code and a message
            // as in the mode and model switches.
            EXPECT_EQ(done.error(), *c.failure);
        } else {
            ASSERT_TRUE(done) << done.error();
        }
        EXPECT_EQ(methods_of(received(scenario.log)), c.methods);
        scenario.with_slot([&](SessionSlot& slot, SupervisorState&) {
            // Stays empty when the transcript has no error entry, so the comparison below also
            // catches an error that should not be there.
            std::optional<std::string> last_error;
            for (auto const& entry : slot.live.entries)
                if (auto const* error = std::get_if<TranscriptEntry::Error>(&entry)) last_error = error->text;
            EXPECT_EQ(last_error, c.error_entry);
            if (c.error_entry) {
                // After a refusal the session no longer claims the model that was asked for. It
                // shows the reported default if there is one (sonnet after the refused opus) and
                // no model at all otherwise.
                EXPECT_FALSE(slot.live.session.asked_model);
                EXPECT_EQ(slot.live.session.model.has_value(), !c.reported_default_model.is_null());
            }
            if (!c.failure) {
                EXPECT_EQ(slot.live.session.mode->id, "acceptEdits");
            }
        });
    }
}

// --- The person's agent choices --------------------------------------------------------------------

TEST(AgentChoices, SetAgentsKeepsFirstPlacesAndClearsADefaultOutsideTheList) {
    SupervisorFixture fixture;
    {
        auto state = fixture.supervisor->lock();
        // Claude Code is the default before the call and missing from the new list, so the default
        // has to go with it.
        state->agents.default_agent = AgentId::ClaudeCode;
        state->agent_table[AgentId::Codex] = AgentTableEntry{};
    }
    // The second Codex is dropped and the first keeps its place, which leaves Codex, Kiro.
    ASSERT_TRUE(set_agents(*fixture.supervisor, {AgentId::Codex, AgentId::Codex, AgentId::Kiro}));
    auto writes = testing_support::only<StoreWrite::Agents>(testing_support::drain(fixture.writes));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].record.list, (std::vector<AgentId>{AgentId::Codex, AgentId::Kiro}));
    EXPECT_FALSE(writes[0].record.default_agent);
    EXPECT_EQ(runner_events(fixture.host.take_events()), 1u);
    {
        // Codex was in the list of all five before: its entry stays.
        auto state = fixture.supervisor->lock();
        EXPECT_TRUE(state->agent_table.contains(AgentId::Codex));
        // Planted to make the later check meaningful: Opencode is outside the stored list by now,
        // and its entry must be gone once it becomes the default.
        state->agent_table[AgentId::Opencode] = AgentTableEntry{};
    }

    // An empty list is refused before anything is stored, so the list set above is still there for
    // the next step.
    auto const empty = set_agents(*fixture.supervisor, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, ErrorCode::NotFound);
    EXPECT_EQ(empty.error().message, "A list of agents needs at least one.");
    EXPECT_TRUE(testing_support::drain(fixture.writes).empty());

    // An agent outside the stored list becomes the default: appended, and checked afresh.
    set_default_agent(*fixture.supervisor, AgentId::Opencode);
    writes = testing_support::only<StoreWrite::Agents>(testing_support::drain(fixture.writes));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].record.list, (std::vector<AgentId>{AgentId::Codex, AgentId::Kiro, AgentId::Opencode}));
    EXPECT_EQ(writes[0].record.default_agent, AgentId::Opencode);
    EXPECT_EQ(runner_events(fixture.host.take_events()), 1u);
    auto state = fixture.supervisor->lock();
    // The missing entry is what forces the fresh check: with no earlier result left, the agent's
    // status can't be answered from an old one.
    EXPECT_FALSE(state->agent_table.contains(AgentId::Opencode));
}

// The steps run in a fixed order: the offer must be known, then the model and the mode must be in
// it, and only then does a dialog open for a mode above the default. A failure at any step leaves
// agents.json alone.
TEST(AgentChoices, DefaultChoicesAreCheckedAgainstTheOfferAndConfirmedAboveTheDefault) {
    SupervisorFixture fixture;
    auto const set = [&](std::string const& model, std::string const& mode) {
        return set_default_choices(*fixture.supervisor, AgentId::ClaudeCode, model, mode);
    };
    // The table has no entry for Claude Code yet, so even its usual choices are refused: there is
    // nothing to check them against.
    auto const not_ready = set("sonnet", "default");
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error().message, "Claude Code has not said its models and modes yet.");
    {
        auto const table = fixture.supervisor->agent_choices().lock();
        table->entries[AgentId::ClaudeCode] = choices_entry::Known{offered_claude()};
    }
    struct Case {
        std::string model;
        std::string mode;
        // Matters only where a dialog opens. The confirming label is "Use" here, so "Switch",
        // which confirms a change of a running session, counts as a refusal; and sonnet with
        // default succeeds although its answer is empty.
        std::optional<std::string> answer;
        std::optional<std::string> failure;
    };
    for (auto const& c : std::vector<Case>{
             {"haiku", "default", std::nullopt, "No model haiku on this PC."},
             {"sonnet", "auto", std::nullopt, "No mode auto on this PC."},
             {"opus", "acceptEdits", std::nullopt, "The switch was not confirmed."},
             {"opus", "acceptEdits", std::string("Switch"), "The switch was not confirmed."},
             {"opus", "acceptEdits", std::string("Use"), std::nullopt},
             {"sonnet", "default", std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.model + " " + c.mode);
        fixture.host.script({c.answer});
        auto const done = set(c.model, c.mode);
        auto const writes = testing_support::only<StoreWrite::Agents>(testing_support::drain(fixture.writes));
        if (c.failure) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, *c.failure);
            EXPECT_TRUE(writes.empty());
        } else {
            ASSERT_TRUE(done) << done.error().message;
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].record.chosen.at(AgentId::ClaudeCode), (ChosenChoices{c.model, c.mode}));
        }
    }
    // Storing default choices sends no Runner event in any of the rounds, unlike keeping a mode
    // through a session's switch or changing the list of agents.
    EXPECT_EQ(runner_events(fixture.host.take_events()), 0u);
}

TEST(AgentChoices, WantingAnAgentOrItsChoicesMakesItsNextLookAFreshCheck) {
    SupervisorFixture fixture;
    // This is the fixture's own clock, which moves only when told to, so the times below can be
    // compared exactly.
    auto const now = fixture.clock.now();
    {
        auto state = fixture.supervisor->lock();
        // Checked at this very moment, so without the wish the entry would count as fresh.
        state->agent_table[AgentId::Codex] = AgentTableEntry{.checked_at = now, .status = {}};
        // A check is already under way and may have started before the wish. That is why the wish
        // also has to ask for another one through checks_again.
        state->checks_running.insert(AgentId::Codex);
    }
    {
        auto const table = fixture.supervisor->agent_choices().lock();
        table->entries[AgentId::Codex] = choices_entry::Failed{now, 3, std::nullopt};
    }
    want_agent(*fixture.supervisor, AgentId::Codex);
    {
        auto state = fixture.supervisor->lock();
        EXPECT_TRUE(state->wanted_agents.contains(AgentId::Codex));
        EXPECT_TRUE(state->checks_again.contains(AgentId::Codex));
        // The time is moved back by 10 s instead of being erased, so the entry looks old but its
        // status can still be shown.
        EXPECT_EQ(state->agent_table[AgentId::Codex].checked_at, now - 10s);
        // A second wish does nothing.
        state->checks_again.clear();
        // Both traces of the first wish are wiped, so anything the second one did would be
        // visible.
        state->agent_table[AgentId::Codex].checked_at = now;
    }
    want_agent(*fixture.supervisor, AgentId::Codex);
    {
        auto state = fixture.supervisor->lock();
        EXPECT_FALSE(state->checks_again.contains(AgentId::Codex));
        EXPECT_EQ(state->agent_table[AgentId::Codex].checked_at, now);
    }
    // Only the effects matter here, so the returned choices are ignored. Asking turns the failed
    // entry into an unchecked one and ages the agent's check again, even though the agent is
    // already wanted and a plain wish would do nothing.
    agent_choices(*fixture.supervisor, AgentId::Codex);
    {
        auto const table = fixture.supervisor->agent_choices().lock();
        EXPECT_TRUE(std::holds_alternative<choices_entry::Unchecked>(table->entries[AgentId::Codex]));
    }
    auto state = fixture.supervisor->lock();
    EXPECT_TRUE(state->checks_again.contains(AgentId::Codex));
    EXPECT_EQ(state->agent_table[AgentId::Codex].checked_at, now - 10s);
}

// The waiter runs on a second thread against the fixture's clock, so the five seconds pass without
// real waiting and their edge can be tested to the millisecond.
TEST(AgentChoices, AwaitingACheckStopsWhenItEndsOrAfterFiveSeconds) {
    SupervisorFixture fixture;
    auto& choices = fixture.supervisor->agent_choices();
    auto const claim = [&] { (void)choices.lock()->checks.claim(AgentId::Codex); };
    // The clock may move only once the waiter is registered. If it moved earlier, the waiter would
    // count its five seconds from a later start and the exact checks below would fail.
    auto const waits = [&] {
        return eventually([&] { return choices.with_locked([](AgentChoiceTable const& t) { return t.checks.waiting(); }) == 1; });
    };

    // Nobody ends the check: the waiter gives up when the clock reaches 5 s, not before.
    claim();
    auto const start = fixture.clock.now();
    auto given_up = std::async(std::launch::async, [&] { return await_agent_check(*fixture.supervisor, AgentId::Codex); });
    ASSERT_TRUE(waits());
    // At 4999 ms the waiter must still be waiting. wait_for(0s) just looks at the future and does
    // not block.
    fixture.clock.advance(5s - 1ms);
    EXPECT_NE(given_up.wait_for(0s), std::future_status::ready);
    fixture.clock.advance(1ms);
    // These 20 s are real time, a guard against hanging, and have nothing to do with the five
    // seconds on the fixture's clock.
    ASSERT_EQ(given_up.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(given_up.get());
    EXPECT_EQ(fixture.clock.now() - start, 5s);

    // The check ends during the wait: its end wakes the waiter, and its choices are the answer.
    auto answered = std::async(std::launch::async, [&] { return await_agent_check(*fixture.supervisor, AgentId::Codex); });
    // The claim made at the start still stands, since the waiter that gave up did not end the
    // check. That is why there is no second claim before this wait.
    ASSERT_TRUE(waits());
    {
        // The entry and the end of the check are set under one lock. If the check were finished
        // first and the lock released, the waiter could wake and find no choices.
        auto const table = choices.lock();
        table->entries[AgentId::Codex] = choices_entry::Known{offered_claude()};
        table->checks.finish(AgentId::Codex);
    }
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answered.get(), offered_claude());
}

TEST(Labels, ShortFirstLinesAndSessionNames) {
    // Exactly the longest text that is kept whole.
    std::string const sixty(60, 'a');
    struct Case {
        std::string text;
        std::string expected;
    };
    // Sixty letters and an "é" make 61 characters, so 59 are kept and the ellipsis brings the
    // label back to 60. The count is in characters, as the ellipsis alone takes three bytes. A
    // text that starts with a line break has an empty first line, not the next one, and zero-width
    // spaces are removed wherever they stand.
    std::vector<Case> const cases = {
        {sixty, sixty},
        {sixty + "é", std::string(59, 'a') + "…"},
        {"\nfirst", ""},
        {"first\r\nsecond", "first"},
        {"first\rsecond", "first"},
        {"first\u0085second", "first"},
        {"first\u2028second", "first"},
        {"first\u2029second", "first"},
        {"\u200Bzw first", "zw first"},
        {"a\u200Bb", "ab"},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(short_first_line(c.text), c.expected) << c.text;
    // A carriage return with a line feed becomes one break, not two. The no-break space at the end
    // is not a line break and stays.
    EXPECT_EQ(normalize_line_breaks("a\r\nb\rc\u0085d\u2028e\u2029f\u00A0"), "a\nb\nc\nd\ne\nf\u00A0");

    Session session;
    session.first_prompt = "Make it fast\nplease";
    EXPECT_EQ(untitled_session_name(session), "Make it fast");
    EXPECT_EQ(session_short_name(session), "Make it fast");
    // The card's id and the first line of its title take precedence over the first prompt.
    session.origin = SessionOrigin::Card{"C-7", std::string("Speed\nand more")};
    EXPECT_EQ(untitled_session_name(session), "C-7 Speed");
    // Without a card title the id is not used alone; the name falls back to the first prompt.
    session.origin = SessionOrigin::Card{"C-7", std::nullopt};
    EXPECT_EQ(untitled_session_name(session), "Make it fast");
    // A title wins in session_short_name, is cut at the line separator and keeps its leading
    // spaces. untitled_session_name ignores it and still gives the prompt.
    session.title = "  Titled\u2028second";
    EXPECT_EQ(session_short_name(session), "  Titled");
    EXPECT_EQ(untitled_session_name(session), "Make it fast");
}

}  // namespace
}  // namespace corvane
