// The page's commands that read sessions, send messages and answer asks, called through the
// dispatcher as a window calls them: how each reads its arguments, and the shape of its answer.
#include "shell/commands/conversation_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "page_calls.hpp"
#include "shell/commands/choice_commands.hpp"
#include "json/json.hpp"
#include "store/kept_transcript.hpp"
#include "transcript/turns.hpp"

namespace corvane::shell {
namespace {

using enum platform::Reply::Outcome;

// Both command groups are registered on one dispatcher and share one supervisor, so a test can
// change a session through `fixture.supervisor` and then read the effect through a command, or the
// other way round.
class ConversationCommandsTest : public testing_support::SupervisorCommandsTest {
protected:
    // The base class takes the registration as a callback and hands it the dispatcher and the
    // supervisor. A command that is not registered here cannot be reached by `call`.
    ConversationCommandsTest()
        : SupervisorCommandsTest([](Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
              register_conversation_commands(dispatcher, supervisor);
              register_choice_commands(dispatcher, supervisor);
          }) {}

    // One call and its full answer. For a rejection, `text` is itself JSON: a quoted string when
    // the arguments could not be read, or an object with `code` and `message` when the command ran
    // and refused.
    struct Case {
        std::string name;
        std::string args;
        platform::Reply::Outcome outcome;
        std::string text;
    };
    // Cases run in order against the same fixture, so a later case sees what an earlier one
    // changed. The checks are EXPECTs, so one wrong answer does not hide those after it.
    void check(std::vector<Case> const& cases) {
        for (auto const& c : cases) {
            // Every case fails at the same source line, so the trace is what tells which command
            // and arguments were at fault.
            SCOPED_TRACE(c.name + " " + c.args);
            auto const answered = call(c.name, c.args);
            EXPECT_EQ(answered.outcome, c.outcome) << answered.text;
            EXPECT_EQ(answered.text, c.text);
        }
    }
};

// Builds the JSON string of an argument error, outer quotes included. `detail` goes in unescaped,
// so a caller whose detail holds quotes must pass them already escaped, as the case with
// `"seq":"7"` does.
std::string args_error(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("\"invalid args `{}` for command `{}`: {}\"", key, command, detail);
}

// An argument error is found before the command looks for its session, and the first bad key is
// the one reported: with `sessionId` 1 and `projectId` 2, only `sessionId` is named. Keys must
// match exactly, so `session_id` counts as missing, and so does an array in place of the object.
TEST_F(ConversationCommandsTest, ArgumentsReadByKeyWithTheFramesTexts) {
    // Only s-1 exists. The cases that use "nope" can therefore reach the not-found answer only
    // once all their arguments were read, which is how they show that an argument was accepted.
    fixture.add(testing_support::session_record("s-1", "p1", "2026-01-01T00:00:00.000Z"));
    std::string const missing_s = R"({"code":"not-found","message":"No session nope on this PC"})";
    // Left without its closing brace on purpose: each case appends either "}" or a `via` member
    // and then the brace.
    std::string const images = R"({"sessionId":"nope","text":"hi","images":[])";
    // Absent and null are told apart for required keys: a missing `images` is a missing key, a
    // null one is a wrong type. For the optional `via`, absent, null, a plain name and an object
    // keyed by the name are all accepted, and only an unknown name is refused.
    check({
        {"sessions_get", "{}", Rejected,
         args_error("sessionId", "sessions_get", "command sessions_get missing required key sessionId")},
        {"sessions_get", R"({"session_id":"s-1"})", Rejected,
         args_error("sessionId", "sessions_get", "command sessions_get missing required key sessionId")},
        {"sessions_get", R"({"sessionId":null})", Rejected,
         args_error("sessionId", "sessions_get", "invalid type: null, expected a string")},
        {"sessions_get", R"({"sessionId":5})", Rejected,
         args_error("sessionId", "sessions_get", "invalid type: integer `5`, expected a string")},
        {"sessions_get", R"(["s-1"])", Rejected,
         args_error("sessionId", "sessions_get", "command sessions_get missing required key sessionId")},
        {"sessions_watch", R"({"sessionId":1,"projectId":2})", Rejected,
         args_error("sessionId", "sessions_watch", "invalid type: integer `1`, expected a string")},
        {"sessions_watch_seen", R"({"sessionId":"s-1","projectId":"p1","cardId":"C-1","seq":-1})", Rejected,
         args_error("seq", "sessions_watch_seen", "invalid value: integer `-1`, expected u64")},
        {"sessions_watch_seen", R"({"sessionId":"s-1","projectId":"p1","cardId":"C-1","seq":1.5})", Rejected,
         args_error("seq", "sessions_watch_seen", "invalid type: floating point `1.5`, expected u64")},
        {"sessions_watch_seen", R"({"sessionId":"s-1","projectId":"p1","cardId":"C-1","seq":"7"})", Rejected,
         args_error("seq", "sessions_watch_seen", "invalid type: string \\\"7\\\", expected u64")},
        // Without `projectId` the work runs, with the project absent.
        {"sessions_drop_card", R"({"sessionId":"s-1","cardId":"C-1"})", Rejected,
         R"({"code":"not-found","message":"This session does not hold C-1."})"},
        {"sessions_drop_card", R"({"sessionId":"s-1","projectId":null,"cardId":"C-1"})", Rejected,
         R"({"code":"not-found","message":"This session does not hold C-1."})"},
        {"sessions_send", R"({"sessionId":"nope","text":"hi"})", Rejected,
         args_error("images", "sessions_send", "command sessions_send missing required key images")},
        {"sessions_send", R"({"sessionId":"nope","text":"hi","images":null})", Rejected,
         args_error("images", "sessions_send", "invalid type: null, expected a sequence")},
        {"sessions_send", images + "}", Rejected, missing_s},
        {"sessions_send", images + R"(,"via":"watch"})", Rejected, missing_s},
        {"sessions_send", images + R"(,"via":null})", Rejected, missing_s},
        {"sessions_send", images + R"(,"via":{"watch":null}})", Rejected, missing_s},
        {"sessions_send", images + R"(,"via":"nope"})", Rejected,
         args_error("via", "sessions_send",
                    "unknown variant `nope`, expected one of `decide-run`, `watch`, `mod`, `side-chat`, `the-session`")},
        {"sessions_answer", R"({"sessionId":"s-1","requestId":"r-1","answer":{"action":"accept"}})", Rejected,
         args_error("answer", "sessions_answer", "missing field `content`")},
        {"sessions_answer", R"({"sessionId":"s-1","requestId":"r-1","answer":{"action":"decline"}})", Rejected,
         R"({"code":"not-pending","message":"That question is no longer open."})"},
        {"sessions_review_permission", R"({"sessionId":"s-1","requestId":"r-1"})", Rejected,
         R"({"code":"not-pending","message":"That request is no longer open."})"},
    });
}

// Four sessions cover the differences: a and b start together, c starts later, and "other" belongs
// to another project. b is then archived, and each command is asked about it in turn.
TEST_F(ConversationCommandsTest, ReadsAnswerTheirRecordsInOrderAndArchivedSessionsAsEachCommandSays) {
    auto const add = [&](std::string id, std::string started) {
        auto& slot = fixture.add(testing_support::session_record(std::move(id), "p1", std::move(started)));
        return &slot;
    };
    (void)add("a", "2026-01-01T00:00:00.000Z");
    (void)add("b", "2026-01-01T00:00:00.000Z");
    (void)add("c", "2026-02-01T00:00:00.000Z");
    // This one starts last of all, so a list that forgot to filter by project would show it in
    // first place.
    fixture.add(testing_support::session_record("other", "p2", "2026-03-01T00:00:00.000Z"));
    {
        // The slots are changed directly under the supervisor's lock. The block ends before the
        // first `call`, so the test does not hold the lock while a command needs it.
        auto state = fixture.supervisor->lock();
        SessionSlot& c = *find_slot(*state, "c");
        // This single entry serves two checks: it is the hit that `sessions_find` must return with
        // the role "person", and the one entry in c's transcript.
        add_prompt_entry(c.live, "Make the Button blue", {}, false, false, std::nullopt);
        // One command has no hint and the other has one, so the answer must write both null and a
        // string.
        c.live.agent_commands = {SlashCommand{"compact", "Compact the context", std::nullopt},
                                 SlashCommand{"review", "Review", std::string("<file>")}};
        // The card has to be present for the later drop to succeed: the test above shows that
        // dropping a card the session does not hold is refused.
        c.live.session.cards.push_back(SessionCard{.project_id = "p1", .card_id = "C-1", .holding = true});
        c.live.session.subagents.push_back(Subagent{});
        c.live.session.subagents.back().id = "sub-1";
        SessionSlot& b = *find_slot(*state, "b");
        // Archiving takes b out of the list but leaves it readable by id. Its own card, C-2, lets
        // the drop be tried on an archived session as well.
        b.archived = true;
        b.live.session.cards.push_back(SessionCard{.project_id = "p1", .card_id = "C-2", .holding = true});
    }
    // Keeps the ids in the order of the answer, so comparing the vectors checks the sorting as
    // well as the contents.
    auto const ids_of = [](std::string const& text) {
        std::vector<std::string> ids;
        for (auto const& session : nlohmann::json::parse(text)) ids.push_back(session["id"]);
        return ids;
    };
    auto listed = call("sessions_list", R"({"projectId":"p1"})");
    // The latest start comes first, which puts c before a. b has the same start as a and is
    // missing only because it is archived.
    EXPECT_EQ(ids_of(listed.text), (std::vector<std::string>{"c", "a"}));
    (void)add("d", "2026-01-01T00:00:00.000Z");
    // d shares its start time with a and is listed after it. That is both the order of adding and
    // the order of the ids, so this line does not tell the two rules apart.
    EXPECT_EQ(ids_of(call("sessions_list", R"({"projectId":"p1"})").text), (std::vector<std::string>{"c", "a", "d"}));
    // An unknown project is an empty list, not a rejection, unlike an unknown session id.
    EXPECT_EQ(call("sessions_list", R"({"projectId":"none"})").text, "[]");

    // The query differs from "Button" in case and has spaces around it, so a match needs both to
    // be ignored.
    auto found = call("sessions_find", R"({"projectId":"p1","query":"  BUTTON "})");
    ASSERT_EQ(found.outcome, Resolved) << found.text;
    auto const hits = nlohmann::json::parse(found.text);
    // The size must be asserted before `hits[0]`: `hits` is const, and indexing a const JSON array
    // past its end is undefined.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["sessionId"], "c");
    EXPECT_EQ(hits[0]["role"], "person");
    // A query of spaces alone finds nothing. Trimmed and matched as an empty piece of text, it
    // would otherwise fit every entry.
    EXPECT_EQ(call("sessions_find", R"({"projectId":"p1","query":"   "})").text, "[]");

    auto got = call("sessions_get", R"({"sessionId":"b"})");
    EXPECT_EQ(got.outcome, Resolved);
    // Only the start is compared, which is enough to show that the archived session was found and
    // that `id` is written first.
    EXPECT_TRUE(got.text.starts_with(R"({"id":"b",)")) << got.text;

    auto transcript = call("sessions_transcript", R"({"sessionId":"c"})");
    ASSERT_EQ(transcript.outcome, Resolved);
    EXPECT_EQ(nlohmann::json::parse(transcript.text).size(), 1u);
    EXPECT_EQ(call("sessions_transcript", R"({"sessionId":"a"})").text, "[]");

    // The order matters for c's card C-1: it is watched, marked as seen, then dropped, and the
    // lines after this table look at what is left of it.
    check({
        {"sessions_commands", R"({"sessionId":"c"})", Resolved,
         R"([{"name":"compact","description":"Compact the context","hint":null},{"name":"review","description":"Review","hint":"<file>"}])"},
        {"sessions_commands", R"({"sessionId":"a"})", Resolved, "[]"},
        {"sessions_commands", R"({"sessionId":"nope"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_subagent_transcript", R"({"sessionId":"c","subagentId":"sub-1"})", Resolved, "[]"},
        {"sessions_subagent_transcript", R"({"sessionId":"c","subagentId":"sub-2"})", Rejected,
         R"({"code":"not-found","message":"No session sub-2 on this PC"})"},
        {"sessions_transcript", R"({"sessionId":"nope"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_opened", R"({"sessionId":"c"})", Resolved, "null"},
        {"sessions_watch", R"({"sessionId":"c","projectId":"p1","cardId":"C-1","on":true})", Resolved, "null"},
        {"sessions_watch_seen", R"({"sessionId":"c","projectId":"p1","cardId":"C-1","seq":0})", Resolved, "null"},
        {"sessions_drop_card", R"({"sessionId":"c","projectId":"p1","cardId":"C-1"})", Resolved, "null"},
        // An archived session: read, opened and let go of its card; not watched nor switched.
        {"sessions_opened", R"({"sessionId":"b"})", Resolved, "null"},
        {"sessions_drop_card", R"({"sessionId":"b","cardId":"C-2"})", Resolved, "null"},
        {"sessions_watch", R"({"sessionId":"b","projectId":"p1","cardId":"C-2","on":true})", Rejected,
         R"({"code":"not-found","message":"No session b on this PC"})"},
        {"sessions_set_mode", R"({"sessionId":"b","modeId":"plan"})", Rejected,
         R"({"code":"not-found","message":"No session b on this PC"})"},
    });
    // The drop leaves the card in the session's list and clears its flags: `holding` was set by
    // the test, `watching` by the `sessions_watch` case. The lock is kept to the end because
    // `card` refers into the guarded state.
    auto state = fixture.supervisor->lock();
    SessionCard const& card = find_slot(*state, "c")->live.session.cards.front();
    EXPECT_FALSE(card.holding);
    EXPECT_FALSE(card.watching);
}

// Builds the same entries for the same count, with fields that vary at different steps. Entry 20,
// for example, is from Claude (20 % 3 is 2), ends in six x's (20 % 7), is unread (20 % 5 is 0) and
// has `via` set (20 % 4 is 0).
std::vector<TranscriptEntry> mixed_entries(std::size_t count) {
    std::vector<TranscriptEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        entry::Message message;
        message.id = fmt::format("m-{}", i);
        message.role = i % 3 == 0 ? Role::Person : Role::Claude;
        // Quotes, the backslash, the newline and the tab must be escaped in JSON. U+2028 may be
        // written either way, so two writers that treat it differently would no longer agree byte
        // for byte.
        message.text = fmt::format("line {} \"quoted\" \\ \u2028 \n\t{}", i, std::string(i % 7, 'x'));
        message.at = "2026-01-01T00:00:00.000Z";
        message.unread = i % 5 == 0;
        if (i % 4 == 0) message.via = Via::Watch;
        entries.emplace_back(std::move(message));
    }
    return entries;
}

// The answer is the transcript's entries as their list writes them, byte for byte, for the main
// transcript and a subagent's, and after the transcript changed between two reads.
TEST_F(ConversationCommandsTest, TranscriptAnswersAreTheEntriesListsText) {
    fixture.add(testing_support::session_record("long", "p1", "2026-01-01T00:00:00.000Z"), mixed_entries(1500));
    {
        auto state = fixture.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "long");
        slot.live.session.subagents.push_back(Subagent{});
        slot.live.session.subagents.back().id = "sub-1";
    }
    // Reads the transcript anew at each use, so after the change below it gives the new expected
    // text and not the first one.
    auto const expected = [&] { return json::to_text(*fixture.supervisor->session_transcript("long")).value(); };
    auto first = call("sessions_transcript", R"({"sessionId":"long"})");
    ASSERT_EQ(first.outcome, Resolved);
    EXPECT_EQ(first.text, expected());
    // The count is checked apart from the text, since two answers cut short in the same way would
    // still be equal.
    EXPECT_EQ(nlohmann::json::parse(first.text).size(), 1500u);
    {
        auto state = fixture.supervisor->lock();
        // Added after the first answer: a text kept from that read and given out again would lack
        // this entry and fail the second comparison.
        add_prompt_entry(find_slot(*state, "long")->live, "One more \"line\"", {}, false, false, std::nullopt);
    }
    auto second = call("sessions_transcript", R"({"sessionId":"long"})");
    EXPECT_EQ(second.text, expected());
    EXPECT_EQ(nlohmann::json::parse(second.text).size(), 1501u);
    EXPECT_EQ(call("sessions_subagent_transcript", R"({"sessionId":"long","subagentId":"sub-1"})").text, "[]");
}

