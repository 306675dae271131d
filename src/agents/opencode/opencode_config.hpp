#pragma once
// Where opencode keeps its configuration and MCP sign-ins, worked out from the environment the
// opencode process gets, the MCP servers its configuration files give, and its stored sign-ins:
//   auto paths = opencode_paths(env, opencode_uses_database(env));
//   if (paths) for (auto const& [name, server] : read_opencode_mcp_servers(*paths)) ...;
//   OpencodeSignIn signed_in = read_opencode_mcp_tokens(*paths, "corvane", url);   // never a token's value
// Nothing is cached: every call reads the environment and the files again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/mcp_names.hpp"
#include "util/run_captured.hpp"

namespace corvane {

// Before version 2 opencode keeps MCP sign-ins in "mcp-auth.json"; from 2 on in "opencode.db".
enum class OpencodeLayout : std::uint8_t { AuthFile = 0, Database = 1 };

struct OpencodePaths {
    std::filesystem::path config_dir;                 // holds opencode.json / opencode.jsonc (config.json)
    std::vector<std::filesystem::path> config_files;  // further files, lowest precedence first
    std::optional<std::filesystem::path> extra_dir;   // HOME/.opencode when another existing folder
    std::optional<std::filesystem::path> store_file;  // none: the database is held in memory
    OpencodeLayout layout = OpencodeLayout::Database;
    bool operator==(OpencodePaths const&) const = default;
};

// The error when opencode's folders cannot be found from the environment.
inline constexpr std::string_view no_home_folder_text = "no home folder was found";

// Yes unless the installed opencode reports a version below 2.
[[nodiscard]] bool opencode_uses_database(Environment const& environment);
// Opencode's places for the layout; an error text when they cannot be worked out.
[[nodiscard]] std::expected<OpencodePaths, std::string> opencode_paths(Environment const& environment,
                                                                      bool database_layout);

// Whether two paths name the same components ('/' and '\' alike, repeated and trailing ones not counted).
[[nodiscard]] bool same_path_components(std::filesystem::path const& a, std::filesystem::path const& b);

// The servers one configuration document defines in the database layout (nested "servers" form
// brought to the direct form; switch-only entries left out).
[[nodiscard]] std::map<std::string, nlohmann::json> config_mcp_servers(nlohmann::json const& document);
// The server with a "type" of "remote" given as "http".
[[nodiscard]] nlohmann::json normalize_server_type(nlohmann::json server);
// The configuration files opencode reads, lowest precedence first: "config.json" (before version 2
// only), "opencode.json" and "opencode.jsonc" of the configuration folder, then the further files.
[[nodiscard]] std::vector<std::filesystem::path> opencode_config_files(OpencodePaths const& paths);
// The MCP servers opencode loads, as it combines its files, ordered by name.
[[nodiscard]] std::vector<McpEntry> read_opencode_mcp_servers(OpencodePaths const& paths);

enum class StoredSignIn : std::uint8_t { Absent, Present, CannotTell };

struct OpencodeSignIn {
    StoredSignIn state = StoredSignIn::Absent;
    std::string server_url;  // the address opencode recorded with a present sign-in (may be empty)
    bool operator==(OpencodeSignIn const&) const = default;
};

// How long the database may stay busy before the lookup gives up.
inline constexpr int opencode_database_busy_ms = 2000;

// "mcp_" and the first 16 hex digits of SHA-1(name, a zero byte, address).
[[nodiscard]] std::string opencode_integration_id(std::string_view name, std::string_view address);
// Bytes other than ASCII letters, digits and "-._~/" written as %XX.
[[nodiscard]] std::string percent_encode_path(std::string_view text);
// Whether opencode holds an OAuth token for the server; reads the store without changing it.
[[nodiscard]] OpencodeSignIn read_opencode_mcp_tokens(OpencodePaths const& paths, std::string_view name,
                                                      std::string_view address);

}  // namespace corvane
