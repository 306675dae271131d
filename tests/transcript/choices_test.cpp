/*
 * Checks how an agent's reported models and modes are read, which requests a mode change needs,
 * and how switches reach the transcript. The tests feed JSON replies and updates to the choice
 * functions and then look at the session, its entries and its pending switches. Time comes from a
 * manual clock, so the test of a late report needs no real waiting.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "json/json.hpp"
#include "transcript/choices.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Dereferences the result unchecked, so it is only for literals known to be valid JSON.
Json parse(std::string_view text) { return *json::parse_value(text); }

// A working session with one turn in flight. `live` holds a pointer to the `clock` beside it, so a
// copy of the fixture would still point at the first one's clock.
struct Fixture {
    ManualClock clock;
    LiveSession live;
    Fixture() {
        live.clock = &clock;
        live.session.id = "s-1";
        live.session.state = SessionState::Working;
        live.turns_in_flight = 1;
    }
    std::size_t switches() const {
        return static_cast<std::size_t>(std::ranges::count_if(
            live.entries, [](TranscriptEntry const& e) { return std::holds_alternative<entry::Switch>(e); }));
    }
};

// Holds the uneven cases on purpose: "m1" appears twice, "m2" and "default" have no name, and
// planning is an option apart from the modes.
Json const config_reply = parse(R"({"configOptions":[
  {"id":"model","category":"model","currentValue":"m2","options":[{"value":"m1","name":"Model 1"},{"value":"m2"},{"value":"m1"}]},
  {"id":"mode","category":"mode","currentValue":"ask","options":[{"value":"ask","name":"Ask"},{"value":"code","name":"Code"}]},
  {"id":"collab","category":"collaboration_mode","currentValue":"default","options":[{"value":"default"},{"value":"plan","name":"Plan"}]}
]})");

TEST(Choices, ConfigOptionsGiveModelsModesAndAPlanOption) {
    auto const choices = read_agent_choices(config_reply);
    // The second "m1" is dropped, and "m2" takes its id as its name.
    EXPECT_EQ(choices.models, (std::vector<Choice>{{"m1", "Model 1", std::nullopt}, {"m2", "m2", std::nullopt}}));
    // Two from the mode option, plus "plan" from the collaboration option.
    ASSERT_EQ(choices.modes.size(), 3u);
    EXPECT_EQ(choices.modes[0].id, "plan");  // the plan option's value comes first
    EXPECT_EQ(choices.default_model, "m2");
    EXPECT_EQ(choices.default_mode, "ask");
    EXPECT_EQ(choices.plan_option_id, "collab");
    // The value to send back when planning is turned off.
    EXPECT_EQ(choices.plan_off_value, "default");

    using Requests = std::vector<ChoiceRequest>;
    auto const set_mode = [](std::string id) {
        return ChoiceRequest{"session/set_mode", Json{{"modeId", id}, {"sessionId", "a"}}};
    };
    auto const option = [](std::string value) {
        return ChoiceRequest{"session/set_config_option", Json{{"configId", "collab"}, {"sessionId", "a"}, {"value", value}}};
    };
    AgentChoices planning = choices;
    EXPECT_EQ(mode_change_requests(planning, "a", "plan"), Requests{option("plan")});
    // Planning is off here, so moving from "ask" to "code" needs no option request.
    EXPECT_EQ(mode_change_requests(planning, "a", "code"), Requests{set_mode("code")});
    set_mode_with_plan_memory(planning, "plan");
    EXPECT_EQ(planning.default_mode, "plan");
    EXPECT_EQ(mode_change_requests(planning, "a", "plan"), Requests{});
    // The agent's own mode is still "ask" beneath the plan option, so turning the option off is
    // enough.
    EXPECT_EQ(mode_change_requests(planning, "a", "ask"), Requests{option("default")});
    // Leaving plan for a mode other than the one beneath it takes both requests, the option first.
    EXPECT_EQ(mode_change_requests(planning, "a", "code"), (Requests{option("default"), set_mode("code")}));

    // An agent with a "plan" mode of its own gets no plan option.
    auto const own = read_agent_choices(parse(R"({"modes":{"availableModes":[{"id":"plan"},{"id":"x","name":""}],"currentModeId":"x"},
        "configOptions":[]})"));
    EXPECT_FALSE(own.plan_option_id);
    // An empty name is replaced by the id, just like a missing one.
    EXPECT_EQ(own.modes[1], (Choice{"x", "x", std::nullopt}));
    EXPECT_EQ(mode_change_requests(own, "a", "plan"), Requests{set_mode("plan")});
}

TEST(Choices, AgentReportsBecomeSwitchEntriesOnlyWhenTheyChangeSomething) {
    Fixture f;
    // The reply's current mode becomes the session's mode without a Switch entry, as the count of
    // 0 further down shows.
    apply_initial_choices(f.live, read_agent_choices(config_reply));
    EXPECT_EQ(f.live.session.mode, (Choice{"ask", "Ask", std::nullopt}));
    // A report of the same mode adds nothing; another mode adds one Switch by the agent.
    apply_session_update(f.live, parse(R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})"), false);
    EXPECT_EQ(f.switches(), 0u);
    apply_session_update(f.live, parse(R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})"), false);
    ASSERT_EQ(f.switches(), 1u);
    EXPECT_EQ(std::get<entry::Switch>(f.live.entries.back()).by, Role::Claude);
    EXPECT_EQ(f.live.session.mode->id, "code");

    // With a switch pending, the report only notes what the agent said; the reply adds one, by the person.
    auto const serial = track_choice_change(f.live, SwitchLine::Mode, Choice{"ask", "Ask", std::nullopt}, true);
    apply_session_update(f.live, parse(R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})"), false);
    EXPECT_EQ(f.switches(), 1u);
    // The reply is an empty object, so the new mode comes from the tracked choice and not from the
    // reply.
    apply_config_options(f.live, serial, Json::object());
    ASSERT_EQ(f.switches(), 2u);
    EXPECT_EQ(std::get<entry::Switch>(f.live.entries.back()).by, Role::Person);
    EXPECT_EQ(f.live.session.mode->id, "ask");
    EXPECT_TRUE(f.live.pending_switches.empty());
}

TEST(Choices, LateEchoOfAnEarlierRequestIsIgnoredForAgentsThatEcho) {
    Fixture f;
    f.live.session.agent = AgentId::Opencode;
    apply_initial_choices(f.live, read_agent_choices(config_reply));
    (void)track_choice_change(f.live, SwitchLine::Mode, Choice{"code", "Code", std::nullopt}, true);
    // Emptying the list by hand does not apply the choice, which is why the mode is still "ask" at
    // the end.
    f.live.pending_switches.clear();  // the first switch was answered
    f.clock.advance(5s);
    (void)track_choice_change(f.live, SwitchLine::Mode, Choice{"plan", "Plan", std::nullopt}, true);
    f.live.pending_switches.clear();
    note_agent_choice(f.live, SwitchLine::Mode, "code");  // 5 s late echo of the first request
    // "code" differs from the current "ask" and nothing is pending, so without the memory of the
    // earlier request this report would add a Switch by the agent.
    EXPECT_EQ(f.switches(), 0u);
    EXPECT_EQ(f.live.session.mode->id, "ask");
}

TEST(Choices, ConfirmWhenTheModeStandsOnAHigherRung) {
    auto const& claude = adapter_for(AgentId::ClaudeCode);
    auto const& ladder = claude.mode_ladder();
    // Comparing rungs takes at least two of them; with fewer, low and high would be the same mode.
    if (ladder.size() < 2) GTEST_SKIP() << "no ladder";
    std::string const low = ladder.front().front();
    std::string const high = ladder.back().front();
    // Only going down from the higher rung gives true; the same pair the other way round gives
    // false.
    EXPECT_TRUE(adapter_choice_lookup(claude, high, low));
    EXPECT_FALSE(adapter_choice_lookup(claude, low, high));
    // A mode that is not on the ladder counts as higher when it is the first of the two, but does
    // not give true as the second.
    EXPECT_TRUE(adapter_choice_lookup(claude, "unknown", low));
    EXPECT_FALSE(adapter_choice_lookup(claude, low, "unknown"));
}

}  // namespace
}  // namespace corvane
