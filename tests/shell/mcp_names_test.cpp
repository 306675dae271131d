/*
 * Checks which name an MCP entry gets for a server address, and when an existing JSON entry counts
 * as pointing at that address.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
    // A "type" that is not a string does not rule the entry out, but the string "sse" does.
    EXPECT_TRUE(mcp_entry_points_at(json{{"url", address}, {"type", 3}}, address));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", "https://corvane.app/mcp//"}, {"type", "sse"}}, address));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", "https://corvane.app/MCP"}}, address));
    EXPECT_FALSE(mcp_entry_points_at(json{{"url", 1}}, address));
}

}  // namespace
}  // namespace corvane
