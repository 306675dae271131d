// What agents and the service's MCP server say about the server: the status list of
// "_corvane/mcpStatus", the own server's state in it, "Signed in as …" descriptions, and the HTTP
// probe against a local site (where the token may go, how an answer is judged, what ends it).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_site.hpp"
#include "json/json.hpp"
#include "supervisor/readiness/mcp_probe.hpp"
#include "supervisor/readiness/mcp_status.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using SignedIn = CorvaneCheck::SignedIn;

// Dereferences the parse result without a check, so it is only for literals known to be valid
// JSON.
Json parsed(std::string_view text) { return *json::parse_value(text); }

TEST(McpStatusReply, ServerListsSkipOtherShapesAndPutTheOwnServerFirst) {
    // Four of the eight elements survive. "Connected" fails because status words are matched by
    // case, 7 is no error text, {} is no tool list and 5 is no name. The pending element shows
    // that null for error and tools reads like an absent key.
    Json const reply = parsed(R"({"servers": [
        {"name": "github", "status": "connected", "tools": [1, 2, 3]},
        {"name": "corvane", "status": "Connected"},
        {"name": "corvane", "status": "failed", "error": 7},
        {"name": "corvane", "status": "needs-auth", "tools": {}},
        {"name": "corvane", "status": "pending", "error": null, "tools": null},
        {"name": "linear", "status": "failed", "error": "boom"},
        {"name": 5, "status": "connected"},
        {"name": "corvane", "status": "disabled", "error": "off"}
    ]})");
    // Own entries move to the front but keep the reply's order among themselves, pending before
    // disabled. The tools array [1, 2, 3] becomes the count 3, whatever its elements are. The last
    // field marks an own entry.
    std::vector<McpServerStatus> const expected{
        {"corvane", McpServerState::Pending, std::nullopt, std::nullopt, true},
        {"corvane", McpServerState::Disabled, "off", std::nullopt, true},
        {"github", McpServerState::Connected, std::nullopt, 3u, false},
        {"linear", McpServerState::Failed, "boom", std::nullopt, false},
    };
    EXPECT_EQ(read_server_entries(reply, "corvane"), expected);
    EXPECT_EQ(read_server_entries(reply, std::nullopt).front().name, "github") << "no own name: the reply's order";
    // A servers value that is no array and a reply without the key both read as an empty list, not
    // as an error.
    EXPECT_TRUE(read_server_entries(parsed(R"({"servers": {}})"), "corvane").empty());
    EXPECT_TRUE(read_server_entries(parsed(R"({})"), "corvane").empty());
}

TEST(McpStatusReply, TheFirstOwnEntryThatReadsDecidesTheState) {
    // The entry gives the name to look for; its url is what the unreachable result carries, while
    // the signed-out and switched-off results carry the name.
    Json const entry{{"name", "corvane"}, {"url", "https://corvane.test/mcp"}};
    struct Case {
        char const* what;
        char const* servers;
        std::optional<CorvaneCheck> expected;  // none: still pending
    };
    // A server that is not listed, or a list that is no array, counts as no answer and not as
    // still pending. A description in another form still counts as connected, just without an
    // account. Of two valid own elements the earlier wins, so disabled followed by connected gives
    // CorvaneOff.
    Case const cases[] = {
        {"no servers", R"(7)", CorvaneCheck::NoAnswer{}},
        {"not listed", R"([{"name": "github", "status": "connected"}])", CorvaneCheck::NoAnswer{}},
        {"pending", R"([{"name": "corvane", "status": "pending"}])", std::nullopt},
        {"failed", R"([{"name": "corvane", "status": "failed"}])",
         CorvaneCheck::NotReady{NotReady::CorvaneUnreachable{"https://corvane.test/mcp"}}},
        {"needs a sign-in", R"([{"name": "corvane", "status": "needs-auth"}])",
         CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{"corvane"}}},
        {"disabled", R"([{"name": "corvane", "status": "disabled"}])", CorvaneCheck::NotReady{NotReady::CorvaneOff{"corvane"}}},
        {"connected, no description", R"([{"name": "corvane", "status": "connected"}])", CorvaneCheck::Connected{}},
        {"connected, another form", R"([{"name": "corvane", "status": "connected", "serverInfo": {"description": "Hi."}}])",
         CorvaneCheck::Connected{}},
        {"signed in",
         R"([{"name": "corvane", "status": "connected", "serverInfo": {"description": "Signed in as Ann (u1) in acme."}}])",
         CorvaneCheck{SignedIn{"u1", "acme", "Ann"}}},
        // The rejected element comes first and carries a description: it is not the one read.
        {"a rejected own element first",
         R"([{"name": "corvane", "status": "connected", "error": 3, "serverInfo": {"description": "Signed in as x in y."}},
             {"name": "corvane", "status": "connected"}])",
         CorvaneCheck::Connected{}},
        {"two own elements: the first decides",
         R"([{"name": "corvane", "status": "disabled"}, {"name": "corvane", "status": "connected"}])",
         CorvaneCheck::NotReady{NotReady::CorvaneOff{"corvane"}}},
    };
    for (auto const& c : cases) {
        auto const state = read_mcp_status_reply(Json{{"servers", parsed(c.servers)}}, entry);
        // Both must agree on having a value before the comparison below may dereference
        // c.expected.
        ASSERT_EQ(state.has_value(), c.expected.has_value()) << c.what;
        if (state) {
            // The cast picks the comparison of the underlying variant, so the held alternative and
            // its fields must both match.
            EXPECT_EQ(static_cast<CorvaneCheck::variant const&>(*state),
                      static_cast<CorvaneCheck::variant const&>(*c.expected))
                << c.what;
        }
    }
}

