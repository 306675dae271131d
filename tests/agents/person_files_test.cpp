// The person's files as the adapters meet them: what stands where a configuration file is expected
// (a FIFO, a folder, a device, a huge file) reads as absent without holding the check; a linked
// configuration is edited at its target; what an agent's program prints to a probe is capped.

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agents/claude/claude_adapter.hpp"
#include "agents/codex/codex_adapter.hpp"
#include "agents/copilot/copilot_adapter.hpp"
#include "agents/jsonc.hpp"
#include "agents/kiro/kiro_adapter.hpp"
#include "agents/opencode/opencode_adapter.hpp"
#include "agents/person_files.hpp"
#include "agents_test_support.hpp"
#include "json/json.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_of;
using testing::TempFolder;

// Runs the work on a thread of its own and gives its result. A call still running at the deadline
// fails the test and ends the program: a read that hangs would otherwise hold it forever.
template <typename Work>
auto within_deadline(Work work, std::chrono::seconds limit = 30s) {
    using Result = decltype(work());
    std::promise<Result> promise;
    auto result = promise.get_future();
    std::thread worker([&] { promise.set_value(work()); });
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still running after " << limit.count() << " s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    worker.join();
    return result.get();
}

// One adapter's configuration file: where it lies under HOME, a small text that names the server
// "x", and the adapter's reading of its servers.
struct ConfigFile {
    char const* agent;
    char const* relative;
    bool toml;
    std::function<std::vector<McpEntry>(Environment const&)> servers;
};

std::vector<ConfigFile> const& config_files() {
    static ClaudeCodeAdapter const claude;
    static CodexAdapter const codex;
    static OpencodeAdapter const opencode;
    static CopilotAdapter const copilot;
    static KiroAdapter const kiro;
    auto reader = [](AgentAdapter const& adapter) {
        return [&adapter](Environment const& environment) { return adapter.mcp_config(environment, {}); };
    };
    static std::vector<ConfigFile> const files{
        {"Claude Code", ".claude.json", false, reader(claude)},
        {"Codex", ".codex/config.toml", true, reader(codex)},
        {"OpenCode", ".config/opencode/opencode.json", false, reader(opencode)},
        {"GitHub Copilot", ".copilot/mcp-config.json", false, reader(copilot)},
        {"Kiro", ".kiro/settings/mcp.json", false, reader(kiro)},
    };
    return files;
}

// A configuration naming the server "x" in every agent's JSON shape, or in Codex's TOML, followed by
// `padding` bytes the readers ignore.
std::string config_text(bool toml, std::size_t padding) {
    if (toml) return "[mcp_servers.x]\nurl = \"https://x.example/mcp\"\n#" + std::string(padding, 'p') + "\n";
    return R"({"mcp": {"x": {"type": "remote", "url": "https://x.example/mcp"}},)"
           R"( "mcpServers": {"x": {"url": "https://x.example/mcp"}}, "padding": ")" +
           std::string(padding, 'p') + "\"}";
}

TEST(PersonFiles, WhatIsNoRegularFileReadsAsAbsentForEveryAdapter) {
    TempFolder root;
    fs::path const home = root.path() / "home";
    Environment const env{{"HOME", home.string()}, {"PATH", (root.path() / "no-bin").string()}};
    // Over the limit, yet a configuration the adapters would read whole: the limit alone refuses it.
    std::size_t const huge = (std::size_t{20} << 20);
    fs::path const huge_json = root.write("huge.json", config_text(false, huge));
    fs::path const huge_toml = root.write("huge.toml", config_text(true, huge));

    using Place = std::function<void(fs::path const&, bool toml)>;
    std::vector<std::pair<char const*, Place>> const kinds{
        {"a FIFO", [](fs::path const& file, bool) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [](fs::path const& file, bool) { fs::create_directory(file); }},
        {"a link to /dev/zero", [](fs::path const& file, bool) { fs::create_symlink("/dev/zero", file); }},
        {"a 20 MiB file", [&](fs::path const& file, bool toml) { fs::create_hard_link(toml ? huge_toml : huge_json, file); }},
    };
    for (ConfigFile const& config : config_files()) {
        fs::path const file = home / config.relative;
        fs::create_directories(file.parent_path());
        // The same place holding a small configuration is read: "absent" below is the file's doing.
        root.write(fs::path("home") / config.relative, config_text(config.toml, 10));
        EXPECT_EQ(names_of(config.servers(env)), std::vector<std::string>{"x"}) << config.agent;
        for (auto const& [kind, place] : kinds) {
            fs::remove_all(file);
            place(file, config.toml);
            auto const servers = within_deadline([&] { return config.servers(env); });
            EXPECT_TRUE(servers.empty()) << config.agent << " with " << kind;
        }
        fs::remove_all(file);
    }
}

