// Starting sessions against the scripted fake agent and real git: the answer comes before the
// agent, worktrees on the agent's branch, the first prompt sent, early messages first; refusals
// record nothing; restarts answer by the state of the process.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../acp/fake_agent_support.hpp"
#include "start_support.hpp"
#include "running_session_support.hpp"
#include "agents/claude/claude_hooks.hpp"
#include "git/git_runner.hpp"
#include "store/kept_images.hpp"
#include "store/sha256.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/projects/landed_sessions.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/start/session_start.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::count_lines;
using testing_support::drain;
using testing_support::eventually;
using testing_support::only;
using testing_support::StartFixture;
using testing_support::write_script;
using testing_support::write_text;
using Json = nlohmann::json;

// The session id "a-1" has to match the id the scripts give in their answer to "session/new",
// because updates that name another agent session do not reach the transcript, as the routing test
// below shows. The template has no newline of its own; chunk_of adds it.
std::string const chunk = R"({"notify": "session/update", "params": {"sessionId": "a-1", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "TEXT"}}}})";

// Works on a copy, so the template can be filled again, and swaps out only the first "TEXT". The
// text is pasted into the JSON as it stands, so a quote, backslash or newline in it would break
// the script line; the callers pass plain words.
std::string chunk_of(std::string const& text) {
    std::string line = chunk;
    line.replace(line.find("TEXT"), 4, text);
    return line + "\n";
}

// The start is followed from its answer to what it leaves behind: the prompt waiting or already
// taken, the reply in the transcript, the worktree on disk, the recorded starts and the workspace
// write. The two waits in the middle matter, since everything after them reads what the start's
// own thread and the agent have done by then.
TEST(SessionStart, AWorktreeStartAnswersAtOnceSendsTheFirstPromptAndDispatchesEarlyMessagesFirst) {
    StartFixture f;
    // The two early chunks stand between the expected "session/new" and its reply, so they arrive
    // while the supervisor does not yet know that "a-1" is its agent session. They must be held
    // and handed on once the id is known. "later" comes during the prompt and must land behind
    // them.
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"expect": "session/new"})" + "\n" + chunk_of("early-one ") + chunk_of("early-two ") +
                             R"({"reply": {"result": {"sessionId": "a-1"}}})" + "\n" +
                             R"({"expect": "session/prompt"})" + "\n" + chunk_of("later") +
                             R"({"reply": {"result": {"stopReason": "end_turn"}}})" + "\n",
                         f.log);
    auto id = start_session_from_request(*f.supervisor, "main", f.request("Fix the login page"));
    ASSERT_TRUE(id) << id.error().message;
    // The start may already have gone on when this looks, so the sum allows both moments: one
    // queued message and no runner gives 1 + 0, a runner with the queue emptied gives 0 + 1. A
    // lost prompt would give 0, and a prompt still queued beside a running agent 2.
    f.with_slot(*id, [](SessionSlot& slot) {
        EXPECT_EQ(slot.queued_messages.size() + (slot.runner ? 1u : 0u), 1u) << "the prompt waits for the agent";
        EXPECT_EQ(slot.live.session.remote, std::nullopt) << "the adapter program serves no remote control";
    });

    ASSERT_TRUE(eventually([&] { return count_lines(f.log, "\"session/prompt\"") == 1; })) << "the first prompt";
    // The prompt in the log only shows that the agent received it. The chunk "later" and the end
    // of the turn follow, so the transcript is read only once the session has left Working.
    ASSERT_TRUE(eventually([&] {
        return f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.state != SessionState::Working; });
    }));
    std::string const text = f.agent_text(*id);
    // Presence is asserted before the order, because find answers npos for a missing text and npos
    // is the largest value: the next comparison would hold if "early-two" were not there at all.
    ASSERT_NE(text.find("early-two"), std::string::npos) << text;
    EXPECT_LT(text.find("early-one"), text.find("early-two"));
    EXPECT_LT(text.find("early-two"), text.find("later")) << text;

    auto const folder = f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.folder; });
    ASSERT_TRUE(folder.branch);
    // Only the start of the name is compared: the prompt "Fix the login page" becomes
    // "fix-the-login-page" behind "claude/", and what follows the last dash is not fixed by the
    // test.
    EXPECT_TRUE(folder.branch->starts_with("claude/fix-the-login-page-")) << *folder.branch;
    auto const worktree = f.project / ".sessions" / *folder.name / "web";
    // Asks git itself instead of trusting the slot. With --abbrev-ref the answer is the short
    // branch name, while a detached checkout would answer "HEAD", so equality shows that the
    // worktree really stands on the recorded branch.
    auto const head = run_git(worktree, {{"PATH", "/usr/bin:/bin"}}, {"rev-parse", "--abbrev-ref", "HEAD"}, 30s);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(*head, *folder.branch);
    EXPECT_EQ(f.with_slot(*id, [](SessionSlot& slot) { return slot.process_folder; }), worktree);

    // The agent is told where it works; the start records where each repository started from.
    EXPECT_EQ(count_lines(f.log, "You work in a git worktree of your own"), 1u);
    // The request names no branch, yet the record must say "main", the branch the session started
    // from, and not the new branch made for the agent. The project's repository has no remote,
    // hence RemoteKind::None.
    auto const starts = f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.starts; });
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].remote, RemoteKind::None);
    EXPECT_EQ(starts[0].branch, "main");
    EXPECT_FALSE(starts[0].local);

    // The workspace table went to the store writer whole, with the branch the session started from.
    auto const workspaces = only<StoreWrite::Workspaces>(drain(f.ends.second));
    // The last of the writes is looked at, since each one carries the table whole and a later one
    // replaces what came before. front and back need a non-empty list, so emptiness is asserted
    // first.
    ASSERT_FALSE(workspaces.empty());
    EXPECT_EQ(workspaces.back().records.front().project_id, "p1");
    EXPECT_EQ(workspaces.back().records.front().repositories.front().last_branch, "main");
}

