// A side chat going on as a session of its own, over real git: its session works in a worktree of
// its own on a branch, and the scripted fake agent is Claude Code for the side chat and then for
// the new session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conversation/send.hpp"
#include "git/git_runner.hpp"
#include "opened_session_fixture.hpp"
#include "side_chat/side_chat_continue.hpp"
#include "side_chat/side_chat_run.hpp"
#include "supervisor/running_session_support.hpp"
#include "supervisor/start_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using dispatch_support::received_request;
using testing_support::eventually;
using Json = nlohmann::json;
using namespace side_chat_testing;

// This load answer lists acceptEdits, the mode "s-1" is in, among the modes on offer. The new
// session's agent later gets the plain load answer, which names none.
std::string const modes_load =
    R"({"on": "session/load", "result": {"modes": {"currentModeId": "default", "availableModes": [{"id": "default", "name": "Default"}, {"id": "acceptEdits", "name": "Accept edits"}]}}})" "\n";
std::string const answers_choices =
    R"({"on": "session/set_mode", "result": {}})" "\n" R"({"on": "session/set_config_option", "result": {}})" "\n";
// The session_id in this notice is where the name "side-conv" enters the test: the side chat takes
// it as its conversation, and the new session is later expected to fork it.
std::string const side_result =
    R"({"notify": "_claude/sdkMessage", "params": {"message": {"type": "result", "subtype": "success", "num_turns": 1, "session_id": "side-conv", "user_message_uuids": ["u-1"]}}})" "\n";

// "s-1" works in its own worktree of the repository, on the branch "claude/fix-login", one
// commit ahead of main; it runs on the model "opus" in the mode "acceptEdits".
struct ContinueFixture : OpenedSessionFixture {
    std::filesystem::path worktree = project / ".sessions" / "fix-login" / "web";
    std::string head;

    // The order matters: the commit is made in the worktree before HEAD is read, so head is the
    // branch's own commit, one past main, and a new worktree started from main would fail the
    // later comparison.
    ContinueFixture() {
        git(repository, {"worktree", "add", "-q", "-b", "claude/fix-login", worktree.string()});
        std::ofstream(worktree / "login.txt") << "fixed\n";
        git(worktree, {"add", "login.txt"});
        git(worktree, {"commit", "-q", "-m", "fix login"});
        head = git(worktree, {"rev-parse", "HEAD"});
        with_slot("s-1", [&](SessionSlot& slot) {
            slot.working_folder = project;
            slot.cwd = worktree;
            Session& session = slot.live.session;
            // These names have to agree with the worktree made above, because the record and git
            // are both consulted: one refusal below comes from the record alone, another from a
            // worktree that git reports as detached.
            session.folder = SessionFolder{.name = "fix-login", .branch = "claude/fix-login",
                                           .repositories = {{"r1", "web"}}, .display_path = "~/project/.sessions/fix-login",
                                           .in_checkout = false};
            session.asked_model = "opus";
            session.model = Choice{"opus", "Opus", std::nullopt};
            session.mode = Choice{"acceptEdits", "Accept edits", std::nullopt};
            return 0;
        });
        // The guard is held to the end of the constructor, so nothing after this line may lock the
        // choices again.
        auto const table = supervisor->agent_choices().lock();
        table->entries[AgentId::ClaudeCode] =
            choices_entry::Known{RunnerChoices{.models = {{"opus", "Opus", std::nullopt}}, .modes = {}, .default_model = "opus",
                                               .default_mode = "default"}};
    }

