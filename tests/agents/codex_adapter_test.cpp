// Codex: its TOML configuration, the `mcp list --json` check of the service's server, the runner's
// environment and the instant-interrupt switch.

#include <gtest/gtest.h>

#include "agents/codex/codex_adapter.hpp"
#include "agents/codex/codex_config.hpp"
#include "agents/jsonc.hpp"
#include "agents_test_support.hpp"
#include "json/json.hpp"
#include "util/launcher_script.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Json = nlohmann::json;

// Gives each test its own temporary folder with a home below it. HOME in env() points there, so
// config() and the adapter meet at the same file.
class CodexTest : public ::testing::Test {
protected:
    Environment env() const { return {{"HOME", home().string()}}; }
    fs::path home() const { return m_root.path() / "home"; }
    void config(std::string const& text) const { m_root.write("home/.codex/config.toml", text); }
    TempFolder m_root;
    CodexAdapter const m_adapter;
};

// The file lists zeta before alpha, yet the result must come back in name order. Value types
// survive the move to JSON: 2.5 stays a fraction, 3 an integer and false a boolean. For zeta,
// http_headers is kept and its content also appears under headers.
TEST_F(CodexTest, ServersComeFromTheTomlTableSortedWithHeadersCopied) {
    config(R"(
model = "o3"
[mcp_servers.zeta]
url = "https://z/mcp"
http_headers = { Authorization = "Bearer t" }
[mcp_servers.alpha]
command = "npx"
args = ["-y", "srv"]
startup_timeout_sec = 2.5
retries = 3
enabled = false
[mcp_servers]
plain = "a string is not a server"
)");
    auto const entries = m_adapter.mcp_config(env(), {});
    // Three names give two entries, because plain holds a string instead of a table. This is an
    // ASSERT since the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "alpha");
    EXPECT_EQ(json::dump(entries[0].second),
              R"({"args":["-y","srv"],"command":"npx","enabled":false,"retries":3,"startup_timeout_sec":2.5})");
    EXPECT_EQ(entries[1].first, "zeta");
    EXPECT_EQ(json::dump(entries[1].second),
              R"({"headers":{"Authorization":"Bearer t"},"http_headers":{"Authorization":"Bearer t"},"url":"https://z/mcp"})");
    // A name is refused when a server table already has it. The string under plain does not occupy
    // that name, and the comparison is case-sensitive, so Alpha is still free beside alpha.
    EXPECT_FALSE(m_adapter.takes_mcp_entry("alpha", env()));
    EXPECT_TRUE(m_adapter.takes_mcp_entry("plain", env()));
    EXPECT_TRUE(m_adapter.takes_mcp_entry("Alpha", env()));

    // Nothing when the file does not parse, has no table, or there is no HOME.
    for (std::string const text : {"[mcp_servers\nx = ", "mcp_servers = 3", ""}) {
        config(text);
        EXPECT_TRUE(m_adapter.mcp_config(env(), {}).empty()) << text;
        EXPECT_TRUE(m_adapter.takes_mcp_entry("alpha", env())) << text;
    }
    EXPECT_TRUE(m_adapter.mcp_config({{"HOME", ""}}, {}).empty());
}

// The function works on the table it is given, here the top level of the text, and lets the
// callback judge the values. An empty optional drops the entry: c = 3 goes, while a and b stay and
// come out in key order although b is written first.
TEST(CodexConfig, TheEntryReaderDecidesWhatIsKept) {
    auto const table = parse_codex_config("b = 1\na = 2\nc = 3\n");
    ASSERT_TRUE(table);
    auto const kept = codex_mcp_server_entries(*table, [](toml::node const& node) -> std::optional<Json> {
        if (node.value<std::int64_t>() == 3) return std::nullopt;
        return Json(*node.value<std::int64_t>());
    });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], (McpEntry{"a", Json(2)}));
    EXPECT_EQ(kept[1], (McpEntry{"b", Json(1)}));
}

