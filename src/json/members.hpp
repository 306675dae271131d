#pragma once
// Lenient reading of members of a parsed value: a member of the wrong type counts as absent, as
// does any member of a value that is no object.
//   if (auto const id = json_read::string_at(params, "sessionId")) use(*id);     // a view into params
//   std::optional<std::string> name = json_read::owned_string_at(entry, "name");
//   if (auto const* meta = json_read::object_at(update, "_meta")) ...
//   apply(json_read::member_or_null(params, "update"));                           // null when absent
//   auto const& uuid = json_read::at_path(result, {"_meta", "corvane", "uuid"});   // null when absent

#include <cstdint>
#include <initializer_list>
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

// The member `key` itself, or a null value (also when `value` is no object); never a copy, so a
// caller may hand a large member on as it is.
[[nodiscard]] inline Json const& member_or_null(Json const& value, std::string_view key) {
    static Json const null_value;
    auto const* found = member(value, key);
    return found == nullptr ? null_value : *found;
}

// The value at a path of members, each step a member of the one before; a null value when a
// step is missing or no object to step into (the path's end may itself be of any type). No keys
// give `value` itself. Never a copy, as `member_or_null`.
[[nodiscard]] inline Json const& at_path(Json const& value, std::initializer_list<std::string_view> keys) {
    static Json const null_value;
    Json const* here = &value;
    for (auto const key : keys) {
        here = member(*here, key);
        if (here == nullptr) return null_value;
    }
    return *here;
}

// The text of a string member; nothing when it is missing or no string.
[[nodiscard]] inline std::optional<std::string_view> string_at(Json const& value, std::string_view key) {
    auto const* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<std::string const&>());
}

// `string_at` as a string of its own, for a caller that keeps it beyond the value.
[[nodiscard]] inline std::optional<std::string> owned_string_at(Json const& value, std::string_view key) {
    auto const text = string_at(value, key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// `owned_string_at`, an empty text counting as absent.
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
