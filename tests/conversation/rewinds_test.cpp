// Rewinds of the conversation and the files, their previews and the kept message, against Claude
// Code's adapter as the test plays it over a socket pair.
#include <gtest/gtest.h>

#include <algorithm>

#include "conversation/rewinds.hpp"
#include "peer_session.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/start/restarts.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using namespace conversation_testing;

// Drives rewinds, previews and takes of the kept message on a session with two exchanges, while
// the test answers as the agent. A call that waits for the agent runs in the background: the test
// takes the next request, replies, and then settles the call. Calls that are refused early or need
// no agent run directly, and a check that no method was written shows that nothing was sent.
// Afterwards the slot is read for what must have changed or stayed: entries, runner, resume point
// and the rewinding mark.
constexpr char const* good_uuid = "0123abcd-4567-89ef-ABCD-0123456789ab";

// Every test starts with session s1 of Claude Code, holding four entries: the messages u1 and u2,
// each followed by its answer. The agent knows the session as agent-s1.
class Rewinds : public ::testing::Test {
protected:
    // A derived fixture can pass its own environment, which has to be there before the supervisor
    // is built.
    explicit Rewinds(std::optional<Environment> environment = Environment{})
        : f(std::move(environment)), agent(f, AgentId::ClaudeCode, two_exchanges()) {
        // with_slot hands back what the callback returns, so callbacks that only change or check
        // the slot end in return 0.
        agent.with_slot([](SessionSlot& slot) {
            slot.conversation = "conv-1";
            return 0;
        });
    }
    // Starts at 4. A test that still reads 4 after a rewind has shown that the transcript was not
    // cut.
    [[nodiscard]] std::size_t entry_count() {
        return agent.with_slot([](SessionSlot& slot) { return slot.live.entries.size(); });
    }
    [[nodiscard]] bool rewinding() {
        return agent.with_slot([](SessionSlot& slot) { return slot.rewinding; });
    }

    // Must stay declared before agent: members are built in declaration order, and agent's
    // constructor is given this one.
    SupervisorFixture f;
    PeerSession agent;
};

TEST_F(Rewinds, OnlyClaudeCodeGoesBackAndThatIsTheFirstCheck) {
    struct Case {
        AgentId agent;
        std::string name;
    };
    for (auto const& c : {Case{AgentId::Codex, "Codex"}, Case{AgentId::Opencode, "OpenCode"},
                          Case{AgentId::Copilot, "GitHub Copilot"}, Case{AgentId::Kiro, "Kiro"}}) {
        SCOPED_TRACE(c.name);
        std::string const id = "other-" + c.name;
        // Each agent gets a session id of its own, because all of them live in the same supervisor
        // as s1.
        PeerSession other(f, c.agent, two_exchanges(), id);
        // Both marks would be reasons to refuse a rewind as busy. Getting NotImplemented all the
        // same proves that the kind of agent is checked before them.
        other.with_slot([](SessionSlot& slot) {
            slot.rewinding = true;
            slot.starting = true;
            return 0;
        });
        auto const refused = rewind_session(*f.supervisor, id, "u2", RewindWhat::Conversation, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::NotImplemented);
        EXPECT_EQ(refused.error().message, c.name + " cannot go back to an earlier message.");
        // The preview goes through the same check and gives the same words.
        EXPECT_EQ(rewind_files(*f.supervisor, id, "u2").error().message, refused.error().message);
    }
}

TEST_F(Rewinds, TheFirstMessageEmptiesTheAgentsConversationWithoutAskingIt) {
    agent.with_slot([](SessionSlot& slot) {
        // A resume point left from another conversation, set so that its removal can be seen
        // afterwards.
        slot.resume_at = ResumeAt{"conv-0", good_uuid};
        return 0;
    });
    auto const rewound = rewind_session(*f.supervisor, "s1", "u1", RewindWhat::Conversation, false);
    ASSERT_TRUE(rewound) << rewound.error().message;
    EXPECT_EQ(rewound->entry_id, "u1");
    EXPECT_EQ(rewound->text, "first");
    // Only the conversation was asked to go back, so no file counts as restored.
    EXPECT_EQ(rewound->restored, 0u);
    EXPECT_FALSE(rewound->handed_back);
    EXPECT_TRUE(agent.methods_written().empty()) << "no request went to the agent";
    agent.with_slot([](SessionSlot& slot) {
        EXPECT_FALSE(slot.acp_id);
        EXPECT_FALSE(slot.conversation);
        EXPECT_FALSE(slot.resume_at);
        EXPECT_EQ(slot.runner, nullptr) << "the process is let go; the next message starts a new conversation";
        EXPECT_TRUE(slot.live.entries.empty());
        EXPECT_FALSE(slot.rewinding);
        EXPECT_EQ(slot.live.session.rewinds, 1u);
        return 0;
    });
    // The index no longer names the agent's conversation.
    auto const writes = testing_support::drain(f.writes);
    // Several index writes may be queued; the last one is what a later start would read.
    auto const indexes = testing_support::only<StoreWrite::Index>(writes);
    ASSERT_FALSE(indexes.empty());
    for (auto const& entry : indexes.back().sessions)
        if (entry->session.id == "s1") {
            EXPECT_FALSE(entry->acp_id);
            EXPECT_FALSE(entry->conversation);
            EXPECT_FALSE(entry->resume_at);
        }
}