// The call itself succeeds, because the answer is given before the agent runs. The failure
// therefore has to show up later in the session: in its stop reason, in an error entry and on the
// terminal.
TEST(SessionStart, AFailingLaunchEndsTheTurnAsFailedWithItsReason) {
    StartFixture f;
    // The adapter program is there for the readiness probe, then cannot run.
    f.fake_agent_program("claude-agent-acp", "{\"exit\": 3}\n", f.log);
    ::testing::internal::CaptureStderr();
    auto id = start_session(*f.supervisor, f.request("Do it"), std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    bool const ended = eventually([&] {
        return f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.stop_reason.has_value(); });
    });
    // The capture is ended before the first assertion that can leave the test, since ASSERT_TRUE
    // returns at once and would otherwise leave stderr redirected for the tests that follow.
    std::string const errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    // The terminal says why, not only which agent the session runs on.
    EXPECT_NE(errors.find("corvane sessions: " + *id + " could not start: "), std::string::npos) << errors;
    // Failing has to undo the start completely: no runner stays in the slot and the prompt does
    // not stay queued. Other entries may stand in the transcript, so the error is searched for by
    // its opening words and not by position.
    f.with_slot(*id, [](SessionSlot& slot) {
        EXPECT_EQ(slot.live.session.stop_reason, StopReason::Failed);
        EXPECT_TRUE(slot.queued_messages.empty());
        EXPECT_EQ(slot.runner, nullptr);
        bool found = false;
        for (auto const& entry : slot.live.entries)
            if (auto const* error = std::get_if<entry::Error>(&entry))
                found = found || error->text.starts_with("The session could not start: ");
        EXPECT_TRUE(found);
        // The waiting prompt is recorded twice, in the slot's queue and in the transcript entry.
        // Emptying the queue alone would not be enough, as the queue can be worked out again from
        // the entries.
        EXPECT_TRUE(queued_messages_from_transcript(slot.live.entries.to_vector()).empty()) << "nothing is sent again later";
    });
}

TEST(SessionStart, AnAgentThatRefusesToOpenTheSessionIsQuotedInTheErrorEntry) {
    StartFixture f;
    std::string const words = "--dangerously-skip-permissions cannot be used with root/sudo privileges";
    // The agent starts and answers "initialize" here, so the failure comes one step later than in
    // the test before: the process is fine, but "session/new" is answered with an error.
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"on": "session/new", "error": {"code": -32603, "message": "Internal error: )" + words +
                             "\"}}\n",
                         f.log);
    ::testing::internal::CaptureStderr();
    auto id = start_session(*f.supervisor, f.request("Do it"), std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    bool const ended = eventually([&] {
        return f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.stop_reason.has_value(); });
    });
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    f.with_slot(*id, [&](SessionSlot& slot) {
        EXPECT_EQ(slot.live.session.stop_reason, StopReason::Failed);
        std::vector<std::string> errors;
        for (auto const& entry : slot.live.entries)
            if (auto const* error = std::get_if<entry::Error>(&entry)) errors.push_back(error->text);
        // The agent's message is "Internal error: " followed by the words, and the entry holds
        // only the words behind its own opening, so the generic prefix has to be cut off.
        // Comparing the whole list also demands that there is exactly one error entry.
        EXPECT_EQ(errors, std::vector<std::string>{"The session could not start: " + words});
    });
}

TEST(SessionStart, RefusalsRecordNothing) {
    StartFixture f;
    // A hanging agent keeps a start that was wrongly accepted from finishing or failing, so its
    // session would still be there for the check at the end.
    f.fake_agent_program("claude-agent-acp", "{\"hang\": true}\n", f.log);
    // The byte 0xff never occurs in valid UTF-8, so this folder name cannot be written as JSON
    // text. The project is put straight into the state, which lets the start itself meet the bad
    // path.
    std::string bad_name = "caf\xff";
    {
        auto state = f.supervisor->lock();
        state->workspaces.push_back(WorkspaceRecord{.project_id = "p2", .folder = f.data.path() / bad_name});
    }
    struct Case {
        char const* what;
        StartSession request;
        ErrorCode code;
        std::string message;
    };
    // Each case takes a request that is good as it stands and changes what the row is about, so
    // the refusal can be put down to that change.
    auto with = [&](auto change) {
        StartSession request = f.request("Go");
        change(request);
        return request;
    };
    // The order of the checks shows in the first row: its repository list is empty as in "no
    // repository", yet the answer is about the path. In "twice" the same id is given two times,
    // and the second is answered like a repository the project does not have.
    Case const cases[] = {
        {"not valid UTF-8", with([](StartSession& r) { r.project_id = "p2"; r.repositories = std::vector<StartRepository>{}; }),
         ErrorCode::Invalid, "path contains invalid UTF-8 characters"},
        {"remote control", with([](StartSession& r) { r.prompt = "  /remote-control"; }), ErrorCode::RemoteCommand,
         "Remote Control is switched from the Claude Code panel under the message box."},
        {"no repository", with([](StartSession& r) { r.repositories = std::vector<StartRepository>{}; }),
         ErrorCode::NotFound, "A session starts with at least one of the project's repositories."},
        {"twice", with([](StartSession& r) { r.repositories = std::vector<StartRepository>{{"r1", {}}, {"r1", {}}}; }),
         ErrorCode::NotFound, "That repository is not in this project."},
        {"bad branch", with([](StartSession& r) { r.repositories = std::vector<StartRepository>{{"r1", "a..b"}}; }),
         ErrorCode::NotFound, "a..b is not a branch name."},
        {"no such project", with([](StartSession& r) { r.project_id = "p 9"; }), ErrorCode::NotFound,
         "No such project"},
    };
    for (auto const& c : cases) {
        auto answer = start_session(*f.supervisor, c.request, std::nullopt);
        // A failed expectation has to stop here, because the next lines read the error, and an
        // answer that holds a session id has none.
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().code, c.code) << c.what;
        EXPECT_EQ(answer.error().message, c.message) << c.what;
    }
    // The cases share one fixture, so this single look covers them all: a session left by any of
    // the refusals would still be in the list.
    EXPECT_TRUE(f.supervisor->lock()->sessions.empty());
    // Nothing unwritable reached the index: it is still written.
    auto const index = f.supervisor->store().write_index(index_list(*f.supervisor->lock()));
    EXPECT_TRUE(index.has_value()) << index.error();
}

