// Kiro: its configured servers, the session's workspace files and its extension requests.

#include <gtest/gtest.h>

#include "agents/adapter_utilities.hpp"
#include "agents/jsonc.hpp"
#include "agents/kiro/kiro_adapter.hpp"
#include "agents/kiro/kiro_extension.hpp"
#include "agents_test_support.hpp"
#include "json/json.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::names_of;
using testing::TempFolder;
using Json = nlohmann::json;

// Entries come from the home settings file first, then from each folder in the order given. A name
// found in two files is listed twice, not merged. A file that is absent, unparsable or of the
// wrong shape adds nothing and does not stop the others from being read.
TEST(KiroServers, HomeSettingsThenEachFolderDuplicatesKept) {
    TempFolder root;
    KiroAdapter const adapter;
    root.write("home/.kiro/settings/mcp.json", R"({"mcpServers": {"b": {"url": "1"}, "a": {}}})");
    root.write("kiro-home/settings/mcp.json", R"({"mcpServers": {"own": {}}})");
    root.write("p1/.kiro/settings/mcp.json", R"({"mcpServers": {"b": {"url": "2"}}})");
    // Here mcpServers is an array and not an object, so the name in it is not taken as a server.
    root.write("p2/.kiro/settings/mcp.json", R"({"mcpServers": ["b"]})");
    root.write("p3/.kiro/settings/mcp.json", "{ not json");
    std::vector<fs::path> const folders{root.path() / "p1", root.path() / "p2", root.path() / "p3",
                                        root.path() / "missing"};
    std::string const home = (root.path() / "home").string();

    // An empty KIRO_HOME falls back to HOME's ".kiro".
    auto const entries = adapter.mcp_config({{"KIRO_HOME", ""}, {"HOME", home}}, folders);
    // The home file lists b before a, but a JSON object of this library iterates in key order, so
    // its servers come out as a, b. The second b is the one from p1; p2, p3 and the missing folder
    // add none.
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(entries[1].second, (Json{{"url", "1"}}));
    EXPECT_EQ(entries[2].second, (Json{{"url", "2"}}));
    // The variable is found although its name is in lower case. It stands in for the whole ".kiro"
    // folder, so the file is read from settings/mcp.json directly below it, and the servers under
    // HOME are left out.
    EXPECT_EQ(names_of(adapter.mcp_config({{"HOME", home}, {"kiro_home", (root.path() / "kiro-home").string()}}, {})),
              (std::vector<std::string>{"own"}));
    // With neither variable set there is no home file to read, but the folders still count.
    EXPECT_EQ(names_of(adapter.mcp_config({}, folders)), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(kiro_mcp_server_entries(std::nullopt, {}).empty());
}

// Runs one adapter over the same folder several times to show that nothing from an earlier
// preparation survives into the next.
TEST(KiroWorkspace, EachPreparationReplacesTheLast) {
    TempFolder root;
    KiroAdapter const adapter;
    RunnerSpec spec;
    // A spec that names no instructions folder gives an empty list, even with instruction text at
    // hand.
    EXPECT_TRUE(adapter.prepare_workspace(spec, "x", {}).empty());

    fs::path const agent = root.path() / "instructions" / "s1";
    spec.instructions_folder = agent;
    // This file stands for the leftovers of an earlier session; the preparation has to clear the
    // folder before it writes.
    root.write("instructions/s1/stale.txt", "old");
    // The name corvane appears twice on purpose: the settings are one object keyed by name, so the
    // later entry replaces the earlier one.
    std::vector<McpEntry> const entries{{"zeta", Json{{"url", "z"}}}, {"corvane", Json{{"url", "first"}}},
                                        {"corvane", Json{{"url", "https://x/mcp"}}}};
    EXPECT_EQ(adapter.prepare_workspace(spec, "Use the tools.", entries),
              (std::vector<fs::path>{agent / "corvane", agent / "entries"}));
    EXPECT_FALSE(fs::exists(agent / "stale.txt"));
    EXPECT_EQ(read_whole_file(agent / "corvane" / "AGENTS.md"), "Use the tools.\n");
    // The text is compared whole, so it also pins the compact form and the key order: corvane
    // comes before zeta although zeta was passed first.
    EXPECT_EQ(read_whole_file(agent / "entries" / ".kiro" / "settings" / "mcp.json"),
              R"({"mcpServers":{"corvane":{"url":"https://x/mcp"},"zeta":{"url":"z"}}})");

    // Without entries the second preparation leaves no `entries` folder behind.
    EXPECT_EQ(adapter.prepare_workspace(spec, "", {}), (std::vector<fs::path>{agent / "corvane"}));
    EXPECT_FALSE(fs::exists(agent / "entries"));
    // Empty instructions still produce the file, holding just the closing newline that is added to
    // every text here.
    EXPECT_EQ(read_whole_file(agent / "corvane" / "AGENTS.md"), "\n");

    // A failure costs the folders and writes one line.
    root.write("blocker", "a file where a folder should be");
    // The parent of s2 is a regular file, so the folder cannot be created whatever rights the test
    // runs with.
    spec.instructions_folder = root.path() / "blocker" / "s2";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(adapter.prepare_workspace(spec, "x", entries).empty());
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("corvane sessions: Kiro's instructions could not be written: ")) << err;
    // Counting newlines shows that the failure is reported once, though both an instructions file
    // and an entries file were due.
    EXPECT_EQ(std::ranges::count(err, '\n'), 1);
}

TEST(KiroExtension, LoginRequests) {
    // The adapter is a temporary that is gone after this line, so the extension it hands out has
    // to outlive it.
    AgentExtension const& kiro = *KiroAdapter().extension();
    // An empty request means the method is not one of Kiro's, Other means it is Kiro's but has
    // nothing to do with login, and Malformed means a login method whose name or parameters cannot
    // be used.
    struct Case {
        std::string method;
        Json params;
        std::optional<LoginRequest> request;
    };
    // Storing null counts as a delete, while storing with no value at all is malformed. Any
    // unknown name after "_kiro/secret/" is malformed too, but "_kiro/secret" without the slash is
    // merely Other. The prefix is matched with case, so "_KIRO/" is not recognised. Opening an
    // address needs both the url and the server name.
    std::vector<Case> const cases{
        {"_kiro/secret/get", {{"key", "k"}}, login_request::Get{"k"}},
        {"_kiro/secret/get", {{"key", 1}}, login_request::Malformed{}},
        {"_kiro/secret/get", nullptr, login_request::Malformed{}},
        {"_kiro/secret/store", {{"key", "k"}, {"value", {{"a", 1}}}}, login_request::Store{"k", Json{{"a", 1}}}},
        {"_kiro/secret/store", {{"key", "k"}, {"value", nullptr}}, login_request::Delete{"k"}},
        {"_kiro/secret/store", {{"key", "k"}}, login_request::Malformed{}},
        {"_kiro/secret/store", {{"key", false}, {"value", "v"}}, login_request::Malformed{}},
        {"_kiro/secret/delete", {{"key", "k"}}, login_request::Delete{"k"}},
        {"_kiro/secret/delete", Json::object(), login_request::Malformed{}},
        {"_kiro/openExternalUrl", {{"url", "https://a"}, {"serverName", "corvane"}},
         login_request::OpenUrl{"https://a", "corvane"}},
        {"_kiro/openExternalUrl", {{"url", "https://a"}}, login_request::Malformed{}},
        {"_kiro/secret/list", Json::object(), login_request::Malformed{}},
        {"_kiro/secret/", Json::object(), login_request::Malformed{}},
        {"_kiro/mcp/status", Json::object(), login_request::Other{}},
        {"_kiro/secret", Json::object(), login_request::Other{}},
        {"_KIRO/secret/get", {{"key", "k"}}, std::nullopt},
        {"session/request_permission", Json::object(), std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(kiro.parse_login_request(c.method, c.params), c.request) << c.method << " " << c.params.dump();
}

TEST(KiroExtension, ServerStatus) {
    AgentExtension const& kiro = kiro_extension();
    // Wraps the servers value in the parameters of a status message and always asks about corvane,
    // so a case needs to give only the list.
    auto const status = [&](Json servers, std::string_view method = "_kiro/mcp/status") {
        return kiro.mcp_server_status(method, Json{{"servers", std::move(servers)}}, "corvane");
    };
    // Puts a connected server of another name in front, so a reader that took the first element
    // instead of matching the name would fail the cases below.
    auto const one = [](Json fields) {
        fields["name"] = "corvane";
        return Json::array({Json{{"name", "other"}, {"status", "connected"}}, std::move(fields)});
    };
    struct Case {
        Json servers;
        std::optional<McpServerState> state;
    };
    // A failed authorization turns an error, or a missing status, into NeedsAuth, but a server
    // still connecting stays Pending. Values of the wrong type are ignored: status 3 with "yes"
    // for the flag reads as if neither were there and gives Pending. No state is returned when the
    // server is not listed or the list is not an array.
    std::vector<Case> const cases{
        {one({{"status", "connected"}}), McpServerState::Connected},
        {one({{"status", "connecting"}, {"failedAuthorization", true}}), McpServerState::Pending},
        {one({{"status", "error"}, {"failedAuthorization", true}}), McpServerState::NeedsAuth},
        {one({{"status", "disabled"}}), McpServerState::Failed},
        {one({{"status", "failed"}}), McpServerState::Failed},
        {one({{"status", "starting"}}), McpServerState::Pending},
        {one({{"failedAuthorization", true}}), McpServerState::NeedsAuth},
        {one({{"status", 3}, {"failedAuthorization", "yes"}}), McpServerState::Pending},
        {Json::array({Json{{"name", "other"}, {"status", "connected"}}}), std::nullopt},
        {Json::array(), std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(status(c.servers), c.state) << c.servers.dump();
    // The method is one letter short, which shows that it is compared whole and not by its
    // beginning.
    EXPECT_EQ(status(one({{"status", "connected"}}), "_kiro/mcp/statu"), std::nullopt);
}

TEST(KiroExtension, AccessTokenFromTheFirstDiscoveryRecordOfTheAddress) {
    AgentExtension const& kiro = kiro_extension();
    std::string const address = "https://corvane.example/mcp";
    // Each record is stored as JSON text inside a string, not as a nested object, so it is dumped
    // before it goes into the login.
    auto const discovery = [](std::string const& resource) {
        return json::dump(Json{{"discovery_state", {{"resourceMetadata", {{"resource", resource}}}}}});
    };
    auto const tokens = [](std::string const& type, std::string const& token) {
        return json::dump(Json{{"token_type", type}, {"access_token", token}});
    };
    // Records belong together by the part between "kiro.mcp." and the last word. The object
    // iterates in key order, so a1 is met before b2, and both carry the same address.
    Json login{{"kiro.mcp.a1.discovery", discovery(address)},
               {"kiro.mcp.a1.tokens", tokens("Bearer", "first")},
               {"kiro.mcp.b2.discovery", discovery(address)},
               {"kiro.mcp.b2.tokens", tokens("bearer", "second")},
               {"kiro.mcp.c3.discovery", discovery("https://other/mcp")},
               {"kiro.mcp.c3.tokens", tokens("bearer", "third")}};
    // The token type is written "Bearer" here and "bearer" below; both are accepted.
    EXPECT_EQ(kiro.mcp_access_token(login, address), "first");
    EXPECT_EQ(kiro.mcp_access_token(login, "https://other/mcp"), "third");
    // Addresses are compared exactly, so one trailing slash is enough to find no record.
    EXPECT_EQ(kiro.mcp_access_token(login, address + "/"), std::nullopt);
    login["kiro.mcp.a1.tokens"] = tokens("mac", "first");
    EXPECT_EQ(kiro.mcp_access_token(login, address), std::nullopt);  // the later record is not tried
    login["kiro.mcp.a1.tokens"] = tokens("bearer", "");
    EXPECT_EQ(kiro.mcp_access_token(login, address), std::nullopt);
    // With a1 no longer naming an address, b2 becomes the first match and its token is returned.
    login["kiro.mcp.a1.discovery"] = Json::object();  // not text: skipped
    EXPECT_EQ(kiro.mcp_access_token(login, address), "second");
}

TEST(KiroExtension, MessagesItBuilds) {
    AgentExtension const& kiro = kiro_extension();
    EXPECT_EQ(json::dump(kiro.client_capabilities_meta(false)), R"({"kiro":{"secretStorage":true}})");
    // The openExternalUrl key is present only when the argument is true; otherwise it is left out,
    // not set to false.
    EXPECT_EQ(json::dump(kiro.client_capabilities_meta(true)), R"({"kiro":{"openExternalUrl":true,"secretStorage":true}})");
    auto const reset = kiro.mcp_reset_request("s-1", "corvane");
    EXPECT_EQ(reset.method, "_kiro/mcp/resetServer");
    EXPECT_EQ(json::dump(reset.params), R"({"serverName":"corvane","sessionId":"s-1","startOAuth":true})");
    // The parameters already carry a "_meta" with another key. The result shows that it is
    // replaced as a whole while the other parameters pass through unchanged.
    Json const params{{"cwd", "/w"}, {"_meta", {{"old", 1}}}, {"mcpServers", Json::array()}};
    EXPECT_EQ(json::dump(kiro.session_open_meta(params)),
              R"({"_meta":{"kiro":{"timeout":300000}},"cwd":"/w","mcpServers":[]})");
}

}  // namespace
}  // namespace corvane