// A good sign-in status does not outweigh an earlier failure: a foreign address with o_auth still
// gives CorvaneElsewhere, and a disabled server with o_auth gives CorvaneOff.
TEST_F(CodexTest, TheServerCheckLadder) {
    std::string const address = "https://corvane.example/mcp";
    // The entry named other has the right address and a good sign-in, so a lookup by address
    // instead of by name would report Connected in the wrong cases. The rest argument is spliced
    // in behind transport and must be empty or begin with a comma.
    auto const listing = [](std::string const& url, std::string const& rest) {
        return R"([{"name":"other","transport":{"url":"https://corvane.example/mcp"},"auth_status":"o_auth"},)"
               R"({"name":"corvane","transport":{"url":")" + url + R"("})" + rest + "}]";
    };
    using Check = CorvaneCheck;
    struct Case {
        std::string out;
        int code;
        CorvaneServerState state;
    };
    // A nonzero exit voids an otherwise good listing, and the top level must be an array.
    // Addresses compare case-sensitively but trailing slashes do not count. The boolean false
    // turns the server off, the string "false" does not. An unknown or absent auth_status gives
    // NoAnswer, not a signed-out verdict.
    std::vector<Case> const cases{
        {listing(address, R"(,"auth_status":"o_auth")"), 1, Check{Check::NoAnswer{}}},
        {"not json", 0, Check{Check::NoAnswer{}}},
        {R"({"name":"corvane"})", 0, Check{Check::NoAnswer{}}},
        {"[]", 0, Check{Check::NotReady{NotReady::CorvaneMissing{address, "corvane"}}}},
        {listing("https://elsewhere/mcp", R"(,"auth_status":"o_auth")"), 0,
         Check{Check::NotReady{NotReady::CorvaneElsewhere{address, "corvane"}}}},
        {listing("https://Corvane.example/mcp", R"(,"auth_status":"o_auth")"), 0,
         Check{Check::NotReady{NotReady::CorvaneElsewhere{address, "corvane"}}}},
        {R"([{"name":"corvane","auth_status":"o_auth"}])", 0,
         Check{Check::NotReady{NotReady::CorvaneElsewhere{address, "corvane"}}}},
        {listing(address + "//", R"(,"auth_status":"o_auth")"), 0, Check{Check::Connected{}}},
        {listing(address, R"(,"auth_status":"bearer_token")"), 0, Check{Check::Connected{}}},
        {listing(address, R"(,"enabled":false,"auth_status":"o_auth")"), 0,
         Check{Check::NotReady{NotReady::CorvaneOff{"corvane"}}}},
        {listing(address, R"(,"enabled":"false","auth_status":"o_auth")"), 0, Check{Check::Connected{}}},
        {listing(address, R"(,"auth_status":"not_logged_in")"), 0,
         Check{Check::NotReady{NotReady::CorvaneSignedOut{"corvane"}}}},
        {listing(address, R"(,"auth_status":"unsupported")"), 0, Check{Check::NoAnswer{}}},
        {listing(address, ""), 0, Check{Check::NoAnswer{}}},
    };
    fs::path const folder = m_root.path() / "scratch";
    fs::create_directories(folder);
    int n = 0;
    for (auto const& c : cases) {
        // The fake codex notes its working folder beside itself, prints the case's output and
        // exits with the case's code. A separate bin folder for each case keeps the recorded runs
        // apart, so the check below sees one line.
        fs::path const program = m_root.program("bin" + std::to_string(n++) + "/codex",
                                                "pwd > \"$0.cwd\"\nprintf '%s' " + shell_quoted(c.out) + "\nexit " +
                                                    std::to_string(c.code));
        EXPECT_EQ(m_adapter.corvane_server_state(program, env(), folder, "corvane", address), c.state) << c.out;
        EXPECT_EQ(TempFolder::runs_of(program), "mcp list --json\n");
        // The temporary folder may be reached through a symbolic link, so the expected path is
        // resolved before it is compared with what pwd printed.
        EXPECT_EQ(read_whole_file(program.string() + ".cwd"), fs::canonical(folder).string() + "\n");
    }
}

// The names end up inside dotted keys, where "x.y" would read as two steps and a space is not
// allowed in a bare key. Those two names are left out and the other two become false flags. The
// instructions pass through JSON escaping, so their quotes arrive as \".
TEST(CodexRunner, TheEnvironmentNamesTheProgramAndSwitchesOffBareNamesOnly) {
    CodexAdapter const adapter;
    std::vector<std::string> const off{"my server", "my-server", "x.y", "under_score"};
    auto const pairs = adapter.runner_environment("/opt/codex", RunnerSpec{}, "/w", "Be \"brief\".", off, {});
    EXPECT_EQ(pairs, (Environment{{"CODEX_PATH", "/opt/codex"},
                                  {"CODEX_CONFIG", R"({"developer_instructions":"Be \"brief\".",)"
                                                   R"("mcp_servers.my-server.enabled":false,)"
                                                   R"("mcp_servers.under_score.enabled":false})"}}));
}

TEST_F(CodexTest, InstantInterrupt) {
    VersionTriple const recent{0, 162, 0};
    // The patch number 9 is higher than that of recent, but the minor number decides first, so
    // 0.161.9 is still below 0.162.0.
    VersionTriple const old{0, 161, 9};
    struct Case {
        std::optional<std::string> file;  // none: no config.toml
        std::optional<VersionTriple> version;
        bool available;
    };
    // Both the version and the file must allow the feature. A missing setting counts as allowed,
    // and so does a features or profiles value that is not a table. A setting that is not the
    // boolean true blocks it, as does a false in a single profile or a file that does not parse. A
    // true setting does not make up for an old version.
    std::vector<Case> const cases{
        {std::nullopt, recent, true},
        {std::nullopt, VersionTriple{1, 0, 0}, true},
        {std::nullopt, old, false},
        {std::nullopt, std::nullopt, false},
        {"model = 'x'", recent, true},
        {"model = 'x'", old, false},
        {"[features]\ninstant_interrupt = true", recent, true},
        {"[features]\ninstant_interrupt = true", old, false},
        {"[features]\ninstant_interrupt = false", recent, false},
        {"[features]\ninstant_interrupt = 'true'", recent, false},
        {"features = 1\nprofiles = 2", recent, true},
        {"[profiles.fast.features]\ninstant_interrupt = false\n[profiles.slow]\nmodel = 'y'", recent, false},
        {"[profiles.fast.features]\ninstant_interrupt = true", recent, true},
        {"[features\n", recent, false},
    };
    for (auto const& c : cases) {
        std::error_code ignored;
        // Clears the config.toml of the previous case; otherwise a case without a file would be
        // judged by its predecessor's settings.
        fs::remove_all(home(), ignored);
        if (c.file) config(*c.file);
        EXPECT_EQ(m_adapter.instant_interrupt_available(c.version, env()), c.available)
            << c.file.value_or("no file") << " " << (c.version ? version_text(*c.version) : "no version");
    }
    // An absent file under a known home gives true above, but with no home to look in the answer
    // is false.
    EXPECT_FALSE(m_adapter.instant_interrupt_available(recent, {}));
    // A config.toml that cannot be read.
    fs::remove_all(home());
    // A folder in the file's place exists but cannot be read as text, which must not be taken for
    // an absent file.
    fs::create_directories(home() / ".codex" / "config.toml");
    EXPECT_FALSE(m_adapter.instant_interrupt_available(recent, env()));
}

}  // namespace
}  // namespace corvane