// A long transcript is written in runs side by side and joined: in two runs and in three (of
// lengths that do not divide evenly), the answer is still the entries' list byte for byte (no comma
// lost or doubled where two runs meet), with a long message at each end and in the middle.
// Runs long enough to be joined by several threads too.
TEST_F(ConversationCommandsTest, ALongTranscriptWrittenInRunsIsTheEntriesListsText) {
    struct Case {
        std::size_t count;
        std::size_t padding;  // added to every message
    };
    // 40,001 leaves one over when split in two, and 60,002 leaves two over when split in three.
    // The last case adds 300 characters to each of 40,003 messages, about twelve million in all,
    // to make the joined text large.
    for (auto const [count, padding] : {Case{40'001, 0}, Case{60'002, 0}, Case{40'003, 300}}) {
        SCOPED_TRACE(count);
        // The count is part of the id because all three sessions live in the same fixture.
        std::string const id = fmt::format("long-{}", count);
        auto entries = mixed_entries(count);
        // Unread messages are moved by the rebuild, one by one: none here, to keep it short.
        for (auto& entry : entries) {
            std::get<entry::Message>(entry).unread = false;
            std::get<entry::Message>(entry).text += std::string(padding, 'p');
        }
        // Replaces the text, padding included, at the first, middle and last entry: 0, 20,000 and
        // 40,000 for the first case. These messages are far longer than their neighbours, so runs
        // with equal counts still differ in bytes.
        for (std::size_t const at : {std::size_t{0}, count / 2, count - 1})
            std::get<entry::Message>(entries[at]).text = fmt::format("long {} {}", at, std::string(3000, 'y'));
        // `entries` is passed without a move because the expected text is written from this same
        // list below.
        fixture.add(testing_support::session_record(id, "p1", "2026-01-01T00:00:00.000Z"), entries);
        auto const answered = call("sessions_transcript", fmt::format(R"({{"sessionId":"{}"}})", id));
        ASSERT_EQ(answered.outcome, Resolved);
        EXPECT_EQ(answered.text, json::to_text(entries).value());
    }
}

// A restored session keeps its transcript as the text its entries' list writes, and answers with
// that text as it is: byte for byte the entries' text, a long one (copied by several threads) as
// well as a short one, and "[]" for a kept transcript without entries. Asking does not wake the
// session: its transcript stays kept.
TEST_F(ConversationCommandsTest, ARestoredTranscriptAnswersWithItsKeptText) {
    // The middle case holds 4,001 messages with 3,000 characters of padding each, just over twelve
    // million characters. The others are a short transcript and one without entries.
    for (auto const& [count, padding] : {std::pair<std::size_t, std::size_t>{3, 0}, {4'001, 3'000}, {0, 0}}) {
        SCOPED_TRACE(count);
        std::string const id = fmt::format("kept-{}", count);
        auto entries = mixed_entries(count);
        for (auto& entry : entries) {
            std::get<entry::Message>(entry).unread = false;
            std::get<entry::Message>(entry).text += std::string(padding, 'k');
        }
        // The case without entries does not go through the list's writer, so the "[]" expected for
        // it has to come from the command.
        std::string const text = count == 0 ? "" : json::to_text(entries).value();
        fixture.add(testing_support::session_record(id, "p1", "2026-01-01T00:00:00.000Z"), entries);
        {
            // The session is first added with live entries and then put at rest with the text and
            // its entry count. The lock is let go at the end of the block, before the command is
            // called.
            auto state = fixture.supervisor->lock();
            Supervisor::put_transcript_at_rest(*find_slot_to_read(*state, id),
                                               std::make_shared<KeptTranscript const>(text, count));
        }
        auto const answered = call("sessions_transcript", fmt::format(R"({{"sessionId":"{}"}})", id));
        ASSERT_EQ(answered.outcome, Resolved);
        // Compared inside EXPECT_TRUE, a mismatch prints the short message and not both texts,
        // which would be millions of characters long.
        EXPECT_TRUE(answered.text == (count == 0 ? "[]" : text)) << "the answer is not the kept text";
        auto state = fixture.supervisor->lock();
        // Looked at after the answer, since an answer that rebuilt the entries could have the
        // right text and still have woken the session.
        EXPECT_TRUE(find_slot_to_read(*state, id)->transcript_at_rest);
    }
}

// A transcript's answer holds nothing once it is under way: while one waits at its reply, on its
// pool thread, a call on the pool that takes the supervisor's lock, one answered in place and a
// change to the same session all go through, and the held answer is the transcript as it was read.
TEST_F(ConversationCommandsTest, AHeldTranscriptAnswerHoldsNoOtherCall) {
    fixture.add(testing_support::session_record("long", "p1", "2026-01-01T00:00:00.000Z"), mixed_entries(3000));
    fixture.add(testing_support::session_record("other", "p1", "2026-01-02T00:00:00.000Z"));
    // `reached` tells the test that the answer is at its reply, `others_done` lets that reply go
    // on, and `held` carries the outcome back to the test's thread.
    std::promise<void> reached;
    std::promise<void> others_done;
    std::shared_future<void> const go_on = others_done.get_future().share();
    std::promise<testing_support::Answered> held;
    auto held_answer = held.get_future();
    // By the time this runs, the text is complete and passed in. The wait has a limit, so the pool
    // thread is not kept for good if the test ends before it gives the signal.
    platform::Reply reply("sessions_transcript", [&](platform::Reply::Outcome outcome, std::string text) {
        reached.set_value();
        (void)go_on.wait_for(std::chrono::seconds(20));
        held.set_value(testing_support::Answered{outcome, std::move(text)});
    });
    // Goes to the bridge directly because `call` returns the finished answer, and this one must
    // stay unfinished while the test goes on.
    page.bridge.handle(*page.framework.window("main"), platform::CallFrame::Top, testing_support::page_site,
                       "sessions_transcript", R"({"sessionId":"long"})", std::move(reply));
    // The other calls may start only from here. Earlier, they could run before the transcript was
    // read and would show nothing about a held answer.
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    auto got = call("sessions_get", R"({"sessionId":"other"})");
    EXPECT_EQ(got.outcome, Resolved) << got.text;
    auto listed = call("sessions_list", R"({"projectId":"p1"})");
    EXPECT_EQ(listed.outcome, Resolved) << listed.text;
    {
        auto state = fixture.supervisor->lock();
        // The test takes the lock itself here, which would block if the waiting answer still had
        // it.
        add_prompt_entry(find_slot(*state, "long")->live, "said meanwhile", {}, false, false, std::nullopt);
    }
    auto again = call("sessions_transcript", R"({"sessionId":"long"})");
    // 3,000 entries and the new one: a fresh read sees the change, while the held answer is
    // checked below to have 3,000 still.
    EXPECT_EQ(nlohmann::json::parse(again.text).size(), 3001u);
    // Signalled only after all the other calls have returned, so none of them could have been
    // waiting for the held answer to finish.
    others_done.set_value();

    ASSERT_EQ(held_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto const answer = held_answer.get();
    EXPECT_EQ(answer.outcome, Resolved);
    EXPECT_EQ(nlohmann::json::parse(answer.text).size(), 3000u);
}

}  // namespace
}  // namespace corvane::shell
