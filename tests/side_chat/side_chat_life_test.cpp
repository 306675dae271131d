// A side chat seen, stopped and dropped through the supervisor, with the scripted fake agent as
// its session's Claude Code.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/process_probe.hpp"
#include "side_chat/side_chat_asks.hpp"
#include "side_chat/side_chat_life.hpp"
#include "side_chat/side_chat_run.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/running_session_support.hpp"
#include "supervisor/start_support.hpp"
#include "opened_session_fixture.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using testing_support::eventually;
using testing_support::read_file;
using testing_support::StartFixture;
using Json = nlohmann::json;
using namespace side_chat_testing;

// The ids 77 and 78 tie replies to requests: the tests find the answer to this permission request
// in the agent's log by 77, and the one to the question below by 78.
std::string const permission =
    R"({"request": "session/request_permission", "id": 77, "params": {"sessionId": "conv-1", "toolCall": {"toolCallId": "t-1", "title": "Edit"}, "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}})" "\n";
std::string const question =
    R"({"request": "elicitation/create", "id": 78, "params": {"sessionId": "conv-1", "message": "Which?", "requestedSchema": {}}})" "\n";

// Shows a side chat from three places: its record, the slot of its session and the agent's log.
// These are not updated at one moment, so a value that is already right in one may still have to
// be waited for in another.
struct LifeFixture : side_chat_testing::OpenedSessionFixture {
    std::filesystem::path folder() const { return *side_chat_dir(supervisor->store().root(), "s-1"); }

    // Counts the open asks in the side chat's record. The flag that side_waits reads is kept apart
    // from it on the session, and a test that needs both has to check both.
    std::size_t pending() {
        return record([](SideChatRecord& r) { return r.state.session.pending.size(); });
    }
    bool idle() {
        return record([](SideChatRecord& r) { return !r.side_chat.working && !r.turn_session_id && r.state.turns_in_flight == 0; });
    }
    // Counts the answers noted in the transcript, not the replies sent to the agent; those are
    // found through received().
    std::size_t answers() {
        return record([](SideChatRecord& r) {
            return static_cast<std::size_t>(std::count_if(r.state.entries.begin(), r.state.entries.end(), [](auto const& e) {
                return std::holds_alternative<entry::Answer>(e);
            }));
        });
    }
    // A stopped turn must leave this at 0, which is how the tests tell a cancelled turn from a
    // failed one.
    std::size_t errors() {
        return record([](SideChatRecord& r) {
            return static_cast<std::size_t>(std::count_if(r.state.entries.begin(), r.state.entries.end(), [](auto const& e) {
                return std::holds_alternative<entry::Error>(e);
            }));
        });
    }
    bool side_waits() {
        return with_slot("s-1", [](SessionSlot& s) { return s.live.session.side_waits.has_value(); });
    }
    // Every message the agent received, parsed.
    std::vector<Json> received() {
        std::vector<Json> lines;
        // Read afresh at each call, so it can be polled. A line that is not complete JSON yet is
        // left out and turns up in a later call.
        std::istringstream text(read_file(log));
        for (std::string line; std::getline(text, line);)
            if (auto value = Json::parse(line, nullptr, false); value.is_object()) lines.push_back(std::move(value));
        return lines;
    }
    std::size_t cancels() {
        std::size_t count = 0;
        // A reply has no method, so value falls back to the empty string and the comparison adds
        // 0.
        for (auto const& line : received()) count += line.value("method", "") == "session/cancel";
        return count;
    }
};

