// Remote control switched over the scripted fake agent: the request it reads, its answer and the
// wait's notice coming back through the inbox, and how each settles the session's state; the
// answers' table applied directly to fixture slots.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "fake_agent_launch.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/background_replies.hpp"
#include "supervisor/runner/remote_control.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/session_views.hpp"
#include "supervisor_test_support.hpp"
#include "transcript/turns.hpp"
#include "../support/eventually.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Json = acp::Json;
using testing_support::SupervisorFixture;

// The fixture's prefix; the tests never use the program's own.
constexpr std::string_view prefix = "https://remote.test/";

// Reads the whole log afresh at each call. Parsing runs without exceptions, so a line that isn't
// valid JSON, such as one half written, becomes a discarded value and is skipped. The object check
// must come first, because value() throws on anything but an object. A log that can't be opened
// gives an empty list.
std::vector<Json> remote_requests(std::filesystem::path const& log) {
    std::vector<Json> requests;
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && value.value("method", "") == remote_control_method) requests.push_back(value);
    }
    return requests;
}

// A session whose agent is the fake agent playing `script`, with its inbox kept by the test.
struct RemoteSession {
    // Declared first, because the default value of `received` and the constructor's launch both
    // use its data directory, and so that it is destroyed after the inbox.
    SupervisorFixture fixture;
    std::filesystem::path received = fixture.data.path() / "received.log";
    std::optional<Receiver<InboxMessage>> inbox;
    std::vector<InboxMessage> held;  // taken from the inbox while waiting for another message
    std::string id = "s1";

    // Adds the record, launches the agent, then wires the connection into the slot. The slot gets
    // the sending end of the inbox and the test keeps the receiving end, so a message changes the
    // session only when a test passes it to apply().
    explicit RemoteSession(std::string const& script_text, std::string first_prompt = "Fix the build") {
        auto record = testing_support::session_record(id, "p1", "2026-01-01T00:00:00.000Z");
        record.first_prompt = std::move(first_prompt);
        SessionSlot& slot = fixture.add(record);
        auto spawned = testing_support::launch_fake_agent(fixture, fixture.data.path() / "script.jsonl", script_text,
                                                          received);
        if (!spawned) return;
        // The slot's runner fields are set together under the lock, after the launch has
        // succeeded. The agent session id given here is the one the tests expect as sessionId in
        // the requests.
        auto state = fixture.supervisor->lock();
        slot.runner = std::move(spawned->connection);
        slot.inbox = std::move(spawned->inbox_sender);
        slot.acp_id = "agent-s1";
        slot.runner_generation = 1;
        inbox.emplace(std::move(spawned->inbox_receiver));
    }

    // Under the lock, with the session's slot.
    template <typename F>
    auto with_slot(F&& f) {
        // The lock lasts until the callback has returned. The plain auto return type drops
        // references, so the caller gets its own value and not a view into state that is no longer
        // locked.
        auto state = fixture.supervisor->lock();
        return f(*state, *find_slot(*state, id));
    }

