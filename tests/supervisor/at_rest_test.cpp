// Idle sessions let their process go after `rest_after` (the supervisor's timer, on the fake
// agent) and the next message brings it back, the pull-request refresh runs at most once at a time with one more run for any asks
// meanwhile, and the thread bodies of the sign-in waiter and the agent recheck leave no mark behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "../acp/fake_agent_support.hpp"
#include "running_session_support.hpp"
#include "start_support.hpp"
#include "supervisor/at_rest.hpp"
#include "supervisor/readiness/agent_rechecks.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using namespace dispatch_support;

constexpr auto rest = 200ms;

std::string const at_rest_line = "corvane sessions: s1 was at rest for 1s; its process is let go\n";

// Standard error goes to a file of the test's own while it lives, so that a line written by another
// thread can be waited for.
class StderrFile {
public:
    StderrFile() : m_path(m_folder.path() / "stderr.txt") {
        std::fflush(stderr);
        m_saved = ::dup(2);
        int const fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    StderrFile(StderrFile const&) = delete;
    StderrFile& operator=(StderrFile const&) = delete;
    [[nodiscard]] bool holds(std::string const& text) const {
        return eventually([&] { return read_file(m_path).find(text) != std::string::npos; });
    }
    [[nodiscard]] std::string text() const { return read_file(m_path); }

private:
    testing_support::TempFolder m_folder;
    std::filesystem::path m_path;
    int m_saved = -1;
};

void changed(SupervisorFixture& f, std::string const& id, std::function<void(SessionSlot&)> change = {}) {
    auto state = f.supervisor->lock();
    SessionSlot* slot = find_slot(*state, id);
    ASSERT_NE(slot, nullptr);
    if (change) change(*slot);
    f.supervisor->session_changed(*state, *slot);
}

TEST(AtRest, AnIdleSessionsProcessIsLetGoByOneTimerAfterTheLastChangeAtRest) {
    SupervisorFixture f(Environment{}, rest);
    RunningSession session(f, "s1", R"({"hang": true})" "\n", AgentId::Codex);
    ASSERT_TRUE(session.connection);
    auto const generation = session.generation;

    StderrFile log;
    changed(f, "s1");
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.last_activity && s.rest_generation == 1; }));
    // A change that leaves it at rest moves the time; the armed thread sleeps the remainder.
    std::this_thread::sleep_for(rest / 2);
    changed(f, "s1");
    std::this_thread::sleep_for(rest);
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.runner != nullptr && s.rest_generation == 1; }));

    f.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return slot_holds(f, "s1", [](SessionSlot& s) { return s.runner == nullptr; }); }));
    EXPECT_TRUE(slot_holds(f, "s1", [&](SessionSlot& s) {
        return s.runner_generation > generation && !s.inbox && !s.last_activity && s.rest_generation == 1;
    }));
    EXPECT_TRUE(eventually([&] { return !acp::testing::is_live_process(session.connection->process()->pid()); }));
    EXPECT_TRUE(log.holds(at_rest_line));
    EXPECT_EQ(log.text(), at_rest_line);
}

TEST(AtRest, ATurnDisarmsTheTimerAndItsEndArmsANewOne) {
    SupervisorFixture f(Environment{}, rest);
    RunningSession session(f, "s1", R"({"hang": true})" "\n", AgentId::Codex);
    ASSERT_TRUE(session.connection);

    changed(f, "s1");
    changed(f, "s1", [](SessionSlot& s) { begin_turn(s.live); });
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return !s.last_activity; }));
    f.clock.advance(1s);
    std::this_thread::sleep_for(rest * 2);
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.runner != nullptr; }));

    StderrFile log;
    changed(f, "s1", [](SessionSlot& s) { (void)turn_done(s.live, StopReason::EndTurn, std::nullopt, std::nullopt); });
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.last_activity && s.rest_generation == 2; }));
    f.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return slot_holds(f, "s1", [](SessionSlot& s) { return s.runner == nullptr; }); }));
    EXPECT_TRUE(log.holds(at_rest_line));
}

// Every finished turn arms the at-rest timer anew and every turn's start cancels it; the timers are
// entries of one thread, so the process's thread count after many turns is what it was after one.
TEST(AtRest, ManyFinishedTurnsLeaveTheThreadCountFlat) {
    SupervisorFixture f(Environment{}, 10min);
    RunningSession session(f, "s1", R"({"hang": true})" "\n", AgentId::Codex);
    ASSERT_TRUE(session.connection);
    auto const threads = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] auto const& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
        return count;
    };
    auto const turn = [&] {
        changed(f, "s1", [](SessionSlot& s) { begin_turn(s.live); });
        changed(f, "s1", [](SessionSlot& s) { (void)turn_done(s.live, StopReason::EndTurn, std::nullopt, std::nullopt); });
    };
    turn();
    auto const after_first = threads();
    for (int i = 1; i < 200; ++i) turn();
    EXPECT_LE(threads(), after_first + 2);
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.last_activity && s.rest_generation == 200; }));
    // The armed at-rest timer and at most the store write's: the cancelled ones are gone.
    EXPECT_LE(f.supervisor->timers().pending(), 2u);
}