    // Runs real git with HOME set to the test's home, so the user's own settings stay out, and
    // with author and committer given, since a commit needs them. A failure is recorded and an
    // empty string returned; the calling test goes on.
    std::string git(std::filesystem::path const& folder, std::vector<std::string> const& args) {
        Environment const environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()},
                                      {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
                                      {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"}};
        auto out = run_git(folder, environment, args, 30s);
        EXPECT_TRUE(out) << args.front() << ": " << out.error();
        return out ? *out : std::string();
    }

    // The side chat as one answered turn leaves it: its own conversation, at rest.
    void answered() {
        // The record has to be loaded before it is changed, since record() expects it to exist.
        // ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper but
        // not the calling test.
        ASSERT_TRUE(chats->load_side_chat("s-1"));
        (void)record([](SideChatRecord& r) {
            r.side_chat.name = "Fix login \u00b7 side chat";
            r.side_chat.session = "Fix login";
            r.side_chat.forked_at = "2026-01-01T00:00:00.000Z";
            r.side_chat.conversation = "side-conv";
            return 0;
        });
    }
    bool becoming() {
        return record([](SideChatRecord& r) { return r.becoming_session; });
    }
};

TEST(SideChatContinue, AnAnsweredSideChatBecomesASessionThatForksItsConversation) {
    ContinueFixture f;
    // The result notice stands before the end of the turn in the script, so the conversation's
    // name is sent before the turn is answered.
    f.agent(initialize + modes_load + answers_choices + prompt + side_result + end_turn);
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "what does login do?", {}));
    // Being asked is not yet being answered. Continuing is refused while the conversation is unset
    // or a turn is in flight, so the test waits until both are settled, and prints the agent's log
    // if that does not happen.
    ASSERT_TRUE(eventually([&] {
        return f.record([](SideChatRecord& r) {
            return r.side_chat.conversation == "side-conv" && !r.side_chat.working && r.state.turns_in_flight == 0;
        });
    })) << testing_support::read_file(f.log);
    // Copied before continuing, because the side chat starts over at the end of the hand-over and
    // its entries and fork time are gone by then.
    auto const side = f.record([](SideChatRecord& r) { return std::pair{r.side_chat, r.state.entries}; });

    auto const continued = side_continue(*f.chats, "s-1");
    ASSERT_TRUE(continued) << continued.error().message;
    std::string const id = *continued;
    EXPECT_TRUE(id.starts_with("s-")) << id;

    // The hand-over is through: the folder is made, no agent runs, and the side chat starts over.
    ASSERT_TRUE(eventually([&] {
        // The id is returned while the folder may still be in the making, so the test waits for
        // the setup to clear and for messages to need no more waiting.
        return f.with_slot(id, [](SessionSlot& s) { return !s.live.session.setup && !s.messages_wait_for_process; });
    }));
    // Renewing the side chat is seen on another record than the new session's slot, so it gets a
    // wait of its own; the checks below hold only after it.
    ASSERT_TRUE(eventually([&] { return !f.record([](SideChatRecord& r) { return r.side_chat.forked_at.has_value(); }); }))
        << "renewed";
    EXPECT_FALSE(f.becoming());
    EXPECT_TRUE(f.record([](SideChatRecord& r) { return r.state.entries.empty(); }));

    f.with_slot(id, [&](SessionSlot& s) {
        auto const& entries = s.live.entries;
        // One Continued entry is put in front and the side chat's entries follow unchanged, hence
        // one more than before.
        EXPECT_EQ(entries.size(), side.second.size() + 1);
        auto const* first = std::get_if<entry::Continued>(&entries.front());
        // EXPECT and a null check stand in for ASSERT here, because this lambda returns a value
        // and ASSERT works only where the function returns void.
        EXPECT_NE(first, nullptr);
        if (first != nullptr) {
            EXPECT_TRUE(first->id.starts_with("continued-")) << first->id;
            EXPECT_EQ(first->from, "s-1");
            EXPECT_EQ(first->name, "Fix login");
            EXPECT_EQ(first->seen_at, *side.first.forked_at);
        }
        EXPECT_TRUE(std::equal(side.second.begin(), side.second.end(), entries.begin() + 1));
        Session const& session = s.live.session;
        EXPECT_EQ(session.first_prompt, "what does login do?");
        EXPECT_EQ(session.agent, AgentId::ClaudeCode);
        // The model asked for on "s-1" is carried over as asked; its mode acceptEdits is not.
        EXPECT_EQ(s.asked_model, "opus");
        EXPECT_FALSE(s.asked_mode);
        EXPECT_TRUE(s.queued_messages.empty());
        EXPECT_EQ(s.runner, nullptr);
        IndexedSession const indexed = index_record(s);
        // The time is taken from the entry itself, as it is set during the hand-over and cannot be
        // known beforehand; the index has to hold the same one.
        EXPECT_EQ(indexed.continued, (Continued{"side-conv", "Fix login", first ? first->at : ""}));
        // Set although no agent of this session has run yet: the fork itself is asked for at the
        // first start, checked further down.
        EXPECT_TRUE(indexed.forks);
        // Its own worktree, on a branch of its own, from the session's commit.
        EXPECT_TRUE(session.folder.name && session.folder.branch);
        EXPECT_NE(session.folder.branch, "claude/fix-login");
        EXPECT_FALSE(session.folder.in_checkout);
        return 0;
    });
    // The names are copied out of the slot so that git runs outside the slot callback.
    auto const folder = f.with_slot(id, [](SessionSlot& s) { return s.live.session.folder.name.value_or(""); });
    auto const branch = f.with_slot(id, [](SessionSlot& s) { return s.live.session.folder.branch.value_or(""); });
    auto const made = f.project / ".sessions" / folder / "web";
    // The new worktree stands on the same commit as "s-1" but on its own branch. The symbolic-ref
    // call fails on a detached HEAD, so it also shows that a branch is checked out.
    EXPECT_EQ(f.git(made, {"rev-parse", "HEAD"}), f.head);
    EXPECT_EQ(f.git(made, {"symbolic-ref", "--short", "HEAD"}), branch);

    // Its agent's first start forks the side chat's conversation, told that it continues it.
    auto const second_log = f.data.path() / "session-agent.log";
    // The program is replaced before the message is sent, because sending is what first starts
    // this session's agent. It writes to a second log, so the requests found there cannot be those
    // of the side chat's agent.
    f.fake_agent_program("claude-agent-acp", initialize + load + answers_choices + prompt + end_turn, second_log);
    ASSERT_TRUE(send_message(*f.supervisor, id, "go on", {}, std::nullopt));
    // The load request precedes the prompt, so once the prompt is in the log the load can be read
    // without another wait.
    ASSERT_TRUE(eventually([&] { return received_request(second_log, "session/prompt").has_value(); }));
    auto const opened = received_request(second_log, "session/load");
    ASSERT_TRUE(opened);
    // The load request names the side chat's conversation and carries forkSession with it, so the
    // new session branches off from that conversation and does not go on writing in it.
    EXPECT_EQ((*opened)["params"]["sessionId"], "side-conv");
    EXPECT_EQ((*opened)["params"]["_meta"]["claudeCode"]["options"]["forkSession"], true);
    std::string const instructions = (*opened)["params"]["_meta"]["systemPrompt"]["append"];
    EXPECT_NE(instructions.find("This session continues the side chat of the session \"Fix login\""), std::string::npos)
        << instructions;
}

