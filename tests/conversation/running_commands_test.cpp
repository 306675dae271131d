// Stopping and reading the commands an agent runs, call details and background calls, against an
// agent the test plays over a socket pair, and output files on the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "conversation/running_commands.hpp"
#include "peer_session.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using namespace conversation_testing;

// A command the session tracks as running: the page's id "toolu_1", the agent's task "task-1".
void track_command(SessionSlot& slot, std::string const& id, std::string const& task) {
    // The command is recorded twice: in the list shown to the page, under its own id, and in
    // beside_work, under the agent's task.
    BackgroundCommand command;
    command.id = id;
    command.command = "npm test";
    slot.live.session.background_commands.push_back(command);
    // The page names a command by its id while the agent expects the task, so this link is how one
    // is found from the other.
    slot.live.beside_work[task].tool_call_id = id;
    slot.live.beside_work[task].running = true;
}

// Two commands are tracked so that a failure on one can be told apart from the state of the other.
class RunningCommands : public ::testing::Test {
protected:
    RunningCommands() : agent(f) {
        agent.with_slot([](SessionSlot& slot) {
            track_command(slot, "toolu_1", "task-1");
            track_command(slot, "toolu_2", "task-2");
            return 0;
        });
    }
    // True while the command carries the mark that a stop was asked for.
    [[nodiscard]] bool stopping(std::string const& id) {
        return agent.with_slot([&](SessionSlot& slot) { return slot.live.stop_requested.contains(id); });
    }
    SupervisorFixture f;
    PeerSession agent;
};

TEST_F(RunningCommands, AStopKeepsItsMarkOnSuccessAndTakesItBackOnFailure) {
    auto pending = in_background([&] { return stop_command(*f.supervisor, "s1", "toolu_1"); });
    auto request = agent.next("_corvane/stopTask");
    ASSERT_TRUE(request);
    // The call was given toolu_1, and the request carries the task linked to it.
    EXPECT_EQ((*request)["params"], (Json{{"sessionId", "agent-s1"}, {"taskId", "task-1"}}));
    EXPECT_TRUE(stopping("toolu_1")) << "marked before the agent is asked";
    // The stop succeeds with a null result; no content is needed in the answer.
    agent.reply(*request, nullptr);
    EXPECT_TRUE(settled(pending));
    // Kept after the agent agrees: the answer is to the request, and the command is still in the
    // tracked list at this point.
    EXPECT_TRUE(stopping("toolu_1"));

    pending = in_background([&] { return stop_command(*f.supervisor, "s1", "toolu_2"); });
    // The agent's own words become the error message, and the mark is taken back so that the
    // command does not look as if it were stopping.
    agent.reply_error(*agent.next("_corvane/stopTask"), Json{{"code", -32000}, {"message", "Signed out"}});
    auto const refused = settled(pending);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(refused.error().message, "Signed out");
    EXPECT_FALSE(stopping("toolu_2"));

    // An id that was never tracked has no task to send, so the call ends at once and can run on
    // this thread.
    auto const gone = stop_command(*f.supervisor, "s1", "toolu_9");
    EXPECT_EQ(gone.error().message, "That command is no longer running.");
    EXPECT_TRUE(agent.methods_written().empty()) << "an untracked command sends nothing";
}

