// Rewinds that need more than a running agent: a let-go process brought back for the preview, and
// a taken-back message that outlives the program.
#include <gtest/gtest.h>

#include "../supervisor/running_session_support.hpp"
#include "../supervisor/start_support.hpp"
#include "conversation/interrupts.hpp"
#include "conversation/rewinds.hpp"
#include "peer_session.hpp"
#include "supervisor/start/life.hpp"
#include "transcript/changes.hpp"
#include "transcript/entries.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using namespace conversation_testing;

// Covers state that has to survive the loss of a process. In the first test a preview is asked of
// a session without a runner, and a scripted agent program with a log shows that the session was
// loaded again before the files were listed. In the second, three supervisors run one after
// another over the same data folder: the first publishes a kept message, the second takes it, and
// the third must not find it.
TEST(RewindBringBack, ALetGoProcessIsBroughtBackForThePreview) {
    testing_support::StartFixture f;
    // Each scripted line pairs a method with its result. The script answers session/load because a
    // session that was opened before is loaded again, not created.
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"on": "session/load", "result": {}})" + "\n" +
                             R"({"on": "_corvane/rewindFiles", "result": {"canRewind": true, "filesChanged": [")" +
                             (f.repository / "a.txt").string() + R"("]}})" + "\n",
                         f.log);
    f.add_opened_session("s1", "2026-12-17T09:00:00.000Z");
    f.with_slot("s1", [](SessionSlot& slot) {
        for (auto& entry : two_exchanges()) upsert_entry(slot.live, std::nullopt, std::move(entry));
        (void)drain_session_changes(slot.live);
        // The precondition of the test: with a runner already there, the preview would have
        // nothing to bring back.
        EXPECT_EQ(slot.runner, nullptr);
    });
    (void)f.host.take_events();
    // This call can block the test's own thread, since the scripted program answers by itself.
    auto const files = rewind_files(*f.supervisor, "s1", "u2");
    ASSERT_TRUE(files) << files.error().message;
    ASSERT_TRUE(*files);
    // The agent named the file by its full path under the repository; the preview shows it
    // relative to that folder.
    EXPECT_EQ((*files)->inside, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(testing_support::count_lines(f.log, "\"session/load\""), 1u) << "the process came back first";
    f.with_slot("s1", [](SessionSlot& slot) {
        EXPECT_NE(slot.runner, nullptr);
        EXPECT_FALSE(slot.starting);
        EXPECT_FALSE(slot.rewinding) << "a preview never marks the session";
    });
    // Earlier events were taken from the host just before the preview, so a change of s1 found
    // here was caused by the preview.
    bool changed = false;
    for (auto const& event : f.host.take_events())
        if (auto const* session = std::get_if<SessionEvent::SessionChanged>(&event))
            changed = changed || session->session.id == "s1";
    EXPECT_TRUE(changed) << "the page saw the session change as its process came back";
}

TEST(RewindKeeps, AHandedBackMessageOutlivesTheProgramAndIsTakenOnce) {
    testing_support::TempFolder data;
    testing_support::RecordingHost host;
    // The data folder is what carries s1 from one start to the next.
    auto const start = [&] {
        return restore_sessions(StartOptions{.host = host,
                                             .site = "https://corvane.test",
                                             .data_folder = data.path(),
                                             .environment = Environment{},
                                             .install_hooks = install_take_back_hook});
    };
    {
        auto first = start();
        auto session = testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z");
        session.agent = AgentId::ClaudeCode;
        // Locals are destroyed in reverse order, so at the end of the block this lock goes before
        // the supervisor it belongs to.
        auto state = first.supervisor->lock();
        SessionSlot& slot = first.supervisor->insert_session(
            *state, "s1",
            first.supervisor->new_slot(rebuild_from_transcript(session, {}, {}), data.path() / "s1",
                                       data.path() / "sessions" / "images"));
        EXPECT_TRUE(first.supervisor->dispatch_hooks().rewind_empty_turn) << "the installer ran";
        // The final true marks the message as handed back, which the second supervisor must still
        // see after reading it from disk.
        slot.live.rewound_texts = Rewound{"u1", "stopped message", {}, 0, {}, true};
        // The slot was changed directly, so the sessions are published to get the kept message
        // into the index.
        first.supervisor->publish_sessions(*state, "s1");
    }
    auto second = start();
    auto const kept = take_rewound(*second.supervisor, "s1", true);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_TRUE(*kept);
    EXPECT_EQ((*kept)->text, "stopped message");
    EXPECT_TRUE((*kept)->handed_back);
    // Even a request that does not ask for a handed-back message finds nothing now: the first take
    // removed it.
    EXPECT_TRUE(answered_none(take_rewound(*second.supervisor, "s1", false)));
    // The second supervisor is shut down and dropped before the third starts, so the third reads
    // what the second left behind.
    shut_down(*second.supervisor);
    second = {};
    auto third = start();
    EXPECT_TRUE(answered_none(take_rewound(*third.supervisor, "s1", false))) << "the index was written without it";
}

}  // namespace
}  // namespace corvane