TEST(AtRest, AStaleOrGoneTimerLetsNothingGo) {
    SupervisorFixture f(Environment{}, rest);
    RunningSession session(f, "s1", R"({"hang": true})" "\n", AgentId::Codex);
    ASSERT_TRUE(session.connection);
    changed(f, "s1");
    // The armed timer (generation 1) is taken away, so that only the calls below look at the session.
    changed(f, "s1", [&](SessionSlot& s) {
        f.supervisor->timers().cancel(s.rest_timer);
        EXPECT_EQ(s.rest_generation, 1u);
    });
    f.clock.advance(1s);
    // An older arming, and a session that is gone, find nothing to do.
    EXPECT_EQ(release_at_rest(*f.supervisor, "s1", 7), std::nullopt);
    EXPECT_EQ(release_at_rest(*f.supervisor, "gone", 1), std::nullopt);
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.runner != nullptr; }));
}

TEST(AtRest, ACheckInAheadHoldsTheRestUntilItsTimerFindsItPast) {
    SupervisorFixture f(Environment{}, 10s);
    RunningSession session(f, "s1", R"({"hang": true})" "\n", AgentId::ClaudeCode);
    ASSERT_TRUE(session.connection);
    // A one-off check-in that stops counting as ahead 100 ms from now.
    auto const due = f.clock.wall_now() + 100ms;
    changed(f, "s1", [&](SessionSlot& s) {
        s.live.scheduled_check_ins.push_back(ScheduledCheckIn{.id = "c1", .fire_at = due - 60s});
    });
    EXPECT_TRUE(slot_holds(f, "s1", [&](SessionSlot& s) { return !s.last_activity && s.checkin_timer == due; }));
    // A change meanwhile keeps the one timer.
    changed(f, "s1");
    EXPECT_TRUE(slot_holds(f, "s1", [&](SessionSlot& s) { return s.checkin_timer == due; }));

    f.clock.advance(1s);
    EXPECT_TRUE(eventually([&] {
        return slot_holds(f, "s1", [](SessionSlot& s) { return s.last_activity && !s.checkin_timer; });
    }));
}

// A chunk of the stored conversation "a-1", the agent session the process holds for the session.
std::string chunk_of_a1(std::string_view text) {
    std::string line = chunk(text);
    line.replace(line.find("\"s-1\""), 5, "\"a-1\"");
    return line;
}

// A stored conversation "a-1" whose agent takes a moment to start and to load, repeats its
// history (a question and an answer) and then answers one prompt.
std::string const replaying_agent = std::string(R"({"expect": "initialize"})") + "\n" + R"({"sleep_ms": 300})" + "\n" +
                                    R"({"reply": {"result": {"protocolVersion": 1}}})" + "\n" +
                                    R"({"expect": "session/load"})" + "\n" + R"({"sleep_ms": 300})" + "\n" +
                                    R"({"notify": "session/update", "params": {"sessionId": "a-1", "update": {"sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": "old question"}}}})" +
                                    "\n" + chunk_of_a1("old answer") + R"({"reply": {"result": {}}})" + "\n" +
                                    R"({"expect": "session/prompt"})" + "\n" + chunk_of_a1("new answer") +
                                    R"({"reply": {"result": {"stopReason": "end_turn"}}})" + "\n";

// A session of the fake Claude Code, brought up for its stored conversation, then at rest long
// enough for its process to be let go.
struct LetGoSession {
    testing_support::StartFixture f{rest};

    LetGoSession() {
        f.fake_agent_program("claude-agent-acp", replaying_agent, f.log);
        f.add_opened_session("s1", "2026-12-17T09:00:00.000Z");
        EXPECT_EQ(restart_session(*f.supervisor, "s1"), RestartWhen::Now);
        EXPECT_TRUE(eventually([&] { return holds([](SessionSlot& s) { return s.last_activity.has_value(); }); }))
            << "the process is up and the session at rest";

        StderrFile log;
        f.clock.advance(1s);
        EXPECT_TRUE(eventually([&] { return holds([](SessionSlot& s) { return s.runner == nullptr; }); }));
        // The start's own waits run on the test clock too, so the seconds shown may be more than one.
        EXPECT_TRUE(log.holds("corvane sessions: s1 was at rest for ")) << log.text();
        EXPECT_NE(log.text().find("s; its process is let go\n"), std::string::npos) << log.text();
    }