// A Claude Code adapter program that notes its process id before it plays the script.
void noting_agent_program(StartFixture& f, std::filesystem::path const& pid_file, std::filesystem::path const& script) {
    // The shell writes its own process id and then uses exec, which keeps that id for the fake
    // agent. Without exec the file would name the shell, and a kill would leave the agent running.
    // The script file is read at each launch, so rewriting it changes how later agents behave.
    write_script(f.bin / "claude-agent-acp", "echo $$ > '" + pid_file.string() + "'\nexec '" + FAKE_AGENT_PATH + "' '" +
                                                 script.string() + "' '" + f.log.string() + "'\n");
}

// The routing test cuts this text at its "session/prompt" line and puts its own turn there,
// searching for the exact spelling of the line's beginning. The prompt line therefore has to stay
// last and keep its spacing.
std::string const answering_agent = std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                    R"({"on": "session/new", "result": {"sessionId": "a-1"}})" + "\n" +
                                    R"({"on": "session/prompt", "result": {"stopReason": "end_turn"}})" + "\n";

// One session is held in its start by an agent that never answers "initialize". The same questions
// are put to the program twice, before and after that agent dies: during the start the session
// must count as busy, and after the failure it must no longer hold the folder or the card.
TEST(SessionStart, AStartWhoseAgentIsStillComingUpWorksUntilItFails) {
    StartFixture f;
    auto const pid_file = f.data.path() / "agent.pid";
    auto const script = f.data.path() / "agent-script.jsonl";
    write_text(script, "{\"hang\": true}\n");  // "initialize" is never answered
    noting_agent_program(f, pid_file, script);
    StartSession first = f.request("Fix the card");
    // The session takes both things a later start can collide with, the card "c1" and the checkout
    // itself, so each of the looks below has something to run into.
    first.card_id = "c1";
    first.in_checkout = true;
    auto const id = start_session(*f.supervisor, first, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    // The launcher writes the process id before it becomes the agent, so once "initialize" is in
    // the log the agent is up and the file can be read.
    ASSERT_TRUE(eventually([&] { return count_lines(f.log, "\"initialize\"") == 1 && std::filesystem::exists(pid_file); }));

    // What three other parts of the program see of the session, in words.
    auto const start_on = [&](bool in_checkout, bool when_free, std::optional<std::string> card) -> std::string {
        StartSession request = f.request("Something else");
        request.card_id = std::move(card);
        request.in_checkout = in_checkout;
        request.when_free = when_free;
        // Turns every outcome into one string to compare. A refusal gives the error's name and the
        // session in the way, such as "card-busy" and an id; a start that was accepted gives
        // "starts", or "waits for" and the id when its setup stage is Waiting.
        auto const answer = start_session(*f.supervisor, request, std::nullopt);
        if (!answer)
            return std::string(EnumStrings<ErrorCode>::names[static_cast<std::size_t>(answer.error().code)]) + " " +
                   answer.error().session_id.value_or("");
        return f.with_slot(*answer, [](SessionSlot& slot) {
            if (slot.live.session.setup != SetupStage::Waiting) return std::string("starts");
            slot.archived = true;  // never starts: the second look must not find it
            return "waits for " + slot.live.session.waiting_for.value_or("");
        });
    };
    struct Look {
        char const* what;
        std::function<std::string()> seen;
        std::string while_starting;
        std::string once_failed;
    };
    // The order of the rows matters. The first two only look, while the last two start sessions.
    // In the second round the checkout start really begins and takes the folder, so the folder
    // check, which expects "free", and the count, which expects 0, must have been asked before it.
    Look const looks[] = {
        {"the folder check", [&] {
             auto const folder = checked_folder(f.repository);
             return session_folder_check(*f.supervisor->lock(), folder, std::nullopt).value_or("free");
         },
         *id, "free"},
        {"the quit question", [&] { return std::to_string(f.supervisor->working_count()); }, "1", "0"},
        {"a checkout start that waits", [&] { return start_on(true, true, std::nullopt); }, "waits for " + *id, "starts"},
        {"a start on the same card", [&] { return start_on(false, false, "c1"); }, "card-busy " + *id, "starts"},
    };
    for (auto const& look : looks) EXPECT_EQ(look.seen(), look.while_starting) << look.what << ", while the agent starts";

    // The agent dies in "initialize"; later starts find an agent that answers.
    write_text(script, answering_agent);
    // A failed read leaves 0 here, and kill with 0 signals the whole process group of the test.
    // That is why the value must be above zero before it is used.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the agent ends without answering "initialize", and the
    // supervisor has to notice this from the lost process.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        return f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.stop_reason == StopReason::Failed; });
    }));
    for (auto const& look : looks) EXPECT_EQ(look.seen(), look.once_failed) << look.what << ", once the start failed";
}

