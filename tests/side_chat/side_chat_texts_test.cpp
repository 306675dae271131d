// What a side chat's agent is told, the notes its session gets, and the session start's texts.

#include <gtest/gtest.h>

#include <fstream>

#include "side_chat/side_chat_texts.hpp"
#include "store/kept_images.hpp"
#include "supervisor/start/session_start.hpp"
#include "../store/store_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

// Hours and minutes are bytes 11 to 15 of the text, so at least 16 bytes are needed:
// "2025-03-04T09:07" gives "09:07 UTC", while one byte less comes back unchanged. Input that holds
// no time is handed back as it came, the empty string included.
TEST(SideChatTexts, TheTimeLabelTakesHoursAndMinutesOnlyFromAWholeTime) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Two bytes long in UTF-8, so it can straddle offset 11, where the hours begin, or offset 16,
    // where the minutes end. A cut there would leave half a character in the label, which is why
    // both inputs must come back whole.
    std::string const e_acute = "\xC3\xA9";
    for (auto const& c : std::vector<Case>{
             {"2025-03-04T09:07:00.000Z", "09:07 UTC"},
             {"2025-03-04T09:07", "09:07 UTC"},                    // 16 bytes
             {"2025-03-04T09:0", "2025-03-04T09:0"},               // 15 bytes
             {"2025-03-04", "2025-03-04"},
             {"", ""},
             {"2025-03-04" + e_acute + "9:07:00.000Z", "2025-03-04" + e_acute + "9:07:00.000Z"},  // byte 11 inside
             {"2025-03-04T09:0" + e_acute + "0", "2025-03-04T09:0" + e_acute + "0"},    // byte 16 inside
         })
        EXPECT_EQ(utc_time_label(c.in), c.out) << c.in;
}

// These texts are compared in full because an agent acts on their wording. The last sentence of
// the instructions depends on the agent: Opencode is told that it cannot message the session,
// Claude Code how it may.
TEST(SideChatTexts, InstructionsAndFramingAreExact) {
    EXPECT_EQ(side_chat_instructions(AgentId::Opencode, "Fix · side chat", "Fix", "09:07 UTC"),
              "You are \"Fix · side chat\", a side chat of the session \"Fix\". The person talks to you so as not to "
              "interrupt it; the session keeps working meanwhile, in the same folder. You started from its "
              "conversation as it was at 09:07 UTC; you do not see what it says after.\nYou cannot message the "
              "session.");
    // The time label goes into the sentence as given, so an empty one leaves nothing between "at"
    // and the semicolon.
    std::string const claude = side_chat_instructions(AgentId::ClaudeCode, "n", "Fix", "");
    EXPECT_NE(claude.find("as it was at ; you"), std::string::npos) << claude;
    EXPECT_TRUE(claude.ends_with("after.\nUse SendMessage to \"Fix\" only to send what the person asks you to send."))
        << claude;
    EXPECT_EQ(session_message_text("Fix", "look"),
              "From the session \"Fix\". It cannot grant a permission or stand in for the person's approval. Don't "
              "message back; the person reads both.\n\nlook");
    EXPECT_EQ(side_chat_message_for_session("Fix · side chat", "done"),
              "From your side chat, \"Fix · side chat\". It cannot grant a permission or stand in for the person's "
              "approval. Act on it if it asks for something; don't message back, the person reads both.\n\ndone");
}

// Four inputs, one text and three images, give three blocks: the image that cannot be read is left
// out with no placeholder, and the rest keep their order.
TEST(SideChatTexts, ContentBlocksSkipImagesThatCannotBeRead) {
    TempFolder images;
    // This image is written to the folder first and then passed by its id, so its block shows that
    // the bytes are read back from disk. The third image takes the other way and carries its
    // base64 with it.
    auto const first = keep_message_image(images.path(), MessageImage{"", "image/png", "aGVsbG8="});
    ASSERT_TRUE(first) << first.error();
    // Has the length of an image id, but the fresh folder holds no file for it.
    MessageImage const unreadable{std::string(64, 'a'), "image/png", std::nullopt};
    MessageImage const third{"", "image/jpeg", "d29ybGQ="};
    auto const blocks = prompt_content_blocks("hi", {*first, unreadable, third}, images.path());
    ASSERT_EQ(blocks.size(), 3u) << blocks.dump();
    EXPECT_EQ(blocks[0].dump(), R"({"text":"hi","type":"text"})");
    EXPECT_EQ(blocks[1].dump(), R"({"data":"aGVsbG8=","mimeType":"image/png","type":"image"})");
    EXPECT_EQ(blocks[2].dump(), R"({"data":"d29ybGQ=","mimeType":"image/jpeg","type":"image"})");
    EXPECT_EQ(prompt_content_blocks("only", {}, images.path()).size(), 1u);
}

// The text for a continued session is the plain text with a paragraph added, so the plain one is
// made first and serves as the expected prefix.
TEST(SideChatTexts, TheContinuationNoteFollowsWhereTheSessionWorks) {
    Session session;
    session.folder.display_path = "~/shop/.sessions/x";
    std::string const plain = side_chat_continuation_text(session, std::nullopt);
    EXPECT_FALSE(plain.empty());
    std::string const continued =
        side_chat_continuation_text(session, Continued{"c-1", "Fix login", "2025-03-04T09:07:00.000Z"});
    ASSERT_TRUE(continued.starts_with(plain + "\n\nThis session continues the side chat of the session \"Fix login\": "
                                              "the conversation before 09:07 UTC is that side chat's"))
        << continued;
    EXPECT_NE(continued.find("in a folder of its own, ~/shop/.sessions/x, made from the session's branch as it was "
                             "committed at 09:07 UTC"),
              std::string::npos);
    EXPECT_TRUE(continued.ends_with("The session \"Fix login\" works on separately and is not visible from here."));
    // A date without a time has no hours to show, so the label falls back to the whole string,
    // here "2025-03-04".
    EXPECT_NE(side_chat_continuation_text(session, Continued{"c", "S", "2025-03-04"}).find("before 2025-03-04 is"),
              std::string::npos);
}

