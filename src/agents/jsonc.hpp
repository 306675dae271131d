#pragma once
// JSON with comments and trailing commas (opencode's and Copilot's configuration files), read into
// plain JSON values, and edited in place so that every byte outside the one changed entry stays:
//   std::optional<nlohmann::json> document = read_jsonc_file(config_dir / "opencode.jsonc");
//   std::vector<std::string> const keys{"mcp", "corvane"};
//   if (auto edited = write_opencode_config(text, keys, entry)) save(*edited);   // else leave it alone

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/person_files.hpp"

namespace corvane {

// The address of opencode's published configuration schema, written into new configuration files.
inline constexpr std::string_view opencode_schema_address = "https://opencode.ai/config.json";

// The text with `//` and `/* */` comments and trailing commas dropped, read as strict JSON.
[[nodiscard]] std::optional<nlohmann::json> parse_jsonc(std::string_view text);
// The whole file read with `parse_jsonc`; none when it cannot be read, is not UTF-8 or does not parse.
[[nodiscard]] std::optional<nlohmann::json> read_jsonc_file(std::filesystem::path const& path);

// The end (exclusive) of the value starting at `at`: a string, an object or array (comments allowed
// inside), or a run of letters, digits, '+', '-', '.'. Nothing when there is no such value.
[[nodiscard]] std::optional<std::size_t> skip_json_value(std::string_view text, std::size_t at);

// Objects are merged member by member; anything else is replaced whole by the source.
void merge_json(nlohmann::json& target, nlohmann::json source);

// One member of an object in the text: its decoded key and where its value's text lies.
struct MemberSpan {
    std::string key;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
    bool operator==(MemberSpan const&) const = default;
};

struct ObjectMembers {
    std::vector<MemberSpan> members;  // in text order
    std::size_t end = 0;              // after the closing brace
};

// The members of the object whose '{' is at `at`; a comma before the closing brace is accepted.
[[nodiscard]] std::optional<ObjectMembers> object_members(std::string_view text, std::size_t at);

// `"k1": {` ... `"kn": value` ... `}`, nested two spaces per level starting at `depth`.
[[nodiscard]] std::string nested_entry_text(std::span<std::string const> keys, std::string_view value_text,
                                            std::size_t depth);

// The text with the entry at the key path set to the value (compact, keys sorted) and every other
// byte kept; a blank text becomes a whole new document. None when the text cannot be edited safely:
// it does not parse, its top level is not an object, text follows the object, or a value on the
// key path is not an object.
[[nodiscard]] std::optional<std::string> write_opencode_config(std::string_view text,
                                                               std::span<std::string const> keys,
                                                               nlohmann::json const& value);

}  // namespace corvane
