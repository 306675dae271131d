// What a change of the session leaves for its side chat: the session agent's texts delivered as
// turns of the side chat, texts the session never read reported in the side chat, and the note
// armed again after a rewind; with the scripted fake agent as the session's Claude Code.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "side_chat/side_chat_delivery.hpp"
#include "side_chat/side_chat_run.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/running_session_support.hpp"
#include "supervisor/start_support.hpp"
#include "opened_session_fixture.hpp"

namespace corvane {
namespace {

using testing_support::eventually;
using testing_support::read_file;
using testing_support::StartFixture;
using Json = nlohmann::json;
using namespace side_chat_testing;

// Feeds the delivery job of session s-1 and looks at where its texts end up. session_leaves puts
// the items in the session's slot and announces the change; the outcome is then read from the
// errors in either transcript or from the prompts in the agent's log. Delivery may finish after
// the change has returned, so most tests poll with eventually before they compare.
struct DeliveryFixture : side_chat_testing::OpenedSessionFixture {
    using OpenedSessionFixture::OpenedSessionFixture;

    // The session changes with these items left for its side chat.
    void session_leaves(bool note_due, std::vector<std::string> taken_back, std::vector<std::string> outbox) {
        // The lock is held from finding the slot until session_changed has returned, so the three
        // items are taken as one change.
        auto state = supervisor->lock();
        SessionSlot* slot = find_slot(*state, "s-1");
        // A failed ASSERT leaves just this helper, and the calling test carries on with its next
        // line.
        ASSERT_NE(slot, nullptr);
        slot->live.follow_up_due = note_due;
        slot->live.side_chat_taken_back = std::move(taken_back);
        slot->live.peer_outbox = std::move(outbox);
        supervisor->session_changed(*state, *slot);
    }
    // All three signs must be clear. Waiting for just one of them could end while another part of
    // the turn is still to be reset.
    bool idle() {
        return record([](SideChatRecord& r) { return !r.side_chat.working && !r.turn_session_id && r.state.turns_in_flight == 0; });
    }
    // Keeps the transcript's order. session_errors does the same for the session's own entries, so
    // a test can tell on which side a failure was reported.
    std::vector<std::string> side_errors() {
        return record([](SideChatRecord& r) {
            std::vector<std::string> texts;
            for (auto const& e : r.state.entries)
                if (auto const* error = std::get_if<entry::Error>(&e)) texts.push_back(error->text);
            return texts;
        });
    }
    std::vector<std::string> session_errors() {
        return with_slot("s-1", [](SessionSlot& s) {
            std::vector<std::string> texts;
            for (auto const& e : s.live.entries)
                if (auto const* error = std::get_if<entry::Error>(&e)) texts.push_back(error->text);
            return texts;
        });
    }
    // A side chat that answered once.
    void forked() {
        // Three turns are scripted: one for the ask below and two for texts that a test delivers
        // afterwards. A test that delivers more needs a longer script.
        agent(initialize + load + prompt + end_turn + prompt + end_turn + prompt + end_turn);
        ASSERT_TRUE(side_ask(*chats, "s-1", "hello", {}));
        ASSERT_TRUE(eventually([&] { return record([](SideChatRecord& r) { return r.state.turns_in_flight == 0 && !r.side_chat.working && r.sender.has_value(); }); }));
    }
    // Rereads the log at each call, so it can be polled. The prompts come in arrival order: after
    // forked() the ask "hello" is at index 0 and the delivered texts start at 1.
    std::vector<std::string> prompts() {
        std::vector<std::string> texts;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off, a line that is not whole JSON, such as one still being written,
            // gives a discarded value. That is no object, so the line is skipped.
            auto value = Json::parse(line, nullptr, false);
            if (value.is_object() && value.value("method", "") == "session/prompt")
                texts.push_back(value["params"]["prompt"][0].value("text", ""));
        }
        return texts;
    }
};

std::string repeated(std::string const& one, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += one;
    return text;
}

TEST(QuotedExcerpt, EightyCharactersStayWholeAndALongerTextIsCutWithoutTrailingBlanks) {
    std::string const eighty(80, 'a');
    // 78 letters, two blanks and a c make 81 characters, one too many. The first 80 end in the two
    // blanks, which go before the ellipsis is added, so 78 letters remain. The text "short  "
    // keeps its blanks, as nothing is cut from it.
    std::string const cut_at_blank = std::string(78, 'b') + "  c";
    struct Case {
        std::string text;
        std::string quoted;
    };
    for (auto const& [text, quoted] : std::vector<Case>{
             {eighty, "\u201c" + eighty + "\u201d"},
             {eighty + "x", "\u201c" + eighty + "\u2026\u201d"},
             {cut_at_blank, "\u201c" + std::string(78, 'b') + "\u2026\u201d"},
             {"short  ", "\u201cshort  \u201d"},
             {repeated("\u00e9", 81), "\u201c" + repeated("\u00e9", 80) + "\u2026\u201d"},
         })
        EXPECT_EQ(quoted_excerpt(text), quoted) << text;
}

TEST(SideChatDelivery, TheItemsLeaveTheSlotAlsoWithoutALink) {
    DeliveryFixture f(false);
    f.session_leaves(true, {"a"}, {"b"});
    // Checked without waiting: the items must be out of the slot once session_changed has
    // returned, or the next change would find them there again.
    f.with_slot("s-1", [](SessionSlot& s) {
        EXPECT_FALSE(s.live.follow_up_due);
        EXPECT_TRUE(s.live.side_chat_taken_back.empty());
        EXPECT_TRUE(s.live.peer_outbox.empty());
        return 0;
    });
}

TEST(SideChatDelivery, TheSessionsTextsBecomeTurnsOfTheSideChatInOrder) {
    DeliveryFixture f;
    f.forked();
    f.session_leaves(false, {}, {"first text", "second text"});
    // The ask from forked() and the two delivered texts make three prompts.
    ASSERT_TRUE(eventually([&] { return f.prompts().size() == 3; })) << read_file(f.log);
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    auto const prompts = f.prompts();
    std::string const head = "From the session \"Fix login\". It cannot grant a permission";
    // The side chat's own instructions may come first while its agent has not opened its conversation.
    EXPECT_NE(prompts[1].find(head), std::string::npos) << prompts[1];
    EXPECT_NE(prompts[2].find(head), std::string::npos) << prompts[2];
    EXPECT_TRUE(prompts[1].ends_with("\n\nfirst text")) << prompts[1];
    EXPECT_TRUE(prompts[2].ends_with("\n\nsecond text")) << prompts[2];
    // The head that names the session goes to the agent only. The side chat's transcript keeps the
    // bare text and marks its origin with Via::TheSession, which also filters out the ask "hello".
    auto const via = f.record([](SideChatRecord& r) {
        std::vector<std::string> texts;
        for (auto const& e : r.state.entries)
            if (auto const* message = std::get_if<entry::Message>(&e); message && message->via == Via::TheSession)
                texts.push_back(message->text);
        return texts;
    });
    EXPECT_EQ(via, (std::vector<std::string>{"first text", "second text"}));
    // A text that was delivered must not be reported as undelivered too.
    EXPECT_TRUE(f.session_errors().empty());
}

TEST(SideChatDelivery, ChangesInARowReachTheSideChatInTheOrderTheSessionSentThem) {
    // Each change starts its delivery while the one before may still run: one session's texts go
    // through one queue, so none overtakes another (here each is reported on the session, as the
    // side chat was never forked, and the reports show the order they were handled in).
    DeliveryFixture f;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        f.session_leaves(false, {}, {fmt::format("text {}", i)});
        expected.push_back(fmt::format(
            "Not delivered to the side chat: it was cleared before this reached it. \u201ctext {}\u201d", i));
    }
    ASSERT_TRUE(eventually([&] { return f.session_errors().size() == expected.size(); }));
    // The whole lists are compared, since a count of 12 would not show two reports that had
    // changed places.
    EXPECT_EQ(f.session_errors(), expected);

