/*
 * Checks how the service's MCP server gets its name and entry in an agent's configuration, and how
 * tool calls are named and recognized. The address decides the base name, and an entry that
 * already points at the service is reused under its own name. Otherwise a free name is found by
 * numbering, where names can be occupied by existing entries or by the caller's list of taken
 * ones. Tool names join server and tool with double underscores, and the card tool lookup takes
 * such a name apart again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/mcp_names.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(OwnServerEntryName, LocalHostsOnly) {
    struct Case {
        char const* address;
        char const* name;
    };
    Case const cases[] = {
        {"https://localhost:5173", "corvane-dev"},
        {"http://127.0.0.1/app", "corvane-dev"},
        {"http://[::1]:8080", "corvane-dev"},
        {"localhost", "corvane-dev"},
        {"http://localhost", "corvane-dev"},
        {"http://localhostx.example.com", "corvane"},
        {"http://127.0.0.10", "corvane"},
        {"https://corvane.example.com", "corvane"},
        {"https://example.com/localhost", "corvane"},
    };
    for (auto const& c : cases) EXPECT_EQ(own_server_entry_name(c.address), c.name) << c.address;
}

TEST(McpEntryPointsAt, UrlWithoutTrailingSlashesAndHttpType) {
    std::string const url = "https://corvane.example.com/mcp";
    EXPECT_TRUE(mcp_entry_points_at(json{{"url", url + "//"}}, url));
    EXPECT_TRUE(mcp_entry_points_at(json{{"url", url}, {"type", "http"}}, url));
    // A type that is not a string is treated as if it were absent, while a string other than
    // "http" rules the entry out.
    EXPECT_TRUE(mcp_entry_points_at(json{{"url", url}, {"type", 3}}, url));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", url + "//"}, {"type", "sse"}}, url));
    // The comparison is case-sensitive, even for the scheme.
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", "HTTPS://corvane.example.com/mcp"}}, url));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", 5}}, url));
    EXPECT_FALSE(mcp_entry_points_at(json{{"command", "npx"}}, url));
    // Configuration of the wrong shape gives false rather than an exception.
    EXPECT_FALSE(mcp_entry_points_at(json::array(), url));
}

TEST(OwnMcpServerEntry, ReusesTheAgentsOwnEntry) {
    std::vector<McpEntry> const existing{
        {"docs", json{{"url", "https://docs.example.com/mcp"}}},
        {"team-server", json{{"url", "https://corvane.example.com/mcp/"},
                             {"headers", {{"X-Team", "blue"}, {"Authorization", "Bearer t"}}}}},
    };
    auto const own = own_mcp_server_entry("https://corvane.example.com//", existing, std::nullopt, {});
    EXPECT_TRUE(own.reused);
    // The headers turn from an object into a list of name and value pairs. Authorization comes
    // first because nlohmann's `json` keeps object keys sorted, whatever order they were written
    // in.
    EXPECT_EQ(own.entry, json::parse(R"({"type": "http", "name": "team-server", "url": "https://corvane.example.com/mcp",
        "headers": [{"name": "Authorization", "value": "Bearer t"}, {"name": "X-Team", "value": "blue"}]})"));

    // Another type is not the service's entry; a taken name is passed over.
    std::vector<McpEntry> sse = existing;
    // Index 1 is "team-server", the entry that was reused above; "docs" points elsewhere and could
    // not take its place.
    sse[1].second["type"] = "sse";
    EXPECT_FALSE(own_mcp_server_entry("https://corvane.example.com", sse, std::nullopt, {}).reused);
    EXPECT_FALSE(own_mcp_server_entry("https://corvane.example.com", existing, std::nullopt, {"team-server"}).reused);

    // A name to use: reused only when that entry points at the service, else taken as given.
    EXPECT_TRUE(own_mcp_server_entry("https://corvane.example.com", existing, "team-server", {}).reused);
    // "docs" exists, points at another server and is also listed as taken, yet a name given
    // explicitly is neither numbered nor replaced.
    auto const given = own_mcp_server_entry("https://corvane.example.com", existing, "docs", {"docs"});
    EXPECT_FALSE(given.reused);
    EXPECT_EQ(given.entry["name"], "docs");
    EXPECT_EQ(given.entry["headers"], json::array());
}

TEST(OwnMcpServerEntry, ChoosesAFreeBaseName) {
    // Passes no preferred name, so the choice falls to the base name and its numbering.
    auto name_for = [](std::vector<McpEntry> const& existing, std::vector<std::string> const& taken) {
        return own_mcp_server_entry("https://corvane.example.com", existing, std::nullopt, taken).entry["name"].get<std::string>();
    };
    EXPECT_EQ(name_for({}, {}), "corvane");
    // Numbering starts at 2, since the plain name counts as the first.
    EXPECT_EQ(name_for({}, {"corvane"}), "corvane-2");
    EXPECT_EQ(name_for({}, {"corvane", "corvane-2"}), "corvane-3");
    // An existing entry that does not point at the service occupies its name just as a taken one
    // does.
    EXPECT_EQ(name_for({{"corvane", json{{"command", "old"}}}}, {}), "corvane-2");
    EXPECT_EQ(own_mcp_server_entry("http://localhost:3000", {}, std::nullopt, {}).entry["name"], "corvane-dev");
    EXPECT_EQ(own_mcp_server_entry("http://localhost:3000", {}, std::nullopt, {}).entry["url"], "http://localhost:3000/mcp");
}

TEST(OwnMcpServerNames, SlugWithinTheBudget) {
    std::string const service = "https://corvane.example.com";
    EXPECT_EQ(own_mcp_server_names(service, "Dev.Team@Example.org", std::nullopt, {}, {}), "corvane-dev-team-example");
    // A given label replaces the domain part, so "example" does not appear.
    EXPECT_EQ(own_mcp_server_names(service, "ann@example.org", "Acme Corp", {}, {}), "corvane-ann-acme-corp");
    EXPECT_EQ(own_mcp_server_names(service, "ann", std::nullopt, {}, {}), "corvane-ann");
    // Nothing usable is left of "@!", so a fixed word fills in and the name never ends in a bare
    // "-".
    EXPECT_EQ(own_mcp_server_names(service, "@!", std::nullopt, {}, {}), "corvane-account");
    // Letters beyond ASCII count as separators: the leading one vanishes, the inner one becomes
    // "-". A domain of a single label is kept whole.
    EXPECT_EQ(own_mcp_server_names(service, "Ünïcode@x", std::nullopt, {}, {}), "corvane-n-code-x");
    // Cut to 19 characters for "corvane" (15 for "corvane-dev"); a cut ending in "-" loses it.
    EXPECT_EQ(own_mcp_server_names(service, "abcdefghijklmnopqrstuvwxyz@x", std::nullopt, {}, {}), "corvane-abcdefghijklmnopqrs");
    // The first 19 characters are the 18 letters up to "r" and the "-" made from the dot, so 18
    // remain. Both budgets give at most 27 characters in all: 8 + 19 for "corvane-" and 12 + 15
    // for "corvane-dev-".
    EXPECT_EQ(own_mcp_server_names(service, "abcdefghijklmnopqr.s@x", std::nullopt, {}, {}), "corvane-abcdefghijklmnopqr");
    EXPECT_EQ(own_mcp_server_names("http://localhost:1", "abcdefghijklmnopqrstuvwxyz@x", std::nullopt, {}, {}),
              "corvane-dev-abcdefghijklmno");
}

TEST(OwnMcpServerNames, NumberedWhenTakenOrUsedForAnotherServer) {
    std::string const service = "https://corvane.example.com";
    std::vector<McpEntry> const other{{"corvane-ann-example", json{{"url", "https://elsewhere.example.com/mcp"}}}};
    EXPECT_EQ(own_mcp_server_names(service, "ann@example.com", std::nullopt, other, {}), "corvane-ann-example-2");
    std::vector<McpEntry> const ours{{"corvane-ann-example", json{{"url", "https://corvane.example.com/mcp"}}}};
    // An entry under this name that already points at the service is no conflict, so the name
    // stays unnumbered.
    EXPECT_EQ(own_mcp_server_names(service, "ann@example.com", std::nullopt, ours, {}), "corvane-ann-example");
    // The taken list outweighs that match: the plain name and "-2" are both passed over.
    EXPECT_EQ(own_mcp_server_names(service, "ann@example.com", std::nullopt, ours, {"corvane-ann-example", "corvane-ann-example-2"}),
              "corvane-ann-example-3");
}

TEST(McpNames, ToolCallNameNeedsServerToolAndArgumentsObject) {
    auto const good = json{{"server", "corvane"}, {"tool", "corvane_comment"}, {"arguments", {{"a", 1}}}};
    auto name = mcp_tool_call_name(good);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->name, "mcp__corvane__corvane_comment");
    EXPECT_EQ(*name->arguments, (json{{"a", 1}}));

    // One row each for an empty server, arguments that are text instead of an object, a missing
    // tool, a server that is not a string, and a value that is no object at all.
    json const bad[] = {
        {{"server", ""}, {"tool", "t"}, {"arguments", json::object()}},
        {{"server", "s"}, {"tool", "t"}, {"arguments", "{}"}},
        {{"server", "s"}, {"arguments", json::object()}},
        {{"server", 1}, {"tool", "t"}, {"arguments", json::object()}},
        json::array(),
    };
    for (auto const& value : bad) EXPECT_FALSE(mcp_tool_call_name(value)) << value.dump();
}

TEST(McpNames, CardToolKindUnderAnyServerName) {
    struct Case {
        char const* name;
        std::optional<CorvaneAct> act;
    };
    // The tool part must match exactly, so "corvane_comments" is unknown. The server part may be
    // anything, even empty as in "mcp____corvane_comment", but both separators must be there:
    // "mcp__corvane_comment" has only the first and gives nothing.
    Case const cases[] = {
        {"mcp__corvane-2__corvane_update_cards", CorvaneAct::Updated},
        {"mcp__corvane__corvane_claim_card", CorvaneAct::Claimed},
        {"mcp__x__corvane_release_card", CorvaneAct::Released},
        {"mcp__x__corvane_create_card", CorvaneAct::Filed},
        {"mcp__x__corvane_update_card", CorvaneAct::Updated},
        {"mcp__x__corvane_comment", CorvaneAct::Commented},
        {"mcp____corvane_comment", CorvaneAct::Commented},
        {"mcp__x__corvane_comments", std::nullopt},
        {"corvane_comment", std::nullopt},
        {"mcp__corvane_comment", std::nullopt},
        {"mcp_", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(own_card_tool_kind(c.name), c.act) << c.name;
}

}  // namespace
}  // namespace corvane
