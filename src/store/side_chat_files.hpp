#pragma once
// A session's side chat on disk: the folder `side-chat/<id>` of the session store, holding
// `state.json` (the stored side chat) and `name` (what the session's Claude Code guard reads), and
// the texts that the guard, the hook mode and the relay check share.
//
//   auto dir = side_chat_dir(store.root(), id);                 // none for an id that may not name files
//   store.write_side_chat_state(id, side_chat);                 // state.json, and name when it differs
//   auto stored = store.read_side_chat_state(id);               // `working` always false
//
// The `name` file holds exactly two lines: the side chat's name as a JSON string, and the hook's
// compact deny answer for that name. It exists only while the side chat has a name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

inline constexpr std::string_view side_chat_folder_name = "side-chat";
inline constexpr std::string_view side_chat_state_file = "state.json";
inline constexpr std::string_view side_chat_name_file = "name";

// `store_root` / "side-chat" / id; none when the id is not 1-128 of [A-Za-z0-9_-]. Touches no file.
[[nodiscard]] std::optional<std::filesystem::path> side_chat_dir(std::filesystem::path const& store_root,
                                                                 std::string_view session_id);

// What the agent is told when it messages the side chat itself: the program has delivered it.
[[nodiscard]] std::string side_chat_deny_reason(std::string_view name);

// The PreToolUse answer that denies the call with that reason (keys in byte order).
[[nodiscard]] nlohmann::json side_chat_hook_reply(std::string_view name);
// The same, as compact JSON text.
[[nodiscard]] std::string side_chat_hook_reply_text(std::string_view name);

// The `name` file's bytes: the name as a JSON string, then the compact hook answer, each ending "\n".
[[nodiscard]] std::string side_chat_name_text(std::string_view name);

}  // namespace corvane
