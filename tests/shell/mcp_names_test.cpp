#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/mcp_names.hpp"
#include "util/mcp_names.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(McpNames, EntryNameTellsALocalServiceApart) {
    struct Case {
        char const* address;
        char const* name;
    };
    Case const cases[] = {
        {"https://localhost:5173/api", "corvane-dev"},
        {"http://127.0.0.1/mcp", "corvane-dev"},
        {"http://[::1]", "corvane-dev"},
        {"localhost", "corvane-dev"},
        {"https://localhostile.example", "corvane"},
        {"http://127.0.0.10:80", "corvane"},
        {"https://corvane.app", "corvane"},
    };
    for (auto const& c : cases) EXPECT_EQ(own_server_entry_name(c.address), c.name) << c.address;
}

TEST(McpNames, EntryPointsAtTheAddressOverHttp) {
    std::string const address = "https://corvane.app/mcp";
    EXPECT_TRUE(mcp_entry_points_at(json{{"url", "https://corvane.app/mcp//"}}, address));
    EXPECT_TRUE(mcp_entry_points_at(json{{"url", address}, {"type", "http"}}, address));
    EXPECT_TRUE(mcp_entry_points_at(json{{"url", address}, {"type", 3}}, address));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", "https://corvane.app/mcp//"}, {"type", "sse"}}, address));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", "https://corvane.app/MCP"}}, address));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", 1}}, address));
}

TEST(McpNames, ToolCallNameNeedsServerToolAndArgumentsObject) {
    auto const good = json{{"server", "corvane"}, {"tool", "corvane_comment"}, {"arguments", {{"a", 1}}}};
    auto name = mcp_tool_call_name(good);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->name, "mcp__corvane__corvane_comment");
    EXPECT_EQ(*name->arguments, (json{{"a", 1}}));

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