// Lines of `NAME=value`, one per variable, as `env` writes them.
std::map<std::string, std::string> read_environment_file(std::filesystem::path const& path) {
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Lines without one are
    // skipped, a repeated name keeps its last value, and a file that cannot be opened gives an
    // empty map.
    std::map<std::string, std::string> variables;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (auto const equals = line.find('='); equals != std::string::npos)
            variables.insert_or_assign(line.substr(0, equals), line.substr(equals + 1));
    return variables;
}

// Four background jobs report an output file each, and the table says for each whether the path is
// kept in the entry and whether it may be read later. The agent's launcher is a shell script,
// because the folder is known only from the environment the supervisor gives the process.
TEST(SessionStart, ClaudeCodeWritesTaskOutputInItsSessionsFolderAndOnlyFilesThereOrInTheWorkingFolderAreKept) {
    StartFixture f;
    // The agent learns its folder from its environment; the script names files in it through a
    // placeholder that the launcher fills in, as Claude Code makes a folder per project there.
    std::string const placeholder = "/@TASKS@";
    auto const outside = f.data.path() / "outside.output";
    struct Task {
        char const* what;
        std::string file;
        bool kept;      // named in the entry (its path is looked at under the lock, not the disk)
        bool readable;  // checked again, links resolved, when it is read
    };
    // The last row shows why there are two checks. By its name the link lies in the given folder,
    // so the path is kept; with the link resolved it leads to the outside file, so reading is
    // refused.
    Task const cases[] = {
        {"in the given folder", placeholder + "/inside.output", true, true},
        {"in the working folder", (f.repository / "task.output").string(), true, true},
        {"outside both", outside.string(), false, false},
        {"a link in the given folder to a file outside", placeholder + "/link.output", true, false},
    };
    write_text(f.repository / "task.output", "done\n");
    // The outside file exists and can be opened, so it is refused for where it lies and not
    // because it is missing.
    write_text(outside, "done\n");

    std::string turn;
    // Each case becomes three messages tied together by their number: the tool call "toolu_0", a
    // task "task_0" started for that call, then the end of "task_0" with its file. The last one
    // names no tool call, so the file finds its command only through the task message before it.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string const n = std::to_string(i);
        auto const notify = [](std::string const& method, Json const& params) {
            return Json{{"notify", method}, {"params", params}}.dump() + "\n";
        };
        auto const stream = [&](Json message) {
            return notify("_claude/sdkMessage", Json{{"sessionId", "a-1"}, {"message", std::move(message)}});
        };
        turn += notify("session/update",
                       Json{{"sessionId", "a-1"},
                            {"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", "toolu_" + n}, {"title", "job " + n},
                                        {"kind", "execute"}, {"status", "in_progress"},
                                        {"rawInput", {{"command", "job " + n}, {"run_in_background", true}}},
                                        {"_meta", {{"claudeCode", {{"toolName", "Bash"}}}}}}}});
        turn += stream({{"type", "system"}, {"subtype", "task_started"}, {"task_id", "task_" + n},
                        {"tool_use_id", "toolu_" + n}, {"task_type", "local_bash"}, {"is_backgrounded", true}});
        turn += stream({{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "task_" + n},
                        {"status", "completed"}, {"output_file", cases[i].file}});
    }
    auto const script = f.data.path() / "agent-script.jsonl";
    // The jobs' messages stand between the expected prompt and its reply, so they are all sent
    // before the turn ends, and the wait for the stop reason is enough to have them.
    write_text(script, std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                           R"({"on": "session/new", "result": {"sessionId": "a-1"}})" + "\n" +
                           R"({"expect": "session/prompt"})" + "\n" + turn +
                           R"({"reply": {"result": {"stopReason": "end_turn"}}})" + "\n");
    auto const environment_file = f.data.path() / "agent.env";
    auto const filled = f.data.path() / "agent-script-filled.jsonl";
    // The launcher saves its environment, makes the tasks folder with a file and a link in it, and
    // fills the placeholder in the script before exec hands over to the fake agent. sed uses "|"
    // as its delimiter because the paths contain slashes. The folder comes from a variable that
    // exists only in the launched process.
    write_script(f.bin / "claude-agent-acp",
                 "env > '" + environment_file.string() + "'\n" +
                     "tasks=\"$CLAUDE_CODE_TMPDIR/tasks\"; mkdir -p \"$tasks\"\n"
                     "printf 'done\\n' > \"$tasks/inside.output\"; ln -s '" + outside.string() + "' \"$tasks/link.output\"\n"
                     "sed \"s|" + placeholder + "|$tasks|g\" '" + script.string() + "' > '" + filled.string() + "'\n" +
                     "exec '" + FAKE_AGENT_PATH + "' '" + filled.string() + "' '" + f.log.string() + "'\n");
    StartSession request = f.request("Run the jobs");
    request.in_checkout = true;  // the agent works in the repository itself
    auto const id = start_session(*f.supervisor, request, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(eventually([&] {
        return f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.stop_reason.has_value(); });
    }));

    // Inside the data folder, one folder per session, private to the user.
    auto const given = f.data.path() / "agent-output" / *id;
    EXPECT_EQ(read_environment_file(environment_file)["CLAUDE_CODE_TMPDIR"], given.string());
    for (auto const& folder : {given.parent_path(), given})
        EXPECT_EQ(std::filesystem::symlink_status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0700))
            << folder;
    // The session's guard over its side chat's `name` file refuses the agent's own SendMessage to it.
    auto const opened = dispatch_support::received_request(f.log, "session/new");
    ASSERT_TRUE(opened.has_value());
    Json const guard = (*opened)["params"]["_meta"]["claudeCode"]["options"]["settings"]["hooks"]["PreToolUse"][0];
    EXPECT_EQ(guard.value("matcher", ""), "SendMessage");
    EXPECT_EQ(guard["hooks"][0].value("command", ""),
              side_chat_guard_script(f.supervisor->store().root() / "side-chat" / *id / "name"));
    f.with_slot(*id, [&](SessionSlot& slot) {
        // Both sides are compared with links resolved, since a temporary folder may itself be
        // reached through a link and the slot keeps the resolved paths.
        EXPECT_EQ(slot.live.folder_path, std::filesystem::canonical(f.repository).string());
        EXPECT_EQ(slot.live.task_output_folder, std::filesystem::canonical(given).string());
        // Keyed by the command text, because "job 0", "job 1" and so on are what the script gave
        // as raw input, and that is the way back from an entry to its row in the table.
        std::map<std::string, std::optional<std::string>> output_files;
        for (auto const& entry : slot.live.entries)
            if (auto const* command = std::get_if<entry::Command>(&entry))
                output_files.insert_or_assign(command->command, command->output_file);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            auto const found = output_files.find("job " + std::to_string(i));
            // An assertion that fails here leaves only this lambda, not the test. It must still
            // come before the lines that use the iterator, which would be the end of the map.
            ASSERT_NE(found, output_files.end()) << cases[i].what;
            EXPECT_EQ(found->second.has_value(), cases[i].kept) << cases[i].what;
            // Readability is asked only where a path was kept. For the file outside both folders
            // there is nothing to read, and the check before has already settled that row.
            if (found->second) {
                EXPECT_EQ(output_file_readable(*found->second, slot.live.folder_path, slot.live.task_output_folder),
                          cases[i].readable)
                    << cases[i].what;
            }
        }
    });

    // The output files go with the session.
    ASSERT_TRUE(archive_session(*f.supervisor, *id));
    // Archiving removes the session's folder together with the link in it, but not the file the
    // link points to, so the removal must not follow links.
    EXPECT_FALSE(std::filesystem::exists(given));
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(SessionStart, TheTaskOutputFolderIsRefusedForAnIdThatNamesNoFolderOrWhereALinkStands) {
    testing_support::TempFolder data;
    // Each id would go wrong as a folder name: "../x" climbs out of the output folder, "a/b" would
    // land one level deeper, and 129 letters are too long. Both functions must refuse, the one
    // that only works out the path and the one that hands out the folder.
    for (std::string const& id : {std::string(), std::string("../x"), std::string("a/b"), std::string(129, 'a')}) {
        EXPECT_FALSE(agent_task_output_path(data.path(), id)) << id;
        EXPECT_FALSE(agent_task_output_folder(data.path(), id)) << id;
    }
    std::filesystem::create_directories(data.path() / "elsewhere");
    // The id "s-1" is a good one, so the refusal comes from the link that stands where the output
    // folder belongs. The last check makes sure that nothing was created through the link before
    // the answer was given.
    std::filesystem::create_directory_symlink(data.path() / "elsewhere", data.path() / "agent-output");
    EXPECT_FALSE(agent_task_output_folder(data.path(), "s-1"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "elsewhere" / "s-1"));
}