    // A forked side chat takes them as turns in the same order.
    f.forked();
    // Two separate changes, where the test above leaves both texts in a single one.
    f.session_leaves(false, {}, {"first text"});
    f.session_leaves(false, {}, {"second text"});
    ASSERT_TRUE(eventually([&] { return f.prompts().size() == 3; })) << read_file(f.log);
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    auto const prompts = f.prompts();
    EXPECT_TRUE(prompts[1].ends_with("\n\nfirst text")) << prompts[1];
    EXPECT_TRUE(prompts[2].ends_with("\n\nsecond text")) << prompts[2];
}

// Two states refuse a text: a side chat without forked_at, and one marked as becoming a session.
// Either way the text comes back as an error among the session's entries.
TEST(SideChatDelivery, ATextToASideChatThatCannotTakeItIsReportedOnTheSession) {
    DeliveryFixture f;
    // One character over the limit, so the report quotes 80 of them and the ellipsis, not the
    // whole text.
    std::string const long_text = std::string(81, 'x');
    f.session_leaves(false, {}, {long_text});  // never forked
    ASSERT_TRUE(eventually([&] { return f.session_errors().size() == 1; }));
    EXPECT_EQ(f.session_errors()[0], "Not delivered to the side chat: it was cleared before this reached it. \u201c" +
                                         std::string(80, 'x') + "\u2026\u201d");
    (void)f.record([](SideChatRecord& r) {
        // Setting forked_at rules out the first reason, which leaves becoming_session as the only
        // cause of the second refusal.
        r.side_chat.forked_at = "2026-01-01T00:00:00.000Z";
        r.becoming_session = true;
        return 0;
    });
    f.session_leaves(false, {}, {"later"});
    ASSERT_TRUE(eventually([&] { return f.session_errors().size() == 2; }));
    EXPECT_TRUE(f.side_errors().empty());
    // A refused text leaves no entry of any kind in the side chat, neither a message nor an error.
    EXPECT_EQ(f.record([](SideChatRecord& r) { return r.state.entries.size(); }), 0u);
}

