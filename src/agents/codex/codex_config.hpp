#pragma once
// Codex's own configuration, HOME/.codex/config.toml, read (never written) for its MCP servers and
// the instant-interrupt feature switch.
//   auto entries = codex_config_servers(environment);          // (name, JSON object), sorted by name
//   bool fast = codex_instant_interrupt(version, environment);

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "util/mcp_names.hpp"
#include "util/run_captured.hpp"
#include "util/version.hpp"

namespace corvane {

// The first Codex version whose interrupts can be instant.
inline constexpr VersionTriple codex_instant_interrupt_since{0, 162, 0};

// HOME/.codex/config.toml; none without HOME.
[[nodiscard]] std::optional<std::filesystem::path> codex_config_file(Environment const& environment);

// The TOML text parsed; none when it does not parse.
[[nodiscard]] std::optional<toml::table> parse_codex_config(std::string_view text);

// A TOML value as JSON: tables become objects, arrays arrays; strings, integers, floats and
// booleans keep their kind; dates and times become their TOML text.
[[nodiscard]] nlohmann::json toml_to_json(toml::node const& node);

// What Codex's per-server reader makes of one `mcp_servers` entry; none leaves it out.
using CodexServerReader = std::function<std::optional<nlohmann::json>(toml::node const&)>;

// The entries of the `mcp_servers` table in ascending order of their names, each as the reader
// gives it, those it gives nothing for left out.
[[nodiscard]] std::vector<McpEntry> codex_mcp_server_entries(toml::table const& servers,
                                                             CodexServerReader const& reader);

// Codex's reader: the entry as a JSON object, with `headers` a copy of its `http_headers`; none
// for an entry that is not a table.
[[nodiscard]] std::optional<nlohmann::json> codex_server_json(toml::node const& entry);

// The MCP servers of Codex's configuration; empty without HOME, when the file cannot be read or
// parsed, or when it has no `mcp_servers` table.
[[nodiscard]] std::vector<McpEntry> codex_config_servers(Environment const& environment);

// Whether Codex interrupts at once: the version allows it and no `features.instant_interrupt`
// (top level or in any profile) says anything but the boolean true.
[[nodiscard]] bool codex_instant_interrupt(std::optional<VersionTriple> const& version,
                                           Environment const& environment);

}  // namespace corvane