TEST(AgentSessionRouting, OnlyWhatNamesTheSessionsOwnAgentSessionReachesIt) {
    StartFixture f;
    // Built as JSON and dumped, so any text is escaped properly, and the session id is a parameter
    // because this test mixes updates for two agent sessions.
    auto const chunk_for = [](std::string const& session, std::string const& text) {
        return Json{{"notify", "session/update"},
                    {"params", {{"sessionId", session},
                                {"update", {{"sessionUpdate", "agent_message_chunk"},
                                            {"content", {{"type", "text"}, {"text", text}}}}}}}}
                   .dump() + "\n";
    };
    // The request names the session "other" and the script waits for its answer before it goes on.
    // If the supervisor dropped it silently, the agent would never send "again" and the turn would
    // not end.
    Json const permission{{"request", "session/request_permission"},
                          {"wait", true},
                          {"params", {{"sessionId", "other"},
                                      {"options", Json::array({{{"kind", "allow_once"}, {"name", "Allow"}, {"optionId", "allow"}}})},
                                      {"toolCall", {{"toolCallId", "toolu_x"}, {"title", "rm -rf"}}}}}};
    // Keeps the "initialize" and "session/new" lines of the answering agent and drops its prompt
    // line, which would answer at once and leave no room for the messages of this turn.
    f.fake_agent_program("claude-agent-acp",
                         answering_agent.substr(0, answering_agent.rfind("{\"on\": \"session/prompt\"")) +
                             R"({"expect": "session/prompt"})" + "\n" + chunk_for("a-1", "mine ") +
                             chunk_for("other", "theirs ") + permission.dump() + "\n" + chunk_for("a-1", "again") +
                             R"({"reply": {"result": {"stopReason": "end_turn"}}})" + "\n",
                         f.log);
    ::testing::internal::CaptureStderr();
    auto const id = start_session(*f.supervisor, f.request("Talk"), std::nullopt);
    // Tests the id before using it, since the assertion on it comes only after the capture has
    // ended; a failed start then gives false here and is reported two lines further down.
    bool const ended = id && eventually([&] {
        return f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.stop_reason.has_value(); });
    });
    std::string const log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(ended) << "the agent's request for the other session was answered, so its turn went on";

    // Full equality covers both directions: the two chunks for "a-1" arrive in order, and "theirs
    // ", sent between them, leaves no trace.
    EXPECT_EQ(f.agent_text(*id), "mine again");
    EXPECT_TRUE(f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.pending.empty(); }));
    EXPECT_EQ(count_lines(f.log, "Unknown session other"), 1u) << "the request is refused, not left unanswered";
    std::size_t update_lines = 0;
    std::size_t request_lines = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("agent session \"other\"") == std::string::npos) continue;
        update_lines += line.find("session/update") != std::string::npos ? 1 : 0;
        request_lines += line.find("session/request_permission") != std::string::npos ? 1 : 0;
    }
    // The first drop of each kind in the process is written whole and later ones only counted, so
    // a test that ran before this one in the same process may have had the whole line: at most one.
    EXPECT_LE(update_lines, 1u) << log;
    EXPECT_LE(request_lines, 1u) << log;
}

