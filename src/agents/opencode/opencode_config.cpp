/*
 * Works out from the environment where opencode keeps its configuration and MCP sign-ins, then
 * reads both without writing to them. The installed version picks a layout, opencode_paths turns
 * layout and environment into an OpencodePaths, and the readers branch on its layout field.
 * Servers are gathered from several files in rising precedence, so their order decides which
 * definition wins. Sign-ins come from a JSON file looked up by server name, or from a SQLite table
 * looked up by a hash of name and address. The result says whether a token is stored and for which
 * address, but does not carry the token.
 */
#include "agents/opencode/opencode_config.hpp"

#include <sqlite3.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "agents/jsonc.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"
#include "util/programs.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A set variable: present with a value that is not empty.
std::optional<std::string_view> set_value(Environment const& environment, std::string_view name) {
    auto value = environment_value(environment, name);
    // An empty variable counts as unset, so XDG_DATA_HOME="" still leads to the default below
    // HOME.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// An XDG base folder: the variable when absolute, nothing when relative, else HOME and the default.
std::optional<fs::path> xdg_folder(Environment const& environment, std::string_view variable,
                                   std::optional<fs::path> const& home, std::string_view fallback) {
    if (auto const value = set_value(environment, variable)) {
        fs::path const folder(*value);
        // No fallback to HOME here: opencode_paths then returns its error even when HOME is
        // usable.
        if (!folder.is_absolute()) return std::nullopt;
        return folder;
    }
    // HOME matters only at this point, so with both XDG variables absolute the folders are found
    // without it.
    if (!home) return std::nullopt;
    return *home / fallback;
}

// Splits at either separator and drops empty pieces: "/home//ann/" gives "home" and "ann". The
// parts are views into the text, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        auto const end = text.find_first_of("/\\", at);
        auto const stop = end == std::string_view::npos ? text.size() : end;
        if (stop > at) parts.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    return parts;
}

// Resolving links needs an existing path. A configuration folder that does not exist yet is
// therefore compared as written instead of failing.
fs::path canonical_or_written(fs::path const& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

// Tells a real server entry from a settings object that sits under the same key, such as "servers"
// or "timeout".
bool is_local_or_remote(nlohmann::json const& server) {
    auto const type = server.find("type");
    return type != server.end() && type->is_string() && (*type == "local" || *type == "remote");
}

// Brings an entry of the nested "servers" form to the direct form: {"disabled": true, "oauth":
// {"client_id": "x"}} becomes {"enabled": false, "oauth": {"clientId": "x"}}. It works on its own
// copy, so the caller's document stays as read.
nlohmann::json nested_server(nlohmann::json server) {
    if (auto const disabled = server.find("disabled"); disabled != server.end()) {
        // Read before the erase, which invalidates the iterator. A value that is not a boolean
        // does not switch the server off.
        bool const off = disabled->is_boolean() && disabled->get<bool>();
        server.erase(disabled);
        server["enabled"] = !off;
    }
    if (auto const oauth = server.find("oauth"); oauth != server.end() && oauth->is_object()) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> renames{{
            {"client_id", "clientId"},
            {"client_secret", "clientSecret"},
            {"redirect_uri", "redirectUri"},
            {"callback_port", "callbackPort"},
        }};
        for (auto const& [snake, camel] : renames) {
            auto const found = oauth->find(std::string(snake));
            if (found == oauth->end()) continue;
            // The value is moved out first because erasing ends the iterator's life. If both
            // spellings are present, the snake-case value replaces the other.
            nlohmann::json value = std::move(*found);
            oauth->erase(found);
            (*oauth)[std::string(camel)] = std::move(value);
        }
    }
    return server;
}