TEST(SignedInAs, DescriptionsReadAsThePartsOrNotAtAll) {
    struct Case {
        std::string text;
        std::optional<SignedIn> expected;
    };
    // With a name in front, the parentheses hold the id: "Ann Lee (u1)" gives u1, while "(acct)"
    // alone is itself the id. A name may contain " in ", as in "Jo in Paris (u1)", so a split at
    // the first " in " would break that case. The id and the last part must be non-empty and free
    // of white space, which includes the vertical tab, U+00A0 and U+2028. The capital S and the
    // closing full stop are required.
    Case const cases[] = {
        {"Signed in as u1 in acme.", SignedIn{"u1", "acme", std::nullopt}},
        {"Signed in as Ann Lee (u1) in acme.", SignedIn{"u1", "acme", "Ann Lee"}},
        {"Signed in as Jo in Paris (u1) in acme.", SignedIn{"u1", "acme", "Jo in Paris"}},
        {"Signed in as (acct) in org.", SignedIn{"(acct)", "org", std::nullopt}},
        {"Signed in as Ann () in acme.", std::nullopt},
        {"Signed in as u1 in acme", std::nullopt},
        {"Signed in as u 1 in acme.", std::nullopt},
        {"Signed in as u1 in ac me.", std::nullopt},
        {"Signed in as u1 in ac\vme.", std::nullopt},
        {"Signed in as u1 in ac\u00a0me.", std::nullopt},
        {"Signed in as u\u20281 in acme.", std::nullopt},
        {"Signed in as  in acme.", std::nullopt},
        {"Signed in as u1 in .", std::nullopt},
        {"Signed in as u1.", std::nullopt},
        {"Signed in as x.", std::nullopt},
        {"signed in as u1 in acme.", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(read_signed_in_as(c.text), c.expected) << c.text;
}

TEST(McpProbe, TheTokenGoesOnlyToASecureAddressOrThisMachine) {
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        {"https://corvane.app/mcp", true},
        {"http://localhost:8787/mcp", true},
        {"http://127.0.0.1:8787/mcp", true},
        {"http://[::1]:8787/mcp", true},
        {"HTTP://LOCALHOST/mcp", true},
        {"http://corvane.app/mcp", false},
        {"http://127.0.0.1@evil.test/mcp", false},
        {"http://localhost.evil.test/mcp", false},
        {"http://127.0.0.2/mcp", false},
        {"http://[::ffff:127.0.0.1]/mcp", false},
        {"ftp://localhost/mcp", false},
        {"localhost/mcp", false},
        {"", false},
    };
    for (auto const& c : cases) EXPECT_EQ(bearer_token_may_go_to(c.url), c.allowed) << c.url;
}

TEST(McpProbe, AnswersAreJudgedAsPlainJsonOrAsAnEventStream) {
    std::string const result = R"({"jsonrpc": "2.0", "id": 1, "result": {"serverInfo": {"description": "Signed in as u1 in acme."}}})";
    SignedIn const u1{"u1", "acme", std::nullopt};
    struct Case {
        char const* what;
        std::string body;
        std::optional<SignedIn> expected;
    };
    // The data lines of a stream are tried in turn until one yields an account: the notification
    // in the first stream and the broken "{oops" in the second are passed over. Both \r\n and \n
    // end a line, and the space after "data:" may be missing.
    Case const cases[] = {
        {"json", result, u1},
        {"json without a description", R"({"result": {"serverInfo": {}}})", std::nullopt},
        {"json whose description is rejected", R"({"result": {"serverInfo": {"description": "Signed in."}}})", std::nullopt},
        {"stream: the second data line", "event: message\r\ndata: {\"method\": \"notifications/x\"}\r\n\r\ndata: " + result + "\r\n\r\n", u1},
        {"stream: a data line that does not parse is skipped", "data: {oops\ndata:" + result + "\n", u1},
        {"stream without an acceptable line", "data: {\"result\": {\"serverInfo\": {\"description\": \"Hi.\"}}}\n", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(read_probe_reply(c.body), c.expected) << c.what;
}

// stay_open leaves the connection open once the body is out, for a stream whose end the probe must
// not wait for.
testing::HttpResponse answer(int status, std::string content_type, std::string body, bool stay_open = false) {
    testing::HttpResponse response;
    response.status = status;
    response.content_type = std::move(content_type);
    response.body = std::move(body);
    response.stay_open = stay_open;
    return response;
}

TEST(McpProbe, OneRequestWithTheTokenAndItsAnswerJudgedAsItArrives) {
    std::string const description = R"({"jsonrpc": "2.0", "id": 1, "result": {"serverInfo": {"description": "Signed in as Ann (u1) in acme."}}})";
    SignedIn const ann{"u1", "acme", "Ann"};
    struct Case {
        char const* what;
        testing::HttpResponse response;
        std::optional<SignedIn> expected;
    };
    // The 401 case carries a body that would read as signed in, so its missing value can only come
    // from the status.
    Case const cases[] = {
        {"json", answer(200, "application/json", description), ann},
        {"event stream, the result second",
         answer(200, "text/event-stream", "data: {\"jsonrpc\": \"2.0\", \"method\": \"ping\"}\n\ndata: " + description + "\n\n"),
         ann},
        {"not signed in", answer(401, "application/json", description), std::nullopt},
        {"a redirect is not followed",
         [&] {
             auto response = answer(302, "text/plain", "");
             // The target is on the same site, so following the redirect would show up as a second
             // request and break the count below.
             response.headers = {{"Location", "/elsewhere"}};
             return response;
         }(),
         std::nullopt},
        {"a rejected description", answer(200, "application/json", R"({"result": {"serverInfo": {"description": "Signed in as a b in c."}}})"),
         std::nullopt},
        {"the result, then the stream stays open", answer(200, "text/event-stream", "data: " + description + "\n\n", true), ann},
    };
    for (auto const& c : cases) {
        // A new site for each case, so that the request count starts from zero.
        testing::FakeSite site([&](testing::HttpRequest const&) { return c.response; });
        auto const started = std::chrono::steady_clock::now();
        // The limit of 20 s is twice the bound checked below: with the stream that stays open, a
        // probe that waited for its end would use up the limit and miss the bound.
        auto const found = probe_mcp_server(site.origin() + "/mcp", "tok-secret", 20s, "1.2.3");
        EXPECT_EQ(found, c.expected) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what << ": well before the limit";
        // The site keeps a request once its answer is out.
        ASSERT_TRUE(site.wait_for([](testing::HttpRequest const&) { return true; }, 10s)) << c.what;
        auto const requests = site.requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        auto const& request = requests.front();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/mcp");
        // Names are compared exactly, so the site must hand headers over in lower case. A missing
        // header gives an empty string, which fails the comparisons below.
        auto const header = [&](std::string const& name) {
            for (auto const& [key, value] : request.headers)
                if (key == name) return value;
            return std::string();
        };
        EXPECT_EQ(header("authorization"), "Bearer tok-secret");
        EXPECT_EQ(header("accept"), "application/json, text/event-stream");
        EXPECT_EQ(header("content-type"), "application/json");
        // Compared byte for byte: the keys stand in alphabetical order, as nlohmann::json keeps
        // them by default, and the version is the probe's last argument.
        EXPECT_EQ(request.body,
                  R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"corvane-desktop","version":"1.2.3"},"protocolVersion":"2025-06-18"}})");
    }
}