// Walks one session through the answers a restart can give, with a connection set by hand in place
// of a started process. The steps build on one another: flags set for one answer are cleared again
// before the next, and only the end of the turn lets the restart go ahead.
TEST(Restart, AnswersArmedWaitsOrNowAndStartsWhenTheTurnEnds) {
    StartFixture f;
    Session session = testing_support::session_record("s-1", "p1", "2026-01-01T00:00:00.000Z");
    // The background command is work that a restart would cut off. It is the reason the first ask
    // only arms the restart and a second one is needed to confirm it.
    BackgroundCommand command;
    command.id = "c1";
    session.background_commands.push_back(command);
    f.add_session(session);

    EXPECT_EQ(restart_session(*f.supervisor, "s-9").error().code, ErrorCode::NotFound);
    f.with_slot("s-1", [](SessionSlot& slot) { slot.acp_id.reset(); });
    EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Now) << "never opened: nothing to restart";

    // A process with work beside the turn: armed first, then pending while a turn runs.
    auto agent = std::make_shared<acp::testing::FakeAgent>("{\"hang\": true}\n");
    // The slot is made to look like one with a live process: a runner, an agent session id, and a
    // runner generation equal to the slot's counter, so the connection counts as the current one.
    f.with_slot("s-1", [&](SessionSlot& slot) {
        slot.runner = agent->connection;
        slot.runner_generation = slot.generation_counter = 1;
        slot.acp_id = "a-1";
        begin_turn(slot.live);
    });
    // The first ask answers Armed and sets the flag, the second confirms and answers Waits because
    // the turn still runs. Confirming uses the arming up, so the pairs in the loop below repeat:
    // Armed, Waits, Armed, Waits.
    EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Armed);
    EXPECT_TRUE(f.with_slot("s-1", [](SessionSlot& slot) { return slot.live.session.restart_armed; }));
    EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Waits);
    // Asked again and again: each ask arms afresh; while the turn runs nothing is started.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Armed) << i;
        EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Waits) << i;
    }
    EXPECT_TRUE(f.with_slot("s-1", [&](SessionSlot& slot) {
        return !slot.restart_thread_armed && slot.runner == agent->connection;
    })) << "a busy session keeps its process";

    // Two states that come before the question of work: a session being rewound refuses, and one
    // already starting answers Now without arming anything, since a fresh process is on its way.
    // Both flags are cleared afterwards, or the changes below would meet them.
    f.with_slot("s-1", [](SessionSlot& slot) { slot.rewinding = true; });
    EXPECT_EQ(restart_session(*f.supervisor, "s-1").error().code, ErrorCode::Rewinding);
    f.with_slot("s-1", [](SessionSlot& slot) { slot.rewinding = false; slot.starting = true; });
    EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Now);
    f.with_slot("s-1", [](SessionSlot& slot) { slot.starting = false; });

    // A change that leaves the turn running starts nothing; the change that ends it starts the restart.
    auto const change = [&](bool end_turn) {
        // One lock covers ending the turn, announcing the change and reading the flag. The restart
        // thread cannot change the slot in between, so the value returned is the one the
        // announcement left.
        auto state = f.supervisor->lock();
        SessionSlot* slot = find_slot(*state, "s-1");
        if (end_turn) finish_turn(slot->live, StopReason::EndTurn, std::nullopt, std::nullopt);
        f.supervisor->session_changed(*state, *slot);
        return slot->restart_thread_armed;
    };
    EXPECT_FALSE(change(false));
    EXPECT_TRUE(f.with_slot("s-1", [&](SessionSlot& slot) { return slot.runner == agent->connection; }));
    EXPECT_TRUE(change(true)) << "one restart thread, started by the change under the lock";
    ASSERT_TRUE(eventually([&] {
        return f.with_slot("s-1", [&](SessionSlot& slot) {
            return slot.runner != agent->connection && !slot.restart_thread_armed;
        });
    })) << "the process is let go to start again";
    // The slot keeps the let-go process as its previous one; once the let-go has dropped its
    // reference too, the test's is the last, and dropping it waits for the connection's threads.
    ASSERT_TRUE(eventually([&] {
        // Tried again on each round, because the old connection may become the previous runner
        // only after the first look. A use count of 1 means that only the test's reference is
        // left.
        f.with_slot("s-1", [&](SessionSlot& slot) {
            if (slot.previous_runner == agent->connection) slot.previous_runner.reset();
        });
        return agent->connection.use_count() == 1;
    }));
    agent->connection.reset();
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The script answers "session/load" and has no line for "session/new", so the conversation can
// come back only by loading it.
TEST(Restart, ABringBackLoadsTheConversationOnceAndAddsARestartedEntry) {
    StartFixture f;
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"on": "session/load", "result": {}})" + "\n",
                         f.log);
    f.add_opened_session("s-1", "2026-01-01T00:00:00.000Z");
    // Asked twice while the first bring-back runs: one process only.
    EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Now);
    EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Now);
    ASSERT_TRUE(eventually([&] {
        return f.with_slot("s-1", [](SessionSlot& slot) {
            return std::ranges::any_of(slot.live.entries, [](TranscriptEntry const& e) {
                return std::holds_alternative<entry::Restarted>(e);
            });
        });
    })) << "the Restarted entry";
    // There is no further wait here, so the runner must be in place and the starting flags cleared
    // by the time the Restarted entry can be seen.
    f.with_slot("s-1", [](SessionSlot& slot) {
        EXPECT_NE(slot.runner, nullptr);
        EXPECT_FALSE(slot.starting);
        EXPECT_FALSE(slot.restart_wanted);
        EXPECT_EQ(slot.acp_id, "a-1");
    });
    EXPECT_EQ(count_lines(f.log, "\"initialize\""), 1u);
    EXPECT_EQ(count_lines(f.log, "\"session/load\""), 1u);
    // The agent brought back gets the turn-ending rules with its conversation.
    EXPECT_EQ(count_lines(f.log, "End every turn with one of these"), 1u);
}

