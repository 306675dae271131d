#pragma once
// Lenient reading of agents' JSON: the member readers of json/members.hpp and the places Claude
// Code keeps its own fields.

#include <optional>
#include <string>

#include "json/members.hpp"
#include "util/utf8.hpp"

namespace corvane::json_read {

// `_meta.claudeCode`, or null.
[[nodiscard]] inline Json const* claude_meta(Json const& update) {
    auto const* meta = object_at(update, "_meta");
    return meta == nullptr ? nullptr : object_at(*meta, "claudeCode");
}

// `_meta.claudeCode.parentToolUseId` when a non-empty string: the subagent call the update comes from.
[[nodiscard]] inline std::optional<std::string> parent_key(Json const& update) {
    auto const* claude = claude_meta(update);
    return claude == nullptr ? std::nullopt : nonempty_string_at(*claude, "parentToolUseId");
}

// A string member with the white space at its ends cut off; nothing when it is missing, no string
// or only white space.
[[nodiscard]] inline std::optional<std::string> trimmed_string_at(Json const& value, std::string_view key) {
    auto const text = string_at(value, key);
    if (!text) return std::nullopt;
    auto const trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace corvane::json_read