TEST(SideChatView, AFreshSideChatIsAnsweredWithoutFilesAndALoadedOneShowsItsAsksAndNotWorking) {
    LifeFixture f;
    auto const fresh = side_chat(*f.chats, "s-1");
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->name, "");
    EXPECT_FALSE(fresh->forked_at);
    EXPECT_TRUE(fresh->continues) << "Claude Code forks by loading its conversation";
    // Looking at a side chat must not create its folder, and reading its transcript must not
    // create the transcript's file.
    EXPECT_FALSE(std::filesystem::exists(f.folder()));
    auto const empty = side_transcript(*f.chats, "s-1");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(std::filesystem::exists(f.supervisor->store().root() / "s-1.side.json"));

    // An open ask shows in the view, and never in state.json.
    (void)f.record([](SideChatRecord& r) {
        // The ask goes straight into the record, so the session's flag knows nothing of it. The
        // view below compares the two and has the flag corrected.
        PendingRequest::Question ask;
        ask.request_id = "q-1";
        r.state.session.pending = {ask};
        r.side_chat.name = "Fix login \u00b7 side chat";
        return 0;
    });
    auto const asked = side_chat(*f.chats, "s-1");
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->pending.size(), 1u);
    EXPECT_TRUE(eventually([&] { return f.side_waits(); })) << "the drifted waits flag is reported";
    (void)f.record([&](SideChatRecord& r) {
        // Saved while the ask is still open; otherwise a state.json without pending would prove
        // nothing.
        f.chats->save_side_chat("s-1", r);
        return 0;
    });
    auto const stored = Json::parse(read_file(f.folder() / "state.json"));
    EXPECT_FALSE(stored.contains("pending")) << stored.dump();
}

TEST(SideChatView, AfterARestartAWorkingSideChatIsAtRestAndItsTranscriptComesFromItsFile) {
    LifeFixture f;
    SideChat stored;
    stored.name = "Fix login \u00b7 side chat";
    stored.session = "Fix login";
    // The stored state claims a running turn although this fixture has started no process, as when
    // the program ended in the middle of one. Loading must clear working and keep the name and the
    // entries.
    stored.working = true;
    f.supervisor->store().write_side_chat_state("s-1", stored);
    entry::Error error;
    error.id = "e-1";
    error.text = "earlier";
    (void)f.supervisor->store().write_side_transcript("s-1", {TranscriptEntry{error}});

    auto const view = side_chat(*f.chats, "s-1");
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->working);
    EXPECT_EQ(view->name, stored.name);
    // The entry was written to the file only, so finding it here shows that the transcript is
    // loaded from there.
    auto const entries = side_transcript(*f.chats, "s-1");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<entry::Error>(entries->front()));
}

TEST(SideChatView, RefusalsOfViewTranscriptAndStop) {
    LifeFixture f;
    // This session exists, so its agent is the sole ground for the refusal, while "nope" fails
    // because there is no such session.
    Session codex = testing_support::session_record("s-2", "p1", "2026-01-01T00:00:00.000Z");
    codex.agent = AgentId::Codex;
    f.add_session(codex);
    struct Case {
        std::string id;
        ErrorCode code;
        std::string message;
    };
    for (auto const& [id, code, message] : std::vector<Case>{
             {"s-2", ErrorCode::NotImplemented, "Codex sessions have no side chat."},
             {"nope", ErrorCode::NotFound, "No session nope on this PC"},
         }) {
        auto const view = side_chat(*f.chats, id);
        ASSERT_FALSE(view) << id;
        EXPECT_EQ(view.error().code, code);
        EXPECT_EQ(view.error().message, message);
        auto const transcript = side_transcript(*f.chats, id);
        ASSERT_FALSE(transcript);
        EXPECT_EQ(transcript.error().message, message);
        // Stop is refused here even though nothing runs, whereas a Claude Code session without a
        // process accepts it.
        auto const stop = side_stop(*f.chats, id);
        ASSERT_FALSE(stop);
        EXPECT_EQ(stop.error().message, message);
    }
}