// The transcript shows Chrome switched on after the first message: going back there changes what
// the process is known to have run with, never the person's choice for the next start.
TEST_F(Rewinds, GoingBackPastAChromeSwitchLeavesThePersonsChromeChoice) {
    entry::Switch on;
    on.id = "sw-1";
    on.what = SwitchLine::Chrome;
    on.to.id = "on";
    on.at = "2026-12-17T09:00:02.000Z";
    auto entries = two_exchanges();
    // Places 0 and 1 hold the first exchange, so the switch lands between it and u2. Going back to
    // u1 removes the switch line together with the rest.
    entries.insert(entries.begin() + 2, on);
    PeerSession chrome(f, AgentId::ClaudeCode, std::move(entries), "s2");
    chrome.with_slot([](SessionSlot& slot) {
        // The person's choice and the state of the process are kept apart: this field is the
        // choice, chrome_running is what the process had.
        slot.live.session.chrome = Chrome{.on = true, .switching = false};
        slot.chrome_running = true;
        return 0;
    });
    auto const rewound = rewind_session(*f.supervisor, "s2", "u1", RewindWhat::Conversation, false);
    ASSERT_TRUE(rewound) << rewound.error().message;
    chrome.with_slot([](SessionSlot& slot) {
        EXPECT_TRUE(slot.live.session.chrome && slot.live.session.chrome->on);
        // With the switch line gone, the transcript no longer shows Chrome turned on, so this
        // falls back to false while the choice above stays.
        EXPECT_FALSE(slot.chrome_running);
        return 0;
    });
}

// Archived between the turn's end and the take-back: the mark the dispatch set still goes.
TEST_F(Rewinds, ATakeBackOfASessionArchivedMeanwhileLeavesNoRewindMark) {
    // Both marks are set by hand to reproduce the state in which the take-back arrives.
    agent.with_slot([](SessionSlot& slot) {
        slot.archived = true;
        slot.rewinding = true;
        return 0;
    });
    // The last argument makes this a take-back, which finds the rewinding mark already set. It is
    // therefore refused for the archived session with NotFound and not with Rewinding.
    auto const refused = rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Conversation, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::NotFound);
    // The mark must go on this early way out too, or the session would keep refusing messages and
    // restarts as if a rewind were running.
    EXPECT_FALSE(rewinding());
}

TEST_F(Rewinds, ALaterMessageAsksTheAgentForItsPointAndResumesThereNextTime) {
    // The call blocks until the agent answers, so it needs its own thread while the test plays the
    // agent.
    auto pending = in_background(
        [&] { return rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Conversation, false); });
    auto const request = agent.next("_corvane/rewindPoint");
    ASSERT_TRUE(request);
    // The point asked for is a1, the last answer before u2, and not u2 itself: the conversation is
    // to end just before the message being taken back.
    EXPECT_EQ((*request)["params"], (Json{{"conversation", "conv-1"}, {"messageId", "a1"}, {"sessionId", "agent-s1"}}));
    EXPECT_TRUE(rewinding());
    // Meanwhile nothing else gets in.
    auto const second = rewind_session(*f.supervisor, "s1", "u1", RewindWhat::Conversation, false);
    EXPECT_EQ(second.error().code, ErrorCode::Rewinding);
    EXPECT_EQ(second.error().message, "Wait for the rewind to finish, then send this.");
    auto const restart = restart_session(*f.supervisor, "s1");
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().message, "Wait for the rewind to finish, then restart.");
    // A result message of the agent does not end the rewind: only the rewind does.
    auto const generation = agent.with_slot([](SessionSlot& slot) { return slot.runner_generation; });
    handle_inbox_message(
        *f.supervisor, "s1",
        {InboxMessage{generation, InboxMessage::Agent{acp::AgentNotification{
                                      "_claude/sdkMessage",
                                      Json{{"message", {{"type", "result"}, {"subtype", "success"}, {"num_turns", 1}}}}}}}});
    EXPECT_TRUE(rewinding());

    // Only with this answer can the rewind go on; until here the transcript has not been cut.
    agent.reply(*request, Json{{"uuid", good_uuid}});
    auto const rewound = settled(pending);
    ASSERT_TRUE(rewound) << rewound.error().message;
    EXPECT_EQ(rewound->text, "second");
    agent.with_slot([](SessionSlot& slot) {
        // The point is stored with the conversation it belongs to. The agent's session id stays as
        // well, unlike after a rewind to the first message, because the next start continues this
        // conversation.
        EXPECT_EQ(slot.resume_at, (ResumeAt{"conv-1", good_uuid}));
        EXPECT_EQ(slot.acp_id, std::optional<std::string>("agent-s1"));
        EXPECT_EQ(slot.runner, nullptr) << "the process is stopped; nothing asked for a restart";
        // Of the four entries u1 and a1 remain; u2 and its answer are cut.
        EXPECT_EQ(slot.live.entries.size(), 2u);
        EXPECT_FALSE(slot.rewinding);
        EXPECT_FALSE(slot.restart_wanted);
        return 0;
    });
}

