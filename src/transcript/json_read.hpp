#pragma once
// Lenient reading of agents' JSON: the member readers of json/members.hpp and the places Claude
// Code keeps its own fields.

#include <optional>
#include <string>

#include "json/members.hpp"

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

}  // namespace corvane::json_read