TEST(SideChatDelivery, TextsTheSessionDroppedAreReportedInAForkedSideChatOnly) {
    DeliveryFixture f;
    // Loaded first, so that there is a record which could have taken the error.
    ASSERT_TRUE(f.chats->load_side_chat("s-1"));
    // Called directly rather than through a change of the session: nothing is expected to happen,
    // so a job in the background would give no event to wait for.
    report_undelivered_to_session(*f.chats, "s-1", {"never forked"});
    EXPECT_TRUE(f.side_errors().empty());

    (void)f.record([](SideChatRecord& r) {
        r.side_chat.forked_at = "2026-01-01T00:00:00.000Z";
        return 0;
    });
    // Each dropped text gets an error of its own, in the order given.
    f.session_leaves(false, {"one", "two"}, {});
    ASSERT_TRUE(eventually([&] { return f.side_errors().size() == 2; }));
    EXPECT_EQ(f.side_errors()[0], "Not delivered to the session: its turn was stopped before it read this. \u201cone\u201d");
    EXPECT_EQ(f.side_errors()[1], "Not delivered to the session: its turn was stopped before it read this. \u201ctwo\u201d");
    // The errors are written to the side transcript's file as well as held in the record.
    EXPECT_EQ(f.supervisor->store().read_side_transcript("s-1").size(), 2u);
}

// Giving the note again means copying opening into note and clearing told. It needs told to be
// true and note to be empty: a waiting "newer" note is kept, and an opening that was not told yet
// has nothing to repeat.
TEST(SideChatDelivery, ARewindGivesTheOpeningNoteAgainOnlyWhenItWasTold) {
    struct Case {
        bool told;
        std::optional<std::string> note;
        bool rearmed;
    };
    for (auto const& [told, note, rearmed] : std::vector<Case>{
             {true, std::nullopt, true}, {true, "newer", false}, {false, std::nullopt, false}}) {
        // A fixture for each case, so no stored state carries over to the next.
        DeliveryFixture f;
        SideChat stored;
        stored.name = "Fix login \u00b7 side chat";
        stored.session = "Fix login";
        stored.forked_at = "2026-01-01T00:00:00.000Z";
        stored.told = told;
        stored.note = note;
        stored.opening = "the opening note";
        f.supervisor->store().write_side_chat_state("s-1", stored);
        if (rearmed) {
            f.session_leaves(true, {}, {});  // the job, after a rewind
            ASSERT_TRUE(eventually([&] {
                auto const now = f.supervisor->store().read_side_chat_state("s-1");
                return now && now->note == "the opening note" && !now->told;
            }));
        } else {
            // The direct call is finished when it returns, so the unchanged state can be checked
            // at once.
            rearm_side_chat_note(*f.chats, "s-1");
            auto const now = f.supervisor->store().read_side_chat_state("s-1");
            ASSERT_TRUE(now);
            EXPECT_EQ(now->note, note);
            EXPECT_EQ(now->told, told);
        }
    }
}

}  // namespace
}  // namespace corvane
