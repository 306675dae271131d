/*
 * Reads JSON settings, collects MCP server entries from them, and builds small JSON and shell
 * values. A path becomes a parsed document, its `mcpServers` member becomes name and value pairs,
 * and these are appended to one list. Nothing is kept between calls, and a file that cannot be
 * read or parsed gives an empty result, not an error.
 */
#include "agents/adapter_utilities.hpp"

#include "agents/jsonc.hpp"
#include "json/json.hpp"
#include "util/launcher_script.hpp"

#include <fmt/format.h>

namespace corvane {

namespace fs = std::filesystem;

std::optional<nlohmann::json> read_json_bytes_file(fs::path const& path) {
    auto const bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    auto value = json::parse_value(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::vector<McpEntry> mcp_servers_entries(nlohmann::json const& servers) {
    std::vector<McpEntry> entries;
    if (!servers.is_object()) return entries;
    // Parsed objects keep their members in key-byte order.
    for (auto const& [name, server] : servers.items()) entries.emplace_back(name, server);
    return entries;
}

std::vector<McpEntry> kiro_mcp_server_entries(std::optional<fs::path> const& first_file,
                                              std::span<fs::path const> folders) {
    std::vector<McpEntry> entries;
    auto const add_file = [&](fs::path const& file) {
        // `servers` below is an iterator into this document, so the document must stay alive until
        // the entries have been copied out.
        auto const document = read_json_bytes_file(file);
        if (!document || !document->is_object()) return;
        auto const servers = document->find("mcpServers");
        if (servers == document->end()) return;
        for (auto& entry : mcp_servers_entries(*servers)) entries.push_back(std::move(entry));
    };
    if (first_file) add_file(*first_file);
    for (fs::path const& folder : folders) add_file(folder / ".kiro" / "settings" / "mcp.json");
    return entries;
}

// The asterisks stay outside the quotes so that the shell treats them as wildcards, while a `*` or
// `?` inside a name matches only itself.
std::vector<std::string> tool_name_patterns(std::span<std::string const> tool_names) {
    std::vector<std::string> patterns;
    patterns.reserve(tool_names.size());
    // The name goes in as it is, the form Claude Code's hook input holds it in.
    for (std::string const& name : tool_names)
        patterns.push_back(fmt::format("*{}*", shell_quoted(fmt::format("\"tool_name\":\"{}\"", name))));
    return patterns;
}

std::vector<nlohmann::json> server_name_objects(std::span<std::string const> server_names) {
    std::vector<nlohmann::json> objects;
    objects.reserve(server_names.size());
    // The inner pair starts with a string, so nlohmann builds an object from it and not an array.
    for (std::string const& name : server_names) objects.push_back({{"serverName", name}});
    return objects;
}

// `leading` is taken by value and grown in place, so a caller can move its list in and save a
// copy.
std::vector<nlohmann::json> system_subtype_objects(std::vector<nlohmann::json> leading,
                                                   std::span<std::string_view const> subtypes) {
    for (std::string_view const subtype : subtypes)
        leading.push_back({{"type", "system"}, {"subtype", std::string(subtype)}});
    return leading;
}

}  // namespace corvane