TEST_F(Rewinds, AnAnswerThatNamesNoPointOrAnErrorChangesNothing) {
    // Each case fills either result or error, and the loop sends whichever is there.
    struct Case {
        std::string name;
        std::optional<Json> result;
        std::optional<Json> error;
        std::string message;
    };
    std::string const not_found = "Claude Code could not find that point in the conversation, so nothing changed.";
    // The first two cases each miss a well-formed uuid by one thing: substr(1) leaves 35 of 36
    // characters, and g is not a hex digit. The valid uuid has capital letters in it, so upper
    // case is accepted elsewhere in these tests.
    std::vector<Case> const cases = {
        {"35 characters", Json{{"uuid", std::string(good_uuid).substr(1)}}, std::nullopt, not_found},
        {"a g", Json{{"uuid", "0123abcg-4567-89ef-abcd-0123456789ab"}}, std::nullopt, not_found},
        {"no uuid", Json::object(), std::nullopt, not_found},
        {"an error", std::nullopt, Json{{"code", -32603}, {"message", "gone"}},
         "Claude Code could not go back to that message: gone"},
        {"method not found", std::nullopt, Json{{"code", -32601}, {"message", "?"}},
         "This session's agent cannot go back to an earlier message."},
    };
    // All cases run on the same session, which works only because each refusal leaves it as it
    // was: entries whole, mark gone, connection open.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = in_background(
            [&] { return rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Conversation, false); });
        auto const request = agent.next("_corvane/rewindPoint");
        ASSERT_TRUE(request);
        if (c.result) agent.reply(*request, *c.result);
        if (c.error) agent.reply_error(*request, *c.error);
        auto const refused = settled(pending);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_EQ(entry_count(), 4u);
        EXPECT_FALSE(rewinding());
        EXPECT_NE(agent.connection, nullptr);
    }
}

TEST_F(Rewinds, ATurnThatStartsWhileTheAgentIsAskedKeepsTheTranscript) {
    auto pending = in_background(
        [&] { return rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Conversation, false); });
    auto const request = agent.next("_corvane/rewindPoint");
    ASSERT_TRUE(request);
    // The turn begins after the request went out and before its answer, so the check made at the
    // start of the rewind could not have seen it.
    agent.with_slot([](SessionSlot& slot) {
        begin_turn(slot.live);
        refresh_status(slot.live);
        return 0;
    });
    // The agent gives a valid point. The refusal can therefore only come from looking at the
    // session again once the answer is in.
    agent.reply(*request, Json{{"uuid", good_uuid}});
    auto const refused = settled(pending);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "That message can't be rewound to now: Claude has started working again.");
    EXPECT_EQ(entry_count(), 4u);
    EXPECT_FALSE(rewinding());
    agent.with_slot([](SessionSlot& slot) {
        // The point is dropped along with the rewind. Were it kept, the next start would resume at
        // a place that the transcript does not show.
        EXPECT_FALSE(slot.resume_at);
        EXPECT_NE(slot.runner, nullptr);
        return 0;
    });
}

