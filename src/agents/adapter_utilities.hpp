#pragma once
// Small pieces the Claude Code, Codex and Kiro adapters share: reading JSON files, MCP server
// entries of Kiro's settings files, and the JSON and shell pieces of Claude Code's session options.
//   auto entries = kiro_mcp_server_entries(kiro_home / "settings" / "mcp.json", folders);
//   tool_name_patterns({"Read"}) == {R"(*'"tool_name":"Read"'*)"}
//   server_name_objects({"a"}) == {{"serverName": "a"}}

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/mcp_names.hpp"

namespace corvane {

// The whole file parsed as one JSON value; none when it is missing, unreadable or not JSON.
[[nodiscard]] std::optional<nlohmann::json> read_json_bytes_file(std::filesystem::path const& path);

// The members of an `mcpServers` value in ascending order of their names, values copied; nothing
// when it is not an object.
[[nodiscard]] std::vector<McpEntry> mcp_servers_entries(nlohmann::json const& servers);

// The `mcpServers` of the first file (when given), then of each folder's ".kiro/settings/mcp.json",
// in that order; files that cannot be read or parsed add nothing, names found twice are kept twice.
[[nodiscard]] std::vector<McpEntry> kiro_mcp_server_entries(std::optional<std::filesystem::path> const& first_file,
                                                            std::span<std::filesystem::path const> folders);

// One shell case pattern per tool name, matching any hook input that holds `"tool_name":"{name}"`:
// the member single-quoted for the shell, between two asterisks.
[[nodiscard]] std::vector<std::string> tool_name_patterns(std::span<std::string const> tool_names);

// {"serverName": name} per name, in order.
[[nodiscard]] std::vector<nlohmann::json> server_name_objects(std::span<std::string const> server_names);

// The leading values, then {"type": "system", "subtype": subtype} per subtype, in order.
[[nodiscard]] std::vector<nlohmann::json> system_subtype_objects(std::vector<nlohmann::json> leading,
                                                                 std::span<std::string_view const> subtypes);

}  // namespace corvane