TEST(PersonFiles, AFileThatIsNotReadSaysSoInOneLine) {
    TempFolder root;
    fs::path const fifo = root.path() / "config.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    auto const read = within_deadline([&] { return read_whole_file(fifo); });
    auto const missing = read_whole_file(root.path() / "missing.json");
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(read);
    EXPECT_FALSE(missing);
    // One line for the FIFO, naming it; a missing file is simply absent.
    EXPECT_EQ(std::ranges::count(log, '\n'), 1) << log;
    EXPECT_TRUE(log.starts_with("corvane sessions: ")) << log;
    EXPECT_NE(log.find(fifo.string()), std::string::npos) << log;

    // Exactly the limit is read; one byte more is not.
    fs::path const full = root.write("full.json", std::string(person_file_limit, 'a'));
    EXPECT_EQ(read_whole_file(full).value_or("").size(), person_file_limit);
    fs::resize_file(full, person_file_limit + 1);
    EXPECT_FALSE(read_whole_file(full));
}

TEST(PersonFiles, AWriteThroughALinkToAnythingButARegularFileIsRefusedAndReplacesNothing) {
    TempFolder root;
    auto const fifo = root.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(root.path() / "folder");
    for (char const* target : {"fifo", "folder"}) {
        SCOPED_TRACE(target);
        auto const config = root.path() / (std::string("config-") + target);
        fs::create_symlink(root.path() / target, config);
        auto const written = replace_file(config, "{}");
        ASSERT_FALSE(written.has_value());
        EXPECT_NE(written.error().find("it is not a regular file"), std::string::npos) << written.error();
        EXPECT_TRUE(fs::is_symlink(config));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(root.path() / "folder"));
    // A link whose target is missing still creates it there.
    fs::create_symlink(root.path() / "made.json", root.path() / "config-new");
    ASSERT_TRUE(replace_file(root.path() / "config-new", "{}"));
    EXPECT_TRUE(fs::is_symlink(root.path() / "config-new"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root.path() / "made.json")));
}