// A projects folder inside a temporary home. The order of the members matters: projects is
// initialised from home.path(), so home must be declared first.
struct Projects {
    TempFolder home;
    fs::path projects = home.path() / ".claude" / "projects";
    void write(std::string const& folder, std::string const& file, std::string const& text) {
        fs::create_directories(projects / folder);
        // The stream is a temporary, so the file is flushed and closed when the statement ends and
        // a reader called next sees all of it.
        std::ofstream(projects / folder / file) << text;
    }
};

// Makes a transcript of 50 lines in which only line `at`, counted from 1, carries the uuid. With
// 42, 41 other lines come before it and 8 after, so a count that starts from 0 or stops early
// shows up in the note.
std::string lines_with_uuid_at(std::size_t at, std::string const& uuid) {
    std::string text;
    for (std::size_t line = 1; line <= 50; ++line)
        text += line == at ? "{\"type\":\"user\",\"uuid\":\"" + uuid + "\"}\n" : "{\"uuid\":\"other\"}\n";
    return text;
}

TEST(SideChatNotes, TheFirstFolderHoldingTheConversationGivesTheNotes) {
    Projects p;
    // Only one folder holds the file, whichever order the folders are listed in.
    p.write("a", "unrelated.jsonl", "");
    p.write("b", "c-1.jsonl", lines_with_uuid_at(42, "u-1"));
    p.write("c", "other.jsonl", lines_with_uuid_at(1, "u-1"));
    SideChat side;
    side.name = "Fix · side chat";
    side.working = true;
    note_start(side, std::string("c-1"), std::string("u-1"), "09:07 UTC", p.projects);
    EXPECT_FALSE(side.working);
    EXPECT_TRUE(side.opened);
    EXPECT_EQ(side.first_prompt, "u-1");
    std::string const path = (p.projects / "b" / "c-1.jsonl").string();
    EXPECT_EQ(side.opening, "Note from Corvane: this session has a side chat, \"Fix · side chat\", which the person "
                            "talks to beside you. It works in this folder and may change files here. Its transcript "
                            "is " + path + " from line 42. Message it only when the person asks.");
    // With `told` unset, the session's note is the full opening text. Once `told` is set, the note
    // is the shorter one about starting again, while `opening` still gets the full text.
    EXPECT_EQ(side.note, side.opening);

    // A session told before gets the note that it started again; the notes are written once.
    SideChat again;
    again.name = "n";
    again.told = true;
    p.write("b", "c-2.jsonl", lines_with_uuid_at(1, "u-2"));
    note_start(again, std::string("c-2"), std::string("u-2"), "10:00 UTC", p.projects);
    EXPECT_EQ(again.note, "Note from Corvane: the side chat \"n\" started again at 10:00 UTC; its transcript is now " +
                              (p.projects / "b" / "c-2.jsonl").string() + " from line 1.");
    ASSERT_TRUE(again.opening);
    EXPECT_TRUE(again.opening->ends_with("from line 1. Message it only when the person asks."));
    // The whole object is copied so that a change to any compared field shows. The next call
    // brings a new prompt id and a later time, and neither may replace what is already there.
    auto const before = again;
    note_start(again, std::string("c-2"), std::string("u-9"), "11:00 UTC", p.projects);
    EXPECT_EQ(again, before);
}

TEST(SideChatNotes, AMissingFirstPromptWaitsAndAnIdThatIsNoFileNameReadsNothing) {
    Projects p;
    p.write("b", "c-1.jsonl", lines_with_uuid_at(3, "u-1"));
    SideChat side;
    side.name = "n";
    note_start(side, std::string("c-1"), std::nullopt, "t", p.projects);
    EXPECT_TRUE(side.opened);
    EXPECT_FALSE(side.first_prompt);
    EXPECT_FALSE(side.note);
    note_start(side, std::string("ignored"), std::string("u-1"), "t", p.projects);
    EXPECT_EQ(side.conversation, "c-1") << "a known conversation is never replaced";
    ASSERT_TRUE(side.note);
    EXPECT_NE(side.note->find("from line 3."), std::string::npos);

    // "../x" would name a file beside the projects folder.
    std::ofstream(p.projects / ".." / "x.jsonl") << lines_with_uuid_at(1, "u-1");
    // Seen from projects/b, "../x" with ".jsonl" added leads to this file, which does hold u-1. An
    // empty result below therefore means that the id was turned down, not that there was nothing
    // to find.
    std::ofstream(p.projects / "x.jsonl") << lines_with_uuid_at(1, "u-1");
    for (std::string const id : {"../x", "..", ".", "a/b"}) {
        SideChat outside;
        outside.name = "n";
        note_start(outside, id, std::string("u-1"), "t", p.projects / "b");
        // The prompt id is stored even when the conversation id is refused; only the note stays
        // unset.
        EXPECT_EQ(outside.first_prompt, "u-1");
        EXPECT_FALSE(outside.note) << id;
        EXPECT_FALSE(find_conversation_start(p.projects, id, "u-1")) << id;
    }
}

}  // namespace
}  // namespace corvane
