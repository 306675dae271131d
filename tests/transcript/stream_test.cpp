// Claude Code's stream and the check-ins of scheduling calls, fed straight to the transcript.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transcript/changes.hpp"
#include "transcript/claude_stream.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/time_text.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-01-01T00:00:00.250Z: a wall time with a part below the second.
Clock::WallTime const start = Clock::WallTime{} + std::chrono::milliseconds(1767225600250);

// The cast drops anything below a millisecond. For `start` it gives 1767225600250, the same unit
// the scheduling tools' moments are written in below, so offsets can be added to it as plain
// integers.
std::int64_t ms_of(Clock::WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// googletest builds a new fixture for each test, so sessions and clock positions do not carry over
// between tests. `live` holds a pointer to `clock`, and both live in the same object, so the
// pointer stays good for the whole test. Time moves only when a test advances the clock.
struct StreamTest : testing::Test {
    ManualClock clock{start};
    LiveSession live;
    StreamTest() {
        live.clock = &clock;
        live.session.id = "s-1";
    }

    // The first update for an id goes out as "tool_call", and later ones as "tool_call_update",
    // decided by whether the session already holds the call. The update must carry `toolCallId` as
    // a string, because the typed `get` throws otherwise.
    void tool_update(Json update) {
        update["sessionUpdate"] =
            live.tool_calls.contains(update["toolCallId"].get<std::string>()) ? "tool_call_update" : "tool_call";
        handle_tool_call_update(live, update);
    }

    // A call of `tool` that completes with its tool's response.
    void complete_call(std::string const& id, std::string const& tool, Json input, Json response) {
        // The tool's name and input travel in this first update alone. The completing one names
        // neither, so the handler has to read the response with what it kept from here.
        tool_update({{"toolCallId", id},
                     {"status", "in_progress"},
                     {"rawInput", std::move(input)},
                     {"_meta", {{"claudeCode", {{"toolName", tool}}}}}});
        tool_update({{"toolCallId", id},
                     {"status", "completed"},
                     {"_meta", {{"claudeCode", {{"toolResponse", std::move(response)}}}}}});
    }
};

// Each row feeds a tool response straight to `read_tool_check_in`, with no session involved, and
// checks both whether it is accepted at all and which delay comes out.
TEST_F(StreamTest, CheckInDelaysRoundUpToWholeSeconds) {
    struct Case {
        char const* tool;
        Json response;
        std::optional<std::uint64_t> delay;  // the check-in's delay; none: no check-in at all
        // Tells whether `check_in` gets set at all. A row with `read` true and no delay is a
        // check-in that was accepted but has no usable delay, as with a clamped delay of -1.
        bool read = true;
    };
    // Moments are relative to the clock's own time, including its 250 ms. `at(1001)` is thus 1001
    // ms ahead of now, not 1001 ms after a whole second.
    auto const at = [&](std::int64_t ahead_ms) { return ms_of(start) + ahead_ms; };
    // 1001 ms ahead rounds up to 2 s, while exactly 1000 ms stays 1 s. The 0.9 ms in the third row
    // is dropped before rounding, or that row would give 2. A past moment gives 0. An empty `id`
    // is accepted but a missing one is not, and neither is a missing `recurring`. For a wakeup the
    // clamped delay wins over the moment: 2.5 gives 3 although the moment is 60 s away. Without
    // `scheduledFor` the response is not read, even with a delay present.
    Case const cases[] = {
        {"CronCreate", {{"nextFireAt", at(1001)}, {"id", "j"}, {"recurring", false}}, 2},
        {"CronCreate", {{"nextFireAt", at(1000)}, {"id", "j"}, {"recurring", false}}, 1},
        {"CronCreate", {{"nextFireAt", double(at(1000)) + 0.9}, {"id", "j"}, {"recurring", true}}, 1},
        {"CronCreate", {{"nextFireAt", at(-5000)}, {"id", ""}, {"recurring", false}}, 0},
        {"CronCreate", {{"nextFireAt", 0}, {"id", "j"}, {"recurring", false}}, std::nullopt, false},
        {"CronCreate", {{"nextFireAt", -10}, {"id", "j"}, {"recurring", false}}, std::nullopt, false},
        {"CronCreate", {{"nextFireAt", 1e300}, {"id", "j"}, {"recurring", false}}, std::nullopt, false},
        {"CronCreate", {{"nextFireAt", at(1000)}, {"recurring", false}}, std::nullopt, false},
        {"CronCreate", {{"nextFireAt", at(1000)}, {"id", "j"}}, std::nullopt, false},
        {"ScheduleWakeup", {{"scheduledFor", at(60000)}, {"clampedDelaySeconds", 2.5}}, 3},
        {"ScheduleWakeup", {{"scheduledFor", at(60000)}, {"clampedDelaySeconds", -1}}, std::nullopt},
        {"ScheduleWakeup", {{"scheduledFor", at(60000)}, {"clampedDelaySeconds", 0}}, 0},
        {"ScheduleWakeup", {{"clampedDelaySeconds", 1}}, std::nullopt, false},
    };
    for (auto const& c : cases) {
        ToolCallState call;
        call.tool_name = c.tool;
        read_tool_check_in(call, c.response, clock);
        SCOPED_TRACE(c.response.dump());
        // This has to be an ASSERT: the next check dereferences `check_in`, which is empty when a
        // row expected to be read was not.
        ASSERT_EQ(call.check_in.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(call.check_in->delay_seconds, c.delay);
        }
    }
}

// A one-shot check-in gives a wake at its moment plus 60 s, as long as that is still ahead.
// Recurring and durable ones give no wake at all.
TEST_F(StreamTest, OneShotCheckInIsLookedAtAgainUntilAMinutePastItsMoment) {
    struct Case {
        // How long before now the check-in was due; a negative value puts it in the future.
        std::chrono::seconds fired_ago;
        bool recurring;
        bool durable;
        std::optional<Clock::WallTime> wake;
    };
    // Due 59 s ago, the wake is 60 - 59 = 1 s from now. Due 60 s ago, the minute is used up and
    // there is none. Due in 30 s, it is 30 + 60 = 90 s from now. The last two rows repeat the 59 s
    // case with one flag set each, so the flag alone removes the wake.
    Case const cases[] = {
        {59s, false, false, start + 1s},  {60s, false, false, std::nullopt}, {-30s, false, false, start + 90s},
        {59s, true, false, std::nullopt}, {59s, false, true, std::nullopt},
    };
    for (auto const& c : cases) {
        // The whole list is replaced for each row, so a row's check-in cannot supply the wake of
        // the next one.
        live.scheduled_check_ins = {ScheduledCheckIn{"", start - c.fired_ago, c.recurring, c.durable, "call"}};
        EXPECT_EQ(next_check_in_wake(live), c.wake) << c.fired_ago.count();
    }
    // With several check-ins the earliest wake wins, whatever their order in the list: the second
    // is due at 10 s, so its wake at 70 s comes before the first one's at 80 s.
    live.scheduled_check_ins = {ScheduledCheckIn{"", start + 20s, false, false, "a"},
                                ScheduledCheckIn{"j", start + 10s, false, false, "b"}};
    EXPECT_EQ(next_check_in_wake(live), start + 70s);
}

// Follows two lists through a run of calls: `scheduled_check_ins`, which holds what is scheduled,
// and `session.checkins`, the published form, which leaves durable jobs out.
TEST_F(StreamTest, CompletedSchedulingCallsKeepTheSessionsCheckIns) {
    auto const at = [&](std::int64_t ahead_ms) { return ms_of(start) + ahead_ms; };
    complete_call("cron", "CronCreate", Json::object(), {{"nextFireAt", at(5000)}, {"id", "job1"}, {"recurring", true}});
    complete_call("durable", "CronCreate", Json::object(),
             {{"nextFireAt", at(6000)}, {"id", "job2"}, {"recurring", false}, {"durable", true}});
    // A session holds one wakeup at a time, so the second call replaces the first. Four calls
    // therefore leave three entries: the two cron jobs and `wake2`.
    complete_call("wake1", "ScheduleWakeup", Json::object(), {{"scheduledFor", at(7000)}});
    complete_call("wake2", "ScheduleWakeup", Json::object(), {{"scheduledFor", at(8000)}});
    ASSERT_EQ(live.scheduled_check_ins.size(), 3u);
    // The entries are named by the id of the call that made them, not by the job id, and their
    // moments are text. The durable job is missing here although it is counted in the three above.
    EXPECT_EQ(live.session.checkins, (std::vector<HeldCheckIn>{{"cron", timestamp_text(start + 5s), true},
                                                               {"wake2", timestamp_text(start + 8s), false}}));

    // A repeated completed update is not applied again; publishing the same list marks nothing.
    live.dirty = false;
    // This update has no tool name and no response, but the session still holds both from the
    // first completion. Applying the call again would be visible as a dirty session.
    tool_update({{"toolCallId", "cron"}, {"status", "completed"}});
    publish_check_ins(live);
    EXPECT_FALSE(live.dirty);

    // The stop is read from the call's input; the response is empty. It removes the pending wakeup
    // and leaves the cron jobs alone.
    complete_call("stop", "ScheduleWakeup", {{"stop", true}}, Json::object());
    // A deletion finds its job by the `id` the creating response returned, "job1", not by the
    // creating call's id, "cron".
    complete_call("delete", "CronDelete", {{"id", "job1"}}, Json::object());
    ASSERT_EQ(live.scheduled_check_ins.size(), 1u);
    // The durable job outlives both calls, so the scheduled list still has one entry while the
    // published one is empty.
    EXPECT_EQ(live.scheduled_check_ins[0].call_id, "durable");
    EXPECT_TRUE(live.session.checkins.empty());

    // A call inside a subagent never changes the list.
    tool_update({{"toolCallId", "inner"},
                 {"status", "in_progress"},
                 {"_meta", {{"claudeCode", {{"toolName", "ScheduleWakeup"}, {"parentToolUseId", "toolu_sub"}}}}}});
    // The parent is named only in the update before this one. The completing update looks like one
    // from the main agent, so the call has to be recognised by what was kept when it began.
    tool_update({{"toolCallId", "inner"},
                 {"status", "completed"},
                 {"_meta", {{"claudeCode", {{"toolResponse", {{"scheduledFor", at(1000)}}}}}}}});
    EXPECT_EQ(live.scheduled_check_ins.size(), 1u);
}

// A decision may come before the call ends. `stop`, or `noop` set to false, settles it as real
// work while the call is still pending or running. `noop` set to true stays undecided until the
// call ends, and then counts as a no-op only if it completed; a failed one is real work. With
// neither field, a completed call is real work.
TEST_F(StreamTest, WakeupDecisionFollowsNoopAndStatus) {
    struct Case {
        Json input;
        ToolStatus status;
        WakeupDecision decision;
    };
    Case const cases[] = {
        {{{"noop", true}}, ToolStatus::Completed, WakeupDecision::NoOp},
        {{{"noop", false}}, ToolStatus::InProgress, WakeupDecision::RealWork},
        {{{"stop", true}}, ToolStatus::Pending, WakeupDecision::RealWork},
        {{{"noop", true}}, ToolStatus::InProgress, WakeupDecision::Undecided},
        {Json::object(), ToolStatus::Completed, WakeupDecision::RealWork},
        {{{"noop", true}}, ToolStatus::Failed, WakeupDecision::RealWork},
    };
    for (auto const& c : cases) {
        ToolCallState call;
        call.raw_input = c.input;
        call.status = c.status;
        EXPECT_EQ(wakeup_decision(call), c.decision) << c.input.dump();
    }
}

// Confirmation needs a "result" message whose `session_id` is a string of full length. The same id
// in a system message does not confirm.
TEST_F(StreamTest, ResultNamingItsConversationLetsTheDispatchStopForking) {
    struct Case {
        Json message;
        bool confirmed;
    };
    // 16 + 16 + 4 = 36 characters. The second row cuts one off to get 35, which is refused. There
    // are no dashes in it, so dashes are not required.
    std::string const id36 = "0123456789abcdef0123456789abcdef0123";
    Case const cases[] = {
        {{{"type", "result"}, {"subtype", "success"}, {"session_id", id36}}, true},
        {{{"type", "result"}, {"subtype", "success"}, {"session_id", id36.substr(1)}}, false},
        {{{"type", "result"}, {"subtype", "success"}, {"session_id", 12}}, false},
        {{{"type", "system"}, {"subtype", "session_state_changed"}, {"session_id", id36}}, false},
    };
    for (auto const& c : cases) {
        // The flag under test is set on the session, so each row needs its own; a session
        // confirmed by the first row would hide what the later ones do.
        LiveSession fresh;
        fresh.clock = &clock;
        apply_claude_stream_message(fresh, c.message, false);
        EXPECT_EQ(fresh.conversation_confirmed, c.confirmed) << c.message.dump();
    }
}

// Two kinds of message set `pr_refresh_due`: a turn's result, and a published change whose
// provider is "github" and whose address is a pull request. An issue address, or a pull request
// address under another provider, leaves it unset. The second row's aborted result on a session
// that is standing down asks for nothing.
TEST_F(StreamTest, TurnEndsAndPublishedPullRequestsAskForARefresh) {
    struct Case {
        Json message;
        bool standing_down;
        bool refresh;
    };
    Case const cases[] = {
        {{{"type", "result"}, {"subtype", "success"}}, false, true},
        {{{"type", "result"}, {"subtype", "success"}, {"terminal_reason", "aborted"}}, true, false},
        {{{"type", "system"},
          {"subtype", "code_change_published"},
          {"provider", "github"},
          {"url", "https://github.com/o/r/pull/7"}},
         false,
         true},
        {{{"type", "system"},
          {"subtype", "code_change_published"},
          {"provider", "github"},
          {"url", "https://github.com/o/r/issues/7"}},
         false,
         false},
        {{{"type", "system"},
          {"subtype", "code_change_published"},
          {"provider", "gitlab"},
          {"url", "https://github.com/o/r/pull/7"}},
         false,
         false},
    };
    for (auto const& c : cases) {
        LiveSession fresh;
        fresh.clock = &clock;
        fresh.session.standing_down = c.standing_down;
        apply_claude_stream_message(fresh, c.message, false);
        EXPECT_EQ(fresh.pr_refresh_due, c.refresh) << c.message.dump();
    }
}

// A readable report replaces the one before it, and an unreadable one leaves the last good report
// in place.
TEST_F(StreamTest, RateLimitEventKeepsTheNewestReport) {
    auto const event = [](double used) {
        return Json{
            {"type", "rate_limit_event"},
            {"rate_limit_info", {{"unifiedWindows", {{"five_hour", {{"utilization", used}, {"resetsAt", 100}}}}}}}};
    };
    apply_claude_stream_message(live, event(0.25), false);
    apply_claude_stream_message(live, event(0.5), false);
    ASSERT_TRUE(live.rate_limits);
    // The expected value comes from the same reader, so this checks which report is kept, not how
    // its fields are parsed.
    EXPECT_EQ(live.rate_limits, read_rate_limit_event(event(0.5)));
    // Here `rate_limit_info` is a string where an object is expected. The report with 0.5 must
    // survive it rather than be cleared.
    apply_claude_stream_message(live, Json{{"type", "rate_limit_event"}, {"rate_limit_info", "x"}}, false);
    EXPECT_EQ(live.rate_limits, read_rate_limit_event(event(0.5)));
}

// Two checks are compared on the same paths. `output_file_trusted` goes by the text of the path
// and the session's folders. `output_file_readable` goes by what is on disk, with links resolved.
// They may disagree in either direction, and the table has rows for both.
TEST_F(StreamTest, OutputFilesAreTrustedOnlyInsideTheWorkingOrTaskOutputFolder) {
    char const* tmp = std::getenv("TMPDIR");
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    fs::path const base = fs::path(tmp != nullptr ? tmp : "/tmp") / ("stream-test-" + std::to_string(::getpid()));
    // Process ids are reused, so a run that was killed may have left a folder of this name behind.
    fs::remove_all(base);
    // The destructor removes the folder however the test is left, including by an exception.
    // `remove_all` does not follow links, so it deletes the links made below and not what they
    // point to.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } const cleanup{base};
    // `work2` begins with the same letters as `work`, so a comparison that ignores the path
    // separator would take its files for files of `work`.
    for (auto const* folder : {"work", "work2", "tasks", "outside"}) fs::create_directories(base / folder);
    for (auto const* file : {"work/a.out", "work2/b.out", "tasks/c.output", "outside/secret"})
        std::ofstream(base / file) << "x";
    // One link leads from inside the working folder to a file outside it, the other from outside
    // to the working folder itself. Each makes the path's text and its real place disagree.
    fs::create_symlink(base / "outside/secret", base / "work/link.out");
    fs::create_directory_symlink(base / "work", base / "work-link");

    // As they are kept: real paths.
    live.folder_path = fs::canonical(base / "work").string();
    // This folder ends in a slash and `folder_path` does not, so both spellings of a folder are
    // exercised.
    live.task_output_folder = fs::canonical(base / "tasks").string() + "/";
    struct Case {
        fs::path file;
        bool recorded;  // under the lock, from the path alone
        bool readable;  // when it is read, links resolved
    };
    // The temporary folder may itself be reached through a link. Rows built on `real` match the
    // folders as the session keeps them, whatever the machine's setup.
    fs::path const real = fs::canonical(base);
    // `.` and `..` are worked out from the text alone: `work/./a.out` stays inside, and
    // `work/../outside/secret` falls outside. A missing file and the folder itself pass the text
    // check, since that does not look at the disk, and are turned down when they are to be read.
    Case const cases[] = {
        {real / "work/a.out", true, true},
        {real / "work/./a.out", true, true},
        {real / "tasks/c.output", true, true},
        {base / "work-link/a.out", false, true},  // through a link to the folder, not given in that form
        {real / "work2/b.out", false, false},             // a sibling whose name only begins like the folder
        {real / "work/link.out", true, false},            // a link out of the folder
        {real / "work/../outside/secret", false, false},
        {real / "work/missing.out", true, false},
        {real / "work", true, false},  // the folder itself, no file
        {"work/a.out", false, false},  // not absolute
    };
    for (auto const& c : cases) {
        EXPECT_EQ(output_file_trusted(live, c.file.string()), c.recorded) << c.file;
        // This takes the path and folders as plain strings and not the session, so the disk can be
        // looked at without holding on to `live`.
        EXPECT_EQ(output_file_readable(c.file.string(), live.folder_path, live.task_output_folder), c.readable) << c.file;
    }
    // The agent was given the working folder through the link: files it names there are recorded.
    live.agent_folders_as_given = {(base / "work-link").string()};
    // The same form of path was refused in the table above. The folder as given to the agent is
    // what now lets it in, and it too matches up to a separator, so `work-link2` stays out.
    EXPECT_TRUE(output_file_trusted(live, (base / "work-link/a.out").string()));
    EXPECT_FALSE(output_file_trusted(live, (base / "work-link2/a.out").string()));
}

// The task's messages arrive before the tool call they belong to. The session has to hold the
// task's id and its end until the call turns up, and join them then.
TEST_F(StreamTest, SubagentWhoseTaskEndedBeforeItsCallKeepsThatEnd) {
    auto const system = [](char const* subtype, Json fields) {
        fields["type"] = "system";
        fields["subtype"] = subtype;
        return fields;
    };
    // `tool_use_id` is what ties the task to the later call with the same `toolCallId`. The
    // notification after it carries just `task_id`, so both links are needed to get from the
    // failure to the call.
    apply_claude_stream_message(
        live, system("task_started", {{"task_id", "t1"}, {"tool_use_id", "toolu_a"}, {"task_type", "local_agent"}}),
        false);
    // A started task alone does not make a subagent; the entry appears with the call.
    EXPECT_TRUE(live.session.subagents.empty());
    apply_claude_stream_message(live, system("task_notification", {{"task_id", "t1"}, {"status", "failed"}}), false);
    // The session has not seen this id, so this goes out as a new call that is already completed.
    // That status must not overwrite the failure the task reported.
    tool_update({{"toolCallId", "toolu_a"},
                 {"status", "completed"},
                 {"title", "Look"},
                 {"rawInput", {{"prompt", "Look"}}},
                 {"_meta", {{"claudeCode", {{"toolName", "Agent"}}}}}});
    ASSERT_EQ(live.session.subagents.size(), 1u);
    auto const& subagent = live.session.subagents[0];
    EXPECT_EQ(subagent.task_id, "t1");
    EXPECT_EQ(subagent.state, SubagentState::Failed);
    EXPECT_TRUE(subagent.ended_at);
    EXPECT_FALSE(subagent.background);
}

// Each row gives the remote control state before and after one bridge message. A state the message
// does not apply to, or a message that cannot be read, must leave it exactly as it was.
TEST_F(StreamTest, BridgeStatesMoveRemoteControlOnlyFromTheirStates) {
    struct Case {
        Json message;
        std::optional<RemoteControl> before;
        std::optional<RemoteControl> after;
        bool blocked = false;
    };
    // A null `detail` leaves the field out of the message altogether, so rows can tell a missing
    // detail from a blank one or one of the wrong type.
    auto const bridge = [](char const* state, Json detail = nullptr) {
        Json message{{"type", "system"}, {"subtype", "bridge_state"}, {"state", state}};
        if (!detail.is_null()) message["detail"] = std::move(detail);
        return message;
    };
    using RC = RemoteControl;
    // "connected" with a blank detail turns a stopped control on at the last known address, but a
    // number as detail does nothing. "failed" stops a control that is on, and needs a detail to do
    // so. "policy_disabled" sets the block while turning on or refused; in the refused case the
    // flag flips to true and the earlier words stay, not "org says no". With no remote control at
    // all it does not even set the block.
    Case const cases[] = {
        {bridge("connected", "  "), RC::Stopped{}, RC::On{"https://remote/1"}},
        {bridge("connected", 5), RC::Stopped{}, RC::Stopped{}},
        {bridge("failed", "lost it"), RC::On{"https://remote/1"}, RC::Stopped{"lost it"}},
        {bridge("failed"), RC::On{"https://remote/1"}, RC::On{"https://remote/1"}},
        {bridge("failed", "lost it"), RC::TurningOn{}, RC::TurningOn{}},
        {bridge("policy_disabled"), RC::TurningOn{}, RC::TurningOn{}, true},
        {bridge("policy_disabled", "org says no"), RC::Refused{false, "words"}, RC::Refused{true, "words"}, true},
        {bridge("policy_disabled", "org says no"), std::nullopt, std::nullopt},
        {bridge("sleeping", "x"), RC::On{"https://remote/1"}, RC::On{"https://remote/1"}},
    };
    for (auto const& c : cases) {
        LiveSession fresh;
        fresh.clock = &clock;
        fresh.session.remote = c.before;
        // The "connected" message carries no address, so the address of the `On` state in the
        // first row can come only from here.
        fresh.remote_last_url = "https://remote/1";
        apply_claude_stream_message(fresh, c.message, false);
        EXPECT_EQ(fresh.session.remote, c.after) << c.message.dump();
        EXPECT_EQ(fresh.remote_policy_blocked, c.blocked) << c.message.dump();
    }
}

// The result of a prompted turn comes before the prompt's reply: the session goes from working to
// the ending the result reads, once, and the reply leaves it there. An error result is a failed
// turn; one that nobody prompted writes its own error.
TEST_F(StreamTest, TurnResultsReadTheirEndingOnceAndErrorsFailTheTurn) {
    // `at_result` and `state_at_result` are what the session shows right after the result message.
    // `errors` is counted later, after the prompt's reply where there is one.
    struct Case {
        char const* what;
        Json result;
        bool prompted;
        bool interrupted;
        std::optional<StopReason> at_result;
        SessionState state_at_result;
        std::size_t errors;  // error entries once the turn is over
    };
    // Neither `subtype` nor `is_error` settles the ending alone. `refused` says "success" and
    // still fails the turn, while `limit` has `is_error` set and ends as a normal end of turn.
    Json const success{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Done."}};
    Json const refused{{"type", "result"}, {"subtype", "success"}, {"is_error", true},
                       {"result", "API Error: 400 Scripted refusal"}};
    Json const limit{{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}};
    Case const cases[] = {
        {"prompted, went well", success, true, false, StopReason::EndTurn, SessionState::Review, 0},
        {"prompted, refused", refused, true, false, StopReason::Failed, SessionState::Review, 1},
        {"prompted, interrupted", refused, true, true, std::nullopt, SessionState::Working, 0},
        {"unprompted, refused", refused, false, false, StopReason::Failed, SessionState::Review, 1},
        {"unprompted, turn limit", limit, false, false, StopReason::EndTurn, SessionState::Review, 0},
    };
    for (auto const& c : cases) {
        LiveSession fresh;
        fresh.clock = &clock;
        fresh.session.state = SessionState::Working;
        // A turn is either in flight for a prompt or work nobody asked for, so exactly one of
        // these two is set in each row.
        fresh.turns_in_flight = c.prompted ? 1 : 0;
        fresh.working_unprompted = !c.prompted;
        fresh.interrupt_requested = c.interrupted;
        apply_claude_stream_message(fresh, c.result, false);
        EXPECT_EQ(fresh.session.stop_reason, c.at_result) << c.what;
        EXPECT_EQ(fresh.session.state, c.state_at_result) << c.what;
        // An interrupted turn has no ending at this point, so `*c.at_result` below would read an
        // empty optional. The reply to an interrupted turn has its own test below.
        if (c.prompted && !c.interrupted) {
            bool const failed = c.at_result == StopReason::Failed;
            auto const since = fresh.session.state_since;
            // Without this step a state set a second time would get the same timestamp, and the
            // comparison of `state_since` would pass unnoticed.
            clock.advance(1s);
            (void)turn_done(fresh, *c.at_result, failed ? std::optional<std::string>("API Error: 400 Scripted refusal")
                                                        : std::nullopt,
                            std::nullopt);
            refresh_status(fresh);
            EXPECT_EQ(fresh.session.state, c.state_at_result) << c.what;
            EXPECT_EQ(fresh.session.state_since, since) << c.what << ": the reply changed nothing the page sees";
        }
        // Counting after the reply catches a failure written twice, once for the result and once
        // for the reply: the prompted refusal must end with one entry, not two.
        auto const errors = std::ranges::count_if(
            fresh.entries, [](TranscriptEntry const& e) { return std::holds_alternative<entry::Error>(e); });
        EXPECT_EQ(static_cast<std::size_t>(errors), c.errors) << c.what;
    }
}

// A stopped turn's result (Claude Code's error for the stop) leaves the session working; the
// prompt's reply that follows ends it, so the page sees one change, to "finished" and "cancelled".
TEST_F(StreamTest, AStoppedTurnEndsAtThePromptsReplyInOneChange) {
    Json const stopped{{"type", "result"},
                       {"subtype", "error_during_execution"},
                       {"is_error", true},
                       {"errors", Json::array({"[ede_diagnostic] result_type=user last_content_type=n/a"})}};
    // Sets up a working session with a turn in flight and a stop already asked for, before the
    // result arrives. The same kind of message without the request would be read as the turn's
    // ending.
    live.session.state = SessionState::Working;
    begin_turn(live);
    mark_interrupt_requested(live);
    auto const since = live.session.state_since;
    // Time moves before the result and again before the reply, so a changed `state_since` shows
    // which of the two touched the state.
    clock.advance(1s);
    apply_claude_stream_message(live, stopped, false);
    EXPECT_EQ(live.session.state, SessionState::Working);
    EXPECT_EQ(live.session.state_since, since) << "the result changed nothing the page sees";
    EXPECT_EQ(live.session.stop_reason, std::nullopt);
    clock.advance(1s);
    // The reply brings the ending that the result left open, and `turn_done` reports true for it.
    EXPECT_TRUE(turn_done(live, StopReason::Cancelled, std::nullopt, std::nullopt));
    refresh_status(live);
    EXPECT_EQ(live.session.state, SessionState::Finished);
    EXPECT_EQ(live.session.stop_reason, StopReason::Cancelled);
    EXPECT_NE(live.session.state_since, since);
    // The error text in the result describes the stop the person asked for, so it must not show up
    // as an error entry.
    EXPECT_EQ(std::ranges::count_if(live.entries,
                                    [](TranscriptEntry const& e) { return std::holds_alternative<entry::Error>(e); }),
              0);
}

// The result is applied with its last argument true, which marks a new conversation. The `Cleared`
// entry belongs after the prompt that asked for it, not at the end, because another prompt already
// follows.
TEST_F(StreamTest, NewConversationPutsClearedRightAfterTheClearCommand) {
    live.entries = {entry::Prompt{"p1", "/clear", "t"}, entry::Prompt{"p2", "next", "t"}};
    live.pending_clear_prompt = "p1";
    Json const result{{"type", "result"}, {"subtype", "success"}};
    apply_claude_stream_message(live, result, true);
    // The checks below index the second entry, so the test stops here if nothing was inserted.
    ASSERT_EQ(live.entries.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<entry::Cleared>(live.entries[1]));
    EXPECT_TRUE(live.entries[1].id().starts_with("clear-"));
    EXPECT_TRUE(live.follow_up_due);
    EXPECT_TRUE(live.cleared_this_turn);
    // The page learns of the entry through the drained events, so its place must be stated there
    // too: `before` names "p2", the entry it goes in front of. An entry merely appended would land
    // after that prompt.
    auto const events = drain_session_changes(live);
    auto const placed = std::ranges::find_if(events, [](SessionEvent const& e) {
        auto const* entry = std::get_if<SessionEvent::Entry>(&e);
        return entry != nullptr && std::holds_alternative<entry::Cleared>(entry->entry);
    });
    ASSERT_NE(placed, events.end());
    EXPECT_EQ(std::get<SessionEvent::Entry>(*placed).before, "p2");

    // Without a waiting clear command the follow-up is still due, and nothing is inserted.
    live.follow_up_due = false;
    // The test does not reset `pending_clear_prompt`, so the first result must have used it up;
    // otherwise a second `Cleared` would appear. `cleared_this_turn` was true after that result
    // and has to fall back to false here.
    apply_claude_stream_message(live, result, true);
    EXPECT_EQ(live.entries.size(), 3u);
    EXPECT_TRUE(live.follow_up_due);
    EXPECT_FALSE(live.cleared_this_turn);
}

// The list is followed through publishing calls c1 to c7 and deleting calls d1 to d4, so each
// check depends on the calls before it. Artifacts are matched by id, and a later publish updates
// the entry where it stands.
TEST_F(StreamTest, ArtifactsArePublishedOncePerIdAndDeleted) {
    auto const publish = [&](std::string const& id, Json input, Json response, char const* tool = "Artifact") {
        complete_call(id, tool, std::move(input), std::move(response));
    };
    // Addresses on the artifact site the build names, whatever it is.
    auto const at = [](std::string_view path) { return std::string(artifact_site_prefix) + std::string(path); };
    // The spaces around the address are part of the case: the kept address is without them.
    Json const site{{"url", " " + at("a/1") + " "}, {"version", "v1"}, {"artifact_id", "a1"}, {"title", "Plan"}};
    publish("c1", {{"file", "plan.md"}}, site);
    // A copy, not a reference, so the comparison after the second publish is against the list as
    // it was before it.
    auto const first = live.session.artifacts;
    publish("c2", {{"action", "publish"}}, site);
    EXPECT_EQ(live.session.artifacts, first);
    EXPECT_EQ(first, (std::vector<SessionArtifact>{{"a1", "Plan", at("a/1")}}));
    // Listing and uploading an asset answer with the same fields as a publish, so the input has to
    // tell them apart. Neither a2 nor a3 may appear in the list.
    publish("c3", {{"action", "list"}}, Json{{"url", at("a/2")}, {"version", "v"}, {"artifact_id", "a2"}, {"title", "X"}});
    publish("c4", {{"asset", true}}, Json{{"url", at("a/3")}, {"version", "v"}, {"artifact_id", "a3"}, {"title", "X"}});
    // The site's prefix without its last character, the closest address that still fails to begin
    // with it.
    std::string const short_of_the_site(artifact_site_prefix.substr(0, artifact_site_prefix.size() - 1));
    publish("c5", {{"file", "x"}},
            Json{{"url", short_of_the_site}, {"version", "v"}, {"artifact_id", "a4"}, {"title", "X"}});
    // This tool answers with text blocks that hold JSON as a string. The first block does not
    // parse and must be passed over, not end the search. The id comes from `slug`, as there is no
    // `artifact_id`.
    Json const text = {
        {{"type", "text"}, {"text", "not json"}},
        {{"type", "text"},
         {"text", Json{{"url", at("b")}, {"version", "2"}, {"slug", "b1"}, {"title", "Board"}}.dump()}}};
    publish("c6", Json::object(), text, "mcp__claude-artifacts__publish_version");
    // The same id with a new title changes "Plan" to "Plan 2" and keeps its place ahead of
    // "Board".
    publish("c7", {{"file", "plan.md"}},
            Json{{"url", at("a/1")}, {"version", "v2"}, {"artifact_id", "a1"}, {"title", "Plan 2"}});
    EXPECT_EQ(live.session.artifacts,
              (std::vector<SessionArtifact>{{"a1", "Plan 2", at("a/1")}, {"b1", "Board", at("b")}}));

    // With a `path` beside the address this call does not remove the artifact, so both are still
    // there. The next call has the address alone, again with spaces around it, and removes a1.
    publish("d1", {{"action", "delete"}, {"url", at("a/1")}, {"path", "x"}}, Json::object());
    EXPECT_EQ(live.session.artifacts.size(), 2u);
    publish("d2", {{"action", "delete"}, {"url", " " + at("a/1") + " "}}, Json::object());
    // A completed call is not enough here: the answer must say `deleted` is true. The following
    // call differs just in that field and empties the list; the spaces around the slug are trimmed
    // to match "b1".
    publish("d3", Json::object(), Json{{{"type", "text"}, {"text", R"({"slug":" b1 ","deleted":false})"}}},
            "mcp__claude-artifacts__delete_artifact");
    ASSERT_EQ(live.session.artifacts.size(), 1u);
    publish("d4", Json::object(), Json{{{"type", "text"}, {"text", R"({"slug":" b1 ","deleted":true})"}}},
            "mcp__claude-artifacts__delete_artifact");
    EXPECT_TRUE(live.session.artifacts.empty());
}

// `artifact_url` gets the prefix as an argument, so this test needs no session and does not depend
// on the site the build names.
TEST(ArtifactAddress, BeginsWithTheSitePrefixByteForByte) {
    struct Case {
        std::string url;
        std::optional<std::string> kept;
    };
    for (std::string const prefix : {"https://art.example/", "https://artifacts.site.example/"}) {
        std::string const host = prefix.substr(8, prefix.size() - 9);
        // The prefix ends in a slash, which is what refuses a longer host that merely begins with
        // the right one, as in the ".evil.example" and "x/a" rows. Letter case counts, so "HTTPS"
        // is refused. Trimming covers Unicode spaces such as U+00A0 and U+2003 as well as ASCII
        // ones.
        for (auto const& [url, kept] : std::vector<Case>{
                 {prefix, prefix},
                 {prefix + "a/1", prefix + "a/1"},
                 {" \t" + prefix + "a/1\n ", prefix + "a/1"},  // white space around is trimmed
                 {"\u00a0" + prefix + "a\u2003", prefix + "a"},
                 {prefix.substr(0, prefix.size() - 1), std::nullopt},
                 {"http://" + host + "/a", std::nullopt},
                 {"HTTPS://" + host + "/a", std::nullopt},
                 {"https://" + host + ".evil.example/a", std::nullopt},
                 {"https://" + host + "x/a", std::nullopt},
                 {"", std::nullopt},
             }) {
            EXPECT_EQ(artifact_url(Json{{"url", url}}, prefix), kept) << prefix << " | " << url;
        }
        // An address of another type, or none at all, gives no value rather than an exception.
        EXPECT_EQ(artifact_url(Json{{"url", 7}}, prefix), std::nullopt);
        EXPECT_EQ(artifact_url(Json::object(), prefix), std::nullopt);
    }
}

// A write is recorded when the result bears out what the input asked for, so each row pairs an
// input with a result that confirms it, contradicts it or confirms part of it.
TEST_F(StreamTest, CardWritesAreReadFromCompletedResults) {
    struct Case {
        Json input;
        char const* result;
        std::vector<CardWrite> written;
    };
    // A card counts when its version is exactly one above the input's: 4 to 5 is recorded, 4 to 4
    // is not, and of the two landed cards a (2 to 3) is kept and b (2 to 5) dropped. Inputs
    // wrapped in `arguments` are unwrapped. For the `operation` form the project must come from
    // the result: "q" is used, and without it nothing is recorded, although the input says
    // "inner". A comment counts when its body comes back unchanged.
    Case const cases[] = {
        {{{"projectId", "p"}, {"id", "c"}, {"version", 4}},
         R"({"card":{"id":"c","version":5}})",
         {{"p", "c", 5, std::nullopt}}},
        {{{"projectId", "p"}, {"id", "c"}, {"version", 4}}, R"({"card":{"id":"c","version":4}})", {}},
        {{{"server", "s"}, {"tool", "t"}, {"arguments", {{"projectId", "p"}, {"id", "c"}, {"version", 4}}}},
         R"({"card":{"id":"c","version":5}})",
         {{"p", "c", 5, std::nullopt}}},
        {{{"operation", "update"}, {"input", {{"projectId", "inner"}, {"id", "c"}, {"version", 1}}}},
         R"({"card":{"id":"c","version":2,"projectId":"q"}})",
         {{"q", "c", 2, std::nullopt}}},
        {{{"operation", "update"}, {"input", {{"projectId", "inner"}, {"id", "c"}, {"version", 1}}}},
         R"({"card":{"id":"c","version":2}})",
         {}},
        {{{"projectId", "p"}, {"body", "hi"}},
         R"({"comment":{"id":"k","cardId":"c","body":"hi"}})",
         {{"p", "c", std::nullopt, "k"}}},
        {{{"projectId", "p"}, {"body", "hi"}}, R"({"comment":{"id":"k","cardId":"c","body":"hello"}})", {}},
        {{{"projectId", "p"}, {"cards", {{{"id", "a"}, {"version", 2}}, {{"id", "b"}, {"version", 2}}}}},
         R"({"landed":[{"id":"a","version":3},{"id":"b","version":5}]})",
         {{"p", "a", 3, std::nullopt}}},
    };
    for (auto const& c : cases) {
        LiveSession fresh;
        fresh.clock = &clock;
        ToolCallState call;
        call.status = ToolStatus::Completed;
        call.raw_input = c.input;
        call.result_text = c.result;
        // The session gets its own copy of the call. `cards_recorded` is checked on that copy, and
        // it stays false when nothing was written.
        fresh.tool_calls["call"] = call;
        record_card_writes(fresh, "call", call);
        EXPECT_EQ(fresh.session.written, c.written) << c.input.dump();
        EXPECT_EQ(fresh.tool_calls["call"].cards_recorded, !c.written.empty());
    }

    // The same write twice is kept once; the 101st distinct write drops the oldest.
    for (std::uint64_t version = 1; version <= 101; ++version) {
        ToolCallState call;
        call.status = ToolStatus::Completed;
        // The input names the version before the write, so each round is one step up, from 0 to 1
        // in the first and from 100 to 101 in the last.
        call.raw_input = {{"projectId", "p"}, {"id", "c"}, {"version", version - 1}};
        // Doubled braces are how fmt writes a literal brace; the single pair in the middle takes
        // the version.
        call.result_text = fmt::format(R"({{"card":{{"id":"c","version":{}}}}})", version);
        record_card_writes(live, "call", call);
        // The repeat comes under another call id, so it is the write itself that is compared, not
        // the call that made it.
        if (version == 1) record_card_writes(live, "again", call);
    }
    // 101 distinct writes against a limit of 100 push out version 1, which leaves version 2 at the
    // front.
    ASSERT_EQ(live.session.written.size(), 100u);
    EXPECT_EQ(live.session.written.front().version, 2u);
}

// A workflow's end can wake the agent, but not when the person stopped it. The request therefore
// has to be noted before the message that reports the end.
TEST_F(StreamTest, WorkflowStoppedByThePersonDoesNotWakeTheAgent) {
    apply_claude_stream_message(live,
                                {{"type", "system"},
                                 {"subtype", "task_started"},
                                 {"task_id", "task_w"},
                                 {"tool_use_id", "toolu_wf"},
                                 {"task_type", "local_workflow"},
                                 {"workflow_name", "Review"}},
                                false);
    ASSERT_EQ(live.session.workflows.size(), 1u);
    // The page knows the workflow by its tool call and the stream by its task, and this lookup
    // leads from the first to the second.
    EXPECT_EQ(find_tracked_call(live, "toolu_wf"), "task_w");
    EXPECT_TRUE(mark_stop_requested(live, "toolu_wf"));
    // The update names the task alone and says just "killed", so that a person was behind it can
    // come only from the stop noted above.
    apply_claude_stream_message(
        live,
        {{"type", "system"}, {"subtype", "task_updated"}, {"task_id", "task_w"}, {"patch", {{"status", "killed"}}}},
        false);
    EXPECT_TRUE(live.session.workflows.empty());
    // The ended workflow leaves the session's running list and becomes a transcript entry. The
    // size is asserted first because the next line takes the address of entry 0.
    ASSERT_EQ(live.entries.size(), 1u);
    auto const* workflow = std::get_if<entry::Workflow>(&live.entries[0]);
    ASSERT_NE(workflow, nullptr);
    EXPECT_EQ(workflow->end, CommandEnd::Stopped);
    EXPECT_TRUE(workflow->by_person);
    // Both flags stay false: the end is recorded in the transcript without counting as new work
    // for the agent.
    EXPECT_FALSE(live.working_unprompted);
    EXPECT_FALSE(live.woken_by_task);
}

}  // namespace
}  // namespace corvane