    // The next message of kind T (earlier ones of other kinds are held back), or none after the guard.
    template <typename T>
    std::optional<T> wait_for(std::uint64_t request_no) {
        // Both the kind and the request number must fit. An answer and a notice for the same
        // request share a number, so the number alone would not tell them apart.
        auto const matches = [&](InboxMessage const& message) {
            auto const* got = std::get_if<T>(&message.payload);
            return got != nullptr && got->request_no == request_no;
        };
        // An earlier wait may already have taken this message from the inbox, so the held ones are
        // searched before blocking for a new one.
        for (auto it = held.begin(); it != held.end(); ++it)
            if (matches(*it)) {
                // The payload is moved out before the erase, which invalidates the iterator.
                T found = std::get<T>(std::move(it->payload));
                held.erase(it);
                return found;
            }
        // Limits the wait to 20 seconds of real time, apart from the fixture's clock. The stop
        // source is declared before the thread that refers to it, so it outlives that thread.
        std::stop_source stop;
        std::jthread guard([&stop](std::stop_token own) {
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            // The predicate never holds, so the wait ends only by timeout or by the guard's own
            // stop. Only a timeout may stop the receive. On return the jthread's destructor
            // requests its stop and joins, which ends the guard at once rather than after 20
            // seconds.
            if (!woken.wait_for(lock, own, 20s, [] { return false; }) && !own.stop_requested()) stop.request_stop();
        });
        while (auto message = inbox->recv(stop.get_token())) {
            // The constructor set the slot's runner generation to 1, and every message taken from
            // the inbox must carry it, including those of another kind.
            EXPECT_EQ(message->generation, 1u);
            if (matches(*message)) return std::get<T>(std::move(message->payload));
            // Kept rather than dropped, so a test may wait for messages in another order than they
            // arrived.
            held.push_back(std::move(*message));
        }
        ADD_FAILURE() << "the inbox got no such message";
        return std::nullopt;
    }

    // Waits until the agent got `count` remote-control requests.
    std::vector<Json> requests(std::size_t count) {
        // Polls until the log holds at least `count` requests, then demands exactly that many:
        // with a count of 1, two requests in the log end the polling but fail the check. The
        // polling result can be ignored because the comparison also reports a timeout. The list
        // may still be shorter than asked, so callers check its size before indexing.
        std::vector<Json> got;
        (void)tests::eventually([&] {
            got = remote_requests(received);
            return got.size() >= count;
        });
        EXPECT_EQ(got.size(), count);
        return got;
    }

    // Runs the handler by hand under the lock, so a test can look at the state just before and
    // just after a message takes effect.
    void apply(InboxMessage::RemoteControlAnswer const& answer) {
        with_slot([&](SupervisorState& state, SessionSlot& slot) {
            handle_remote_control_answer(*fixture.supervisor, state, slot, answer);
        });
    }
    void apply(InboxMessage::RemoteControlUnanswered const& notice) {
        with_slot([&](SupervisorState& state, SessionSlot& slot) {
            handle_remote_control_unanswered(*fixture.supervisor, state, slot, notice);
        });
    }
    std::optional<RemoteControl> remote() {
        return with_slot([](SupervisorState&, SessionSlot& slot) { return slot.live.session.remote; });
    }
};