// SHA-1, only for opencode's integration ids (libsodium has no SHA-1).
std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
    std::array<std::uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string message(bytes);
    std::uint64_t const bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
    // Padding fills whole 64-byte blocks: a 0x80 byte, zeros up to 56 modulo 64, then the bit
    // length in 8 bytes, highest first. A 20-byte input gets 35 zeros and makes one block; a
    // 56-byte input no longer fits with its length and makes two. The length was taken from the
    // unpadded input.
    message.push_back(static_cast<char>(0x80));
    while (message.size() % 64 != 56) message.push_back('\0');
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>((bit_length >> shift) & 0xff));
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::array<std::uint32_t, 80> w{};
        for (std::size_t i = 0; i < 16; ++i) {
            // The step through uint8_t stops a negative char from being sign-extended, which would
            // set the upper bits of the word.
            auto const byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(message[block + 4 * i + k])); };
            w[i] = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        }
        for (std::size_t i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        // The rounds work on copies, because the state from before the block is added back after
        // them.
        auto [a, b, c, d, e] = h;
        for (std::size_t i = 0; i < 80; ++i) {
            std::uint32_t f = 0;
            std::uint32_t k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // The sums rely on unsigned wrap-around, as SHA-1 adds modulo 2^32.
            std::uint32_t const next = std::rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> digest{};
    // Each word is written highest byte first: byte 5 is h[1] shifted right by 16.
    for (std::size_t i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

// SQLite may hand out a connection even when opening fails, so this also runs on the failure path.
struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Column 0 is 1 when the row is an OAuth credential with a non-empty access or refresh token, and
// can be NULL when the JSON has no type. Column 1 is the recorded address, or empty text. Only the
// first row counts: active ones come first, then the newest, with the id settling ties.
constexpr std::string_view token_query =
    "SELECT json_extract(value, '$.type') = 'oauth' AND (coalesce(json_extract(value, '$.access'), '') <> '' OR "
    "coalesce(json_extract(value, '$.refresh'), '') <> ''), coalesce(json_extract(value, '$.metadata.serverUrl'), "
    "'') FROM credential WHERE integration_id = ?1 ORDER BY active DESC, time_created DESC, id DESC LIMIT 1";

// A missing or unparsable file leaves the empty object in place and so reads as no sign-in, as
// does an entry of the wrong shape. The entry is found by name alone, so the recorded address is
// returned for the caller to compare.
OpencodeSignIn tokens_in_auth_file(fs::path const& file, std::string_view name) {
    nlohmann::json document = nlohmann::json::object();
    if (auto const bytes = read_whole_file(file)) {
        if (auto parsed = json::parse_value(*bytes)) document = std::move(*parsed);
    }
    if (!document.is_object()) return {};
    auto const server = document.find(std::string(name));
    if (server == document.end() || !server->is_object()) return {};
    auto const url = server->find("serverUrl");
    auto const tokens = server->find("tokens");
    if (url == server->end() || !url->is_string() || tokens == server->end() || !tokens->is_object()) return {};
    auto const is_text = [&](char const* key) {
        auto const found = tokens->find(key);
        return found != tokens->end() && found->is_string();
    };
    // One of the two tokens is enough.
    if (!is_text("refreshToken") && !is_text("accessToken")) return {};
    return {.state = StoredSignIn::Present, .server_url = url->get<std::string>()};
}

// Keeps two answers apart: Absent when the query ran and found no usable token, CannotTell when
// the database could not be opened or queried, for instance because the table is missing or a lock
// outlasts the timeout.
OpencodeSignIn tokens_in_database(fs::path const& file, std::string_view name, std::string_view address) {
    OpencodeSignIn const cannot_tell{.state = StoredSignIn::CannotTell, .server_url = {}};
    std::error_code error;
    // SQLite opens the file with a blocking open: a FIFO (or a device) there would hold the check forever.
    if (auto const status = fs::status(file, error); !error && fs::exists(status) && !fs::is_regular_file(status))
        return cannot_tell;
    // Recent commits may exist only in the write-ahead log, which an immutable open does not read.
    // When the log is there, the file is opened the ordinary read-only way.
    bool const has_log = fs::exists(fs::path(file.string() + "-wal"), error);
    std::string target = file.string();
    if (!has_log) {
        // Immutable: SQLite takes no locks and creates no side files, so nothing of opencode's changes.
        std::string path = target;
        std::ranges::replace(path, '\\', '/');
        // In a SQLite file URI a drive path needs a leading slash: "C:/x.db" becomes "/C:/x.db".
        if (!path.starts_with('/')) path.insert(0, 1, '/');
        // Without the encoding, a '?', '#' or '%' in a folder name would be read as URI syntax.
        // "/a?b/opencode.db" becomes "file:/a%3Fb/opencode.db?immutable=1".
        target = fmt::format("file:{}?immutable=1", percent_encode_path(path));
    }
    sqlite3* raw = nullptr;
    int const opened = sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Owned before the result is checked, so a failed open releases its handle too. The statement
    // is declared later and is therefore finalized before the connection closes.
    std::unique_ptr<sqlite3, DatabaseCloser> const db(raw);
    if (opened != SQLITE_OK) return cannot_tell;
    sqlite3_busy_timeout(db.get(), opencode_database_busy_ms);
    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), token_query.data(), static_cast<int>(token_query.size()), &raw_statement,
                           nullptr) != SQLITE_OK)
        return cannot_tell;
    std::unique_ptr<sqlite3_stmt, StatementCloser> const statement(raw_statement);
    std::string const id = opencode_integration_id(name, address);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the id.
    if (sqlite3_bind_text(statement.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return cannot_tell;
    int const step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) return {};
    if (step != SQLITE_ROW) return cannot_tell;
    // Covers both 0 and NULL: the chosen row exists but holds no usable OAuth token.
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER || sqlite3_column_int64(statement.get(), 0) != 1)
        return {};
    // The text is fetched before its size, since fetching may convert the value and change the
    // byte count. The pointer dies with the statement, so the result copies it into a string.
    auto const* url = reinterpret_cast<char const*>(sqlite3_column_text(statement.get(), 1));
    int const url_size = sqlite3_column_bytes(statement.get(), 1);
    return {.state = StoredSignIn::Present,
            .server_url = url ? std::string(url, static_cast<std::size_t>(url_size)) : std::string()};
}

}  // namespace