TEST(SideChatStop, CancelsTheTurnAndAnswersEveryOpenAskThenASecondStopOnlyCancels) {
    LifeFixture f;
    // The agent waits for two cancels before it ends the turn, so the turn is still open when the
    // second stop comes.
    f.agent(initialize + load + prompt + permission + question + R"({"expect": "session/cancel"})" "\n" +
            R"({"expect": "session/cancel"})" "\n" + R"({"reply": {"result": {"stopReason": "cancelled"}}})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "edit it", {}));
    ASSERT_TRUE(eventually([&] { return f.pending() == 2; }));
    ASSERT_TRUE(eventually([&] { return f.side_waits(); }));
    // Read before the stop, because the record gives up this id when the turn ends.
    auto const conversation = f.record([](SideChatRecord& r) { return r.turn_session_id.value_or(""); });

    ASSERT_TRUE(side_stop(*f.chats, "s-1"));
    // Checked without waiting: the asks are taken and their answers noted in the transcript before
    // side_stop returns. The session's flag and the agent's log may follow later.
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_EQ(f.answers(), 2u);
    EXPECT_TRUE(eventually([&] { return !f.side_waits(); }));
    // Both replies must be in the log before the loop below goes through it, since the loop reads
    // it just once.
    ASSERT_TRUE(eventually([&] {
        auto const lines = f.received();
        return std::count_if(lines.begin(), lines.end(), [](Json const& l) { return l.contains("id") && l.contains("result"); }) >= 2;
    }));
    std::vector<Json> after_cancel;
    bool seen_cancel = false;
    // Goes through the log in arrival order and collects replies only after the first cancel. A
    // reply sent ahead of the cancel would be left out, and the count of 2 would fail.
    for (auto const& line : f.received()) {
        if (line.value("method", "") == "session/cancel") {
            EXPECT_EQ(line["params"], (Json{{"sessionId", conversation}}));
            seen_cancel = true;
        } else if (seen_cancel && line.contains("result")) {
            after_cancel.push_back(line);
        }
    }
    ASSERT_EQ(after_cancel.size(), 2u) << "the answers follow the cancel";
    EXPECT_EQ(after_cancel[0]["id"], 77);
    // The two kinds of ask are cancelled in different shapes: a permission request gets an outcome
    // nested in an outcome, a question gets an action.
    EXPECT_EQ(after_cancel[0]["result"], Json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
    EXPECT_EQ(after_cancel[1]["id"], 78);
    EXPECT_EQ(after_cancel[1]["result"], Json::parse(R"({"action":"cancel"})"));

    // The turn still runs but no ask is open, so this stop sends a second cancel and adds no
    // answer.
    ASSERT_TRUE(side_stop(*f.chats, "s-1"));
    EXPECT_TRUE(eventually([&] { return f.cancels() == 2; }));
    EXPECT_EQ(f.answers(), 2u) << "no asks are left to answer";
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    EXPECT_EQ(f.errors(), 0u);
}

TEST(SideChatStop, WithNoProcessNothingIsSentAndAStartingProcessIsStoppedAsACancelledTurn) {
    LifeFixture f;
    ASSERT_TRUE(side_stop(*f.chats, "s-1")) << "nothing runs";
    // The agent writes this log, so its absence shows that the stop did not start a process.
    EXPECT_FALSE(std::filesystem::exists(f.log));

    // The reply to initialize is held back for 20 seconds, so the stop falls into the start, when
    // there is no conversation yet that a cancel could name.
    f.agent(R"({"expect": "initialize"})" "\n" R"({"sleep_ms": 20000})" "\n" R"({"reply": {"result": {"protocolVersion": 1}}})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "hello", {}));
    ASSERT_TRUE(eventually([&] { return f.record([](SideChatRecord& r) { return r.runner != nullptr; }); }));
    // Taken before the stop, as the runner may be gone from the record afterwards.
    auto const pid = f.record([](SideChatRecord& r) { return r.runner->pid(); });
    ASSERT_TRUE(pid);
    ASSERT_TRUE(eventually([&] { return !f.received().empty(); })) << "initialize arrived";

    ASSERT_TRUE(side_stop(*f.chats, "s-1"));
    EXPECT_TRUE(eventually([&] { return testing::leftover_members(*pid).empty(); })) << "the process is gone";
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    // With no conversation to cancel, the process itself is ended. The turn still closes like a
    // cancelled one: no error entry, and Cancelled as its stop reason.
    EXPECT_EQ(f.cancels(), 0u);
    EXPECT_EQ(f.errors(), 0u);
    auto const stop_reason = f.record([](SideChatRecord& r) { return r.state.session.stop_reason; });
    EXPECT_EQ(stop_reason, StopReason::Cancelled);
}

// The request ids of the pending permission request and question.
std::pair<std::string, std::string> ask_ids(LifeFixture& f) {
    // The ids are sorted by the kind of ask, so their order in pending does not matter. A kind
    // that is not pending leaves its id empty.
    return f.record([](SideChatRecord& r) {
        std::pair<std::string, std::string> ids;
        for (auto const& ask : r.state.session.pending) {
            if (auto const* p = std::get_if<PendingRequest::Permission>(&ask)) ids.first = p->request_id;
            if (auto const* q = std::get_if<PendingRequest::Question>(&ask)) ids.second = q->request_id;
        }
        return ids;
    });
}

// Compares only id and result and ignores the other fields of the message. A line without an id
// yields null, which equals neither 77 nor 78.
bool received_line(LifeFixture& f, Json const& wanted) {
    for (auto const& line : f.received())
        if (line.value("id", Json()) == wanted["id"] && line.contains("result") && line["result"] == wanted["result"]) return true;
    return false;
}

TEST(SideChatAsks, TheChosenOptionAndTheAnswerReachTheAgentAndTheLastAnswerClearsTheWait) {
    LifeFixture f;
    // The agent hangs after its two requests and keeps the turn open, so only the test's own
    // answers can close the asks.
    f.agent(initialize + load + prompt + permission + question + R"({"hang": true})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "edit it", {}));
    ASSERT_TRUE(eventually([&] { return f.pending() == 2; }));
    ASSERT_TRUE(eventually([&] { return f.side_waits(); }));
    auto const [permission_id, question_id] = ask_ids(f);
    std::string const name = f.record([](SideChatRecord& r) { return r.side_chat.name; });

    // The ids are swapped on purpose. Each call accepts just its own kind of ask, and a refusal
    // leaves both asks open for the steps below.
    auto const wrong_review = side_review_permission(*f.chats, "s-1", question_id);
    ASSERT_FALSE(wrong_review);
    EXPECT_EQ(wrong_review.error().message, "That request is no longer open.");
    auto const wrong_answer = side_answer(*f.chats, "s-1", permission_id, QuestionAnswer{QuestionAnswer::Decline{}});
    ASSERT_FALSE(wrong_answer);
    EXPECT_EQ(wrong_answer.error().message, "That question is no longer open.");

    // The scripted button reads "Allow once" although the option is named "Allow"; what the review
    // returns and sends to the agent is the option's id, "allow".
    f.host.script({"Allow once"});
    auto const chosen = side_review_permission(*f.chats, "s-1", permission_id);
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(*chosen, "allow");
    ASSERT_FALSE(f.host.dialogs().empty());
    // The dialog ends with the side chat's name, which tells the user where the request comes
    // from.
    EXPECT_TRUE(f.host.dialogs().back().message.ends_with("In \u201c" + name + "\u201d.")) << f.host.dialogs().back().message;
    EXPECT_TRUE(eventually([&] {
        return received_line(f, Json{{"id", 77}, {"result", Json::parse(R"({"outcome":{"optionId":"allow","outcome":"selected"}})")}});
    }));
    EXPECT_EQ(f.answers(), 1u);
    EXPECT_EQ(f.pending(), 1u);
    // The flag stands for all open asks together, so it must stay up until the question is
    // answered too.
    EXPECT_TRUE(f.side_waits()) << "one ask is left";

    ASSERT_TRUE(side_answer(*f.chats, "s-1", question_id, QuestionAnswer{QuestionAnswer::Decline{}}));
    EXPECT_TRUE(eventually([&] { return received_line(f, Json{{"id", 78}, {"result", Json{{"action", "decline"}}}}); }));
    EXPECT_EQ(f.answers(), 2u);
    EXPECT_TRUE(eventually([&] { return !f.side_waits(); }));
    // The first answer took the question out of pending, so a repeated one finds nothing and sends
    // no second reply.
    auto const again = side_answer(*f.chats, "s-1", question_id, QuestionAnswer{QuestionAnswer::Decline{}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::NotPending);
}

TEST(SideChatAsks, AnOpenDialogRefusesASecondReviewAndAClosedOrWithdrawnOneSendsNothing) {
    LifeFixture f;
    f.agent(initialize + load + prompt + permission + R"({"hang": true})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "edit it", {}));
    ASSERT_TRUE(eventually([&] { return f.pending() == 1; }));
    auto const permission_id = ask_ids(f).first;

    std::optional<std::expected<std::optional<std::string>, CommandError>> second;
    // Runs while the dialog of the first review is open, so the second review is made from inside
    // the first and must return instead of waiting for it.
    f.host.during_dialog([&] { second = side_review_permission(*f.chats, "s-1", permission_id); });
    // An empty choice stands for a dialog closed without a button.
    f.host.script({std::nullopt});
    auto const closed = side_review_permission(*f.chats, "s-1", permission_id);
    ASSERT_TRUE(closed) << closed.error().message;
    // Closing the dialog is a success without a choice, not an error. The request stays pending
    // and can be reviewed again, as the next part does.
    EXPECT_FALSE(*closed) << "closed without a button";
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().code, ErrorCode::NotPending);
    EXPECT_EQ(second->error().message, "That request is already on screen.");
    EXPECT_EQ(f.pending(), 1u);

    // The agent withdraws it while the dialog is open.
    f.host.during_dialog([&] {
        (void)f.chats->with_record("s-1", [&](SideChatRecord& r) { return take_pending_request(r.state, permission_id); });
    });
    f.host.script({"Allow once"});
    // The button is pressed, but by then the request has left pending. The choice is therefore
    // dropped and the caller gets an error.
    auto const withdrawn = side_review_permission(*f.chats, "s-1", permission_id);
    ASSERT_FALSE(withdrawn);
    EXPECT_EQ(withdrawn.error().message, "That request is no longer open.");
    // Neither the closed dialog nor the late choice may send a reply with id 77.
    for (auto const& line : f.received()) EXPECT_FALSE(line.contains("result") && line.value("id", Json()) == 77) << line.dump();
    EXPECT_EQ(f.answers(), 0u);
}

TEST(SideChatNew, AFirstSideNewWritesAFreshSideChatAndPublishesIt) {
    LifeFixture f;
    (void)f.host.take_events();
    ASSERT_TRUE(side_new(*f.chats, "s-1"));
    auto const stored = f.supervisor->store().read_side_chat_state("s-1");
    ASSERT_TRUE(stored);
    // The stored state must equal a default SideChat in every field, so a new field with another
    // starting value would show up here.
    EXPECT_EQ(*stored, SideChat{});
    EXPECT_FALSE(std::filesystem::exists(f.folder() / "name"));
    EXPECT_TRUE(f.supervisor->store().read_side_transcript("s-1").empty());
    bool published = false;
    // Each Side event overwrites the flag, so the last one published decides.
    for (auto const& event : f.host.take_events())
        if (auto const* side = std::get_if<SessionEvent::Side>(&event)) published = side->side.name.empty() && !side->side.forked_at;
    EXPECT_TRUE(published);
}

TEST(SideChatNew, SideNewOnAWorkingSideChatStopsItAndKeepsOnlyTold) {
    LifeFixture f;
    f.agent(initialize + load + prompt + permission + R"({"hang": true})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "edit it", {}));
    ASSERT_TRUE(eventually([&] { return f.pending() == 1; }));
    ASSERT_TRUE(eventually([&] { return f.side_waits(); }));
    auto const pid = f.record([](SideChatRecord& r) {
        // Set by hand in the middle of a turn, to see that it survives while the name, the fork
        // time and the working mark go.
        r.side_chat.told = true;
        return r.runner->pid();
    });
    ASSERT_TRUE(pid);
    // The link must be there beforehand, or its absence after side_new would say nothing.
    ASSERT_TRUE(f.with_slot("s-1", [](SessionSlot& s) { return s.live.peer_link.has_value(); }));

    ASSERT_TRUE(side_new(*f.chats, "s-1"));
    EXPECT_TRUE(eventually([&] { return testing::leftover_members(*pid).empty(); })) << "the process is stopped";
    // No waiting here: the flag, the link and the side chat's place beside the session must be
    // cleared by the time side_new returns.
    EXPECT_FALSE(f.side_waits());
    f.with_slot("s-1", [](SessionSlot& s) {
        EXPECT_FALSE(s.live.peer_link);
        EXPECT_EQ(std::count(s.live.session.beside.begin(), s.live.session.beside.end(), BesideKind::SideChat), 0);
        return 0;
    });
    // A default SideChat with only told set, so the comparison also proves that all other fields
    // were reset.
    SideChat told;
    told.told = true;
    EXPECT_EQ(f.supervisor->store().read_side_chat_state("s-1"), told);
    EXPECT_FALSE(std::filesystem::exists(f.folder() / "name"));
    EXPECT_FALSE(std::filesystem::exists(f.supervisor->store().root() / "s-1.side.json"));
    // The old thread ends on its own and leaves the renewed record as it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A fixed pause comes before this because nothing should change, which leaves no condition to
    // poll. A late write by the old thread would show as an entry or as a changed side chat.
    auto const after = f.record([](SideChatRecord& r) { return std::pair{r.state.entries.size(), r.side_chat}; });
    EXPECT_EQ(after.first, 0u);
    EXPECT_EQ(after.second, told);
    EXPECT_EQ(f.supervisor->store().read_side_chat_state("s-1"), told);
}

TEST(SideChatNew, RenewingWithoutStartingOverOnlyClearsTheHandOverMark) {
    LifeFixture f;
    ASSERT_TRUE(f.chats->load_side_chat("s-1"));
    // The name is changed in the record alone. Starting over would lose it, and a save would bring
    // it to the store, so the checks below would notice either.
    auto const before = f.record([](SideChatRecord& r) {
        r.becoming_session = true;
        r.side_chat.name = "kept";
        return r.side_chat;
    });
    renew_side_chat(*f.chats, "s-1", false);
    EXPECT_FALSE(f.record([](SideChatRecord& r) { return r.becoming_session; }));
    EXPECT_EQ(f.record([](SideChatRecord& r) { return r.side_chat; }), before);
    EXPECT_FALSE(f.supervisor->store().read_side_chat_state("s-1")) << "nothing written";
    renew_side_chat(*f.chats, "nope", true);  // swallowed
}

TEST(SideChatDrop, DroppingMidTurnHandsTheRunnerOverAndLeavesNoFiles) {
    LifeFixture f;
    f.agent(initialize + load + prompt + permission + R"({"hang": true})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "edit it", {}));
    ASSERT_TRUE(eventually([&] { return f.pending() == 1; }));
    ASSERT_TRUE(eventually([&] { return f.side_waits(); }));
    (void)f.record([](SideChatRecord& r) {
        // Marks the ask as on screen without opening a dialog, so the drop has exactly one ask to
        // close and the host's count rises by 1.
        r.asks_on_screen.insert(collect_ask_ids(r.state.session.pending).front());
        return 0;
    });
    ASSERT_TRUE(std::filesystem::exists(f.folder()));
    auto const closed = f.host.closed_asks();

    // The drop does not end the process itself: it gives the runner to the caller, who then has to
    // kill it.
    auto runner = drop_side_chat(*f.chats, "s-1");
    ASSERT_NE(runner, nullptr);
    // Read before the reset, since the runner is needed to ask for it.
    auto const pid = runner->pid();
    runner->kill();  // the archive's step, once its locks are released
    runner.reset();
    // The record is gone, so the callback has nothing to run on and the call reports a failure.
    EXPECT_FALSE(f.chats->with_record("s-1", [](SideChatRecord&) { return 0; }));
    EXPECT_FALSE(std::filesystem::exists(f.folder()));
    EXPECT_FALSE(std::filesystem::exists(f.supervisor->store().root() / "s-1.side.json"));
    EXPECT_FALSE(f.side_waits());
    EXPECT_EQ(f.host.closed_asks(), closed + 1);
    if (pid) {
        EXPECT_TRUE(eventually([&] { return testing::leftover_members(*pid).empty(); }));
    }
    // The side chat's place beside the session goes when its thread ends, which can be after the
    // drop has returned. That is why this check polls, while those on the files and the flag do
    // not.
    EXPECT_TRUE(eventually([&] { return !f.with_slot("s-1", [](SessionSlot& s) {
        return std::find(s.live.session.beside.begin(), s.live.session.beside.end(), BesideKind::SideChat) !=
               s.live.session.beside.end();
    }); })) << "the side chat's thread ended";

    // A session that never had a side chat: only the empty side transcript is written.
    Session other = testing_support::session_record("s-3", "p1", "2026-01-01T00:00:00.000Z");
    other.agent = AgentId::ClaudeCode;
    f.add_session(other);
    (void)f.supervisor->store().write_side_transcript("s-3", {TranscriptEntry{entry::Error{}}});
    // Without a process there is no runner to hand over, so the result is null. The transcript's
    // file is still removed, and no folder is created on the way.
    EXPECT_EQ(drop_side_chat(*f.chats, "s-3"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(f.supervisor->store().root() / "s-3.side.json"));
    EXPECT_FALSE(std::filesystem::exists(*side_chat_dir(f.supervisor->store().root(), "s-3")));
}

}  // namespace
}  // namespace corvane