TEST_F(RunningCommands, LiveOutputIsCleanedAndAnOutputThatCannotBeReadIsNotAskedForAgain) {
    auto pending = in_background([&] { return running_output(*f.supervisor, "s1", "toolu_1"); });
    auto request = agent.next("_corvane/taskOutput");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["params"], (Json{{"sessionId", "agent-s1"}, {"taskId", "task-1"}}));
    // Because the answer says truncated, everything up to the first newline is dropped as a
    // partial line. The colour codes are then removed, which leaves "ok" and its newline.
    agent.reply(*request, Json{{"output", "tail of a line\n\x1b[32mok\x1b[0m\n"}, {"truncated", true}});
    auto const output = settled(pending);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->text, "ok\n");
    EXPECT_TRUE(output->cut);

    // Capturing starts before both calls, so a second line written by the repeated call would be
    // seen too.
    testing::internal::CaptureStderr();
    pending = in_background([&] { return running_output(*f.supervisor, "s1", "toolu_1"); });
    // The number 3 where text belongs makes the answer unreadable, and the command is remembered
    // as one not to ask about.
    agent.reply(*agent.next("_corvane/taskOutput"), Json{{"output", 3}, {"truncated", false}});
    auto const unreadable = settled(pending);
    // Nobody replies to this call. It returns only because the remembered command is refused
    // before a request is made.
    auto const again = running_output(*f.supervisor, "s1", "toolu_1");
    std::string const written = testing::internal::GetCapturedStderr();
    for (auto const* failed : {&unreadable, &again}) {
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error().code, ErrorCode::NotImplemented);
        EXPECT_EQ(failed->error().message, "This session's agent cannot show a command's output while it runs.");
    }
    std::string const line =
        "corvane sessions: s1: command \"toolu_1\"'s output could not be read while it runs; it is not asked again in "
        "this process\n";
    EXPECT_EQ(written, line) << "the line is written once";

    // A stopped process says nothing about whether the output can be read, so this failure must
    // not put toolu_2 among the remembered commands.
    pending = in_background([&] { return running_output(*f.supervisor, "s1", "toolu_2"); });
    agent.reply_error(*agent.next("_corvane/taskOutput"), Json{{"code", -32099}, {"message", "agent process exited"}});
    auto const stopped = settled(pending);
    ASSERT_FALSE(stopped) << "another command is still asked";
    EXPECT_EQ(stopped.error().message, "The session's process stopped.");
    EXPECT_FALSE(agent.with_slot([](SessionSlot& slot) { return slot.no_live_output.contains("toolu_2"); }));
    EXPECT_TRUE(agent.methods_written().empty()) << "the remembered command sent nothing";
}

TEST(CleanOutput, APartialFirstLineGoesOnlyWhenCutAndWithinTheFirst4096Bytes) {
    EXPECT_EQ(clean_output("part\nwhole\n", true), "whole\n");
    EXPECT_EQ(clean_output("part\nwhole\n", false), "part\nwhole\n");
    // The newline is byte 4097, just past the part that is searched, so the long line stays
    // although the output was cut. With 4095 letters the newline is byte 4096, still within it,
    // and the line goes.
    std::string const long_line = std::string(4096, 'x') + "\nwhole";
    EXPECT_EQ(clean_output(long_line, true), long_line);
    EXPECT_EQ(clean_output(std::string(4095, 'x') + "\nwhole", true), "whole");
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, which is the three bytes EF BF
    // BD.
    EXPECT_EQ(clean_output("bad \xff byte", false), "bad \xEF\xBF\xBD byte");
}