TEST(SideChatContinue, Refusals) {
    using Setup = std::function<void(ContinueFixture&)>;
    // Turns a change to the record into a Setup. The change is captured by value because the Setup
    // outlives this call; the inner lambda may use a reference, as it runs before record()
    // returns.
    auto const on_record = [](std::function<void(SideChatRecord&)> change) -> Setup {
        return [change](ContinueFixture& f) {
            (void)f.record([&](SideChatRecord& r) {
                change(r);
                return 0;
            });
        };
    };
    std::string const not_answered = "Couldn't start a session: the side chat has not answered yet.";
    struct Case {
        std::string what;
        Setup setup;
        std::string session;
        ErrorCode code;
        std::string message;
        // Whether the hand-over mark should still be set after the refusal. It is true just for
        // the row that sets the mark itself; in the others a refusal must not leave one behind, or
        // the side chat would go on turning questions away.
        bool marked_after = false;
    };
    // Each row spoils one condition of an answered side chat. A missing conversation, a running
    // turn, a queued message and a hand-over under way share one message. In the OpenCode row no
    // side chat was loaded for "s-2", so the refusal has to come from the session's agent and not
    // from the state of a conversation.
    std::vector<Case> const cases = {
        {"no conversation yet", on_record([](SideChatRecord& r) { r.side_chat.conversation.reset(); }), "s-1",
         ErrorCode::NotPending, not_answered},
        {"a turn in flight", on_record([](SideChatRecord& r) { r.state.turns_in_flight = 1; }), "s-1",
         ErrorCode::NotPending, not_answered},
        {"a queued message",
         on_record([](SideChatRecord& r) {
             entry::Message next;
             next.id = "p-1";
             next.text = "next";
             next.queued = true;
             r.state.entries.emplace_back(std::move(next));
         }),
         "s-1", ErrorCode::NotPending, not_answered},
        {"a hand-over under way", on_record([](SideChatRecord& r) { r.becoming_session = true; }), "s-1",
         ErrorCode::NotPending, not_answered, true},
        {"the person's checkout",
         [](ContinueFixture& f) {
             f.with_slot("s-1", [](SessionSlot& s) {
                 s.live.session.folder = SessionFolder{.display_path = "~/project", .in_checkout = true};
                 return 0;
             });
         },
         "s-1", ErrorCode::NotPending, "Couldn't start a session: this session has no branch of its own."},
        {"a detached worktree", [](ContinueFixture& f) { f.git(f.worktree, {"checkout", "-q", "--detach"}); }, "s-1",
         ErrorCode::NotPending, "Couldn't start a session: web is not on a branch in its folder."},
        {"an OpenCode side chat",
         [](ContinueFixture& f) {
             Session opencode = testing_support::session_record("s-2", "p1", "2026-01-01T00:00:00.000Z");
             opencode.agent = AgentId::Opencode;
             f.add_session(opencode);
             f.supervisor->lock()->runner_table[AgentId::Opencode].status.version = "2.1.0";
         },
         "s-2", ErrorCode::NotImplemented, "Couldn't start a session: a side chat on OpenCode cannot continue as one."},
    };
    for (auto const& one : cases) {
        // A new fixture, with its own repository, for each row, so a detached worktree or a
        // changed record does not reach the next one.
        ContinueFixture f;
        // Comes before the row's setup, which edits the record this call fills.
        f.answered();
        one.setup(f);
        auto const refused = side_continue(*f.chats, one.session);
        ASSERT_FALSE(refused) << one.what;
        EXPECT_EQ(refused.error().code, one.code) << one.what;
        EXPECT_EQ(refused.error().message, one.message) << one.what;
        EXPECT_EQ(f.becoming(), one.marked_after) << one.what << ": the mark is as it was";
        std::size_t sessions = f.supervisor->lock()->sessions.size();
        // The OpenCode row adds "s-2" itself, so two sessions are expected there and one
        // elsewhere; a higher count would mean that a refused call had still made a session.
        EXPECT_EQ(sessions, one.session == "s-2" ? 2u : 1u) << one.what << ": no session was started";
        if (one.marked_after) {
            // The mark also closes the side chat to questions, with a message of its own, so no
            // new turn begins while its entries are being handed over.
            auto const asked = side_ask(*f.chats, "s-1", "and now?", {});
            ASSERT_FALSE(asked);
            EXPECT_EQ(asked.error().message, "Not sent: this side chat is becoming a session of its own.");
        }
    }
}

}  // namespace
}  // namespace corvane
