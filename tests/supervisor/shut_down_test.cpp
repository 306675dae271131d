// Quitting never waits on a supervisor thread: the exit cuts short a start that waits for a busy
// checkout or for an agent still coming up (both end failed, written with the last flush), and the
// supervisor is never destroyed on a thread of its own.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../acp/fake_agent_support.hpp"
#include "../platform/process/process_probe.hpp"
#include "start_support.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/start/life.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/start/session_start.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::count_lines;
using testing_support::drain;
using testing_support::eventually;
using testing_support::only;
using testing_support::session_record;

constexpr std::string_view worker_line = "did not end";

// Waits for nothing the store writer would confirm: the writes stay in the fixture's channel.
constexpr ShutDownLimits quick_exit{.workers = 20s, .flush = 10ms, .logins = 1s};

// The exit, and what it wrote to standard error.
std::string shut_down_log(Supervisor& supervisor) {
    ::testing::internal::CaptureStderr();
    shut_down(supervisor, quick_exit);
    return ::testing::internal::GetCapturedStderr();
}

// The last index queued holds the session ended failed.
void expect_written_failed(Receiver<StoreWrite>& writes, std::string const& id, std::string_view error_start) {
    auto const sent = drain(writes);
    auto const indexes = only<StoreWrite::Index>(sent);
    ASSERT_FALSE(indexes.empty());
    auto const& sessions = indexes.back().sessions;
    auto const found = std::ranges::find_if(sessions, [&](auto const& s) { return s->session.id == id; });
    ASSERT_NE(found, sessions.end());
    EXPECT_NE((*found)->session.state, SessionState::Working);
    EXPECT_EQ((*found)->session.stop_reason, StopReason::Failed);
    EXPECT_FALSE((*found)->session.setup);
    bool error = false;
    for (auto const& transcript : only<StoreWrite::Transcript>(sent)) {
        if (transcript.session_id != id) continue;
        // A later write carries only what changed since the one before, so any write may hold it.
        error = error || std::ranges::any_of(written_entries(transcript), [&](TranscriptEntry const& entry) {
            auto const* e = std::get_if<entry::Error>(&entry);
            return e != nullptr && e->text.starts_with(error_start);
        });
    }
    EXPECT_TRUE(error) << "a transcript write holds the error";
}

// The process whose command line holds `text` (the fake agent's script path).
pid_t process_with_argument(std::string const& text) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::string const line = corvane::testing::proc_file_text(entry->d_name, "cmdline");
        if (line.find(text) != std::string::npos && acp::testing::is_live_process(static_cast<pid_t>(pid)))
            found = static_cast<pid_t>(pid);
    }
    ::closedir(proc);
    return found;
}

TEST(ShutDown, AStartWaitingForABusyCheckoutIsCutShortAndWrittenAsFailed) {
    testing_support::SupervisorFixture f;
    auto const folder = f.data.path() / "checkout";
    std::filesystem::create_directories(folder);
    // The checkout's holder waits for the person's answer: the wait would never end by itself.
    auto holder = session_record("a", "p1", "t");
    holder.state = SessionState::Waiting;
    holder.folder.in_checkout = true;
    f.add(holder).working_folder = folder;
    auto waiting = session_record("w", "p1", "t");
    waiting.state = SessionState::Working;
    waiting.setup = SetupStage::Waiting;
    waiting.folder.in_checkout = true;
    {
        SessionSlot& slot = f.add(waiting);
        auto state = f.supervisor->lock();
        slot.working_folder = folder;
        slot.messages_wait_for_process = true;
        auto const entry = add_prompt_entry(slot.live, "Do it", {}, true, false, std::nullopt);
        slot.queued_messages.push_back(QueuedMessage{entry, "Do it", {}});
    }
    std::atomic<int> went_on{-1};
    ASSERT_TRUE(f.supervisor->start_owned_thread([&supervisor = *f.supervisor, folder, &went_on](std::stop_token) {
        went_on = wait_for_free_folder(supervisor, "w", folder) ? 1 : 0;
    }));
    ASSERT_TRUE(eventually([&] { return f.supervisor->lock()->sessions.at("w").live.session.waiting_for == "a"; }));

    std::string const log = shut_down_log(*f.supervisor);
    EXPECT_EQ(log.find(worker_line), std::string::npos) << log;
    EXPECT_EQ(went_on.load(), 0);
    {
        auto state = f.supervisor->lock();
        SessionSlot const& slot = state->sessions.at("w");
        EXPECT_TRUE(slot.queued_messages.empty());
        EXPECT_FALSE(slot.live.session.setup);
        EXPECT_TRUE(queued_messages_from_transcript(slot.live.entries.to_vector()).empty()) << "nothing is sent again later";
    }
    expect_written_failed(f.writes, "w", quit_while_working_text);
}

