/*
 * Reads Codex's TOML configuration afresh on each call and turns it into the two things the
 * adapter asks for: the MCP servers as JSON, and whether interrupts are instant. For the servers,
 * the way leads from file name to text to TOML table to its mcp_servers table, whose entries go
 * one by one through a reader function. Failures along the way are not reported; they become an
 * empty list or false.
 */
#include "agents/codex/codex_config.hpp"

#include <algorithm>
#include <sstream>

#include "agents/jsonc.hpp"
#include "util/programs.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Present and anything but the boolean true.
bool switched_off(toml::node const* features) {
    auto const* table = features != nullptr ? features->as_table() : nullptr;
    if (table == nullptr) return false;
    auto const* value = table->get("instant_interrupt");
    if (value == nullptr) return false;
    auto const* flag = value->as_boolean();
    // A string "true" is not a boolean, so as_boolean gives null and the feature counts as
    // switched off.
    return flag == nullptr || !flag->get();
}

}  // namespace

std::optional<fs::path> codex_config_file(Environment const& environment) {
    auto const home = environment_value(environment, "HOME");
    // Trimming serves only this test for a blank HOME; the path is built from the value as it
    // stands.
    if (!home || trim_white_space(*home).empty()) return std::nullopt;
    return fs::path(*home) / ".codex" / "config.toml";
}

std::optional<toml::table> parse_codex_config(std::string_view text) {
    try {
        // toml++ reports bad syntax by throwing here, while callers expect an empty optional, so
        // the exception must not leave this function.
        return toml::parse(text);
    } catch (toml::parse_error const&) {
        return std::nullopt;
    }
}

nlohmann::json toml_to_json(toml::node const& node) {
    if (auto const* table = node.as_table()) {
        nlohmann::json object = nlohmann::json::object();
        for (auto const& [key, value] : *table) object[std::string(key.str())] = toml_to_json(value);
        return object;
    }
    if (auto const* array = node.as_array()) {
        nlohmann::json list = nlohmann::json::array();
        for (auto const& value : *array) list.push_back(toml_to_json(value));
        return list;
    }
    if (auto const* text = node.as_string()) return text->get();
    if (auto const* integer = node.as_integer()) return integer->get();
    if (auto const* number = node.as_floating_point()) return number->get();
    if (auto const* flag = node.as_boolean()) return flag->get();
    // Only dates and times are left here; toml++ prints them in TOML form, for example 1979-05-27.
    std::ostringstream text;
    node.visit([&](auto const& value) { text << value; });
    return text.str();
}

std::vector<McpEntry> codex_mcp_server_entries(toml::table const& servers, CodexServerReader const& reader) {
    std::vector<McpEntry> entries;
    for (auto const& [key, value] : servers) {
        if (auto entry = reader(value)) entries.emplace_back(std::string(key.str()), std::move(*entry));
    }
    std::ranges::stable_sort(entries, {}, &McpEntry::first);
    return entries;
}

std::optional<nlohmann::json> codex_server_json(toml::node const& entry) {
    nlohmann::json object = toml_to_json(entry);
    if (!object.is_object()) return std::nullopt;
    // Overwrites a "headers" member the entry may already have; "http_headers" stays beside it.
    // nlohmann's default object is a std::map, so the insertion leaves the iterator valid.
    if (auto const headers = object.find("http_headers"); headers != object.end()) object["headers"] = *headers;
    return object;
}

std::vector<McpEntry> codex_config_servers(Environment const& environment) {
    auto const file = codex_config_file(environment);
    if (!file) return {};
    auto const text = read_whole_file(*file);
    if (!text) return {};
    auto const config = parse_codex_config(*text);
    if (!config) return {};
    auto const* servers = config->get_as<toml::table>("mcp_servers");
    if (servers == nullptr) return {};
    return codex_mcp_server_entries(*servers, codex_server_json);
}

bool codex_instant_interrupt(std::optional<VersionTriple> const& version, Environment const& environment) {
    auto const file = codex_config_file(environment);
    if (!file) return false;
    bool const recent = version && *version >= codex_instant_interrupt_since;
    std::error_code error;
    // Without a file nothing can switch the feature off, so the version alone decides. exists()
    // also returns false on an error, hence the separate test.
    if (!fs::exists(*file, error) && !error) return recent;
    if (error || fs::is_directory(*file, error)) return false;
    auto const text = read_whole_file(*file);
    if (!text) return false;
    if (!recent) return false;
    auto const config = parse_codex_config(*text);
    if (!config) return false;
    if (switched_off(config->get("features"))) return false;
    if (auto const* profiles = config->get_as<toml::table>("profiles")) {
        // A switch in any profile counts, whichever profile is in use: one profile set to false
        // makes the whole answer false.
        for (auto const& [name, profile] : *profiles) {
            auto const* table = profile.as_table();
            if (table != nullptr && switched_off(table->get("features"))) return false;
        }
    }
    return true;
}

}  // namespace corvane
