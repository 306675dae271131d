#pragma once
// Lenient reading of agents' JSON: a member of the wrong type counts as absent.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::json_read {

using Json = nlohmann::json;

// The member `key` of an object, or null (also when `value` is no object).
[[nodiscard]] inline Json const* member(Json const& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto const it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

[[nodiscard]] inline std::optional<std::string_view> string_at(Json const& value, std::string_view key) {
    auto const* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<std::string const&>());
}

[[nodiscard]] inline std::optional<std::string> nonempty_string_at(Json const& value, std::string_view key) {
    auto const text = string_at(value, key);
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

[[nodiscard]] inline Json const* object_at(Json const& value, std::string_view key) {
    auto const* found = member(value, key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

[[nodiscard]] inline Json const* array_at(Json const& value, std::string_view key) {
    auto const* found = member(value, key);
    return found != nullptr && found->is_array() ? found : nullptr;
}

[[nodiscard]] inline bool is_true_at(Json const& value, std::string_view key) {
    auto const* found = member(value, key);
    return found != nullptr && found->is_boolean() && found->get<bool>();
}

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

// A non-negative integer member.
[[nodiscard]] inline std::optional<std::uint64_t> unsigned_at(Json const& value, std::string_view key) {
    auto const* found = member(value, key);
    if (found == nullptr) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace corvane::json_read