TEST(Restart, ASessionThatContinuesASideChatIsToldSoAfterWhereItWorks) {
    StartFixture f;
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"on": "session/load", "result": {}})" + "\n",
                         f.log);
    f.add_opened_session("s-1", "2026-01-01T00:00:00.000Z");
    f.with_slot("s-1", [](SessionSlot& slot) {
        // The time 09:07 is the one expected again in the text below, as "before 09:07 UTC", and
        // the title is the one quoted there.
        slot.continued = Continued{"side-conv", "Fix login", "2025-03-04T09:07:00.000Z"};
        slot.forks = true;
        return 0;
    });
    EXPECT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Now);
    ASSERT_TRUE(eventually([&] { return count_lines(f.log, "\"session/load\"") == 1; }));
    std::string const log = testing_support::read_file(f.log);
    std::string const expected = f.with_slot("s-1", [](SessionSlot& slot) {
        return side_chat_continuation_text(slot.live.session, slot.continued);
    });
    // The expected text comes from the same function the supervisor uses, so its wording is
    // checked here first. Without this an empty text would be found in any log and the last check
    // would prove nothing.
    EXPECT_NE(expected.find("\n\nThis session continues the side chat of the session \"Fix login\": the conversation "
                            "before 09:07 UTC"),
              std::string::npos);
    // The note follows where the session works, in the instructions the load carries.
    std::string const written = Json(expected).dump();
    // The log holds the instructions as JSON, with line breaks and quotes escaped, so the text is
    // dumped the same way before the search. Cutting the first and last character removes the
    // quotes dump puts around it, which are not there in the middle of a longer string.
    EXPECT_NE(log.find(written.substr(1, written.size() - 2)), std::string::npos) << log;
}

TEST(Restart, AFailedBringBackReleasesTheQueuedMessagesWithItsReason) {
    StartFixture f;
    Session session = testing_support::session_record("s-1", "p1", "2026-01-01T00:00:00.000Z");
    f.add_session(session);
    // Sets up a bring-back that is halfway: the process is starting and a message waits for it,
    // recorded both as a transcript entry and in the queue under the same entry id.
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.starting = true;
        slot.messages_wait_for_process = true;
        auto const id = add_prompt_entry(slot.live, "hello", {}, true, false, std::nullopt);
        slot.queued_messages.push_back(QueuedMessage{id, "hello", {}});
    });
    ::testing::internal::CaptureStderr();
    // The failure is reported directly, with no agent launched, so the call has done its work when
    // it returns and no wait is needed.
    stop_session_process(*f.supervisor, "s-1", ProcessChange::Failed{"no program", std::nullopt});
    std::string const errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("corvane sessions: s-1 could not be brought back: \"no program\"\n"), std::string::npos) << errors;
    f.with_slot("s-1", [](SessionSlot& slot) {
        EXPECT_FALSE(slot.starting);
        EXPECT_TRUE(slot.queued_messages.empty());
        EXPECT_FALSE(slot.messages_wait_for_process);
        ASSERT_FALSE(slot.live.entries.empty());
        auto const* error = std::get_if<entry::Error>(&slot.live.entries.back());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text, "The session could not be brought back: no program");
        // The person's message stays in the transcript as the first entry and only loses its
        // queued mark, with the error behind it. Left marked, it would still look as if it were
        // going to be sent.
        auto const* message = std::get_if<entry::Message>(&slot.live.entries.front());
        ASSERT_NE(message, nullptr);
        EXPECT_FALSE(message->queued);
    });
}