TEST(RemoteControl, ASwitchOnSettlesByTheAgentsAnswer) {
    // `bridge` is what the slot must hold once the answer is applied, where none means the old id
    // was cleared. `turned_off_again` marks the cases where a second request, to switch off, must
    // follow.
    struct Case {
        std::string name;
        std::string result;
        RemoteControl expected;
        std::optional<std::string> bridge;
        bool turned_off_again = false;
    };
    std::string const host_only = std::string(prefix.substr(0, prefix.size() - 1)) + ".example/code/1";
    // An answer with a wrong address or an empty bridge id ends as Refused without words, and the
    // agent is told to switch off again. A plain refusal keeps the agent's words and sends nothing
    // more.
    Case const cases[] = {
        {"address", R"({"answer": {"session_url": "https://remote.test/code/abc", "bridge_session_id": "b-1"}})",
         RemoteControl::On{"https://remote.test/code/abc"}, "b-1"},
        {"the prefix itself", R"({"answer": {"session_url": "https://remote.test/", "bridge_session_id": "b-2"}})",
         RemoteControl::On{"https://remote.test/"}, "b-2"},
        {"http", R"({"answer": {"session_url": "http://remote.test/code/abc", "bridge_session_id": "b-3"}})",
         RemoteControl::Refused{}, std::nullopt, true},
        {"a longer host", R"({"answer": {"session_url": ")" + host_only + R"(", "bridge_session_id": "b-4"}})",
         RemoteControl::Refused{}, std::nullopt, true},
        {"no bridge", R"({"answer": {"session_url": "https://remote.test/code/abc", "bridge_session_id": ""}})",
         RemoteControl::Refused{}, std::nullopt, true},
        {"refused with words", R"({"refused": "Remote Control is off for your organisation."})",
         RemoteControl::Refused{false, "Remote Control is off for your organisation."}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteSession session(R"({"on": "_corvane/remoteControl", "result": )" + c.result + "}\n");
        session.with_slot([&](SupervisorState&, SessionSlot& slot) {
            // Stored before the request so that it goes out as reattachSessionId. The answer then
            // replaces it with the new id or clears it, which the check on the slot's bridge tells
            // apart from leaving it alone.
            slot.remote_bridge = "old-bridge";
            set_remote_control(slot.live, RemoteControl::TurningOn{});
            request_remote_control(*session.fixture.supervisor, slot, true);
            // The count starts at 0, so the first request gets number 1. The answer and the wait's
            // notice are both looked up by that number.
            EXPECT_EQ(slot.remote_request, 1u);
        });
        auto const answer = session.wait_for<InboxMessage::RemoteControlAnswer>(1);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->enabling);
        session.apply(*answer);
        EXPECT_EQ(session.remote(), std::optional<RemoteControl>(c.expected));
        session.with_slot([&](SupervisorState&, SessionSlot& slot) { EXPECT_EQ(slot.remote_bridge, c.bridge); });

        // The wait's notice after an answer finds the state moved on and changes nothing.
        session.fixture.clock.advance(default_remote_wait);
        // The notice arrives although the request was answered, so the answer doesn't cancel the
        // wait. It is the handler that has to ignore it.
        auto const notice = session.wait_for<InboxMessage::RemoteControlUnanswered>(1);
        ASSERT_TRUE(notice);
        session.apply(*notice);
        EXPECT_EQ(session.remote(), std::optional<RemoteControl>(c.expected));

        auto const sent = session.requests(c.turned_off_again ? 2 : 1);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0]["params"], (Json{{"sessionId", "agent-s1"},
                                           {"enabled", true},
                                           {"name", "Fix the build"},
                                           {"reattachSessionId", "old-bridge"}}));
        if (c.turned_off_again && sent.size() == 2) {
            // The whole object is compared, so a request to switch off must carry neither a name
            // nor a bridge to reattach to.
            EXPECT_EQ(sent[1]["params"], (Json{{"sessionId", "agent-s1"}, {"enabled", false}}));
        }
    }
}

TEST(RemoteControl, NoAnswerSettlesAfterTheWait) {
    struct Case {
        bool enabling;
        RemoteControl from;
        RemoteControl expected;
    };
    // Silence is settled in the direction of off: an unanswered switch on becomes Refused without
    // words, and an unanswered switch off becomes Off.
    Case const cases[] = {
        {true, RemoteControl::TurningOn{}, RemoteControl::Refused{}},
        {false, RemoteControl::TurningOff{"https://remote.test/x"}, RemoteControl::Off{}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.enabling);
        // The agent reads the request and never answers it.
        RemoteSession session("{\"expect\": \"_corvane/remoteControl\"}\n{\"hang\": true}\n",
                              "A first line\r\nand a second");
        Clock::Instant started{};
        session.with_slot([&](SupervisorState&, SessionSlot& slot) {
            // Set before the request is made, so that the wait it starts is the 5 seconds by which
            // the clock is advanced below.
            slot.remote_wait = 5s;
            set_remote_control(slot.live, c.from);
            started = session.fixture.clock.now();
            request_remote_control(*session.fixture.supervisor, slot, c.enabling);
        });
        session.fixture.clock.advance(5s);
        auto const notice = session.wait_for<InboxMessage::RemoteControlUnanswered>(1);
        ASSERT_TRUE(notice);
        EXPECT_GE(session.fixture.clock.now() - started, 5s);
        session.apply(*notice);
        EXPECT_EQ(session.remote(), std::optional<RemoteControl>(c.expected));
        // Checked for both directions: even where the outcome is Off, the request must have
        // reached the agent. The name is looked at only for a switch on. It ends before the
        // "\r\n", so the carriage return is not part of it.
        auto const sent = session.requests(1);
        if (c.enabling && !sent.empty()) {
            // Without a bridge to reattach to, the request names the session and the name is kept.
            EXPECT_EQ(sent[0]["params"]["name"], "A first line");
            EXPECT_FALSE(sent[0]["params"].contains("reattachSessionId"));
            session.with_slot([](SupervisorState&, SessionSlot& slot) { EXPECT_EQ(slot.remote_name, "A first line"); });
        }
    }
}