    template <typename Test>
    bool holds(Test test) {
        auto state = f.supervisor->lock();
        SessionSlot* slot = find_slot(*state, "s1");
        return slot != nullptr && test(*slot);
    }

    // The person's message as the send hands it to a session without a process: it waits, and the
    // first one brings the process back (an emptied transcript is then filled by the agent's replay).
    void send(std::string const& text) {
        bool bring_back = false;
        {
            auto state = f.supervisor->lock();
            SessionSlot& slot = *find_slot(*state, "s1");
            if (!slot.starting && slot.runner == nullptr) {
                if (slot.acp_id && slot.live.entries.empty() && !slot.live.insert_cursor) begin_replay(slot.live, 0);
                slot.starting = true;
                slot.messages_wait_for_process = true;
                bring_back = true;
            }
            auto const entry = add_prompt_entry(slot.live, text, {}, true, false, std::nullopt);
            slot.queued_messages.push_back(QueuedMessage{entry, text, {}});
            refresh_status(slot.live);
            f.supervisor->session_changed(*state, slot);
            f.supervisor->publish_sessions(*state, "s1");
        }
        if (bring_back) spawn_session_restart(*f.supervisor, "s1", AgentId::ClaudeCode);
    }

    // Waits for the turn the messages started to end; the texts of the transcript's messages.
    std::vector<std::string> texts_after_the_turn() {
        EXPECT_TRUE(eventually([&] {
            return testing_support::count_lines(f.log, "\"session/prompt\"") == 1 && holds([](SessionSlot& s) {
                       return s.runner != nullptr && !s.starting && s.live.session.state != SessionState::Working;
                   });
        }));
        std::vector<std::string> texts;
        holds([&](SessionSlot& s) {
            for (auto const& entry : s.live.entries)
                if (auto const* message = std::get_if<entry::Message>(&entry)) texts.push_back(message->text);
            return true;
        });
        return texts;
    }
};

TEST(AtRest, TheNextMessageBringsTheProcessBackAndItsReplayFillsAnEmptiedTranscriptBeforeTheMessage) {
    LetGoSession session;
    // What was shown is gone (a transcript that could not be read comes back empty).
    session.f.with_slot("s1", [&](SessionSlot& slot) {
        slot.live = rebuild_from_transcript(slot.live.session, {}, {}, session.f.clock);
    });
    session.send("go on");

    EXPECT_EQ(session.texts_after_the_turn(),
              (std::vector<std::string>{"old question", "old answer", "go on", "new answer"}));
    EXPECT_TRUE(session.holds([](SessionSlot& s) { return !s.live.insert_cursor && !index_record(s).rebuild; }));
    EXPECT_EQ(testing_support::count_lines(session.f.log, "\"initialize\""), 2u);
}

TEST(AtRest, MessagesAndRestartsDuringTheBringBackStartNoSecondProcess) {
    LetGoSession session;
    session.send("first");
    // The new process is starting and not yet the session's, and then loading its conversation:
    // at both moments a message, a restart and a bring-back meet a session that is starting.
    ASSERT_TRUE(eventually([&] { return testing_support::count_lines(session.f.log, "\"initialize\"") == 2; }));
    // A restart asked for before the let-go is still wanted: only `starting` holds the bring-backs off.
    ASSERT_TRUE(session.holds([](SessionSlot& s) { return s.starting && s.runner == nullptr && (s.restart_wanted = true); }));
    session.send("second");
    EXPECT_EQ(restart_session(*session.f.supervisor, "s1"), RestartWhen::Now);
    restart_session_process(*session.f.supervisor, "s1", AgentId::ClaudeCode);
    ASSERT_TRUE(eventually([&] { return testing_support::count_lines(session.f.log, "\"session/load\"") == 2; }));
    session.send("third");
    EXPECT_EQ(restart_session(*session.f.supervisor, "s1"), RestartWhen::Now);
    restart_session_process(*session.f.supervisor, "s1", AgentId::ClaudeCode);

    auto const texts = session.texts_after_the_turn();
    // The transcript was kept, so the replay adds nothing; the messages went in the one prompt.
    EXPECT_EQ(std::ranges::count(texts, "old question"), 1) << ::testing::PrintToString(texts);
    auto const prompt = received_request(session.f.log, "session/prompt");
    ASSERT_TRUE(prompt);
    EXPECT_NE(prompt->dump().find("first"), std::string::npos);
    EXPECT_NE(prompt->dump().find("second"), std::string::npos);
    EXPECT_NE(prompt->dump().find("third"), std::string::npos);
    EXPECT_EQ(testing_support::count_lines(session.f.log, "\"initialize\""), 2u) << "one line per process";
}