// A prompt's images are read and encoded with the lock free on each road a prompt takes to the
// agent: while the store's read of its image is held, another session's call still answers, and
// the prompt goes out with the image once it is read.
TEST(PromptImages, AreReadWithoutTheLockOnEveryRoadToTheAgent) {
    // The id is the hash of the file's content, and "aGk=" is "hi" in base64. The image sent in
    // with a new session therefore ends up under the same name as the one the test writes itself,
    // and one held path serves every road.
    MessageImage const stored{.id = sha256_hex("hi"), .mime_type = "image/png", .data = std::nullopt};
    // A read of the image's file waits at the file until the test lets it go.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool reading = false;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto const held = std::make_shared<Held>();
    // Writes the image and then sets a hook that runs before the store reads a file. Other paths
    // pass straight through; for the image it notes that the reading has begun and waits. The wait
    // ends by itself after 30 seconds, so a failing test does not hang.
    auto const held_image_in = [&](StartFixture& f, std::filesystem::path const& images) {
        auto const path = image_file_path(images, stored.id, stored.mime_type);
        testing_support::write_file(path, "hi");
        f.files->before_read = [held, path](std::filesystem::path const& read) {
            if (read != path) return;
            std::unique_lock lock(held->mutex);
            held->reading = true;
            held->changed.notify_all();
            held->changed.wait_for(lock, 30s, [&] { return held->released; });
        };
        return path;
    };
    auto const images_of = [](StartFixture& f, std::string const& id) {
        return f.with_slot(id, [](SessionSlot& slot) { return slot.images_dir; });
    };
    // The person's message with the image, queued on "s1".
    auto const queue = [&](StartFixture& f, bool waits_for_process) {
        // With waits_for_process the slot is also marked as starting, as during a bring-back.
        // Without it the message is simply queued beside a process at rest, and a starting flag
        // that is already set is left alone.
        f.with_slot("s1", [&](SessionSlot& slot) {
            auto const entry = add_prompt_entry(slot.live, "look", {stored}, true, false, std::nullopt);
            slot.queued_messages.push_back(QueuedMessage{entry, "look", {stored}});
            slot.messages_wait_for_process = waits_for_process;
            slot.starting = slot.starting || waits_for_process;
        });
    };
    struct Sent {
        std::string session;
        std::filesystem::path image;
        std::future<void> sending;  // when the road runs on the test's own thread
    };
    struct Road {
        char const* name;
        std::function<Sent(StartFixture&)> send;
    };
    Road const roads[] = {
        {"a new session's first prompt",
         [&](StartFixture& f) {
             // The hold is in place before the start, since the start goes on to read the image on
             // a thread of its own and could be past it otherwise.
             auto image = held_image_in(f, f.supervisor->store().images_folder());
             StartSession request = f.request("look");
             request.images = {MessageImage{.id = "", .mime_type = "image/png", .data = "aGk="}};
             auto const id = start_session(*f.supervisor, request, std::nullopt);
             EXPECT_TRUE(id) << id.error().message;
             return Sent{id.value_or(""), std::move(image), {}};
         }},
        {"a bring-back's waiting message",
         [&](StartFixture& f) {
             f.add_opened_session("s1", "2026-12-17T09:00:00.000Z");
             auto image = held_image_in(f, images_of(f, "s1"));
             queue(f, true);
             spawn_session_restart(*f.supervisor, "s1", AgentId::ClaudeCode);
             return Sent{"s1", std::move(image), {}};
         }},
        {"the inbox thread's send at rest",
         [&](StartFixture& f) {
             f.add_opened_session("s1", "2026-12-17T09:00:00.000Z");
             // This road needs a process that is already up and idle, so the bring-back is
             // finished first and the image and message come after it. Queued earlier, the message
             // would go out with the bring-back, which is the road before.
             EXPECT_EQ(restart_session(*f.supervisor, "s1"), RestartWhen::Now);
             EXPECT_TRUE(eventually([&] {
                 return f.with_slot("s1", [](SessionSlot& slot) { return slot.runner != nullptr && !slot.starting; });
             }));
             auto image = held_image_in(f, images_of(f, "s1"));
             queue(f, false);
             // The send runs on another thread because it stops at the held image; on the test's
             // own thread nobody would be left to release it.
             return Sent{"s1", std::move(image),
                         std::async(std::launch::async, [&f] { handle_inbox_message(*f.supervisor, "s1", {}); })};
         }},
    };
    for (auto const& road : roads) {
        SCOPED_TRACE(road.name);
        {
            // The hold is shared by all roads, so its flags go back to false before each one. A
            // released flag left from the road before would let the image through without
            // stopping.
            std::lock_guard lock(held->mutex);
            held->reading = false;
            held->released = false;
        }
        StartFixture f;
        // One script serves all three roads, as it answers both "session/new" and "session/load".
        // After the prompt it hangs, so the turn stays open and nothing more is sent.
        f.fake_agent_program("claude-agent-acp",
                             std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                 R"({"on": "session/new", "result": {"sessionId": "a-1"}})" + "\n" +
                                 R"({"on": "session/load", "result": {}})" + "\n" +
                                 R"({"expect": "session/prompt"})" + "\n" + R"({"hang": true})" + "\n",
                             f.log);
        f.add_session(testing_support::session_record("s2", "p1", "2026-12-17T08:00:00.000Z"));
        Sent sent = road.send(f);

        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(held->mutex);
            return held->reading;
        })) << "the image is being read";
        // Asked from another thread, so a lock held during the read shows up as a late answer and
        // does not block the test. The limit of 20 seconds is shorter than the 30 the image is
        // held: with the lock taken, the call would still be stuck when the limit runs out.
        auto other = std::async(std::launch::async, [&f] { return f.supervisor->session_view("s2").has_value(); });
        auto const answered = other.wait_for(20s);
        // Whatever happened, the reader goes on, so nothing is left waiting.
        held->release();
        ASSERT_EQ(answered, std::future_status::ready);
        EXPECT_TRUE(other.get());
        if (sent.sending.valid()) {
            ASSERT_EQ(sent.sending.wait_for(20s), std::future_status::ready);
        }

        ASSERT_TRUE(eventually([&] { return count_lines(f.log, "\"session/prompt\"") == 1; }));
        std::ifstream log(f.log);
        for (std::string line; std::getline(log, line);) {
            if (line.find("\"session/prompt\"") == std::string::npos) continue;
            auto const prompt = Json::parse(line)["params"]["prompt"];
            // Two parts are expected, the text and then the image, and the image carries the
            // file's bytes as "aGk=". The stored record had no data, so the content must have come
            // from the held read.
            ASSERT_EQ(prompt.size(), 2u) << prompt.dump();
            EXPECT_EQ(prompt[1], Json::parse(R"({"data": "aGk=", "mimeType": "image/png", "type": "image"})"));
        }
        EXPECT_TRUE(f.with_slot(sent.session, [](SessionSlot& slot) { return slot.queued_messages.empty(); }));
    }
}

}  // namespace
}  // namespace corvane