// A fixture slot starts with no connection, inbox or agent session id. The request must then leave
// no trace: its number stays 0 and no timer is pending, so no notice can come later for something
// that was never sent.
TEST(RemoteControl, NothingIsSentWithoutAProcessAnInboxOrAnAgentSession) {
    SupervisorFixture fixture;
    SessionSlot& slot = fixture.add(testing_support::session_record("s1", "p1", "2026-01-01T00:00:00.000Z"));
    auto state = fixture.supervisor->lock();
    request_remote_control(*fixture.supervisor, slot, true);
    EXPECT_EQ(slot.remote_request, 0u);
    EXPECT_EQ(fixture.supervisor->timers().pending(), 0u);
}

// --- The answers' table on fixture slots ------------------------------------------------------------

class RemoteAnswers : public ::testing::Test {
protected:
    // Binds the reference to the slot the fixture has just added, which works only because
    // `fixture` is declared before `slot`.
    RemoteAnswers() : slot(fixture.add(testing_support::session_record("s1", "p1", "2026-01-01T00:00:00.000Z"))) {}

    // Calls the handler with a made-up reply and no agent process. No request is made here, so
    // each test sets slot.remote_request itself to decide whether the number given is current or
    // stale.
    void answer(std::uint64_t request_no, bool enabling, acp::RpcReply reply) {
        auto state = fixture.supervisor->lock();
        handle_remote_control_answer(*fixture.supervisor, *state, slot,
                                     InboxMessage::RemoteControlAnswer{request_no, enabling, std::move(reply)});
    }
    static acp::RpcReply address(std::string bridge) {
        return Json{{"answer", {{"session_url", "https://remote.test/s"}, {"bridge_session_id", std::move(bridge)}}}};
    }

    SupervisorFixture fixture;
    SessionSlot& slot;
};

// Request 2 is current, so the answer to request 1 must not end TurningOn, yet the bridge id it
// brings is stored.
TEST_F(RemoteAnswers, AStaleAnswerKeepsOnlyTheBridgeId) {
    set_remote_control(slot.live, RemoteControl::TurningOn{});
    slot.remote_request = 2;
    answer(1, true, address("b-old"));
    EXPECT_EQ(slot.live.session.remote, std::optional<RemoteControl>(RemoteControl::TurningOn{}));
    EXPECT_EQ(slot.remote_bridge, "b-old");

    // A stale refusal changes nothing at all. A refusal of the current request would clear the
    // bridge id, as the scripted switch-on cases show.
    answer(1, true, Json{{"refused", "no"}});
    EXPECT_EQ(slot.live.session.remote, std::optional<RemoteControl>(RemoteControl::TurningOn{}));
    EXPECT_EQ(slot.remote_bridge, "b-old");

    // The current request decides.
    answer(2, true, address("b-new"));
    EXPECT_EQ(slot.live.session.remote, std::optional<RemoteControl>(RemoteControl::On{"https://remote.test/s"}));
    EXPECT_EQ(slot.remote_bridge, "b-new");
}

