// Forks and the side chat's ground: the answers a fork gets by rule, the hooks check, the one-file
// rule, the slash-command test, the side chat's channel, and the fork handshake against a peer
// that plays the agent over a socket pair.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acp_test_support.hpp"
#include "agents/claude/claude_hooks.hpp"
#include "store/session_store.hpp"
#include "store/side_chat_files.hpp"
#include "util/launcher_script.hpp"
#include "json/json.hpp"
#include "side_chat/fork/fork_answers.hpp"
#include "side_chat/fork/fork_handshake.hpp"
#include "side_chat/side_chat_channel.hpp"
#include "side_chat/side_chat_start.hpp"
#include "supervisor/person_messages.hpp"

namespace corvane {
namespace {

using acp::Json;
using acp::testing::SocketPeer;
using acp::testing::TempDir;

// Starts the client's end of a connection over the peer's streams, with no child process behind
// it. value() throws if the start fails, so a broken set-up ends the test here. Tests that look
// just at what the client writes leave deliver empty.
std::shared_ptr<acp::AcpConnection> connect(SocketPeer& peer, acp::AgentMessageSink deliver = {}) {
    return acp::AcpConnection::start(acp::ConnectionSetup{.streams = peer.streams(), .process = nullptr,
                                                          .deliver = std::move(deliver), .hook = {}, .log_path = {}}).value();
}

// Reads one line and parses it, giving a null Json when the line does not parse. ScriptedFork's
// thread takes that null as the end of its script.
Json next_json(SocketPeer& peer) {
    auto line = peer.read_line();
    auto value = json::parse_value(line);
    return value ? *value : Json();
}

// Runs a table of requests through answer_fork_request and compares the reply read at the peer's
// end, id and result both. A last request, for a method that forks are not served, goes through
// answer_fork_message and must come back as an error.
TEST(ForkAnswers, EachRequestGetsItsRuleAnswer) {
    Json const all = Json::parse(R"([{"kind":"allow_once","optionId":"a1"},{"kind":"allow_always","optionId":"a2"},
        {"kind":"reject_once","optionId":"r1"},{"kind":"reject_always","optionId":"r2"}])");
    // The selected answer nests one outcome in another: the outer key holds an object whose own
    // "outcome" says "selected" beside the option's id.
    auto const selected = [](char const* id) { return Json{{"outcome", {{"optionId", id}, {"outcome", "selected"}}}}; };
    Json const cancelled{{"outcome", {{"outcome", "cancelled"}}}};
    // Accepts a read of /v and nothing else. The tool's name is optional, and an absent one
    // compares unequal to "Read", so a call whose tool is unknown is refused.
    ToolRule const allow_read = [](std::optional<std::string> const& tool, Json const& input) {
        return tool == "Read" && input.value("file_path", "") == "/v";
    };
    struct Case {
        char const* name;
        char const* method;
        Json params;
        bool rule;
        Json answer;
    };
    // With all four options and no rule, r1 is expected, not r2: reject_once goes before
    // reject_always. Where no usable reject option is offered, as with a numeric id, the answer is
    // cancelled, not an allow. A rule that would let the call through still ends in r when
    // allow_always is the sole allow option, so a standing permission is not granted.
    Case const cases[] = {
        {"no rule rejects once first", "session/request_permission", {{"options", all}}, false, selected("r1")},
        {"only reject_always", "session/request_permission",
         {{"options", Json::parse(R"([{"kind":"allow_once","optionId":"a"},{"kind":"reject_always","optionId":"r"}])")}},
         false, selected("r")},
        {"no option of the kind", "session/request_permission",
         {{"options", Json::parse(R"([{"kind":"allow_once","optionId":"a"}])")}}, false, cancelled},
        {"numeric option id", "session/request_permission",
         {{"options", Json::parse(R"([{"kind":"reject_once","optionId":7}])")}}, false, cancelled},
        {"options not an array", "session/request_permission", {{"options", "x"}}, false, cancelled},
        {"allowed, no allow_once", "session/request_permission",
         {{"toolCall", {{"title", "Read"}, {"rawInput", {{"file_path", "/v"}}}, {"toolCallId", "c"}}},
          {"options", Json::parse(R"([{"kind":"allow_always","optionId":"a2"},{"kind":"reject_once","optionId":"r"}])")}},
         true, selected("r")},
        {"empty rawInput takes the memory's", "session/request_permission",
         {{"toolCall", {{"rawInput", Json::object()}, {"toolCallId", "known"}}}, {"options", all}}, true, selected("a1")},
        {"elicitation declined", "elicitation/create", {{"message", "?"}}, false, Json{{"action", "decline"}}},
    };
    for (auto const& c : cases) {
        // A new peer and connection for each case, so the one line read below can only be the
        // reply to this case's request.
        SocketPeer peer;
        auto connection = connect(peer);
        // The memory knows the call "known" as a Read of /v. The case with an empty rawInput
        // carries just that id, so the tool and path must be found here for the rule to accept it
        // and a1 to be selected.
        ToolCallMemory memory{.calls = {}, .agent = AgentId::ClaudeCode};
        memory.calls.tool_names["known"] = "Read";
        memory.calls.inputs["known"] = Json{{"file_path", "/v"}};
        // An empty ToolRule stands for having no rule. The 5 is the request's id, which the reply
        // has to repeat.
        answer_fork_request(*connection, 5, c.method, c.params, c.rule ? allow_read : ToolRule{}, memory);
        Json const line = next_json(peer);
        EXPECT_EQ(line.value("id", Json()), Json(5)) << c.name;
        EXPECT_EQ(line.value("result", Json()), c.answer) << c.name << ": " << line.dump();
    }
    SocketPeer peer;
    auto connection = connect(peer);
    // A file read goes unserved although the client side of the protocol has such a method. The
    // fork must get JSON-RPC's "method not found" code, not silence, or it would go on waiting for
    // a reply.
    answer_fork_message(*connection, acp::AgentRequest{"fs/read_text_file", "x", Json()}, AgentId::ClaudeCode);
    Json const error = next_json(peer);
    EXPECT_EQ(error["error"]["code"], -32601);
    EXPECT_EQ(error["error"]["message"], "not served to a fork");
}

// Writes up to four settings files for each case and checks which of them decides whether hooks
// are off, and whether the refusal sends the person to an admin or to their own settings.
TEST(ForkAnswers, HooksCheckReadsTheFourSettingsFiles) {
    std::string const organisation = "Hooks are turned off by your organisation's Claude Code settings, and this needs one "
                                     "to stay read-only. Ask your admin to turn them back on.";
    std::string const settings = "Hooks are turned off in Claude Code's settings, and this needs one to stay read-only. "
                                 "Turn them back on (disableAllHooks) to use it.";
    struct Case {
        char const* managed;
        char const* local;
        char const* project;
        char const* user;
        std::optional<std::string> refusal;
    };
    // The files rank managed, local, project, user, and the first that holds a boolean
    // disableAllHooks decides. So local false beats project true, and managed false beats local
    // true. A broken local file is passed over, which lets the project's true count, and the
    // string "true" is no boolean. A managed allowManagedHooksOnly refuses by itself, with the
    // organisation's text.
    Case const cases[] = {
        {"", "", "", "", std::nullopt},
        {R"({"allowManagedHooksOnly":true})", R"({"disableAllHooks":false})", "", "", organisation},
        {R"({"disableAllHooks":false})", R"({"disableAllHooks":true})", "", "", std::nullopt},
        {R"({"disableAllHooks":true})", "", "", "", organisation},
        {"", R"({"disableAllHooks":false})", R"({"disableAllHooks":true})", "", std::nullopt},
        {"", "{broken", R"({"disableAllHooks":true})", "", settings},
        {"", "", "", R"({"disableAllHooks":true})", settings},
        {"", R"({"disableAllHooks":"true"})", "", "", std::nullopt},
    };
    // A fork that relies on a hook to stay read-only, which is the kind of start the refusals
    // below apply to.
    RunnerSpec start;
    start.fork = ForkDescription{"c"};
    start.fork_kind = 2;
    start.read_only_by_hook = true;
    for (auto const& c : cases) {
        // A directory of its own for each case keeps one row's files from being read in the next.
        TempDir dir;
        auto const work = dir.path() / "work";
        auto const home = dir.path() / "home";
        auto const write = [](std::filesystem::path const& path, char const* text) {
            // An empty text leaves the file absent, so the check also meets missing files and
            // missing directories.
            if (*text == '\0') return;
            std::filesystem::create_directories(path.parent_path());
            // The stream is a temporary, closed at the end of this statement, so the whole text is
            // on disk before the check reads it.
            std::ofstream(path) << text;
        };
        write(dir.path() / "managed.json", c.managed);
        write(work / ".claude" / "settings.local.json", c.local);
        write(work / ".claude" / "settings.json", c.project);
        write(home / ".claude" / "settings.json", c.user);
        EXPECT_EQ(check_hooks_enabled(start, work, home, dir.path() / "managed.json"), c.refusal)
            << c.managed << c.local << c.project << c.user;
        // The same files must bring no refusal when the start does not depend on a hook: disabled
        // hooks matter just to a fork that needs one.
        RunnerSpec not_read_only = start;
        not_read_only.read_only_by_hook = false;
        EXPECT_EQ(check_hooks_enabled(not_read_only, work, home, dir.path() / "managed.json"), std::nullopt);
    }
}

// The rule matches the tool's name exactly, case included, and compares the path under file_path.
// The right path under the key "path" does not count, and Bash is refused even when its input
// names the allowed file.
TEST(ForkAnswers, TheOneFileRuleAllowsOnlyItsOwnFile) {
    struct Case {
        char const* tool;
        Json input;
        bool allowed;
    };
    for (auto const& c : {Case{"Edit", {{"file_path", "/v/view.html"}}, true},
                          Case{"Read", {{"file_path", "/v/view.html"}}, true},
                          Case{"read", {{"file_path", "/v/view.html"}}, false},
                          Case{"Write", {{"file_path", "/v/other.html"}}, false},
                          Case{"Bash", {{"file_path", "/v/view.html"}}, false},
                          Case{"Write", {{"path", "/v/view.html"}}, false}}) {
        EXPECT_EQ(fork_tool_allowed("/v/view.html")(std::string(c.tool), c.input), c.allowed) << c.tool << c.input;
    }
}

// Two ways of deciding, by whether the agent's command names are known. With names, the first word
// must be one of them, in the same case. Without names its shape decides.
TEST(SlashCommands, FirstWordDecides) {
    std::vector<std::string> const claude{"review", "clear"};
    struct Case {
        char const* text;
        bool with_names;
        bool command;
    };
    // Leading blanks are skipped, so "  \t/review" is a command. /compact is refused when the list
    // lacks it, but "/compact now" passes when there is no list. With no list, a second slash or a
    // dot marks a path or file name, so /tmp/x and /notes.md stay ordinary text.
    for (auto const& c : {Case{"/clear the rest", true, true}, Case{"/Clear", true, false},
                          Case{"  \t/review", true, true}, Case{"/compact", true, false},
                          Case{"/compact now", false, true}, Case{"/tmp/x", false, false},
                          Case{"/notes.md", false, false}, Case{"/", false, false}, Case{"   ", false, false},
                          Case{"clear", true, false}}) {
        EXPECT_EQ(is_slash_command(c.text, c.with_names ? claude : std::vector<std::string>{}), c.command) << c.text;
    }
    // Slashes at the front of a listed name do not count in the comparison: a name listed as //x
    // still matches /x.
    EXPECT_TRUE(is_slash_command("/x", {"//x"}));
}

// The start differs by agent: Claude Code gets a message target and a hook that carries the
// program's path and that target, while Opencode gets neither.
TEST(SideChatStart, ASideChatStartsAsAForkWithItsHook) {
    auto const claude = side_chat_runner_start(AgentId::ClaudeCode, "/opt/corvane", "the session");
    EXPECT_EQ(claude.fork_kind, 2);
    EXPECT_TRUE(claude.refuses_commands && claude.without_session_chrome);
    EXPECT_EQ(claude.beside, BesideKind::SideChat);
    EXPECT_EQ(claude.message_target, "the session");
    EXPECT_EQ(claude.hook, RunnerHook(runner_hook::SideChatHookMode{"/opt/corvane", "the session"}));
    auto const opencode = side_chat_runner_start(AgentId::Opencode, "/opt/corvane", "the session");
    EXPECT_FALSE(opencode.message_target.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(opencode.hook));
    // The length 3 keeps the zero byte inside the string; without it the string would end after
    // "a". Such a name has to be turned down with an error before it is used for a hook.
    auto const nul = make_side_chat_hook(AgentId::ClaudeCode, std::string("a\0b", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_TRUE(nul.error().message.starts_with("The side chat's hook could not be named: "));
}

// What the session's agent runs before each SendMessage: over the `name` file the store wrote, it
// prints the deny answer for a message to the side chat and nothing otherwise.
TEST(SideChatStart, TheSessionsGuardReadsTheNameFileTheStoreWrote) {
    TempDir dir;
    auto store = SessionStore::open(dir.path());
    SideChat side;
    // The name holds both kinds of quote: the apostrophe tries the shell quoting and the double
    // quotes try the JSON escaping. A plain name would pass even if one of them were missing.
    side.name = "O'Brien \"x\"";
    store.write_side_chat_state("s1", side);
    auto const script = side_chat_guard_script(store.root() / "side-chat" / "s1" / "name");
    // Runs the script as a hook would be run, with the event on its standard input. popen starts a
    // shell of its own, which takes off one layer of quotes, so the script is quoted once to reach
    // the inner sh unchanged.
    auto const run = [&](std::string const& event) {
        auto const input = dir.write("event.json", event);
        std::string const command = "/bin/sh -c " + shell_quoted(script) + " < " + shell_quoted(input.string());
        std::FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        // Reads to the end of the output before pclose, so a reply longer than one buffer is still
        // gathered whole.
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        ::pclose(pipe);
        return out;
    };
    EXPECT_EQ(run(R"({"tool_name":"SendMessage","tool_input":{"to":"O'Brien \"x\"","message":"m"}})"),
              side_chat_hook_reply_text(side.name));
    // The same recipient, but the event carries an agent_id, and the guard then prints nothing.
    EXPECT_EQ(run(R"({"tool_name":"SendMessage","agent_id":"a","tool_input":{"to":"O'Brien \"x\""}})"), "");
    EXPECT_EQ(run(R"({"tool_name":"SendMessage","tool_input":{"to":"someone"}})"), "");
    // Inside single quotes an apostrophe is written by closing the quote, adding an escaped one
    // and opening it again. The trailing "|| true" makes the command exit with success even when
    // the program fails.
    EXPECT_EQ(side_chat_hook_command("/opt/my app/corvane", "O'Brien"),
              "'/opt/my app/corvane' --side-chat-hook 'O'\\''Brien' || true");
}

TEST(SideChatChannel, MessagesQueueOldGenerationsDropAndWakeEndsTheWait) {
    auto inbox = make_side_chat_inbox();
    // Agent events carry the generation of the process they came from, and those with another
    // number than the inbox's are dropped.
    inbox.generation = 2;
    auto batch = [](char const* method) {
        acp::AgentBatch b;
        b.add_read(acp::AgentNotification{method, Json()});
        return b;
    };
    ASSERT_TRUE(inbox.sender.send(side_chat_event::Message{SideChatMessage{"m1", "one", {}, false}}));
    ASSERT_TRUE(inbox.sender.send(side_chat_event::Agent{batch("old"), 1}));
    ASSERT_TRUE(inbox.sender.send(side_chat_event::Message{SideChatMessage{"m2", "two", {}, true}}));
    ASSERT_TRUE(inbox.sender.send(side_chat_event::Agent{batch("new"), 2}));
    // One wait goes through all four events: m1 is queued, "old" is dropped because its generation
    // is 1, m2 is queued, and "new" of generation 2 is returned. The person's messages must
    // survive in order while the wait looks for the agent.
    auto got = wait_side_chat_event(inbox, std::chrono::seconds(60));
    ASSERT_TRUE(std::holds_alternative<side_chat_wait::Agent>(got));
    EXPECT_EQ(std::get<acp::AgentNotification>(std::get<side_chat_wait::Agent>(got).message).method, "new");
    ASSERT_EQ(inbox.queue.size(), 2u);
    EXPECT_EQ(inbox.queue[0].entry_id, "m1");
    EXPECT_EQ(inbox.queue[1].entry_id, "m2");

    // A zero limit takes what is already there and does not block. TimedOut shows that the dropped
    // batch left nothing behind.
    EXPECT_TRUE(std::holds_alternative<side_chat_wait::TimedOut>(wait_side_chat_event(inbox, {})));
    // A wake has no result of its own: it ends the long wait early and is reported as TimedOut, so
    // a caller must look at its own state to learn why it was woken.
    ASSERT_TRUE(inbox.sender.send(side_chat_event::Wake{}));
    EXPECT_TRUE(std::holds_alternative<side_chat_wait::TimedOut>(wait_side_chat_event(inbox, std::chrono::seconds(60))));

    // The route delivers to the handshake until the hand-over, which moves what still waits there
    // first, under the process's generation.
    SideChatWait mine;
    auto [handshake, incoming] = channel<acp::AgentBatch>();
    // The route tags what it hands over with generation 3, the number the inbox must have when the
    // events are read.
    auto route = MessageRoute::create(handshake, 3);
    route->deliver(batch("during"));
    // Taking "during" out here leaves just "after-last-wait" in the handshake's channel for the
    // hand-over to move.
    ASSERT_TRUE(incoming.try_recv().has_value()) << "the handshake takes it";
    route->deliver(batch("after-last-wait"));
    // Moves the leftover to the inbox before later deliveries go straight there, which keeps the
    // agent's order across the switch.
    route->hand_over(incoming, inbox.sender);
    route->deliver(batch("straight"));
    // The generation is compared when an event is read, not when it is sent, so setting it after
    // the deliveries is early enough. Left at 2, both batches would be dropped.
    inbox.generation = 3;
    // The loop collects methods until a wait returns something other than an agent message, here
    // the TimedOut of a zero limit. The result is kept in a variable outside the loop because the
    // pointer to its message points into it.
    std::vector<std::string> order;
    while (auto* got = std::get_if<side_chat_wait::Agent>(&(mine = wait_side_chat_event(inbox, {}))))
        order.push_back(std::get<acp::AgentNotification>(got->message).method);
    EXPECT_EQ(order, (std::vector<std::string>{"after-last-wait", "straight"}));
}

// A run can end in the middle of one of its agent's batches: what is left of it belongs to that
// process and never reaches the one started next, whether a turn or the thread between turns reads it.
TEST(SideChatChannel, TheRestOfAStoppedProcesssBatchNeverReachesTheNextProcess) {
    auto batch = [](std::vector<char const*> methods) {
        acp::AgentBatch b;
        for (auto const* method : methods) b.add_read(acp::AgentNotification{method, Json()});
        return b;
    };
    // Gives "(none)" for a wait that ended without an agent message, so a comparison fails with
    // readable text instead of a throw from std::get.
    auto method_of = [](SideChatWait const& got) {
        auto const* agent = std::get_if<side_chat_wait::Agent>(&got);
        return agent ? std::get<acp::AgentNotification>(agent->message).method : std::string("(none)");
    };
    // Both readers are tried, the wait used during a turn and take_unread used between turns,
    // since each could come upon the stale rest first.
    for (bool const by_turn : {true, false}) {
        auto inbox = make_side_chat_inbox();
        inbox.generation = 2;
        ASSERT_TRUE(inbox.sender.send(side_chat_event::Agent{batch({"old-1", "old-2", "old-3"}), 2}));
        // A wait hands out one message of a batch. old-2 and old-3 stay behind in the inbox,
        // already past the point where their event was received.
        EXPECT_EQ(method_of(wait_side_chat_event(inbox, std::chrono::seconds(60))), "old-1");
        // The process is stopped here and the next one handed over.
        inbox.generation = 3;
        ASSERT_TRUE(inbox.sender.send(side_chat_event::Agent{batch({"new-1"}), 3}));
        if (by_turn) {
            EXPECT_EQ(method_of(wait_side_chat_event(inbox, std::chrono::seconds(60))), "new-1");
        } else {
            // The rest is discarded because it belongs to generation 2 and the inbox is now at 3.
            // new-1 is not part of that rest and must still arrive from the next wait.
            EXPECT_TRUE(take_unread(inbox).empty());
            EXPECT_EQ(method_of(wait_side_chat_event(inbox, std::chrono::seconds(60))), "new-1");
        }
        EXPECT_TRUE(std::holds_alternative<side_chat_wait::TimedOut>(wait_side_chat_event(inbox, {})));
    }
    // The rest of the current process's batch is taken whole, in order.
    auto inbox = make_side_chat_inbox();
    inbox.generation = 1;
    ASSERT_TRUE(inbox.sender.send(side_chat_event::Agent{batch({"a", "b", "c"}), 1}));
    EXPECT_EQ(method_of(wait_side_chat_event(inbox, std::chrono::seconds(60))), "a");
    // With the generation unchanged, "a" went to the wait and take_unread returns b and c, so
    // index 1 is c.
    auto const rest = take_unread(inbox);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(std::get<acp::AgentNotification>(rest[1]).method, "c");
}

// The agent's side of a handshake: answers each request by method from `answers`, sending a
// permission request of its own before it answers the load.
struct ScriptedFork {
    // Declared first and so destroyed last, after the thread and the connection that use the
    // socket.
    SocketPeer peer;
    // Filled by the script's thread with no lock. It may be read from the test just after that
    // thread is joined, which finish does.
    std::vector<Json> received;
    // Must stay declared before incoming, whose initialiser calls make_incoming and sets this
    // member. Declared after it, the connection would be initialised to null again.
    std::shared_ptr<acp::AcpConnection> connection;
    Receiver<acp::AgentBatch> incoming;
    std::thread thread;

    // The thread starts in the constructor's body, when all members are ready for it. It takes its
    // own copy of the answers, so the caller's map need not outlive this call.
    explicit ScriptedFork(std::map<std::string, Json> answers) : incoming(make_incoming()) {
        thread = std::thread([this, answers = std::move(answers)] {
            for (;;) {
                Json const line = next_json(peer);
                if (line.is_null()) return;
                received.push_back(line);
                if (!line.contains("method")) continue;  // our answer to the fork's request
                std::string const method = line["method"];
                if (method == "session/load") {
                    // This request goes out while the client still awaits its load, so the
                    // handshake has to serve the fork in the middle of its own wait. If it did
                    // not, both sides would wait for each other.
                    peer.send(R"({"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"options":[{"kind":"reject_once","optionId":"no"}]}})"
                              "\n");
                    // Its own request is answered before the load is.
                    Json const answer = next_json(peer);
                    // Recorded like other lines, which is why the answer to the permission request
                    // stands right after the load in what finish returns.
                    received.push_back(answer);
                }
                auto const found = answers.find(method);
                if (found == answers.end()) continue;  // never answered
                // The id is copied from the request, since that is how the client matches a reply
                // to what it asked.
                Json reply{{"jsonrpc", "2.0"}, {"id", line["id"]}};
                // A scripted answer that has an "error" key is sent as a JSON-RPC error, and
                // others as the result.
                if (found->second.contains("error"))
                    reply["error"] = found->second["error"];
                else
                    reply["result"] = found->second;
                peer.send(reply.dump() + "\n");
            }
        });
    }
    // Every line the client wrote, once it has closed its side and the thread has read them all.
    std::vector<Json> finish() {
        // Gives up just this object's share of the connection. Another owner, such as an opened
        // fork, must let go first, or the client's side stays open and the join waits on the
        // thread's read.
        connection.reset();
        if (thread.joinable()) thread.join();
        return received;
    }
    // Also covers a test that leaves early without finish. After finish the thread is no longer
    // joinable and the join is skipped.
    ~ScriptedFork() {
        connection.reset();
        // The thread's read ends first; the socket is closed only once nothing reads it.
        peer.shut_reading();
        if (thread.joinable()) thread.join();
    }
    Receiver<acp::AgentBatch> make_incoming() {
        auto [sender, receiver] = channel<acp::AgentBatch>();
        // A failed send is ignored on purpose: the receiver may already be gone when a late batch
        // arrives.
        connection = connect(peer, [sender](acp::AgentBatch&& batch) { (void)sender.send(std::move(batch)); });
        // The move is needed because a structured binding is not moved implicitly on return.
        return std::move(receiver);
    }
};

RunnerSpec fork_start(AgentId agent) {
    RunnerSpec start;
    start.agent = agent;
    start.fork = ForkDescription{"parent"};
    start.fork_kind = 2;
    return start;
}

// Plays whole handshakes against ScriptedFork and checks three things for each: the methods the
// client sent, in order, the session id or error it ended with, and the reply to the fork's own
// request.
TEST(ForkHandshake, OpensAForkAndAnswersItsRequestsMeanwhile) {
    Json const opened = Json::parse(R"({"sessionId":"forked","configOptions":[]})");
    struct Case {
        char const* name;
        bool native;
        std::map<std::string, Json> answers;
        std::expected<std::string, std::string> outcome;  // the fork's session id, or the error
        // The reply to the fork's permission request has no method, so it takes a place of its own
        // in this list, between the load and whatever comes next.
        std::vector<std::string> methods;
    };
    // A capability given as null counts as missing, while an empty object, as in can_fork, counts
    // as present.
    Json const no_fork = Json::parse(R"({"agentCapabilities":{"sessionCapabilities":{"fork":null}}})");
    Json const can_fork = Json::parse(R"({"agentCapabilities":{"sessionCapabilities":{"fork":{}}}})");
    // A load that returns no session id keeps "parent", the id that was asked for. Errors are
    // prefixed with the method that failed, and one without a message reads "refused". Without the
    // fork capability, the native case stops after initialize and sends no session/fork. The model
    // is set after a load, but not after the native fork.
    Case const cases[] = {
        {"load with a model", false,
         {{"initialize", Json::object()}, {"session/load", opened}, {"session/set_config_option", Json::object()}},
         "forked", {"initialize", "session/load", "", "session/set_config_option"}},
        {"load without an id keeps the asked one", false,
         {{"initialize", Json::object()}, {"session/load", Json::object()}, {"session/set_config_option", Json::object()}},
         "parent", {"initialize", "session/load", "", "session/set_config_option"}},
        {"native fork", true, {{"initialize", can_fork}, {"session/fork", opened}}, "forked",
         {"initialize", "session/fork"}},
        {"native fork without the capability", true, {{"initialize", no_fork}}, std::unexpected(std::string(
             "this version cannot fork a session")), {"initialize"}},
        {"refused", false, {{"initialize", Json::object()}, {"session/load", Json{{"error", {{"code", 1}}}}}},
         std::unexpected(std::string("session/load: refused")), {"initialize", "session/load", ""}},
        {"an error with its text", false,
         {{"initialize", Json{{"error", {{"code", 1}, {"message", "no"}}}}}},
         std::unexpected(std::string("initialize: no")), {"initialize"}},
    };
    for (auto const& c : cases) {
        auto start = fork_start(c.native ? AgentId::Opencode : AgentId::ClaudeCode);
        // The scripted fork lives inside this lambda, so its thread has ended and its socket is
        // closed before the result is examined.
        auto result = [&] {
            ScriptedFork fork(c.answers);
            Json params{{"cwd", "/w"}, {"mcpServers", Json::array()}, {"sessionId", "parent"}, {"_meta", Json::object()}};
            auto request = fork_load_request(params, start, true, c.native);
            EXPECT_TRUE(request.has_value());
            // The connection is shared with the handshake, but the receiver is moved out, so
            // fork.incoming must not be used after this call.
            auto opened_fork = fork_handshake(ForkWait{fork.connection, std::move(fork.incoming), real_clock()},
                                              Json::object(), std::move(*request), start, std::string("opus"),
                                              std::nullopt, "/w", c.native);
            // The opened fork owns the connection too: only once it lets go does the client's side
            // close, which ends the fork's script (else its read waits for the socket's own limit).
            if (opened_fork) opened_fork->connection.reset();
            auto const received = fork.finish();
            std::vector<std::string> methods;
            for (auto const& line : received) methods.push_back(line.value("method", ""));
            EXPECT_EQ(methods, c.methods) << c.name;
            if (!c.native && received.size() > 2 && received[1].value("method", "") == "session/load") {
                // Without a native fork, the load itself has to ask for one through this option in
                // _meta. The parent's id is what gets loaded, so leaving the option out would open
                // the parent session and not a copy.
                EXPECT_EQ(received[1]["params"]["_meta"]["claudeCode"]["options"]["forkSession"], true) << c.name;
                EXPECT_EQ(received[2]["result"]["outcome"]["optionId"], "no") << c.name;
            }
            return opened_fork;
        }();
        if (c.outcome) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
            EXPECT_EQ(result->session_id, *c.outcome) << c.name;
            EXPECT_EQ(result->native, c.native);
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.outcome.error()) << c.name;
        }
    }
}

// Optional parts are left out rather than sent empty: no id means no sessionId key, and no
// directories means no additionalDirectories. Opencode gets no additionalDirectories even though
// /r is given. The lists of keys are compared in order.
TEST(ForkHandshake, TheOpeningParamsHoldOnlyWhatIsGiven) {
    struct Case {
        AgentId agent;
        std::vector<std::filesystem::path> directories;
        std::optional<std::string_view> id;
        std::vector<std::string> keys;
    };
    for (auto const& c : {Case{AgentId::ClaudeCode, {"/r"}, "parent", {"_meta", "additionalDirectories", "cwd", "mcpServers", "sessionId"}},
                          Case{AgentId::ClaudeCode, {}, std::nullopt, {"_meta", "cwd", "mcpServers"}},
                          Case{AgentId::Opencode, {"/r"}, "parent", {"_meta", "cwd", "mcpServers", "sessionId"}}}) {
        auto const start = fork_start(c.agent);
        Json const params = fork_session_params(start, c.id, std::nullopt, "/w", c.directories, Json{{"name", "x"}}, "",
                                                {}, false, Environment{});
        std::vector<std::string> keys;
        for (auto const& [key, value] : params.items()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << static_cast<int>(c.agent);
        EXPECT_EQ(params["cwd"], "/w");
        if (params.contains("additionalDirectories")) {
            EXPECT_EQ(params["additionalDirectories"], Json::array({"/r"}));
        }
    }
}

// Three ways to fail, each with its own text: no answer within the limit, the fork's output
// closing, and a start that describes no fork at all.
TEST(ForkHandshake, AForkThatNeverAnswersOrEndsFails) {
    auto const start = fork_start(AgentId::ClaudeCode);
    {
        // With no scripted answers the peer reads the first request and stays silent, which leaves
        // the limit as the way out.
        ScriptedFork fork({});
        ManualClock clock;
        // The test's clock moves only when told: it is moved past the limit again and again, from
        // another thread, until the wait, which looks at it between its polls, gives up.
        std::jthread moving([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // One step covers the whole limit. Repeating it matters because a step taken
                // before the wait notes its starting time would not count towards it.
                clock.advance(fork_answer_limit);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        auto result = fork_handshake(ForkWait{fork.connection, std::move(fork.incoming), clock}, Json::object(),
                                     ForkRequest{"session/load", Json::object()}, start, std::nullopt, std::nullopt,
                                     "/w", false);
        // Asks the loop to stop; the jthread joins at the end of the block. It is declared after
        // the clock, so it is gone before the clock it advances is destroyed.
        moving.request_stop();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "the fork did not answer in time");
    }
    {
        ScriptedFork fork({});
        // Closing the peer's output is how the client learns that the process has ended. The real
        // clock is enough here, since the end of the stream finishes the wait long before the
        // limit.
        fork.peer.shut_output();
        auto result = fork_handshake(ForkWait{fork.connection, std::move(fork.incoming), real_clock()}, Json::object(),
                                     ForkRequest{"session/load", Json::object()}, start, std::nullopt, std::nullopt,
                                     "/w", false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "the fork's process ended");
    }
    // A default spec has no fork description, and asking for one gives an error instead of an
    // empty description.
    RunnerSpec own;
    EXPECT_EQ(fork_description_of(own).error(), not_a_fork_text);
}

TEST(ForkHandshake, AQuitEndsTheWaitForAForkThatNeverAnswers) {
    // On the real clock the fork would be waited for two minutes; the stop ends the wait, whether
    // it comes before the first request or while one is awaited.
    ScriptedFork fork({});
    std::stop_source quit;
    // Requests the stop from another thread, so it may land before or during the wait. Declared
    // after quit, this thread is joined before the stop source it refers to is destroyed.
    std::jthread quitting([&] { quit.request_stop(); });
    auto result = fork_handshake(
        ForkWait{fork.connection, std::move(fork.incoming), real_clock(), fork_answer_limit, quit.get_token()},
        Json::object(), ForkRequest{"session/load", Json::object()}, fork_start(AgentId::ClaudeCode), std::nullopt,
        std::nullopt, "/w", false);
    ASSERT_FALSE(result.has_value());
    // A stop has its own text, different from the time limit and the ended process, so callers can
    // tell a quit from a failure of the fork.
    EXPECT_EQ(result.error(), fork_stopped_text);
}

}  // namespace
}  // namespace corvane