TEST_F(Rewinds, FilesGoBackWithTheTranscriptWholeAndTheDifferenceOfThePreviewsCounted) {
    std::string const folder = (f.data.path() / "s1").string();
    auto pending = in_background([&] { return rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Files, false); });
    // A file rewind asks three times: a dry run, the restore itself, and a second dry run. The
    // message is named by the agent's own id, uu-2, not by the page's u2.
    auto const answer_files = [&](bool dry_run, Json result) {
        auto const request = agent.next("_corvane/rewindFiles");
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["params"],
                  (Json{{"dryRun", dry_run}, {"sessionId", "agent-s1"}, {"userMessageId", "uu-2"}}));
        agent.reply(*request, std::move(result));
    };
    // The first dry run lists three files and the last still lists one. The difference, 3 - 1 = 2,
    // is the number restored, and /elsewhere/c.txt, which is still listed, is reported as skipped.
    answer_files(true, Json{{"canRewind", true},
                            {"filesChanged", {folder + "/a.txt", folder + "/src/b.txt", "/elsewhere/c.txt"}}});
    answer_files(false, Json{{"canRewind", true}});
    answer_files(true, Json{{"canRewind", true}, {"filesChanged", {"/elsewhere/c.txt"}}});
    auto const rewound = settled(pending);
    ASSERT_TRUE(rewound) << rewound.error().message;
    EXPECT_EQ(rewound->restored, 2u);
    EXPECT_EQ(rewound->skipped, std::vector<std::string>{"/elsewhere/c.txt"});
    // A rewind of the files alone cuts nothing from the transcript and needs no new process.
    EXPECT_EQ(entry_count(), 4u);
    EXPECT_NE(agent.with_slot([](SessionSlot& slot) { return slot.runner; }), nullptr) << "the process runs on";
    EXPECT_FALSE(rewinding());
}

TEST_F(Rewinds, ARestoreCutShortOrUnreportedIsUncertain) {
    // With Both, the point in the conversation is asked for first and the three file requests
    // follow. The conversation is cut only after the files are settled.
    auto pending = in_background([&] { return rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Both, false); });
    agent.reply(*agent.next("_corvane/rewindPoint"), Json{{"uuid", good_uuid}});
    agent.reply(*agent.next("_corvane/rewindFiles"), Json{{"canRewind", true}, {"filesChanged", Json::array()}});
    agent.reply(*agent.next("_corvane/rewindFiles"), Json{{"canRewind", true}});
    // The restore itself succeeded, but this last dry run gives no list to compare with the first,
    // so the number of restored files cannot be worked out.
    agent.reply(*agent.next("_corvane/rewindFiles"), Json{{"canRewind", false}});
    auto const unreported = settled(pending);
    ASSERT_FALSE(unreported);
    EXPECT_EQ(unreported.error().code, ErrorCode::FilesUncertain);
    EXPECT_EQ(unreported.error().message,
              "Claude Code restored the files but could not say which went back, so some may not have. The "
              "conversation stayed where it was.");
    EXPECT_EQ(entry_count(), 4u) << "the conversation stayed";

    // The same session takes a new rewind, which also shows that the uncertain ending did not
    // leave it marked as rewinding.
    pending = in_background([&] { return rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Files, false); });
    agent.reply(*agent.next("_corvane/rewindFiles"), Json{{"canRewind", true}, {"filesChanged", Json::array()}});
    // This is the restore itself, taken but never answered. Waiting for it makes sure that the
    // process ends during the restore and not during the dry run.
    ASSERT_TRUE(agent.next("_corvane/rewindFiles"));
    agent.peer->close();  // the process ends while it restores
    auto const cut = settled(pending);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, ErrorCode::FilesUncertain);
    EXPECT_TRUE(cut.error().message.starts_with("Claude Code stopped partway through restoring the files"));
    // Losing the agent must clear the mark as well, since no answer will come to do it.
    EXPECT_FALSE(rewinding());
}

// Gives the supervisor a known HOME, so that the tests can foresee which paths are shortened to ~
// and which count as Claude's memory.
class RewindPreviews : public Rewinds {
protected:
    RewindPreviews() : Rewinds(Environment{{"HOME", home().string()}}) {}
    // Static because the constructor calls it before the base class exists.
    static std::filesystem::path home() { return std::filesystem::temp_directory_path() / "corvane-h46-home"; }

    // Plays one whole preview: the call waits in the background, the request must be a dry run,
    // and the given result is sent as the answer.
    std::expected<std::optional<FilesToRestore>, CommandError> preview(Json result) {
        auto pending = in_background([&] { return rewind_files(*f.supervisor, "s1", "u2"); });
        auto const request = agent.next("_corvane/rewindFiles");
        // An ASSERT can stand only in a function that returns void, so a missing request is
        // reported by throwing.
        if (!request) throw std::runtime_error("no preview request");
        EXPECT_EQ((*request)["params"]["dryRun"], true);
        agent.reply(*request, std::move(result));
        return settled(pending);
    }
};