TEST(PullRequestRefresh, AsksWhileARunGoesGiveExactlyOneMoreRun) {
    SupervisorFixture f;
    f.add(testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z"));
    std::mutex mutex;
    std::condition_variable changed_cv;
    int runs = 0;
    bool release_first = false;
    // The hooks install the real reader; this test's stands in for it.
    install_session_life_hooks(*f.supervisor);
    f.supervisor->install_pull_request_reader([&](std::string const& id) {
        EXPECT_EQ(id, "s1");
        std::unique_lock lock(mutex);
        ++runs;
        changed_cv.notify_all();
        changed_cv.wait_for(lock, deadline, [&] { return release_first; });
    });
    auto const& refresh = f.supervisor->dispatch_hooks().refresh_pull_requests;

    refresh("s1");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed_cv.wait_for(lock, deadline, [&] { return runs == 1; }));
    }
    refresh("s1");
    refresh("s1");
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.pr_refresh == 1; }));
    {
        std::lock_guard lock(mutex);
        release_first = true;
    }
    changed_cv.notify_all();
    ASSERT_TRUE(eventually([&] { return slot_holds(f, "s1", [](SessionSlot& s) { return s.pr_refresh == 2; }); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs, 2);
}

// The events of a sign-in up to its outcome, or none past the deadline.
std::optional<bool> sign_in_outcome(Receiver<SignInEvent>& events) {
    std::optional<bool> outcome;
    EXPECT_TRUE(eventually([&] {
        while (auto event = events.try_recv())
            if (auto const* done = std::get_if<bool>(&*event)) outcome = *done;
        return outcome.has_value();
    }));
    return outcome;
}

TEST(SignInWaiter, ADescendantHoldingTheOutputEndsAtTheLimitAndTheMarkGoes) {
    SupervisorFixture f;
    testing_support::TempFolder folder;
    auto const request = [&](std::string const& name, std::string const& script) {
        auto const path = folder.path() / name;
        std::ofstream(path) << script;
        return platform::SpawnRequest{.program = FAKE_AGENT_PATH, .args = {path.string()},
                                      .environment = platform::current_environment()};
    };

    auto held = open_corvane_sign_in(*f.supervisor, AgentId::Kiro,
                                     request("held.jsonl", "{\"stderr\": \"opening\\n\"}\n{\"fork_holder\": true}\n{\"exit\": 0}\n"),
                                     SignInWaitTimes{.limit = 1s});
    ASSERT_TRUE(held.has_value()) << held.error().message;
    auto refused = open_corvane_sign_in(*f.supervisor, AgentId::Kiro, request("again.jsonl", "{\"exit\": 0}\n"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::NotPending);
    EXPECT_EQ(refused.error().message, sign_in_already_open);

    EXPECT_EQ(sign_in_outcome(*held), false);
    EXPECT_FALSE(f.supervisor->lock()->corvane_sign_ins.contains(AgentId::Kiro));

    // The next sign-in of the agent is not refused, and one that exits 0 in time succeeds with
    // every line it wrote before the outcome.
    auto next = open_corvane_sign_in(*f.supervisor, AgentId::Kiro,
                                     request("quick.jsonl", "{\"stderr\": \"done\\n\"}\n{\"exit\": 0}\n"));
    ASSERT_TRUE(next.has_value()) << next.error().message;
    std::vector<std::string> lines;
    std::optional<bool> outcome;
    EXPECT_TRUE(eventually([&] {
        while (auto event = next->try_recv()) {
            if (auto const* line = std::get_if<SignInLine>(&*event)) lines.push_back(line->text);
            if (auto const* done = std::get_if<bool>(&*event)) outcome = *done;
        }
        return outcome.has_value();
    }));
    EXPECT_EQ(outcome, true);
    EXPECT_EQ(lines, std::vector<std::string>{"done"});
}

TEST(AgentRecheck, TheCheckMarkGoesWhenTheCheckEnds) {
    SupervisorFixture f;
    f.supervisor->lock()->checks_running.insert(AgentId::Codex);
    agent_recheck_thread(*f.supervisor, AgentId::Codex, false);
    auto state = f.supervisor->lock();
    EXPECT_FALSE(state->checks_running.contains(AgentId::Codex));
    EXPECT_TRUE(state->agent_table.contains(AgentId::Codex));
}

}  // namespace
}  // namespace corvane