TEST_F(RemoteAnswers, SwitchingOffFollowsTheAnswer) {
    struct Case {
        std::string name;
        std::optional<RemoteControl> from;
        acp::RpcReply reply;
        std::optional<RemoteControl> expected;
    };
    // TurningOff carries the address, so a refused switch off can go back to On with the same
    // link.
    RemoteControl const turning_off = RemoteControl::TurningOff{"https://remote.test/s"};
    // A null or missing answer counts as turned off. A refusal or an error from the agent puts On
    // back. A failure of the connection itself says nothing about the agent's choice and leaves
    // TurningOff as it is. The last two rows show that a session not in TurningOff is untouched by
    // such an answer.
    Case const cases[] = {
        {"turned off", turning_off, Json{{"answer", nullptr}}, RemoteControl::Off{}},
        {"answer missing", turning_off, Json::object(), RemoteControl::Off{}},
        {"refused", turning_off, Json{{"refused", true}}, RemoteControl::On{"https://remote.test/s"}},
        {"an error", turning_off, std::unexpected(acp::RpcError(Json{{"code", -32603}, {"message", "no"}})),
         RemoteControl::On{"https://remote.test/s"}},
        {"the connection's own failure", turning_off,
         std::unexpected(acp::RpcError::client(acp::client_error_code, "agent process exited")), turning_off},
        {"not turning off", RemoteControl::On{"https://remote.test/s"}, Json{{"answer", nullptr}},
         RemoteControl::On{"https://remote.test/s"}},
        {"no state", std::nullopt, Json{{"answer", nullptr}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one slot, so each sets the state and the request number anew.
        slot.live.session.remote = c.from;
        slot.remote_request = 1;
        answer(1, false, c.reply);
        EXPECT_EQ(slot.live.session.remote, c.expected);
    }
}

TEST_F(RemoteAnswers, APersonsWishBecomesTheDefaultUnlessTheAgentsRecordChanged) {
    // `revision_moved` means that the agents' record changed between the request and its answer.
    // `default_set` says whether the wish must be written to that record, and `asker_after` who is
    // still noted as asking.
    struct Case {
        std::string name;
        RemoteAsker asker;
        bool revision_moved;
        bool enabling;
        acp::RpcReply reply;
        bool default_set;
        RemoteAsker asker_after;
    };
    // Only a person's wish, confirmed by the agent and with the revision unchanged, becomes the
    // default. When the answer is missing on a switch off, the default stays as it was and the
    // person remains noted as the asker, whereas the other rows clear the asker.
    Case const cases[] = {
        {"on", RemoteAsker::Person, false, true, address("b"), true, RemoteAsker::None},
        {"off", RemoteAsker::Person, false, false, Json{{"answer", nullptr}}, true, RemoteAsker::None},
        {"stale revision", RemoteAsker::Person, true, true, address("b"), false, RemoteAsker::None},
        {"asked by a new session", RemoteAsker::NewSession, false, true, address("b"), false, RemoteAsker::None},
        {"off with the answer missing", RemoteAsker::Person, false, false, Json::object(), false,
         RemoteAsker::Person},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t revision = 0;
        {
            auto state = fixture.supervisor->lock();
            // Starts from the opposite of the wish, so a default that was set can be told from one
            // that was left alone.
            state->agents.remote_control = !c.enabling;
            slot.remote_asker = c.asker;
            // The slot notes the current revision first. Raising the shared one afterwards leaves
            // the slot one behind, as if the record had been edited while the request was under
            // way.
            slot.remote_revision = state->agents_revision;
            if (c.revision_moved) ++state->agents_revision;
            revision = state->agents_revision;
            slot.remote_request = 1;
            RemoteControl const from = c.enabling ? RemoteControl(RemoteControl::TurningOn{})
                                                  : RemoteControl(RemoteControl::TurningOff{"https://remote.test/s"});
            set_remote_control(slot.live, from);
        }
        (void)testing_support::drain(fixture.writes);
        // The lock was released at the end of the block above, because answer() takes it itself.
        // The writes were drained just before, so those counted below come from this answer alone.
        answer(1, c.enabling, c.reply);
        auto state = fixture.supervisor->lock();
        EXPECT_EQ(state->agents.remote_control, c.default_set ? c.enabling : !c.enabling);
        // Setting the default raises the revision by exactly one and queues exactly one write of
        // the agents' record. When it isn't set, neither happens.
        EXPECT_EQ(state->agents_revision, revision + (c.default_set ? 1 : 0));
        EXPECT_EQ(testing_support::only<StoreWrite::Agents>(testing_support::drain(fixture.writes)).size(),
                  c.default_set ? 1u : 0u);
        EXPECT_EQ(slot.remote_asker, c.asker_after);
    }
}

TEST(RemoteControlAddress, BeginsWithThePrefixByteForByteAndIsNotTrimmed) {
    for (std::string const site : {"https://rc.example/", "https://remote-control.site.example/"}) {
        std::string const host = site.substr(8, site.size() - 9);
        struct Case {
            std::string url;
            bool kept;
        };
        // The prefix's final slash matters: the site without it is refused, and so is a host that
        // merely begins with the same name. Upper case in the scheme or a leading space also
        // fails, since nothing is normalised before comparing.
        for (auto const& [url, kept] : std::vector<Case>{
                 {site, true},
                 {site + "code/abc", true},
                 {site.substr(0, site.size() - 1), false},
                 {"http://" + host + "/code/abc", false},
                 {"HTTPS://" + host + "/code/abc", false},
                 {"https://" + host + ".evil.example/code", false},
                 {"https://" + host + "x/code", false},
                 {" " + site + "code/abc", false},
                 {site + "code/abc\n", true},  // the address as given: nothing is trimmed away
                 {"", false},
             }) {
            // The bridge id is filled in each time, so the address alone decides the outcome.
            acp::RpcReply const reply = Json{{"answer", {{"session_url", url}, {"bridge_session_id", "b"}}}};
            auto const outcome = read_remote_outcome(reply, true, site);
            auto const* address = std::get_if<remote_outcome::Address>(&outcome);
            EXPECT_EQ(address != nullptr, kept) << site << " | " << url;
            if (address != nullptr) {
                // Compares the whole address, so the case ending in a newline must come back with
                // that newline.
                EXPECT_EQ(address->url, url);
            }
        }
    }
}

TEST(SessionNoticeName, IsTheCardOrTheFirstLineOfTheFirstPrompt) {
    struct Case {
        SessionOrigin origin;
        std::string first_prompt;
        std::string expected;
    };
    std::string const sixty(60, 'a');
    // The limit is 60 characters, including the ellipsis: 100 letters become 59 and "…", while
    // exactly 60 stay whole. Characters are counted, not bytes: "é" and 59 letters take 61 bytes
    // in UTF-8 but are kept. A card without a title falls back to the prompt, and the first line
    // is taken before it is shortened.
    Case const cases[] = {
        {SessionOrigin::Card{"C-12", "Fix the login"}, "ignored", "C-12 Fix the login"},
        {SessionOrigin::Card{"C-12", std::nullopt}, "The prompt", "The prompt"},
        {SessionOrigin::Task{}, "first\r\nsecond", "first"},
        {SessionOrigin::Task{}, sixty, sixty},
        {SessionOrigin::Task{}, std::string(100, 'b'), std::string(59, 'b') + "…"},
        {SessionOrigin::Task{}, std::string(61, 'b') + "\nmore", std::string(59, 'b') + "…"},
        {SessionOrigin::Task{}, "é" + std::string(59, 'c'), "é" + std::string(59, 'c')},
    };
    for (auto const& c : cases) {
        Session session;
        session.origin = c.origin;
        session.first_prompt = c.first_prompt;
        EXPECT_EQ(untitled_session_name(session), c.expected) << c.first_prompt;
    }
}

}  // namespace
}  // namespace corvane
