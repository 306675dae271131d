/*
 * Feeds fixed text to the builders and parsers behind the port listing and compares whole results.
 * The command lines of lsof and docker are pinned first, then the parsers that read compose rows,
 * lsof field output and a process table. Inputs mix good records with broken ones, so the cases
 * also fix what is dropped and that later records are still read.
 */
#include <gtest/gtest.h>

#include "previews/listeners.hpp"

namespace corvane::previews {
namespace {

using Ports = std::vector<std::uint16_t>;

TEST(ListenerTools, FixedCommandLines) {
    // The process ids travel as one comma-joined argument. lsof joins its selections with OR
    // unless -a is given, so without it the cwd and -p filters would not narrow each other.
    EXPECT_EQ(listener_tool_command({ListenerToolKind::WorkingFolders, "12,40"}),
              (std::pair<std::string, std::vector<std::string>>{"lsof", {"-a", "-d", "cwd", "-Fn", "-p", "12,40"}}));
    auto const [program, args] = listener_tool_command({ListenerToolKind::ComposeContainers, {}});
    EXPECT_EQ(program, "docker");
    // An assertion that stops the test, since args[2] is read next.
    ASSERT_EQ(args.size(), 3U);
    // The two tabs give the three columns that parse_compose_rows splits on: folder, service,
    // ports.
    EXPECT_EQ(args[2], "{{.Label \"com.docker.compose.project.working_dir\"}}\t{{.Label \"com.docker.compose.service\"}}\t{{.Ports}}");
}

TEST(ListenerTools, WithoutDockerBothDockerToolsAnswerEmptyAtOnce) {
    // Neither PATH entry leads to a docker program: one is a folder that does not exist, the other
    // is relative.
    Environment const env{{"PATH", "/nonexistent-a:relative/bin"}};
    EXPECT_EQ(run_listener_tools(env, {ListenerToolKind::ComposeContainers, {}}), std::string{});
    EXPECT_EQ(run_listener_tools(env, {ListenerToolKind::DockerHost, {}}), std::string{});
    EXPECT_EQ(run_docker({}, {"ps"}), std::string{});
}

TEST(ParsePortMapping, PublishedTcpPortsOnly) {
    struct Case {
        std::string_view entry;
        std::optional<PortMapping> expected;
    };
    // The flag is true for wildcard and loopback addresses and false for 192.168.1.5. Ranges
    // include both ends, so 5000-5002 gives three ports, while 9-8, 0 and 70000 give no mapping.
    // The container side may be empty, but the "/tcp" ending must be there.
    Case const cases[] = {
        {" 0.0.0.0:8080->80/tcp", PortMapping{true, {8080}}},
        {":::8080->80/tcp", PortMapping{true, {8080}}},
        {"[::1]:+9->80/tcp", PortMapping{true, {9}}},
        {"192.168.1.5:8080->80/tcp", PortMapping{false, {8080}}},
        {"127.0.0.1:5000-5002->5000-5002/tcp", PortMapping{true, {5000, 5001, 5002}}},
        {"80/tcp", std::nullopt},
        {"0.0.0.0:53->53/udp", std::nullopt},
        {"0.0.0.0:0->80/tcp", std::nullopt},
        {"0.0.0.0:9-8->80/tcp", std::nullopt},
        {"0.0.0.0:70000->80/tcp", std::nullopt},
        {"8080->80/tcp", std::nullopt},
        {"0.0.0.0:80->/tcp", PortMapping{true, {80}}},
        {"0.0.0.0:80->tcp", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_port_mapping(c.entry), c.expected) << c.entry;
}

TEST(ParseComposeRows, RowsWithAndWithoutValues) {
    auto const rows = parse_compose_rows(
        "/home/p/app\tweb\t0.0.0.0:3000->3000/tcp, :::3000->3000/tcp\r\n"
        "<no value>\t<no value>\t192.168.1.5:8080->80/tcp,127.0.0.1:5000-5001->5000-5001/tcp\n"
        "only\tone tab\n"
        "relative\tdb\t\n");
    // Four lines give three rows: "only\tone tab" has two columns and is dropped.
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], (ComposeContainer{"web", Ports{3000}, Ports{3000}, std::filesystem::path("/home/p/app")}));
    EXPECT_EQ(rows[1], (ComposeContainer{"", Ports{5000, 5001}, Ports{5000, 5001, 8080}, std::nullopt}));
    EXPECT_EQ(rows[2], (ComposeContainer{"db", {}, {}, std::nullopt}));
}

TEST(ComposeUpArgs, SubcommandFoundAmongGlobalOptions) {
    using Args = std::optional<std::vector<std::string>>;
    struct Case {
        std::string_view line;
        Args expected;
    };
    // An empty list means the project is brought up with no service named; nullopt means the line
    // is no such command. Options like -d are left out of the list, and a no-break space separates
    // words too.
    Case const cases[] = {
        {"docker compose -f dev.yml up web", Args{{"web"}}},
        {"docker-compose up -d", Args{std::vector<std::string>{}}},
        {"/usr/local/bin/docker-compose watch", Args{std::vector<std::string>{}}},
        {"docker\u00a0compose up db cache", Args{{"db", "cache"}}},
        {"docker compose down", std::nullopt},
        {"docker compose logs -f", std::nullopt},
        {"docker ps", std::nullopt},
        {"docker compose -p build up", std::nullopt},
        {"docker compose -p name", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(compose_up_args(c.line), c.expected) << c.line;
}

TEST(ParseLsof, ListeningSockets) {
    // A name line counts only under a valid process id: "n*:1" comes before one, and "p+" and
    // "pabc" end the previous process without starting another. The two addresses of port 3000
    // become one entry, and "http" is no port number.
    auto const ports = parse_listening_sockets(
        "n*:1\np1234\ncnode\nn*:3000\nn[::]:3000\nn*:http\np99\ncpostgres\nn127.0.0.1:5432\np+\nn*:7\npabc\nn*:8\n");
    EXPECT_EQ(ports, (std::vector<ListeningPort>{{"node", 1234, 3000}, {"postgres", 99, 5432}}));
    // One port of two processes is two entries; a process named again keeps its first entry.
    EXPECT_EQ(parse_listening_sockets("p1\nca\nn*:80\np2\ncb\nn*:80\nn*:81\np1\ncc\nn[::]:80\nn*:82\n"),
              (std::vector<ListeningPort>{{"a", 1, 80}, {"b", 2, 80}, {"b", 2, 81}, {"c", 1, 82}}));
}

TEST(ParseLsof, WorkingFoldersSkipRemarksAndRelativeNames) {
    // Process 2 is named twice and its later folder, /home/q, replaces the first.
    auto const folders = parse_working_folders("p1\nn/home/p/app (deleted)\np2\nn/home/p/app\np3\nnrelative\np2\nn/home/q\n");
    EXPECT_EQ(folders, (FolderMap{{2, "/home/q"}}));
}

TEST(ParseLsof, StandardOutputsOnlyRegularFiles) {
    EXPECT_EQ(parse_standard_outputs("p42\nf1\ntREG\nn/tmp/out.log\n"), (OutputMap{{42, "/tmp/out.log"}}));
    EXPECT_EQ(parse_standard_outputs("p42\nf1\ntCHR\nn/dev/pts/1\np43\nf1\ntFIFO\nnpipe\n"), OutputMap{});
    // The flag is cleared by each descriptor line, not by a new process.
    EXPECT_EQ(parse_standard_outputs("p1\nf1\ntREG\np2\nn/x\np3\nf1\nn/y\n"), (OutputMap{{2, "/x"}}));
}

TEST(ParsePs, ProcessTable) {
    // A row needs two numeric ids, so "8", "x 1 y" and "9 z cmd" are dropped, while "7 1" stays
    // with an empty command. Spaces inside a command are kept, trailing ones cut.
    auto const table = parse_process_table("  42   1 node server.js --port 3000\n7 1\n8\nx 1 y\n9 z cmd\n\t10\t2\tsh -c 'a  b'  \n");
    EXPECT_EQ(table, (ProcessTable{{42, {"node server.js --port 3000", 1}}, {7, {"", 1}}, {10, {"sh -c 'a  b'", 2}}}));
}

TEST(DockerHost, LocalEndpoints) {
    for (auto const host : {"unix:///var/run/docker.sock\n", "tcp://127.0.0.1:2375", "tcp://localhost:2375", "tcp://[::1]:2375"}) {
        EXPECT_TRUE(is_local_docker_host(host)) << host;
    }
    // "localhostx" shows that the host name must match whole, not as a prefix.
    for (auto const host : {"tcp://192.168.1.9:2375", "npipe:////./pipe/docker_engine", "", "tcp://localhostx:1"}) {
        EXPECT_FALSE(is_local_docker_host(host)) << host;
    }
}

}  // namespace
}  // namespace corvane::previews