TEST_F(RewindPreviews, TheFilesAreShownInsideTheFolderInClaudesMemoryOrOutside) {
    std::string const folder = (f.data.path() / "s1").string();
    std::string const h = home().string();
    // The path decides the list. src/x.txt lies in the session's folder and loses that prefix. The
    // .md file below a project's memory folder counts as memory. The project's other.md is beside
    // that folder, so it is outside, like notes.txt and y.txt. Paths under HOME are written with
    // ~.
    auto const files = preview(Json{{"canRewind", true},
                                    {"filesChanged",
                                     {folder + "/src/x.txt", h + "/.claude/projects/p/memory/x.md", h + "/notes.txt",
                                      h + "/.claude/projects/p/other.md", "/elsewhere/y.txt"}}});
    ASSERT_TRUE(files && *files);
    EXPECT_EQ((*files)->inside, std::vector<std::string>{"src/x.txt"});
    EXPECT_EQ((*files)->memory, std::vector<std::string>{"~/.claude/projects/p/memory/x.md"});
    EXPECT_EQ((*files)->outside,
              (std::vector<std::string>{"~/notes.txt", "~/.claude/projects/p/other.md", "/elsewhere/y.txt"}));

    // Three answers that give no usable list: a plain no, one without canRewind, and a list with a
    // number among its names. A preview answers with nothing for them and not with an error.
    for (auto const& unreadable : {Json{{"canRewind", false}}, Json{{"filesChanged", Json::array()}},
                                   Json{{"canRewind", true}, {"filesChanged", {"a", 1}}}})
        EXPECT_TRUE(answered_none(preview(unreadable))) << unreadable.dump();

    auto pending = in_background([&] { return rewind_files(*f.supervisor, "s1", "u2"); });
    agent.reply_error(*agent.next("_corvane/rewindFiles"), Json{{"code", -32601}, {"message", "?"}});
    EXPECT_TRUE(answered_none(settled(pending))) << "an agent that cannot: nothing to show";
}

TEST_F(RewindPreviews, AWorkingFolderReachedThroughALinkCountsUnderItsRealPath) {
    auto const real = f.data.path() / "real-s1";
    std::filesystem::create_directories(real);
    // The folder has to go before a link can take its name. remove deletes only an empty folder,
    // so this relies on nothing having been put into it.
    std::filesystem::remove(f.data.path() / "s1");
    std::filesystem::create_directory_symlink(real, f.data.path() / "s1");
    // The agent reports the real path while the session knows its folder by the link. Comparing
    // the two as text would put a.txt outside.
    auto const files = preview(Json{{"canRewind", true}, {"filesChanged", {real.string() + "/a.txt"}}});
    ASSERT_TRUE(files && *files);
    EXPECT_EQ((*files)->inside, std::vector<std::string>{"a.txt"});
}

TEST_F(Rewinds, APreviewOfAMessageWithoutCopiesAsksNothing) {
    agent.with_slot([](SessionSlot& slot) {
        // Entry 2 is u2. Its agent_id is what the file requests send as userMessageId, so without
        // it there is nothing to ask about.
        std::get<entry::Message>(slot.live.entries[2]).agent_id.reset();
        return 0;
    });
    // Called directly: if a request went out, nobody would answer it.
    EXPECT_TRUE(answered_none(rewind_files(*f.supervisor, "s1", "u2")));
    // A preview without copies is merely empty, but an actual rewind of the files has to be
    // refused with a reason.
    auto const files = rewind_session(*f.supervisor, "s1", "u2", RewindWhat::Files, false);
    EXPECT_EQ(files.error().message,
              "Only the conversation can go back here: Claude Code has no copy of the files from before this message.");
    EXPECT_TRUE(agent.methods_written().empty());
    EXPECT_FALSE(rewinding());
}

TEST_F(Rewinds, TheKeptMessageIsTakenOnceAndAHandedBackOneOnlyWhenAskedFor) {
    // Leaves the text of u1 as the kept message, not marked as handed back.
    ASSERT_TRUE(rewind_session(*f.supervisor, "s1", "u1", RewindWhat::Conversation, false));
    // This request finds nothing and must also leave the message in place, because the next call
    // still takes it.
    EXPECT_TRUE(answered_none(take_rewound(*f.supervisor, "s1", true))) << "not handed back";
    auto const kept = take_rewound(*f.supervisor, "s1", false);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->text, "first");
    EXPECT_TRUE(answered_none(take_rewound(*f.supervisor, "s1", false)));
    EXPECT_EQ(take_rewound(*f.supervisor, "nope", false).error().message, "No session nope on this PC");
}

}  // namespace
}  // namespace corvane