// The exit kills an agent that has not answered a request of its bring-up: the request fails at
// once, the start ends failed before the last flush, and nothing of the agent is left.
TEST(ShutDown, AnAgentStillBeingBroughtUpIsKilledAndItsStartEndsFailed) {
    struct Case {
        std::string name;
        std::string script;
        std::string unanswered;
    };
    Case const cases[] = {
        {"initialize", "{\"expect\": \"initialize\"}\n{\"hang\": true}\n", "\"initialize\""},
        {"session/new",
         "{\"on\": \"initialize\", \"result\": {\"protocolVersion\": 1}}\n{\"expect\": \"session/new\"}\n{\"hang\": true}\n",
         "\"session/new\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::StartFixture f;
        f.fake_agent_program("claude-agent-acp", c.script, f.log);
        auto id = start_session(*f.supervisor, f.request("Do it"), std::nullopt);
        ASSERT_TRUE(id) << id.error().message;
        ASSERT_TRUE(eventually([&] { return count_lines(f.log, c.unanswered) == 1; }));
        pid_t const agent = process_with_argument((f.data.path() / "claude-agent-acp.jsonl").string());
        ASSERT_NE(agent, 0);
        // The bring-up waits without the lock: a page call meanwhile answers.
        auto page_call = std::async(std::launch::async, [&] { return f.supervisor->lock()->sessions.size(); });
        EXPECT_EQ(page_call.wait_for(5s), std::future_status::ready);

        auto const began = std::chrono::steady_clock::now();
        std::string const log = shut_down_log(*f.supervisor);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "the exit waited for the agent";
        EXPECT_EQ(log.find(worker_line), std::string::npos) << log;
        EXPECT_EQ(acp::testing::processes_still_running({agent}), std::vector<pid_t>{});
        EXPECT_EQ(testing::leftover_members(agent), std::vector<pid_t>{});
        // The quit cut the start short: it says so, as a start still waiting for its folder does.
        expect_written_failed(f.ends.second, *id, "Corvane quit while this session was working.");
    }
}

// The login shell asked for PATH runs on a supervisor thread; the program letting go of the
// supervisor meanwhile ends the shell and joins that thread here, never on the thread itself.
TEST(ShutDown, TheLastReferenceLetGoDuringAPathRefreshEndsItOnTheCallersThread) {
    testing_support::TempFolder folder;
    auto const mark = folder.path() / "asked";
    auto const shell = folder.path() / "slow-shell";
    {
        std::ofstream out(shell);
        out << "#!/bin/sh\necho asked >> '" << mark.string() << "'\nexec sleep 30\n";
    }
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(mark);
        testing_support::SupervisorFixture f(Environment{{"SHELL", shell.string()}, {"PATH", "/usr/bin:/bin"}});
        (void)f.supervisor->environment();
        ASSERT_TRUE(f.supervisor->start_owned_thread(
            [&supervisor = *f.supervisor](std::stop_token) { refresh_path(supervisor); }));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
        f.supervisor.reset();  // the last owner: the supervisor goes here, not on its refresh thread
    }
}

}  // namespace
}  // namespace corvane