TEST(PersonFiles, ALinkedOpencodeConfigGainsTheEntryAtItsTargetAndStaysALink) {
    std::string const original = "{\n  // my servers\n  \"$schema\": \"s\",\n\n  \"mcp\": {\n    \"mine\": {\"type\": \"local\"}"
                                 "  // keep me\n  }\n}\n";
    std::string const address = "https://corvane.example/mcp";
    std::string const entry = json::dump(opencode_server_entry(address, true));
    // Version 2 of opencode: the entry goes under "mcp" > "servers", inserted after "mine".
    std::string const expected = "{\n  // my servers\n  \"$schema\": \"s\",\n\n  \"mcp\": {\n    \"mine\": {\"type\": \"local\"},\n"
                                 "    \"servers\": {\n      \"corvane\": " + entry + "\n    }  // keep me\n  }\n}\n";
    struct Case {
        char const* name;
        std::function<void(TempFolder const&, fs::path const& config)> link;
        fs::path target;  // relative to the root
    };
    std::vector<Case> const cases{
        {"an absolute link",
         [](TempFolder const& root, fs::path const& config) { fs::create_symlink(root.path() / "dotfiles/opencode.jsonc", config); },
         "dotfiles/opencode.jsonc"},
        {"a relative link to a link",
         [](TempFolder const& root, fs::path const& config) {
             fs::create_symlink("../../../dotfiles/opencode.jsonc", config);
             fs::create_symlink("../store/opencode.jsonc", root.path() / "dotfiles/opencode.jsonc");
         },
         "store/opencode.jsonc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        root.program("bin/opencode", "echo 'opencode 2.0.0'");
        Environment const env{{"PATH", (root.path() / "bin").string()}, {"HOME", (root.path() / "home").string()}};
        fs::path const config = root.path() / "home/.config/opencode/opencode.jsonc";
        fs::create_directories(config.parent_path());
        fs::create_directories(root.path() / "dotfiles");
        fs::path const target = root.write(c.target, original, fs::perms(0444));
        c.link(root, config);

        auto const written = OpencodeAdapter{}.write_server_entry(env, "corvane", address);
        ASSERT_TRUE(written.has_value());
        EXPECT_TRUE(written->has_value()) << written->error();
        EXPECT_TRUE(fs::is_symlink(config));
        EXPECT_EQ(read_whole_file(target), expected);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0444));  // a read-only file stays so
        // Nothing is left beside the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    }

    // A link whose target does not exist yet: the target is made, the link stays.
    TempFolder root;
    root.program("bin/opencode", "echo 'opencode 2.0.0'");
    Environment const env{{"PATH", (root.path() / "bin").string()}, {"HOME", (root.path() / "home").string()}};
    fs::path const config = root.path() / "home/.config/opencode/opencode.jsonc";
    fs::create_directories(config.parent_path());
    fs::create_directories(root.path() / "dotfiles");
    fs::create_symlink(root.path() / "dotfiles/opencode.jsonc", config);
    ASSERT_TRUE(OpencodeAdapter{}.write_server_entry(env, "corvane", address)->has_value());
    EXPECT_TRUE(fs::is_symlink(config));
    auto const made = read_jsonc_file(root.path() / "dotfiles/opencode.jsonc");
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["mcp"]["servers"]["corvane"], opencode_server_entry(address, true));
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(AgentProbes, AFloodOfOutputIsCutOffAndReadsAsNoAnswer) {
    TempFolder root;
    Environment const env{{"HOME", (root.path() / "home").string()}, {"PATH", "/usr/bin:/bin"}};
    // 400 MB of lines that each read as a version, and an exit code of 0 all the same.
    auto const flood = [&](char const* name, char const* line) {
        return root.program(fmt::format("bin/{}/{}", name, name),
                            fmt::format("yes {} | head -c 400000000\nexit 0", shell_quoted(line)));
    };
    struct Probe {
        char const* agent;
        char const* line;
        std::function<std::optional<VersionTriple>(fs::path const&)> version;
    };
    std::vector<Probe> const probes{
        {"claude", "2.1.400 (Claude Code)", [&](fs::path const& p) { return ClaudeCodeAdapter{}.probe_version(p, env); }},
        {"codex", "codex-cli 0.200.0", [&](fs::path const& p) { return CodexAdapter{}.probe_version(p, env); }},
        {"opencode", "1.19.5", [&](fs::path const& p) { return OpencodeAdapter{}.probe_version(p, env); }},
        {"copilot", "GitHub Copilot CLI 1.0.200.", [&](fs::path const& p) { return CopilotAdapter{}.probe_version(p, env); }},
        {"kiro-cli", "kiro-cli 3.9.0", [&](fs::path const& p) { return KiroAdapter{}.probe_version(p, env); }},
    };
    // Codex's list of its MCP servers: a long valid list that ends with the service's server, signed in.
    fs::path const listing = root.program(
        "bin/codex-list/codex",
        "printf '['; yes '{\"name\":\"other\"},' | head -c 20000000; "
        "printf '{\"name\":\"corvane\",\"transport\":{\"url\":\"https://corvane.example/mcp\"},\"auth_status\":\"o_auth\"}]'");

    // Each run may raise the process's peak memory by a little (the kept megabyte and, in sanitizer
    // builds, freed blocks held back), never by the flood.
    for (Probe const& probe : probes) {
        fs::path const program = flood(probe.agent, probe.line);
        long const before = peak_rss_kib();
        EXPECT_EQ(within_deadline([&] { return probe.version(program); }), std::nullopt) << probe.agent;
        EXPECT_LT(peak_rss_kib() - before, 16 * 1024) << probe.agent;
    }
    long const before = peak_rss_kib();
    auto const state = within_deadline([&] {
        return CodexAdapter{}.corvane_server_state(listing, env, root.path(), "corvane", "https://corvane.example/mcp");
    });
    EXPECT_EQ(state, CorvaneServerState{CorvaneCheck{CorvaneCheck::NoAnswer{}}});
    EXPECT_LT(peak_rss_kib() - before, 16 * 1024);
}

}  // namespace
}  // namespace corvane
