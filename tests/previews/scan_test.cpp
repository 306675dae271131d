/*
 * Feeds scan_listeners canned outputs of the system tools and compares the listeners given to each
 * session. The sockets come first; process parents, working folders, standard outputs and Docker's
 * containers then decide which session a port belongs to and whether its agent started it. The
 * recorded calls show which tools ran and for which pids. Tests scan repeatedly with one runner to
 * see what is remembered when a tool stops answering or its answer changes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "previews/listeners.hpp"
#include "../support/temp_folder.hpp"

namespace corvane::previews {
namespace {

namespace fs = std::filesystem;
using Kind = ListenerToolKind;

// Canned tool outputs; a tool without one answers nothing (as if missing). Every call is recorded.
class CannedTools final : public ListenerToolRunner {
public:
    std::map<Kind, std::string> outputs;
    std::vector<ListenerTool> calls;

    // A tool with an entry of "" has answered with nothing, while one without an entry has failed.
    // The scan treats the two differently, so tests must choose between them on purpose.
    std::optional<std::string> run(Environment const&, ListenerTool const& tool) override {
        calls.push_back(tool);
        auto const found = outputs.find(tool.kind);
        if (found == outputs.end()) return std::nullopt;
        return found->second;
    }
};

BackgroundCommand command(std::string id, std::string text) {
    BackgroundCommand c;
    c.id = std::move(id);
    c.command = std::move(text);
    return c;
}

// The id, secure and container members keep their defaults; tests set them afterwards where they
// matter.
Listener listener(std::uint16_t port, std::string command, bool ours, ListenerKind kind = ListenerKind::Service) {
    Listener l;
    l.port = port;
    l.command = std::move(command);
    l.ours = ours;
    l.kind = kind;
    return l;
}

TEST(ScanListeners, NothingListeningRunsNoOtherTool) {
    CannedTools tools;
    EXPECT_TRUE(scan_listeners({}, {{"s", "/p", {}, {}}}, tools).empty());
    ASSERT_EQ(tools.calls.size(), 1U);
    EXPECT_EQ(tools.calls[0].kind, Kind::ListeningSockets);
}

TEST(ScanListeners, FolderAttributionAndLastGoodToolOutputs) {
    CannedTools tools;
    tools.outputs = {
        {Kind::ListeningSockets, "p11\ncvite\nn*:3000\np12\ncapi\nn*:4000\np13\ncfar\nn*:5000\np14\nchigh\nn*:52000\n"},
        {Kind::Processes, "11 1 vite\n12 1 api\n13 1 far\n14 1 high\n"},
        {Kind::WorkingFolders, "p11\nn/p/.sessions/s/app\np12\nn/p/src\np13\nn/elsewhere\np14\nn/p\n"},
        {Kind::DockerHost, ""},
    };
    // The worktree lies inside the project, and the deepest matching folder wins: pid 11 goes to
    // the worktree, pid 12 to the project. Pid 13 runs elsewhere and is dropped. So is pid 14,
    // although its folder is the project's, because of its port 52000.
    std::vector<ScanSession> const sessions{{"project", "/p", {}, {}}, {"worktree", "/p/.sessions/s", {}, {}}};
    ListenerScan const expected{{"project", {listener(4000, "api", false)}}, {"worktree", {listener(3000, "vite", false)}}};
    EXPECT_EQ(scan_listeners({}, sessions, tools), expected);
    EXPECT_EQ(tools.calls[2].kind, Kind::Processes);
    EXPECT_EQ(tools.calls[3], (ListenerTool{Kind::WorkingFolders, "11,12,13,14"}));

    // Every tool fails now: what they said last is used.
    tools.outputs.clear();
    EXPECT_EQ(scan_listeners({}, sessions, tools), expected);
}

TEST(ScanListeners, SessionsSharingAFolder) {
    CannedTools tools;
    tools.outputs = {
        {Kind::ListeningSockets, "p11\ncnode\nn*:3000\n"},
        {Kind::WorkingFolders, "p11\nn/p\n"},
        {Kind::Processes, "11 10 node\n10 1 sh\n"},
        {Kind::DockerHost, ""},
    };
    // Neither 20 nor 21 is an ancestor of pid 11, so the folder alone decides and both sessions
    // get the listener, not marked as ours.
    std::vector<ScanSession> sessions{{"a", "/p", 20, {}}, {"b", "/p", 21, {}}};
    EXPECT_EQ(scan_listeners({}, sessions, tools),
              (ListenerScan{{"a", {listener(3000, "node", false)}}, {"b", {listener(3000, "node", false)}}}));
    // Pid 10 is now the agent of b and the parent of 11. That beats the shared folder: b alone
    // gets the listener, as ours.
    sessions[1].agent_pid = 10;
    EXPECT_EQ(scan_listeners({}, sessions, tools), (ListenerScan{{"b", {listener(3000, "node", true)}}}));
}

TEST(ScanListeners, CommandStartedServerNeedsItsOutputToNameThePort) {
    tests::TempFolder const temp("scan");
    fs::path const& folder = temp.path();
    // The escape codes around "Local:" must not hide the address. Port 9229 is named too, but as a
    // debugger's ws address, so it is not reported although pid 30 listens on it.
    std::ofstream(folder / "out.log") << "\x1b[1mLocal:\x1b[0m https://localhost:5173/\nDebugger listening on ws://127.0.0.1:9229/x\n";
    CannedTools tools;
    tools.outputs = {
        {Kind::ListeningSockets, "p30\ncnode\nn*:5173\nn*:9229\n"},
        {Kind::WorkingFolders, "p30\nn" + folder.string() + "\n"},
        {Kind::Processes, "30 31 node vite.js\n31 32 npm run dev\n32 40 sh -c npm run dev > out.log\n40 1 agent\n"},
        {Kind::StandardOutputs, "p31\nf1\ntREG\nn" + (folder / "out.log").string() + "\n"},
        {Kind::DockerHost, ""},
    };
    // The parents run 30, 31, 32, 40, and 40 is the agent. Process 32 is the shell whose command
    // line holds b1's text, compared without the spaces around it.
    std::vector<ScanSession> const sessions{{"s", folder, 40, {command("b1", "  npm run dev > out.log ")}}};
    Listener web = listener(5173, "npm run dev > out.log", true, ListenerKind::Web);
    web.secure = true;
    web.command_id = "b1";
    EXPECT_EQ(scan_listeners({}, sessions, tools), (ListenerScan{{"s", {web}}}));
    // The whole chain is asked about, since the listener itself need not hold the log: here the
    // log belongs to its parent, 31.
    EXPECT_EQ(tools.calls.back(), (ListenerTool{Kind::StandardOutputs, "30,31,32,40"}));

    // No process of the chain writes to a regular file: nothing at all.
    tools.outputs[Kind::StandardOutputs] = "p31\nf1\ntFIFO\nnpipe\n";
    EXPECT_TRUE(scan_listeners({}, sessions, tools).empty());
}

TEST(ScanListeners, ComposeForwarderBecomesOneContainerListener) {
    CannedTools tools;
    // 62 listens on the published 6379 beside Docker's forwarder 61 but ps does not know it yet.
    tools.outputs = {
        {Kind::ListeningSockets,
         "p50\ncdocker-proxy\nn*:5432\np60\ncnode\nn*:8080\np61\ncdocker-proxy\nn*:6379\np62\ncredis\nn*:6379\n"
         "p70\ncnode\nn*:3000\n"},
        {Kind::DockerHost, "unix:///var/run/docker.sock\n"},
        {Kind::ComposeContainers, "/p\tdb\t0.0.0.0:5432->5432/tcp\n/p\tcache\t0.0.0.0:6379->6379/tcp\n"},
        {Kind::Processes, "50 1 docker-proxy -host-port 5432\n60 99 node\n99 1 agent\n61 1 docker-proxy -host-port 6379\n"
                          "70 1 node\n80 99 docker compose up db\n"},
        {Kind::WorkingFolders, "p50\nn/p\np60\nn/p\np62\nn/p\np70\nn/p\np80\nn/p\n"},
        {Kind::StandardOutputs, ""},
    };
    std::vector<ScanSession> const sessions{{"s", "/p", 99, {}}};
    // Port 5432 is held by a forwarder alone, so it is shown as the container db. It is not ours,
    // even though process 80 runs docker compose under the agent. On 6379 redis listens itself, so
    // it is shown in place of the container cache, with the name the socket list gave.
    Listener db = listener(5432, "db", false);
    db.container = true;
    ListenerScan const expected{{"s", {listener(8080, "node", true), listener(3000, "node", false), db,
                                       listener(6379, "redis", false)}}};
    EXPECT_EQ(scan_listeners({}, sessions, tools), expected);
    // The forwarders 50 and 61 are left out. Process 80 listens on nothing but is asked about
    // because it is a compose command.
    EXPECT_EQ(tools.calls[4], (ListenerTool{Kind::WorkingFolders, "60,62,70,80"}));

    // Docker answers nothing now: the forwarders are still known and stay hidden.
    tools.outputs[Kind::DockerHost] = "";
    ListenerScan const without_docker{{"s", {listener(8080, "node", true), listener(3000, "node", false),
                                             listener(6379, "redis", false)}}};
    EXPECT_EQ(scan_listeners({}, sessions, tools), without_docker);

    // Another command line under a forwarder's pid makes it a process again.
    tools.outputs[Kind::Processes] = "50 1 postgres\n60 99 node\n99 1 agent\n61 1 docker-proxy -host-port 6379\n70 1 node\n";
    ListenerScan const reused{{"s", {listener(8080, "node", true), listener(3000, "node", false),
                                     listener(5432, "docker-proxy", false), listener(6379, "redis", false)}}};
    EXPECT_EQ(scan_listeners({}, sessions, tools), reused);
}

}  // namespace
}  // namespace corvane::previews