// Anything unknown counts as the newer layout: no program found, or no version read from it.
// Version 1.9.3 gives false, 2.0.0 gives true.
bool opencode_uses_database(Environment const& environment) {
    AgentAdapter const& adapter = adapter_for(AgentId::Opencode);
    auto const program = adapter.locate_binary(environment);
    if (!program) return true;
    auto const version = adapter.probe_version(*program, environment);
    return !version || version->major >= 2;
}

// Compares the spelling only and does not look at the disk: "/a//b/" equals "/a/b", but a link and
// its target differ unless the caller resolves them first.
bool same_path_components(fs::path const& a, fs::path const& b) {
    return std::ranges::equal(components(a.native()), components(b.native()));
}

std::expected<OpencodePaths, std::string> opencode_paths(Environment const& environment, bool database_layout) {
    std::optional<fs::path> home;
    // A relative HOME is treated as none, which is an error only if an XDG variable is unset as
    // well.
    if (auto const value = set_value(environment, "HOME"); value && fs::path(*value).is_absolute()) home = fs::path(*value);
    auto const data_root = xdg_folder(environment, "XDG_DATA_HOME", home, ".local/share");
    if (!data_root) return std::unexpected(std::string(no_home_folder_text));
    auto const config_root = xdg_folder(environment, "XDG_CONFIG_HOME", home, ".config");
    if (!config_root) return std::unexpected(std::string(no_home_folder_text));
    fs::path const data_dir = *data_root / "opencode";

    OpencodePaths paths;
    paths.config_dir = *config_root / "opencode";
    // Placed first among the further files, so it overrides the configuration folder and yields to
    // the files appended below. A relative value is ignored.
    if (auto const file = set_value(environment, "OPENCODE_CONFIG"); file && fs::path(*file).is_absolute())
        paths.config_files.emplace_back(*file);
    auto const config_dir_override = set_value(environment, "OPENCODE_CONFIG_DIR");

    if (database_layout) {
        // In this layout the variable replaces the configuration folder, and a relative value is
        // an error. In the older layout below it adds a folder, and a relative value is skipped.
        if (config_dir_override) {
            if (!fs::path(*config_dir_override).is_absolute())
                return std::unexpected(std::string("OPENCODE_CONFIG_DIR is not an absolute path"));
            paths.config_dir = *config_dir_override;
        }
        if (auto const db = set_value(environment, "OPENCODE_DB")) {
            // Joining keeps an absolute value as it is, while "test.db" lands in the data folder.
            // For ":memory:" the store stays unset, and the token lookup then answers Absent.
            if (*db != ":memory:") paths.store_file = data_dir / *db;
        } else {
            paths.store_file = data_dir / "opencode.db";
        }
        if (home) {
            fs::path const extra = *home / ".opencode";
            std::error_code error;
            // Skipped when it is the configuration folder itself, perhaps through a link, as its
            // files would otherwise be listed twice.
            if (fs::is_directory(extra, error) &&
                !same_path_components(canonical_or_written(extra), canonical_or_written(paths.config_dir))) {
                paths.extra_dir = extra;
                paths.config_files.push_back(extra / "opencode.json");
                paths.config_files.push_back(extra / "opencode.jsonc");
            }
        }
        paths.layout = OpencodeLayout::Database;
        return paths;
    }

    // Later folders win, so OPENCODE_CONFIG_DIR ranks above ".opencode" unless both are the same
    // folder. Existence is not checked here; the reader passes over files it cannot read.
    std::vector<fs::path> overrides;
    if (home) overrides.push_back(*home / ".opencode");
    if (config_dir_override && fs::path(*config_dir_override).is_absolute() &&
        std::ranges::none_of(overrides, [&](fs::path const& f) { return same_path_components(f, *config_dir_override); }))
        overrides.emplace_back(*config_dir_override);
    for (fs::path const& folder : overrides) {
        paths.config_files.push_back(folder / "opencode.json");
        paths.config_files.push_back(folder / "opencode.jsonc");
    }
    paths.store_file = data_dir / "mcp-auth.json";
    paths.layout = OpencodeLayout::AuthFile;
    return paths;
}

