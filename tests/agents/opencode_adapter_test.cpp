/*
 * Exercises OpencodeAdapter on a temporary home folder, with small scripts in place of the
 * opencode program. The version such a script prints decides the shape of a newly written server
 * entry: nested under mcp.servers for version 2, directly under mcp for version 1. The state check
 * then builds on the same pieces, going from the program to the configured entry and on to the
 * sign-in stored in a SQLite database. The fixture's environment points PATH and HOME into the
 * temporary folder, so a test has to create its fake program before the adapter can find one. The
 * last test runs a real opencode instead and is skipped when that is not installed.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/jsonc.hpp"
#include "agents/opencode/opencode_adapter.hpp"
#include "agents_test_support.hpp"
#include "json/json.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempFolder;

// The OAuth client id is derived from this address, so its https scheme and its exact path matter
// to the expectations below.
constexpr std::string_view url = "https://corvane.example/mcp";

// GoogleTest builds a new fixture object for each test, so every test starts with an empty folder
// and an adapter that has cached no version.
class OpencodeAdapterTest : public ::testing::Test {
protected:
    // A fake opencode of the version; each run is logged.
    fs::path fake(std::string_view version) {
        return m_root.program("bin/opencode", fmt::format("echo 'opencode {}'", version));
    }
    // PATH holds nothing but the fake's folder, so an opencode installed on the machine is not
    // picked up. No XDG variable is set, which puts the configuration under home()/.config.
    Environment env() const {
        return {{"PATH", (m_root.path() / "bin").string()}, {"HOME", home().string()}};
    }
    fs::path home() const { return m_root.path() / "home"; }
    fs::path config(std::string_view file) const { return home() / ".config/opencode" / file; }
    // The log gets one line per run, so the number of newlines is the number of runs.
    static std::size_t runs(fs::path const& program) {
        auto const text = TempFolder::runs_of(program);
        return static_cast<std::size_t>(std::ranges::count(text, '\n'));
    }
    TempFolder m_root;
    OpencodeAdapter const m_adapter;
};

TEST_F(OpencodeAdapterTest, ReadsVersionWordsAndCachesByModificationTime) {
    // A leading v and a suffix such as "-beta" are dropped, but all three numbers are required:
    // "1.18" gives nothing.
    EXPECT_EQ(OpencodeAdapter::version_in("opencode v1.18.40\n"), (VersionTriple{1, 18, 40}));
    EXPECT_EQ(OpencodeAdapter::version_in("1.18.40-beta"), (VersionTriple{1, 18, 40}));
    EXPECT_EQ(OpencodeAdapter::version_in("opencode 1.18"), std::nullopt);

    fs::path const program = fake("2.0.1");
    EXPECT_EQ(m_adapter.probe_version(program, env()), (VersionTriple{2, 0, 1}));
    EXPECT_EQ(m_adapter.probe_version(program, env()), (VersionTriple{2, 0, 1}));
    // The second probe was answered from the cache, so the program ran once for two questions.
    EXPECT_EQ(runs(program), 1u);
    // The time is moved by a full five seconds so that the change shows even on a file system with
    // coarse timestamps. The script itself stays the same, so only the time can cause the second
    // run.
    fs::last_write_time(program, fs::last_write_time(program) + std::chrono::seconds(5));
    EXPECT_EQ(m_adapter.probe_version(program, env()), (VersionTriple{2, 0, 1}));
    EXPECT_EQ(runs(program), 2u);
}

// The steps share one configuration folder and build on each other: each starts from the files
// that the step before it left or overwrote.
TEST_F(OpencodeAdapterTest, WritesTheEntryInTheFileAndShapeItBelongsIn) {
    fake("2.0.0");
    // The result has two layers: the outer one is dereferenced here, and the inner one holds
    // either success or an error text.
    ASSERT_TRUE(m_adapter.write_server_entry(env(), "corvane", url)->has_value());
    auto const written = read_jsonc_file(config("opencode.jsonc"));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ((*written)["mcp"]["servers"]["corvane"], opencode_server_entry(url, true));
    EXPECT_EQ((*written)["$schema"], "https://opencode.ai/config.json");

    // An old-shape entry of type remote is updated where it is.
    m_root.write("home/.config/opencode/opencode.jsonc",
                 "{\n  // mine\n  \"mcp\": {\"corvane\": {\"type\": \"remote\", \"url\": \"x\"}}\n}\n");
    // The program is still version 2, yet the entry keeps the old shape because it already exists
    // in that shape.
    ASSERT_TRUE(m_adapter.write_server_entry(env(), "corvane", url)->has_value());
    auto const text = read_whole_file(config("opencode.jsonc")).value();
    // Comparing the raw text shows that the file is edited in place: the comment, the spacing and
    // the line breaks around the entry are kept.
    EXPECT_EQ(text, "{\n  // mine\n  \"mcp\": {\"corvane\": " + json::dump(opencode_server_entry(url, false)) + "}\n}\n");

    // Both forms in one file: the nested one is written, and read back.
    m_root.write("home/.config/opencode/opencode.jsonc",
                 R"({"mcp": {"corvane": {"type": "remote", "url": "x"}, "servers": {"corvane": {"url": "y"}}}})");
    ASSERT_TRUE(m_adapter.write_server_entry(env(), "corvane", url)->has_value());
    auto const servers = m_adapter.mcp_config(env(), {});
    // Both forms use the same name, so reading gives one server, and its url is the one just
    // written to the nested form.
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].second["url"], url);

    // A file already holding the entry is chosen over the configuration folder's file.
    fs::path const extra = m_root.write("home/.opencode/opencode.json", R"({"mcp": {"servers": {"corvane": {}}}})");
    // Both files hold a corvane entry at this point, and the one in the ".opencode" folder is the
    // one updated.
    ASSERT_TRUE(m_adapter.write_server_entry(env(), "corvane", url)->has_value());
    EXPECT_EQ(read_jsonc_file(extra).value()["mcp"]["servers"]["corvane"], opencode_server_entry(url, true));

    // This is valid JSON, but an array has no place for a server entry, so the write is refused.
    // The extra file has to go first, or it would be chosen again.
    m_root.write("home/.config/opencode/opencode.jsonc", "[1]");
    fs::remove(extra);
    auto const refused = m_adapter.write_server_entry(env(), "corvane", url);
    ASSERT_FALSE(refused->has_value());
    EXPECT_TRUE(refused->error().ends_with("opencode.jsonc is not a config corvane can add to")) << refused->error();

    Environment relative = env();
    // HOME is still valid here, so the error comes from the relative override alone; it is not
    // skipped in favour of the default folder.
    relative.emplace_back("OPENCODE_CONFIG_DIR", "cfg");
    EXPECT_EQ(m_adapter.write_server_entry(relative, "corvane", url)->error(), "OPENCODE_CONFIG_DIR is not an absolute path");
    EXPECT_EQ(m_adapter.write_server_entry({{"HOME", "rel"}}, "corvane", url)->error(), "no home folder was found");
}

TEST_F(OpencodeAdapterTest, VersionOneWritesTheOldShape) {
    fake("1.18.40");
    ASSERT_TRUE(m_adapter.write_server_entry(env(), "corvane", url)->has_value());
    EXPECT_EQ(read_jsonc_file(config("opencode.jsonc")).value()["mcp"]["corvane"], opencode_server_entry(url, false));
    // An https address whose path is exactly /mcp gets a client id on its own host. With plain
    // http, or with a slash after the path, the id falls back to one fixed address.
    EXPECT_EQ(oauth_client_id(url), "https://corvane.example/oauth/clients/opencode.json");
    EXPECT_EQ(oauth_client_id("http://corvane.example/mcp"), "https://corvane.app/oauth/clients/opencode.json");
    EXPECT_EQ(oauth_client_id("https://corvane.example/mcp/"), "https://corvane.app/oauth/clients/opencode.json");
}

// Adds an active OAuth credential row to the database. Both strings are pasted into the SQL and
// JSON text as they are, so they must contain no quotes. A failed ASSERT in here leaves only this
// helper, not the calling test.
void store_token(fs::path const& db, std::string const& id, std::string const& server_url) {
    // SQLite creates a missing database file but not the folders above it.
    fs::create_directories(db.parent_path());
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::string const script =
        "CREATE TABLE IF NOT EXISTS credential (id TEXT, integration_id TEXT, value TEXT, active INTEGER, "
        "time_created INTEGER); INSERT INTO credential VALUES ('1', '" + id +
        "', '{\"type\":\"oauth\",\"access\":\"t\",\"metadata\":{\"serverUrl\":\"" + server_url + "\"}}', 1, 1);";
    EXPECT_EQ(sqlite3_exec(handle, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
}

// Climbs from a missing entry to a connected server by mending one thing at a time, then breaks
// single things again. Each step relies on the files left by the one before.
TEST_F(OpencodeAdapterTest, CorvaneServerLadder) {
    fs::path const program = fake("2.1.0");
    auto const state = [&] { return m_adapter.corvane_server_state(program, env(), {}, "corvane", url); };
    auto const not_ready = [](NotReady reason) { return CorvaneServerState{CorvaneCheck{CorvaneCheck::NotReady{std::move(reason)}}}; };
    std::string const server = "corvane";
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneMissing{std::string(url), server}));
    auto const write_entry = [&](Json entry) {
        m_root.write("home/.config/opencode/opencode.json", json::dump(Json{{"mcp", {{"corvane", std::move(entry)}}}}));
    };
    write_entry(Json{{"type", "remote"}, {"url", "https://else.example/mcp"}});
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneElsewhere{std::string(url), server}));
    Json entry = opencode_server_entry(url, false);
    // Extra slashes at the end still count as the same address, so the result is not
    // CorvaneElsewhere. The wrong client id alone makes the entry count as missing.
    entry["url"] = std::string(url) + "//";
    entry["oauth"]["clientId"] = "other";
    write_entry(entry);
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneMissing{std::string(url), server}));
    // The entry is now complete, and with no database there is no sign-in to find.
    entry["oauth"]["clientId"] = oauth_client_id(url);
    write_entry(entry);
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneSignedOut{server}));
    fs::path const db = home() / ".local/share/opencode/opencode.db";
    // The row's id is computed from the address as the entry spells it, with two slashes, while
    // the recorded server address has one. The two still match, so trailing slashes do not matter
    // in that comparison.
    store_token(db, opencode_integration_id("corvane", std::string(url) + "//"), std::string(url) + "/");
    EXPECT_EQ(state(), CorvaneServerState{CorvaneCheck{CorvaneCheck::Connected{}}});
    // The sign-in is still stored, so this shows that a switched-off entry is reported as off
    // before the sign-in counts.
    entry["enabled"] = false;
    write_entry(entry);
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneOff{server}));
    entry.erase("enabled");
    write_entry(entry);
    // An unreadable database gives NoAnswer and not CorvaneSignedOut, since it does not prove that
    // the sign-in is gone.
    m_root.write("home/.local/share/opencode/opencode.db", "not a database");
    EXPECT_EQ(state(), CorvaneServerState{CorvaneCheck{CorvaneCheck::NoAnswer{}}});
    fs::path const broken = m_root.program("bin2/opencode", "exit 1");
    EXPECT_EQ(m_adapter.corvane_server_state(broken, env(), {}, "corvane", url),
              CorvaneServerState{CorvaneCheck{CorvaneCheck::NoAnswer{}}});
}

TEST_F(OpencodeAdapterTest, RunnerEnvironmentCarriesInstructionsAndSwitchedOffServers) {
    fake("2.0.0");
    m_root.write("home/.config/opencode/opencode.json", R"({"mcp": {"a": {"type": "remote", "url": "https://a"}}})");
    std::vector<std::string> const off{"a", "b"};
    auto const first = m_adapter.runner_environment({}, {}, {}, "Be brief.", off, env());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, "OPENCODE_CONFIG_CONTENT");
    auto const overlay = Json::parse(first[0].second);
    fs::path const file = overlay["instructions"][0].get<std::string>();
    // Only the length of the name is compared, so the test does not depend on the digits in it.
    EXPECT_EQ(file.filename().string().size(), std::string_view("opencode-instructions-0123456789abcdef.md").size());
    EXPECT_EQ(read_whole_file(file), "Be brief.");
    // Server a is configured, so its entry is repeated with enabled set to false; b is unknown and
    // gets just the flag.
    EXPECT_EQ(first[0].second,
              json::dump(Json{{"instructions", {file.string()}},
                              {"mcp", {{"a", {{"type", "remote"}, {"url", "https://a"}, {"enabled", false}}},
                                       {"b", {{"enabled", false}}}}}}));
    // The same text leads to the same file, and the mcp key is left out when no server is switched
    // off. Another text, as below, gives another value.
    auto const second = m_adapter.runner_environment({}, {}, {}, "Be brief.", {}, env());
    EXPECT_EQ(second[0].second, json::dump(Json{{"instructions", {file.string()}}}));
    auto const other = m_adapter.runner_environment({}, {}, {}, "Be long.", {}, env());
    EXPECT_NE(other[0].second, second[0].second);
}

TEST_F(OpencodeAdapterTest, LoginFolderIsTheHomeOpencodeFolder) {
    fake("2.0.0");
    // The folder is reported only once it exists; until then there is none to run the login
    // command in.
    EXPECT_EQ(m_adapter.login_command_folder(env()), std::nullopt);
    fs::create_directories(home() / ".opencode");
    EXPECT_EQ(m_adapter.login_command_folder(env()), home() / ".opencode");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The real opencode from the pinned npm folder is found on the PATH and its version read.
TEST(RealOpencode, IsFoundAndItsVersionRead) {
    std::filesystem::path const bin = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/node/opencode/node_modules/.bin";
    if (!std::filesystem::exists(bin / "opencode"))
        GTEST_SKIP() << "the pinned opencode-ai is not installed in " << bin.parent_path().parent_path().string()
                     << " (run scripts/setup, which runs npm ci there)";
    testing::TempFolder home;
    Environment const own = environment_with_home();
    auto const path = environment_value(own, "PATH");
    // The pinned folder comes first so that it wins over another installed opencode, and the rest
    // of the PATH stays for programs the launcher needs. HOME is a temporary folder, which keeps
    // the user's own settings out of the test.
    Environment const env{{"PATH", bin.string() + ":" + std::string(path.value_or("/usr/bin:/bin"))},
                          {"HOME", home.path().string()}};
    OpencodeAdapter const adapter;
    auto const program = adapter.locate_binary(env);
    // This has to stop the test on failure, because the next line dereferences the result.
    ASSERT_EQ(program, bin / "opencode");
    // This number has to change together with the pinned npm package.
    EXPECT_EQ(adapter.probe_version(*program, env), (VersionTriple{1, 19, 5}));
}

}  // namespace
}  // namespace corvane