TEST(McpProbe, ARefusedAddressIsNeverAskedAndTheTokenNeverPrinted) {
    // The body {} holds no description, so an allowed probe gives no value either; only the number
    // of requests the site saw tells a refused address from an asked one.
    testing::FakeSite site([](testing::HttpRequest const&) { return answer(200, "application/json", "{}"); });
    std::string const port = std::to_string(site.port());
    ::testing::internal::CaptureStderr();
    // An IPv4-mapped address reaches the site, yet is not one of this machine's names; the
    // userinfo names this machine, the host does not.
    for (std::string const& refused : {"http://[::ffff:127.0.0.1]:" + port + "/mcp",
                                       "http://127.0.0.1:" + port + "@evil.test/mcp"})
        EXPECT_EQ(probe_mcp_server(refused, "tok-secret", 5s, "1"), std::nullopt) << refused;
    // Runs while stderr is still captured, so the search for the token also covers a probe that
    // really sent it.
    EXPECT_EQ(probe_mcp_server(site.origin() + "/mcp", "tok-secret", 5s, "1"), std::nullopt);
    std::string const printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("tok-secret"), std::string::npos) << printed;
    ASSERT_TRUE(site.wait_for([](testing::HttpRequest const&) { return true; }, 10s));
    EXPECT_EQ(site.requests().size(), 1u) << "only the allowed address was asked";
}

}  // namespace
}  // namespace corvane