std::map<std::string, nlohmann::json> config_mcp_servers(nlohmann::json const& document) {
    std::map<std::string, nlohmann::json> servers;
    if (!document.is_object()) return servers;
    auto const mcp = document.find("mcp");
    if (mcp == document.end() || !mcp->is_object()) return servers;
    std::map<std::string, nlohmann::json> nested;
    for (auto const& [name, server] : mcp->items()) {
        if (!server.is_object()) continue;
        auto const enabled = server.find("enabled");
        // An entry such as {"enabled": false} only switches a server and defines none.
        if (!server.contains("type") && enabled != server.end() && enabled->is_boolean()) continue;
        // A server may itself be called "servers"; its "type" of "local" or "remote" shows that,
        // and it is then kept as an ordinary entry.
        if (name == "servers" && !is_local_or_remote(server)) {
            for (auto const& [inner_name, inner] : server.items())
                if (inner.is_object()) nested[inner_name] = nested_server(inner);
            continue;
        }
        // An object under "timeout" holds settings unless its type marks it as a server; a plain
        // number was already dropped by the object check.
        if (name == "timeout" && !is_local_or_remote(server)) continue;
        servers[name] = server;
    }
    // Added last, so a nested definition replaces a direct one of the same name whatever their
    // order in the document.
    for (auto& [name, server] : nested) servers[name] = std::move(server);
    return servers;
}

nlohmann::json normalize_server_type(nlohmann::json server) {
    if (auto const type = server.find("type"); type != server.end() && type->is_string() && *type == "remote")
        *type = "http";
    return server;
}

std::vector<fs::path> opencode_config_files(OpencodePaths const& paths) {
    std::vector<fs::path> files;
    if (paths.layout == OpencodeLayout::AuthFile) files.push_back(paths.config_dir / "config.json");
    files.push_back(paths.config_dir / "opencode.json");
    files.push_back(paths.config_dir / "opencode.jsonc");
    files.insert(files.end(), paths.config_files.begin(), paths.config_files.end());
    return files;
}

// The layouts combine files differently. The older one merges whole documents and then takes the
// "mcp" object from the result. The database layout extracts the servers of each file and lets a
// later file replace a server of the same name as a whole, without mixing fields.
std::vector<McpEntry> read_opencode_mcp_servers(OpencodePaths const& paths) {
    auto const files = opencode_config_files(paths);

    std::vector<McpEntry> entries;
    if (paths.layout == OpencodeLayout::AuthFile) {
        std::optional<nlohmann::json> merged;
        for (fs::path const& file : files) {
            auto document = read_jsonc_file(file);
            // A file that gives no document is passed over and does not end the reading.
            if (!document) continue;
            if (merged)
                merge_json(*merged, std::move(*document));
            else
                merged = std::move(*document);
        }
        if (!merged || !merged->is_object()) return entries;
        auto const mcp = merged->find("mcp");
        if (mcp == merged->end() || !mcp->is_object()) return entries;
        for (auto const& [name, server] : mcp->items())
            if (server.is_object()) entries.emplace_back(name, normalize_server_type(server));
        return entries;
    }
    std::map<std::string, nlohmann::json> servers;
    for (fs::path const& file : files) {
        auto const document = read_jsonc_file(file);
        if (!document) continue;
        for (auto& [name, server] : config_mcp_servers(*document)) servers[name] = std::move(server);
    }
    // The map is sorted by name, which gives the entries their order.
    for (auto& [name, server] : servers) entries.emplace_back(name, normalize_server_type(std::move(server)));
    return entries;
}

std::string opencode_integration_id(std::string_view name, std::string_view address) {
    std::string input(name);
    // The zero byte keeps the parts apart: "ab" with "c" and "a" with "bc" hash differently. The
    // address counts byte for byte, so an added trailing slash gives another id and the lookup
    // finds no row.
    input.push_back('\0');
    input.append(address);
    auto const digest = sha1(input);
    std::string id = "mcp_";
    for (std::size_t i = 0; i < 8; ++i) id += fmt::format("{:02x}", digest[i]);
    return id;
}

std::string percent_encode_path(std::string_view text) {
    std::string out;
    for (char const c : text) {
        bool const plain = json::is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
        if (plain)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

OpencodeSignIn read_opencode_mcp_tokens(OpencodePaths const& paths, std::string_view name, std::string_view address) {
    if (!paths.store_file) return {};
    std::error_code error;
    // No store file yet means nobody has signed in, so this is Absent and not CannotTell.
    if (!fs::is_regular_file(*paths.store_file, error)) return {};
    // The address takes no part in the lookup here; only the database id is built from it.
    if (paths.layout == OpencodeLayout::AuthFile) return tokens_in_auth_file(*paths.store_file, name);
    return tokens_in_database(*paths.store_file, name, address);
}

}  // namespace corvane
