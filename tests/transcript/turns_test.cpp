/*
 * Drives the functions that end turns, reset a runner, settle asks, move or take back the person's
 * messages and rewind a transcript, checking each by its effect on a LiveSession. Small builders
 * make messages, tools, subagents, asks and tool calls with fixed values, and a fixture wraps them
 * in a session with one turn in flight and a clock set by hand. A test typically fills the
 * session's fields directly, calls the function and compares entry ids, session fields and, where
 * order or transcript matters, the queued events. Rewind tests start from a session at rest
 * instead, because the fixture's default is a working one. The closing test runs seeded random
 * operations to check that the replay cursor stays inside the transcript.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "entry_builders.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/turn_ending.hpp"

namespace corvane {
namespace {

using testing_support::message;

entry::Message person(std::string id, std::string text) { return message(std::move(id), std::move(text), Role::Person); }

// Builds a message that went into a turn already running. agent_id is the id that taken_steer_ids
// and read_steers refer to, so a test that matches against those lists has to pass it; the entry's
// own id plays no part in that match.
entry::Message joined(std::string id, std::string text, std::optional<std::string> agent_id = std::nullopt) {
    auto m = person(std::move(id), std::move(text));
    m.joined = true;
    m.agent_id = std::move(agent_id);
    return m;
}

// The status stays at the type's default, so the reset test's expectation of Failed on such
// entries shows that the reset itself changed them.
entry::Tool tool(std::string id) {
    entry::Tool t;
    t.id = std::move(id);
    t.title = "Read";
    t.at = "2026-01-01T00:00:00.000Z";
    return t;
}

// The state is not set here. The EndTurn row below expects an untouched background subagent to
// read Running, so these tests lean on that being the default.
Subagent subagent(std::string id, bool background) {
    Subagent s;
    s.id = std::move(id);
    s.background = background;
    s.started_at = "2026-01-01T00:00:00.000Z";
    return s;
}

// An ask with no subagent_id belongs to the main agent. With one, it shares the fate of that
// subagent when a turn ends, and its answer goes into that subagent's transcript.
PendingRequest ask(std::string id, std::optional<std::string> subagent_id = std::nullopt) {
    PendingRequest::Question q;
    q.request_id = std::move(id);
    q.subagent_id = std::move(subagent_id);
    return q;
}

// parent holds the id of the subagent the call ran in. A subagent's own call is modelled by giving
// it the subagent's id both as its key and as its parent.
ToolCallState call(ToolStatus status, std::optional<std::string> parent = std::nullopt, bool background = false) {
    ToolCallState c;
    c.tool_name = "Bash";
    c.title = "run";
    c.status = status;
    c.parent = std::move(parent);
    c.background = background;
    return c;
}

// A template because the main transcript and a case's plain vector of entries need not be the same
// container type.
template <class List>
std::vector<std::string> ids_of(List const& entries) {
    std::vector<std::string> ids;
    for (auto const& e : entries) ids.push_back(e.id());
    return ids;
}

// Keeps the order of the events, so comparing against a list checks the order of removal as well
// as the set of ids.
std::vector<std::string> removed_ids(std::vector<SessionEvent> const& events) {
    std::vector<std::string> ids;
    for (auto const& e : events)
        if (auto const* removed = std::get_if<SessionEvent::EntryRemoved>(&e)) ids.push_back(removed->entry_id);
    return ids;
}

// live.clock points at the clock in the same object, so a copied Fixture would still use the
// original's clock. The clock is declared before live and is therefore destroyed after it, which
// keeps the pointer valid for the session's whole life.
struct Fixture {
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 56)};
    LiveSession live;
    Fixture() {
        live.clock = &clock;
        live.session.id = "s1";
        live.session.project_id = "p1";
        live.session.state = SessionState::Working;
        live.turns_in_flight = 1;
    }
    // Throws on an index past the end and also when the entry there is not a message, so a wrong
    // position fails the test instead of reading something else.
    entry::Message const& message_at(std::size_t i) const { return std::get<entry::Message>(live.entries.at(i)); }
};

// --- Turn ending -------------------------------------------------------------------------------------

TEST(FinishTurn, SubagentsAsksAndFollowsByHowTheTurnEnded) {
    struct Case {
        StopReason stop;
        SubagentState background_after;
        SubagentState foreground_after;
        std::vector<std::string> asks_after;
        bool follows_kept;
    };
    // After EndTurn the background subagent runs on and keeps its ask, r-bg, while the foreground
    // one cannot outlive the turn and becomes Failed, losing r-fg. A cancel or a failure ends both
    // and empties the asks. turn_message_follows survives only a cancel; it is the field
    // empty_turn_rewind_target reads to find the message to go back to.
    Case const cases[] = {
        {StopReason::EndTurn, SubagentState::Running, SubagentState::Failed, {"r-bg"}, false},
        {StopReason::Cancelled, SubagentState::Stopped, SubagentState::Stopped, {}, true},
        {StopReason::Failed, SubagentState::Failed, SubagentState::Failed, {}, false},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.live.session.subagents = {subagent("bg", true), subagent("fg", false)};
        f.live.session.pending = {ask("r-main"), ask("r-bg", "bg"), ask("r-fg", "fg")};
        f.live.turn_message_follows = "a1";
        finish_turn(f.live, c.stop, std::nullopt, std::nullopt);
        // Names the row in a failure message by its stop reason's number, since the expectations
        // are the same lines for each row.
        SCOPED_TRACE(static_cast<int>(c.stop));
        EXPECT_EQ(f.live.session.subagents[0].state, c.background_after);
        EXPECT_EQ(f.live.session.subagents[1].state, c.foreground_after);
        std::vector<std::string> asks;
        for (auto const& r : f.live.session.pending) asks.push_back(r.request_id());
        EXPECT_EQ(asks, c.asks_after);
        EXPECT_EQ(f.live.turn_message_follows.has_value(), c.follows_kept);
        EXPECT_EQ(f.live.session.stop_reason, c.stop);
        EXPECT_EQ(f.live.turns_in_flight, 0u);
        EXPECT_FALSE(f.live.review_not_needed);
    }
}

TEST(FinishTurn, UnreadMessagesGoBeforeTheNextAgentMessage) {
    // The message starts as both joined and unread, the state of a steer the agent has not been
    // seen to read.
    auto unread = [](std::string id) {
        auto m = joined(std::move(id), "steer");
        m.unread = true;
        return m;
    };
    struct Case {
        char const* name;
        std::vector<TranscriptEntry> before;
        std::vector<std::string> after;
    };
    // An unread message lands just before the next agent message that follows it, or at the end if
    // there is none. In {u, t, a} the tool lies between, so u moves past it to give {t, u, a}; in
    // {u, t, t2} nothing answers it, so it ends up last. A message already directly before its
    // agent message must not move.
    std::vector<Case> const cases = {
        {"agent message directly after: stays", {person("p0", "go"), unread("u"), message("a", "ok")}, {"p0", "u", "a"}},
        {"tool between: moves to just before the agent message",
         {unread("u"), tool("t"), message("a", "ok")}, {"t", "u", "a"}},
        {"no agent message after it: to the end", {unread("u"), tool("t"), tool("t2")}, {"t", "t2", "u"}},
        {"first and followed by an agent message: in place", {unread("u"), message("a", "ok")}, {"u", "a"}},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.live.entries = c.before;
        f.live.prompt_marks = {{"u", false}};
        finish_turn(f.live, StopReason::EndTurn, std::nullopt, std::nullopt);
        EXPECT_EQ(ids_of(f.live.entries), c.after) << c.name;
        // Wherever the message ends up, ending the turn also clears its unread flag and the marks
        // kept for prompts.
        for (auto const& e : f.live.entries) {
            if (auto const* m = std::get_if<entry::Message>(&e)) {
                EXPECT_FALSE(m->unread) << c.name;
            }
        }
        EXPECT_TRUE(f.live.prompt_marks.empty());
    }
}

// A taken message is handed back only if the agent had not read it. u1 and u2 were taken and not
// read, so p-1 and p-2 go. u3 was read after a1 and u4 was never taken, so p-3 and p-4 stay. Side
// chat text goes to its own list and is kept out of the rewound text.
TEST(FinishTurn, CancelAfterInterruptTakesBackTakenUnreadMessages) {
    Fixture f;
    auto side = joined("p-2", "from the side", "u2");
    side.via = Via::SideChat;
    f.live.entries = {message("a1", "working"), joined("p-1", "first", "u1"), side, joined("p-3", "read", "u3"),
                      joined("p-4", "not taken", "u4")};
    // The entry without an id matches no message, and must neither stop the walk over the list nor
    // take back a message by accident.
    f.live.taken_steer_ids = {"u1", "u2", std::nullopt, "u3"};
    f.live.read_steers = {{"u3", "a1"}};
    f.live.interrupt_requested = true;
    f.live.interrupt_named_steers = true;
    finish_turn(f.live, StopReason::Cancelled, std::nullopt, std::nullopt);

    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"a1", "p-3", "p-4"}));
    // The events run p-2 then p-1, the reverse of transcript order.
    EXPECT_EQ(removed_ids(f.live.events), (std::vector<std::string>{"p-2", "p-1"}));
    ASSERT_TRUE(f.live.rewound_texts);
    EXPECT_EQ(f.live.rewound_texts->entry_id, "p-1");
    EXPECT_EQ(f.live.rewound_texts->text, "first");
    EXPECT_TRUE(f.live.rewound_texts->handed_back);
    EXPECT_EQ(f.live.side_chat_taken_back, std::vector<std::string>{"from the side"});
    // Two messages were taken back, but the whole step counts as a single rewind.
    EXPECT_EQ(f.live.session.rewinds, 1u);
    EXPECT_TRUE(f.live.follow_up_due);
}

TEST(FinishTurn, CancelFailsOpenCallsInByteOrderAndASubagentsOwnCallTwice) {
    Fixture f;
    f.live.session.subagents = {subagent("sub", false)};
    // The keys are listed out of order on purpose, so that the expected sequence below can only
    // come from sorting. Pending and in-progress calls fail; completed ones keep their status.
    f.live.tool_calls = {
        {"b", call(ToolStatus::InProgress)},
        {"a", call(ToolStatus::Pending)},
        {"B", call(ToolStatus::Pending)},  // upper case sorts first in byte order
        {"c", call(ToolStatus::Completed)},
        {"d", call(ToolStatus::InProgress, std::nullopt, true)},     // a background call runs on
        {"sub", call(ToolStatus::InProgress, "sub")},                // the subagent's own call
        {"x", call(ToolStatus::InProgress, "sub")},                  // inside the stopped subagent
        {"y", call(ToolStatus::InProgress, "elsewhere")},            // inside nothing this cancel stopped
        {"w", call(ToolStatus::InProgress)},                         // a command moved to the background
    };
    // Ties a background task to call w. The call itself is not flagged as background, so this
    // record is what lets it run on through the cancel.
    f.live.beside_work = {{"task-w", BesideTask{"w", false, true, true}}};
    finish_turn(f.live, StopReason::Cancelled, std::nullopt, std::nullopt);

    // Pairs each tool entry with the transcript it was written to, where no subagent id means the
    // main one. Other kinds of event are passed over.
    std::vector<std::pair<std::string, std::optional<std::string>>> applied;
    for (auto const& e : f.live.events)
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&e); entry && std::holds_alternative<entry::Tool>(entry->entry))
            applied.emplace_back(entry->entry.id(), entry->subagent_id);
    // The subagent's own call appears twice, first in the main transcript and then in the
    // subagent's, so both views show it failed. Call x ran inside the subagent and is written
    // there only.
    std::vector<std::pair<std::string, std::optional<std::string>>> const expected = {
        {"B", std::nullopt}, {"a", std::nullopt}, {"b", std::nullopt}, {"sub", std::nullopt}, {"sub", "sub"}, {"x", "sub"}};
    EXPECT_EQ(applied, expected);
    for (auto const* id : {"B", "a", "b", "sub", "x"}) EXPECT_EQ(f.live.tool_calls[id].status, ToolStatus::Failed) << id;
    for (auto const* id : {"d", "y", "w"}) EXPECT_EQ(f.live.tool_calls[id].status, ToolStatus::InProgress) << id;
    EXPECT_EQ(f.live.tool_calls["c"].status, ToolStatus::Completed);
}

TEST(FinishTurn, ErrorEntryComesLastAndOnlyWithText) {
    AgentStatus not_ready;
    {
        Fixture f;
        f.live.entries = {message("a", "x")};
        // The text is what creates the error entry; not_ready merely travels with it. The second
        // block passes not_ready without text and expects no entry.
        finish_turn(f.live, StopReason::Failed, "The session's process stopped.", not_ready);
        auto const* error = std::get_if<entry::Error>(&f.live.entries.back());
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->turn);
        EXPECT_TRUE(error->id.starts_with("e-"));
        EXPECT_EQ(error->text, "The session's process stopped.");
        EXPECT_EQ(error->not_ready, not_ready);
    }
    {
        Fixture f;
        f.live.entries = {message("a", "x")};
        finish_turn(f.live, StopReason::EndTurn, std::nullopt, not_ready);
        EXPECT_EQ(f.live.entries.size(), 1u);
    }
}

// The "result:" line becomes the session's outcome and is also marked on the message it was read
// from. While standing down the same text yields no outcome, review_not_needed is set instead, and
// the flag is used up so that it does not carry over into the next turn.
TEST(FinishTurn, OutcomeIsReadFromTheLastAgentMessageUnlessStandingDown) {
    std::string const text = "Done.\n\nresult: the fix is on main";
    {
        Fixture f;
        f.live.entries = {message("a", text)};
        // The text is placed both in the entry and in last_message, as it would be after a real
        // agent message, so the two agree when the turn ends.
        f.live.session.last_message = text;
        f.live.outcome_pending = true;
        finish_turn(f.live, StopReason::EndTurn, std::nullopt, std::nullopt);
        ASSERT_TRUE(f.live.session.outcome);
        EXPECT_EQ(f.live.session.outcome->kind, OutcomeKind::Result);
        EXPECT_TRUE(f.message_at(0).ending.has_value());
        EXPECT_FALSE(f.live.review_not_needed);
    }
    {
        Fixture f;
        f.live.entries = {message("a", text)};
        f.live.session.last_message = text;
        f.live.outcome_pending = true;
        f.live.session.standing_down = true;
        finish_turn(f.live, StopReason::EndTurn, std::nullopt, std::nullopt);
        EXPECT_FALSE(f.live.session.outcome);
        EXPECT_TRUE(f.live.review_not_needed);
        EXPECT_FALSE(f.live.session.standing_down);
    }
}

TEST(FinishTurn, MarkerLikeLinesThatDoNotParseAreReported) {
    Fixture f;
    // Both later lines begin like a marker but lack the form of one, such as the colon in "result:
    // ...". They must not produce an outcome, yet they are worth a log line.
    std::string const text = "Work log\nResult - it builds\nNeeds a review\n";
    f.live.entries = {message("a", text)};
    f.live.session.last_message = text;
    f.live.outcome_pending = true;
    ::testing::internal::CaptureStderr();
    finish_turn(f.live, StopReason::EndTurn, std::nullopt, std::nullopt);
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(f.live.session.outcome);
    // Confirms the premise separately: the text parses to no ending, and there is text to report
    // for it.
    ASSERT_FALSE(read_turn_ending(text));
    ASSERT_TRUE(text_when_no_ending(text));
    // The agent's lines stay on the one log line, quoted.
    EXPECT_TRUE(err.starts_with("corvane sessions: s1 ended on marker-like lines read as no ending: \"")) << err;
    // The quoted text has line breaks of its own, so exactly one newline shows that they were
    // escaped or replaced and only the one closing the log line is left.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// --- Runner state ------------------------------------------------------------------------------------

TEST(ResetRunnerState, LeavesNothingRunning) {
    Fixture f;
    f.live.turns_in_flight = 0;
    // A subagent that was still running is lost work and becomes Failed; an idle one had nothing
    // left to do and becomes Done. Both are marked gone, since the process that held them no
    // longer exists.
    f.live.session.subagents = {subagent("run", true), subagent("idle", false)};
    f.live.session.subagents[1].state = SubagentState::Idle;
    f.live.session.pending = {ask("r-1")};
    f.live.session.remote = RemoteControl::On{"https://x"};
    f.live.tool_calls = {{"t1", call(ToolStatus::Pending)},
                         {"t2", call(ToolStatus::InProgress, std::nullopt, true)},
                         {"t3", call(ToolStatus::Completed)}};
    // t1 and t2 have records in tool_calls, while no-record and the tool inside the subagent's
    // transcript have none. They must fail as well, so settling the records alone is not enough;
    // the entries have to be walked too.
    f.live.entries = {tool("t1"), tool("t2"), tool("no-record")};
    f.live.keyed_transcripts["run"] = {tool("inside")};
    // Unlike in a cancel, being tied to background work does not spare t2: here that work ended
    // with the process.
    f.live.beside_work = {{"task", BesideTask{"t2", false, true, true}}};
    reset_runner_state(f.live);

    EXPECT_EQ(f.live.session.subagents[0].state, SubagentState::Failed);
    EXPECT_EQ(f.live.session.subagents[1].state, SubagentState::Done);
    for (auto const& s : f.live.session.subagents) EXPECT_TRUE(s.gone);
    EXPECT_TRUE(f.live.session.pending.empty());
    EXPECT_EQ(f.live.session.remote, RemoteControl{RemoteControl::Stopped{}});
    EXPECT_TRUE(f.live.beside_work.empty());
    for (auto const& [id, c] : f.live.tool_calls)
        EXPECT_TRUE(c.status == ToolStatus::Completed || c.status == ToolStatus::Failed) << id;
    for (auto const& e : f.live.entries) EXPECT_EQ(std::get<entry::Tool>(e).status, ToolStatus::Failed) << e.id();
    EXPECT_EQ(std::get<entry::Tool>(f.live.keyed_transcripts["run"][0]).status, ToolStatus::Failed);
}

// A switch the gone process never answered takes what the agent reported meanwhile, and none stays.
TEST(ResetRunnerState, SettlesUnansweredSwitchesWithWhatTheAgentReported) {
    Fixture f;
    f.live.session.model = Choice{"m1", "One", std::nullopt};
    // The person asked for m3, but the agent reported m2 before the process went. The reported
    // model wins over both the request and the old m1.
    PendingSwitch reported;
    reported.change_no = 1;
    reported.what = SwitchLine::Model;
    reported.choice = Choice{"m3", "Three", std::nullopt};
    reported.reported_model = "m2";
    // Copies the request and drops the report. This switch has nothing to settle with, so it must
    // vanish without undoing the m2 set through the first one.
    PendingSwitch silent = reported;
    silent.change_no = 2;
    silent.reported_model.reset();
    f.live.pending_switches = {reported, silent};
    reset_runner_state(f.live);
    EXPECT_TRUE(f.live.pending_switches.empty());
    ASSERT_TRUE(f.live.session.model);
    EXPECT_EQ(f.live.session.model->id, "m2");
}

TEST(SetRemoteControl, MarksChangedOnlyForADifferentState) {
    Fixture f;
    set_remote_control(f.live, RemoteControl::On{"https://a"});
    // Reads the flag and clears it in one step, so the next check sees only what the next call
    // did.
    EXPECT_TRUE(std::exchange(f.live.dirty, false));
    set_remote_control(f.live, RemoteControl::On{"https://a"});
    EXPECT_FALSE(f.live.dirty);
    set_remote_control(f.live, RemoteControl::On{"https://b"});
    EXPECT_TRUE(std::exchange(f.live.dirty, false));
    EXPECT_EQ(f.live.remote_last_url, "https://b");
    set_remote_control(f.live, RemoteControl::Refused{true, std::nullopt});
    EXPECT_TRUE(std::exchange(f.live.dirty, false));
    set_remote_control(f.live, RemoteControl::Refused{true, std::nullopt});
    EXPECT_FALSE(f.live.dirty);
    // A refusal outlives the runner, whereas the LeavesNothingRunning test shows an active
    // connection turning into Stopped.
    reset_runner_state(f.live);
    EXPECT_EQ(f.live.session.remote, (RemoteControl{RemoteControl::Refused{true, std::nullopt}}));
}

TEST(InterruptedEntry, OnlyWhileStandingDown) {
    Fixture f;
    EXPECT_FALSE(add_interrupted_entry(f.live));
    EXPECT_TRUE(f.live.entries.empty());
    f.live.session.standing_down = true;
    f.live.stand_down_token = 7;
    // An empty workflow is enough: its presence in the session is what sets the workflow flag on
    // the entry.
    f.live.session.workflows.push_back({});
    // The returned token is the session's stand_down_token. Outside a stand-down nothing is
    // returned and no entry is added.
    EXPECT_EQ(add_interrupted_entry(f.live), 7u);
    ASSERT_EQ(f.live.entries.size(), 1u);
    auto const& interrupted = std::get<entry::Interrupted>(f.live.entries[0]);
    EXPECT_TRUE(interrupted.workflow);
    EXPECT_TRUE(interrupted.id.starts_with("int-"));
}

// --- Asks ----------------------------------------------------------------------------------------------

PendingRequest permission(std::string id, std::string tool_name, std::vector<std::pair<std::string, std::string>> options) {
    // Each option is a pair of id and kind, and the id fills the first two fields of the stored
    // option. Answers select by id, but it is the kind that decides what the answer means.
    PendingRequest::Permission p;
    p.request_id = std::move(id);
    p.tool_call.tool_call_id = "call-1";
    p.tool_call.tool_name = std::move(tool_name);
    for (auto& [option_id, kind] : options) p.options.push_back({option_id, option_id, kind});
    return p;
}

TEST(AnswerPendingRequest, RecordsTheAnswerAndWhatItMeansForTheTurn) {
    struct Case {
        PendingRequest request;
        AnswerResponse answer;
        bool rejected;
        bool mode_switch;
    };
    // Choosing a reject_once option marks the turn as rejected. Choosing allow_once on
    // ExitPlanMode counts as a mode switch by the person, but the same choice with kind "allow"
    // does not. Cancelling, or naming an id the request never offered, sets neither flag, though
    // the answer is still recorded.
    Case const cases[] = {
        {permission("r-1", "Bash", {{"no", "reject_once"}}), PermissionOutcome{PermissionOutcome::Selected{"no"}}, true, false},
        {permission("r-1", "ExitPlanMode", {{"yes", "allow_once"}}), PermissionOutcome{PermissionOutcome::Selected{"yes"}},
         false, true},
        {permission("r-1", "ExitPlanMode", {{"yes", "allow"}}), PermissionOutcome{PermissionOutcome::Selected{"yes"}}, false,
         false},
        {permission("r-1", "Bash", {{"no", "reject_once"}}), PermissionOutcome{PermissionOutcome::Cancelled{}}, false, false},
        {permission("r-1", "Bash", {{"no", "reject_once"}}), PermissionOutcome{PermissionOutcome::Selected{"gone"}}, false,
         false},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.live.session.pending = {c.request, ask("r-1"), ask("r-2")};
        auto const removed = answer_pending_request(f.live, "r-1", c.answer);
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, c.request);
        EXPECT_EQ(f.live.session.pending.size(), 2u);  // the second of the same id stays
        EXPECT_EQ(f.live.rejected_in_turn, c.rejected);
        EXPECT_EQ(f.live.mode_switch_by_person, c.mode_switch);
        auto const& answer = std::get<entry::Answer>(f.live.entries.at(0));
        EXPECT_EQ(answer.id, "r-1");
        EXPECT_EQ(answer.response, c.answer);
    }
}

TEST(AnswerPendingRequest, SubagentAsksAreAnsweredInTheSubagentsTranscript) {
    Fixture f;
    // The subagent_id on the ask picks the transcript, so the answer must leave the main one
    // empty.
    f.live.session.pending = {ask("r-9", "sub")};
    QuestionAnswer::Accept accept;
    accept.content = {{"name", "x"}};
    ASSERT_TRUE(answer_pending_request(f.live, "r-9", QuestionAnswer{accept}));
    EXPECT_TRUE(f.live.entries.empty());
    ASSERT_EQ(f.live.keyed_transcripts["sub"].size(), 1u);
    EXPECT_EQ(std::get<entry::Answer>(f.live.keyed_transcripts["sub"][0]).response, AnswerResponse{QuestionAnswer{accept}});
}

TEST(TakePendingRequest, UnknownIdChangesNothing) {
    Fixture f;
    f.live.session.pending = {ask("r-1")};
    f.live.dirty = false;
    EXPECT_FALSE(take_pending_request(f.live, "r-2"));
    EXPECT_FALSE(f.live.dirty);
    // Taking a request only removes it. In contrast to answer_pending_request, no answer entry is
    // written, which the last check confirms.
    EXPECT_TRUE(take_pending_request(f.live, "r-1"));
    EXPECT_TRUE(f.live.session.pending.empty());
    EXPECT_TRUE(f.live.entries.empty());
}

// The call has the title "run" from the start, but the lookup withholds it until raw_input is
// filled. Parent and name need no input, and an unknown id gives an empty result.
TEST(ToolCallLookups, TitleNeedsAnInput) {
    Fixture f;
    f.live.tool_calls = {{"t", call(ToolStatus::Pending, "sub")}};
    EXPECT_FALSE(tool_call_title(f.live, "t"));
    f.live.tool_calls["t"].raw_input = {{"command", "ls"}};
    EXPECT_EQ(tool_call_title(f.live, "t"), "run");
    EXPECT_EQ(tool_call_parent(f.live, "t"), "sub");
    EXPECT_EQ(tool_call_name(f.live, "t"), "Bash");
    EXPECT_FALSE(tool_call_name(f.live, "none"));
}

// --- The person's messages ------------------------------------------------------------------------------

TEST(PromptEntry, ClearsTheOutcomeAndARewindNotHandedBack) {
    Fixture f;
    f.live.session.outcome = Outcome{};
    // The last field is handed_back. While it is false, the next prompt discards the rewound
    // texts; the second half sets it to true and expects them to survive.
    f.live.rewound_texts = Rewound{"p-0", "old", {}, 0, {}, false};
    MessageImage image{"i1", "image/png", "AAAA"};
    auto const id = add_prompt_entry(f.live, "hello", {image}, false, true, std::nullopt);
    EXPECT_TRUE(id.starts_with("p-"));
    EXPECT_FALSE(f.live.session.outcome);
    EXPECT_FALSE(f.live.rewound_texts);
    auto const& m = f.message_at(0);
    EXPECT_TRUE(m.joined && m.unread);
    ASSERT_EQ(m.images.size(), 1u);
    // The entry lists the image without its data, although the call passed the bytes in.
    EXPECT_FALSE(m.images[0].data);

    f.live.rewound_texts = Rewound{"p-0", "old", {}, 0, {}, true};
    (void)add_prompt_entry(f.live, "again", {}, false, false, std::nullopt);
    EXPECT_TRUE(f.live.rewound_texts);
}

// Whitespace around the command is ignored, but words after it make it an ordinary message. Such a
// message leaves the pending id from p-1 as it was.
TEST(NoteClearCommand, OnlyALoneClear) {
    Fixture f;
    note_clear_command(f.live, "p-1", "  /clear\n");
    EXPECT_EQ(f.live.pending_clear_prompt, "p-1");
    note_clear_command(f.live, "p-2", "/clear all of it");
    EXPECT_EQ(f.live.pending_clear_prompt, "p-1");
}

TEST(NoteSteerTaken, ReadSteersMoveBehindWhatTheAgentReadThemAfter) {
    Fixture f;
    auto steer = joined("p-1", "also this");
    steer.unread = true;
    f.live.entries = {steer, message("a1", "one"), message("a2", "two")};
    // The report that u1 was read after a1 is already there when the steer is noted as taken.
    // Noting it must therefore act on that report at once: p-1 moves from before a1 to directly
    // behind it, ahead of a2, and stops being unread.
    f.live.read_steers = {{"u1", "a1"}};
    note_steer_taken(f.live, "p-1", "u1");
    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"a1", "p-1", "a2"}));
    EXPECT_FALSE(f.message_at(1).unread);
    EXPECT_EQ(f.message_at(1).agent_id, "u1");
    EXPECT_EQ(f.live.taken_steer_ids, (std::vector<std::optional<std::string>>{"u1"}));
}

TEST(NoteSteerTaken, WithoutAnIdFromARunnerThatNamesThemIsReportedOnce) {
    Fixture f;
    auto steer = joined("p-1", "also this");
    steer.unread = true;
    f.live.entries = {steer};
    ::testing::internal::CaptureStderr();
    // The fixture leaves runner_names_steers at its default, under which a steer without an id is
    // logged. It still takes a place in taken_steer_ids and stays unread, since no read report can
    // be matched to it.
    note_steer_taken(f.live, "p-1", std::nullopt);
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "corvane sessions: s1 had a steer taken with no id, though its adapter names them: read when the "
                   "prompt closes\n");
    EXPECT_EQ(f.live.taken_steer_ids.size(), 1u);
    EXPECT_TRUE(f.message_at(0).unread);
}

// The steer is reported as taken only once the turn has ended in a refusal, so no agent will
// answer it. The message leaves the transcript and its text is kept for the person to send again.
TEST(NoteSteerTaken, AfterARefusalTheMessageIsTakenBack) {
    Fixture f;
    f.live.turns_in_flight = 0;
    // With a runner that does not name its steers, a missing id is expected and does not interfere
    // with this case.
    f.live.runner_names_steers = false;
    f.live.session.stop_reason = StopReason::Refusal;
    f.live.entries = {message("a1", "no"), joined("p-1", "steer")};
    note_steer_taken(f.live, "p-1", std::nullopt);
    EXPECT_EQ(ids_of(f.live.entries), std::vector<std::string>{"a1"});
    ASSERT_TRUE(f.live.rewound_texts);
    EXPECT_EQ(f.live.rewound_texts->text, "steer");
}

TEST(DropQueuedMessages, OnlyQueuedOnes) {
    Fixture f;
    auto q1 = person("q1", "later");
    q1.queued = true;
    auto q2 = person("q2", "side");
    q2.queued = true;
    q2.via = Via::SideChat;
    f.live.entries = {q1, person("sent", "now"), q2};
    // "sent" is named too but is not queued, so it stays: a message that has already gone out
    // cannot be dropped. The side chat message's text is put aside in side_chat_taken_back.
    drop_queued_messages(f.live, {"q1", "sent", "q2"});
    EXPECT_EQ(ids_of(f.live.entries), std::vector<std::string>{"sent"});
    EXPECT_EQ(removed_ids(f.live.events), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_EQ(f.live.side_chat_taken_back, std::vector<std::string>{"side"});
    EXPECT_TRUE(f.live.follow_up_due);
}

// t1 queues an event, and t2 changes nothing because a time is already held. Clearing and then
// setting t3 adds one more event between them.
TEST(NoteSideWaits, KeepsTheFirstTime) {
    Fixture f;
    note_side_waits(f.live, "t1");
    note_side_waits(f.live, "t2");
    EXPECT_EQ(f.live.session.side_waits, "t1");
    EXPECT_EQ(f.live.late_events.size(), 1u);
    note_side_waits(f.live, std::nullopt);
    note_side_waits(f.live, "t3");
    EXPECT_EQ(f.live.late_events.size(), 2u);
}

TEST(CommandOutputFile, FoundInASubagentsTranscript) {
    Fixture f;
    entry::Command command;
    command.id = "command-1";
    command.output_file = "/tmp/out.txt";
    f.live.keyed_transcripts["sub"] = {command};
    // The outer optional tells whether the command was found, the inner one whether it has an
    // output file, so an unknown id can be told from a command without a file.
    EXPECT_EQ(command_output_file(f.live, "command-1"), std::optional<std::optional<std::string>>("/tmp/out.txt"));
    EXPECT_FALSE(command_output_file(f.live, "command-2"));
}

// --- Rewinds -----------------------------------------------------------------------------------------------

struct AtRest : Fixture {
    // Runs after Fixture's constructor and so replaces the turn in flight and the Working state
    // set there.
    AtRest() {
        live.turns_in_flight = 0;
        live.session.state = SessionState::Finished;
    }
};

TEST(RewindPoints, FirstMessagesAndAnswersToTheAgentsOwnMessages) {
    AtRest f;
    auto second = person("p2", "more");
    second.follows = "uuid-1";
    auto third = person("p3", "after m-");
    third.follows = "m-x";
    entry::Switch change;
    change.id = "sw-1";
    change.what = SwitchLine::Mode;
    auto fourth = person("p4", "after switch");
    fourth.follows = "uuid-2";
    f.live.entries = {person("p1", "start"), message("uuid-1", "ok"), second, message("m-x", "mine"), third,
                      message("uuid-2", "ok"),   change,                   fourth};
    auto const points = rewind_points(f.live);
    // The first message needs nothing before it. p2 and p4 follow agent messages with ids of the
    // agent's own, while p3 follows "m-x" and is left out because of that prefix. The switch
    // between uuid-2 and p4 does no harm, since the point rests on follows and not on the entry
    // just before.
    EXPECT_EQ(points, (std::vector<RewindPoint>{{0, std::nullopt}, {2, "uuid-1"}, {7, "uuid-2"}}));
    refresh_status(f.live);  // the status step keeps the record's list up to date
    EXPECT_EQ(f.live.session.rewindable, (std::vector<std::string>{"p1", "p2", "p4"}));

    // Inserted at index 5, ahead of uuid-2, it rules out the points before it and shifts p4 from 7
    // to 8. p4 remains because both it and the message it follows come after the compaction.
    f.live.entries.insert(f.live.entries.begin() + 5, entry::Compaction{"c1", CompactionStatus::Completed, "t", std::nullopt});
    EXPECT_EQ(rewind_points(f.live), (std::vector<RewindPoint>{{8, "uuid-2"}}));

    auto queued = person("q", "later");
    queued.queued = true;
    f.live.entries.push_back(queued);
    // One queued message, or a replay cursor as below, rules out every point, not just the later
    // ones.
    EXPECT_TRUE(rewind_points(f.live).empty());
    f.live.entries.pop_back();
    f.live.insert_cursor = 0;
    EXPECT_TRUE(rewind_points(f.live).empty());
}

TEST(MergePrompts, RenumbersImageMarkersAfterEarlierImages) {
    MessageImage a{"a", "image/png", std::nullopt};
    MessageImage b{"b", "image/png", std::nullopt};
    // Markers count within their own prompt. The first prompt brings one image, so #1 in the
    // second becomes #2 in the merged text, matching that image's place in the combined list.
    auto const merged = merge_prompts({{"see [Image #1]", {a}}, {"and [Image #1]", {b}}});
    EXPECT_EQ(merged.text, "see [Image #1]\n\nand [Image #2]");
    EXPECT_EQ(merged.images.size(), 2u);
}

TEST(ChromeAtEntry, FromTheNextChromeSwitch) {
    AtRest f;
    entry::Switch on;
    on.id = "sw";
    on.what = SwitchLine::Chrome;
    on.to.id = "on";
    f.live.entries = {person("p1", "x"), on};
    // The state at a message is inferred from the next Chrome switch after it: a switch to on
    // means it was off until then. Without a later switch there is nothing to infer from.
    EXPECT_EQ(chrome_at_entry(f.live, "p1"), ChromeAt::Off);
    f.live.entries.pop_back();
    EXPECT_EQ(chrome_at_entry(f.live, "p1"), ChromeAt::Unknown);
}

TEST(RewindEntries, ToTheFirstMessageEmptiesTheTranscript) {
    AtRest f;
    f.live.session.last_message = "ok";
    f.live.session.stop_reason = StopReason::EndTurn;
    f.live.session.subagents = {subagent("t1", false)};
    f.live.session.subagents[0].state = SubagentState::Done;
    // The subagent, the call record, the keyed transcript and the tool entry share the id t1.
    // Removing the entry has to remove the other three, or they would refer to something no longer
    // in the transcript.
    f.live.tool_calls = {{"t1", call(ToolStatus::Completed)}};
    f.live.keyed_transcripts["t1"] = {message("k", "inside")};
    f.live.entries = {person("p1", "start"), message("uuid-1", "ok"), tool("t1")};
    ASSERT_TRUE(rewind_targets(f.live, "p1"));
    rewind_entries(f.live, "p1");
    EXPECT_TRUE(f.live.entries.empty());
    EXPECT_EQ(removed_ids(f.live.events), (std::vector<std::string>{"p1", "uuid-1", "t1"}));
    EXPECT_FALSE(f.live.session.last_message);
    EXPECT_FALSE(f.live.session.stop_reason);
    EXPECT_TRUE(f.live.session.subagents.empty());
    EXPECT_TRUE(f.live.keyed_transcripts.empty());
    EXPECT_TRUE(f.live.tool_calls.empty());
    ASSERT_TRUE(f.live.rewound_texts);
    EXPECT_EQ(f.live.rewound_texts->text, "start");
    EXPECT_EQ(f.live.session.rewinds, 1u);
}

TEST(RewindEntries, MergesWithTextsATakeBackHandedBack) {
    AtRest f;
    f.live.rewound_texts = Rewound{"p-old", "taken back", {}, 0, {}, true};
    f.live.entries = {person("p1", "start"), message("uuid-1", "ok"), person("p2", "again")};
    rewind_entries(f.live, "p2");
    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"p1", "uuid-1"}));
    ASSERT_TRUE(f.live.rewound_texts);
    EXPECT_EQ(f.live.rewound_texts->entry_id, "p2");
    // The text from this rewind comes first and the earlier one follows after a blank line.
    // handed_back stays true, so a later prompt does not discard the merged texts.
    EXPECT_EQ(f.live.rewound_texts->text, "again\n\ntaken back");
    EXPECT_TRUE(f.live.rewound_texts->handed_back);
    // Neither value was set beforehand: both are worked out from the agent message that is now the
    // last entry.
    EXPECT_EQ(f.live.session.last_message, "ok");
    EXPECT_EQ(f.live.session.stop_reason, StopReason::EndTurn);
}

TEST(RestartedEntry, GoesBeforeTheNamedEntryOrAtTheEnd) {
    Fixture f;
    f.live.entries = {message("a", "x"), message("b", "y")};
    // Naming b puts the entry at index 1 and pushes b to 2. The unknown name falls back to the
    // end, index 3.
    add_restarted_entry(f.live, "b");
    add_restarted_entry(f.live, "missing");
    ASSERT_EQ(f.live.entries.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<entry::Restarted>(f.live.entries[1]));
    EXPECT_TRUE(std::holds_alternative<entry::Restarted>(f.live.entries[3]));
    EXPECT_TRUE(f.live.entries[1].id().starts_with("rs-"));
}

TEST(EmptyTurnRewindTarget, OnlyWhenTheTurnProducedNothing) {
    AtRest f;
    // An agent message of nothing but whitespace counts as no output. The tool added later does
    // count, and then there is no target.
    f.live.entries = {person("p1", "start"), message("uuid-1", "  \n")};
    f.live.turn_message_follows = "p1";
    EXPECT_EQ(empty_turn_rewind_target(f.live), "p1");
    EXPECT_FALSE(f.live.turn_message_follows);
    f.live.entries.push_back(tool("t"));
    // Set again because the first call used the value up.
    f.live.turn_message_follows = "p1";
    EXPECT_FALSE(empty_turn_rewind_target(f.live));
}

TEST(SettleReplay, SuccessKeepsAllFailureRemovesOnlyThisReplaysEntries) {
    for (bool const keep : {true, false}) {
        Fixture f;
        f.live.entries = {message("old", "before the replay")};
        // The replay starts at index 1, behind "old". Replayed entries go in at the cursor, which
        // moves from 1 to 3, while the queued message goes to the end. On failure just the stretch
        // from the start to the cursor is removed and the cursor returns to 1; on success
        // everything stays and the cursor is cleared.
        begin_replay(f.live, 1);
        f.live.replaying = true;
        upsert_entry(f.live, std::nullopt, message("r1", "replayed"));
        upsert_entry(f.live, std::nullopt, message("r2", "replayed"));
        f.live.replaying = false;
        auto queued = person("q", "waiting for the process");
        queued.queued = true;
        upsert_entry(f.live, std::nullopt, queued);
        // Clears the events from the setup, so that the removals checked below are those of
        // settle_replay.
        f.live.events.clear();

        settle_replay(f.live, keep);
        if (keep) {
            EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"old", "r1", "r2", "q"}));
            EXPECT_FALSE(f.live.insert_cursor);
        } else {
            EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"old", "q"}));
            EXPECT_EQ(removed_ids(f.live.events), (std::vector<std::string>{"r1", "r2"}));
            EXPECT_EQ(f.live.insert_cursor, 1u);
        }
    }
}

// Every removal and insertion keeps the cursor (and the replay's start) within the transcript.
TEST(InsertCursor, StaysInRangeUnderRandomRemovalsAndInsertions) {
    // A fixed seed and plain remainders instead of a distribution give the same sequence with each
    // standard library, so a failing round and step can be reproduced.
    std::mt19937 random(12345);
    for (int round = 0; round < 50; ++round) {
        AtRest f;
        for (int i = 0; i < 6; ++i) f.live.entries.push_back(message("m" + std::to_string(i), "x"));
        // The + 1 lets the cursor start at the very end as well, a position that no existing entry
        // has.
        begin_replay(f.live, random() % (f.live.entries.size() + 1));
        int serial = 0;
        for (int step = 0; step < 60; ++step) {
            std::string const id = "n" + std::to_string(serial++);
            auto const size = f.live.entries.size();
            switch (random() % 8) {
            case 0:
                insert_main_entry(f.live, random() % (size + 1), message(id, "x"));
                break;
            case 1:
                // The check for an empty transcript also guards the remainder, which is undefined
                // for a divisor of zero.
                if (size > 0) (void)remove_main_entry(f.live, random() % size);
                break;
            case 2:
                f.live.replaying = true;
                upsert_entry(f.live, std::nullopt, message(id, "replayed"));
                f.live.replaying = false;
                break;
            case 3: {
                auto m = joined(id, "steer");
                upsert_entry(f.live, std::nullopt, m);
                // Half of these messages are removed again at once; the others stay for later
                // steps to move or remove.
                if (random() % 2) take_back_messages(f.live, {id});
                break;
            }
            case 4: {
                auto m = person(id, "queued");
                m.queued = true;
                upsert_entry(f.live, std::nullopt, m);
                if (random() % 2) drop_queued_messages(f.live, {id});
                break;
            }
            case 5:
                if (size > 0) {
                    // Copies the id, because the rewind removes the entry it came from.
                    auto const from = f.live.entries[random() % size].id();
                    rewind_entries(f.live, from);
                }
                break;
            case 6:
                upsert_entry(f.live, std::nullopt, entry::Prompt{id, "do it", "t0"});
                break;
            case 7:
                settle_replay(f.live, false);
                break;
            }
            // A step can leave the session without a cursor. Starting a new replay keeps the
            // checks below meaningful and their dereference valid.
            if (!f.live.insert_cursor) begin_replay(f.live, random() % (f.live.entries.size() + 1));
            ASSERT_LE(*f.live.insert_cursor, f.live.entries.size()) << "round " << round << " step " << step;
            ASSERT_TRUE(f.live.replay_start);
            ASSERT_LE(*f.live.replay_start, *f.live.insert_cursor) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
}  // namespace corvane