// Adds finished-command entries and files on disk to the session, for output that is read from a
// file and not asked of the agent.
class CommandOutputs : public RunningCommands {
protected:
    // A Command entry naming `file` as its output.
    std::string command_entry(std::string const& file) {
        // The counter is shared by all calls, so each entry gets a new id and upsert_entry adds it
        // without replacing an earlier one.
        static int next = 0;
        std::string const id = "cmd-" + std::to_string(++next);
        agent.with_slot([&](SessionSlot& slot) {
            entry::Command command;
            command.id = id;
            command.command = "make";
            command.output_file = file;
            command.at = "2026-12-17T09:00:00.000Z";
            upsert_entry(slot.live, std::nullopt, command);
            return 0;
        });
        return id;
    }
    std::filesystem::path folder() { return f.data.path() / "s1"; }
    // Hands the path back, so that a case can create its file and name it in one expression.
    std::filesystem::path write(std::filesystem::path const& path, std::string const& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(CommandOutputs, OnlyARegularFileInsideTheTrustedFoldersIsReadAtMostItsLastMebibyte) {
    auto const outside = f.data.path() / "outside";
    std::filesystem::create_directories(outside);
    std::string const mebibyte(output_file_limit, 'a');
    // "first line" with its newline is 11 bytes. With limit - 11 letters b and the Z, the file has
    // limit + 1 bytes.
    std::string const over = "first line\n" + std::string(output_file_limit - 11, 'b') + "Z";  // one byte more
    // An empty text means that nothing may be read from the file; cut stays false unless a case
    // sets it.
    struct Case {
        std::string name;
        std::filesystem::path file;
        std::optional<std::string> text;
        bool cut = false;
    };
    ::mkfifo((folder() / "fifo").c_str(), 0600);
    // The link and its target are both inside the session's folder. The next two differ in one
    // thing each: a target outside, and a target that does not exist.
    std::filesystem::create_symlink(write(folder() / "real.txt", "linked"), folder() / "link.txt");
    std::filesystem::create_symlink(write(outside / "secret.txt", "secret"), folder() / "out-link.txt");
    std::filesystem::create_symlink(folder() / "missing.txt", folder() / "dangling.txt");
    std::filesystem::create_directories(folder() / "dir");
    write(folder() / "deleted.txt", "x");
    std::filesystem::remove(folder() / "deleted.txt");
    // For the file of limit + 1 bytes only the last mebibyte is read, which starts inside the
    // first line. The rest of that line is dropped as partial, leaving limit - 11 letters b and
    // the Z. The FIFO has no writer, and an ordinary blocking open for reading would wait on it
    // without end.
    std::vector<Case> const cases = {
        {"exactly a mebibyte", write(folder() / "full.txt", mebibyte), mebibyte, false},
        {"one byte more", write(folder() / "over.txt", over), std::string(output_file_limit - 11, 'b') + "Z", true},
        {"invalid UTF-8", write(folder() / "bad.txt", "a\xff"), "a\xEF\xBF\xBD", false},
        {"escapes", write(folder() / "esc.txt", "\x1b[1mbold\x1b[0m"), "bold", false},
        {"a deleted file", folder() / "deleted.txt", std::nullopt},
        {"a folder", folder() / "dir", std::nullopt},
        {"a FIFO", folder() / "fifo", std::nullopt},
        {"a link to a file inside", folder() / "link.txt", "linked"},
        {"a link to a file outside", folder() / "out-link.txt", std::nullopt},
        {"a dangling link", folder() / "dangling.txt", std::nullopt},
        {"a file outside both folders", outside / "secret.txt", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = command_output(*f.supervisor, "s1", command_entry(c.file.string()));
        // A file that may not or cannot be read is no error: the call succeeds and holds no
        // output.
        ASSERT_TRUE(read) << read.error().message;
        ASSERT_EQ(read->has_value(), c.text.has_value());
        if (!c.text) continue;
        EXPECT_EQ((*read)->text, *c.text);
        EXPECT_EQ((*read)->cut, c.cut);
    }
    // An unknown command id is an error, unlike a known command whose file gives nothing.
    auto const unknown = command_output(*f.supervisor, "s1", "cmd-none");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
    EXPECT_EQ(unknown.error().message, "No session cmd-none on this PC");
}

TEST_F(RunningCommands, ACallsDetailShortensLongValuesAndMarksImages) {
    std::string const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
    agent.with_slot([&](SessionSlot& slot) {
        auto& call = slot.live.tool_calls["c1"];
        call.status = ToolStatus::InProgress;
        // The path has 5000 letters, of which 200 are shown and 4800 are counted in more. The
        // picture is a data URL, which is flagged as an image and gets no text value.
        call.raw_input = Json{{"path", std::string(5000, 'p')}, {"shot", png}};
        return 0;
    });
    auto const detail = call_detail(*f.supervisor, "s1", "c1");
    ASSERT_TRUE(detail && *detail);
    auto const& rows = (*detail)->input;
    ASSERT_EQ(rows.size(), 2u);
    // Rows are looked up by key, so the test does not depend on their order.
    auto const path = std::ranges::find(rows, std::string("path"), &CallDetailItem::key);
    ASSERT_NE(path, rows.end());
    EXPECT_EQ(path->value, std::string(200, 'p'));
    EXPECT_EQ(path->more, 4800u);
    auto const shot = std::ranges::find(rows, std::string("shot"), &CallDetailItem::key);
    ASSERT_NE(shot, rows.end());
    EXPECT_TRUE(shot->image);
    EXPECT_FALSE(shot->value);
    // The call is still in progress, so its detail carries no end.
    EXPECT_FALSE((*detail)->ended);
    // A call the session does not know gives an empty answer, not an error.
    EXPECT_TRUE(answered_none(call_detail(*f.supervisor, "s1", "c-unknown")));
}

// Adds two calls in progress, of which only call-1 is offered for the background. The base
// constructor has already attached the agent, so the slot can be filled here.
class BackgroundCalls : public RunningCommands {
protected:
    BackgroundCalls() {
        agent.with_slot([](SessionSlot& slot) {
            // A call of the turn that runs in the foreground.
            for (auto const* call : {"call-1", "call-2"}) {
                slot.live.tool_calls[call].status = ToolStatus::InProgress;
                // Each call also has a running task of its own beside the two commands from the
                // base fixture.
                slot.live.beside_work[std::string("task-") + call] = BesideTask{.tool_call_id = call, .running = true};
            }
            slot.live.session.backgroundable = "call-1";
            return 0;
        });
    }
    std::optional<std::string> backgroundable() {
        return agent.with_slot([](SessionSlot& slot) { return slot.live.session.backgroundable; });
    }
};

TEST_F(BackgroundCalls, OnlyTheOfferedCallOfAClaudeSessionIsSentAndMarkedWhileTheRequestIsOut) {
    // A Codex session with no calls at all: the refusal depends on the kind of agent and not on
    // what is running.
    PeerSession codex(f, AgentId::Codex, {}, "s-codex");
    auto const other = background_call(*f.supervisor, "s-codex", "call-1");
    EXPECT_EQ(other.error().code, ErrorCode::NotImplemented);
    EXPECT_EQ(other.error().message, "Codex cannot send a running call to the background.");

    // Only the id currently offered is accepted. call-0 differs from call-1, so it is refused
    // before a request is made.
    auto const stale = background_call(*f.supervisor, "s1", "call-0");
    EXPECT_EQ(stale.error().message, "That call can no longer be sent to the background.");
    EXPECT_TRUE(agent.methods_written().empty()) << "no request for a call not offered";

    auto pending = in_background([&] { return background_call(*f.supervisor, "s1", "call-1"); });
    auto const request = agent.next("_corvane/backgroundTask");
    ASSERT_TRUE(request);
    // This request names the call by its own id, whereas stopping a command sends the agent's
    // task.
    EXPECT_EQ((*request)["params"], (Json{{"sessionId", "agent-s1"}, {"toolUseId", "call-1"}}));
    // The mark stands just as long as the request is out: it is set before the agent answers and
    // gone once the call has settled.
    EXPECT_EQ(agent.with_slot([](SessionSlot& slot) { return slot.live.background_call_id; }),
              std::optional<std::string>("call-1"));
    agent.reply(*request, Json{{"backgrounded", true}});
    EXPECT_TRUE(settled(pending));
    EXPECT_FALSE(agent.with_slot([](SessionSlot& slot) { return slot.live.background_call_id; }));
}

TEST_F(BackgroundCalls, ARefusalRemembersTheCallAndAnAgentThatCannotOffersNoneAgain) {
    auto pending = in_background([&] { return background_call(*f.supervisor, "s1", "call-1"); });
    // The agent understood but declined, so only this one call is remembered as not
    // backgroundable; others may still be offered.
    agent.reply(*agent.next("_corvane/backgroundTask"), Json{{"backgrounded", false}});
    auto const refused = settled(pending);
    EXPECT_EQ(refused.error().message, "That call can no longer be sent to the background.");
    EXPECT_TRUE(agent.with_slot([](SessionSlot& slot) { return slot.live.not_backgroundable.contains("call-1"); }));

    // The second call is offered by hand, so that the agent can be asked once more in the same
    // process.
    agent.with_slot([](SessionSlot& slot) {
        slot.live.session.backgroundable = "call-2";
        return 0;
    });
    testing::internal::CaptureStderr();
    pending = in_background([&] { return background_call(*f.supervisor, "s1", "call-2"); });
    // Method not found says that this agent cannot do it for any call. That turns the offer off
    // for the whole session, not for call-2 alone.
    agent.reply_error(*agent.next("_corvane/backgroundTask"), Json{{"code", -32601}, {"message", "?"}});
    auto const cannot = settled(pending);
    std::string const written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cannot.error().code, ErrorCode::NotImplemented);
    EXPECT_EQ(cannot.error().message, "This session's agent cannot send a running call to the background.");
    EXPECT_EQ(written,
              "corvane sessions: s1: sending \"call-2\" to the background failed (\"This session's agent cannot send a "
              "running call to the background.\"); none is offered again in this process\n");
    EXPECT_FALSE(backgroundable()) << "none is offered again";
    agent.with_slot([](SessionSlot& slot) {
        EXPECT_TRUE(slot.live.background_off);
        // Working the offer out again must not bring it back: call-2 is still in progress and was
        // never declined itself, so background_off is what holds it down.
        refresh_backgroundable(slot.live);
        EXPECT_FALSE(slot.live.session.backgroundable);
        return 0;
    });
}

}  // namespace
}  // namespace corvane
