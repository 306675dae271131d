/*
 * Turns a session id into its side chat folder, builds the texts kept there, and reads and writes
 * the stored side chat. Both store methods get their folder from `side_chat_dir`, so a refused id
 * ends them before any file is touched. The name file's text is built from the hook reply, which
 * in turn wraps the deny reason, so a change to that wording changes the file's bytes too.
 */
#include "store/side_chat_files.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "model/side_chat_state.hpp"
#include "store/session_store.hpp"
#include "store/store_files.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::optional<fs::path> side_chat_dir(fs::path const& store_root, std::string_view session_id) {
    if (!is_store_id(session_id)) return std::nullopt;
    return store_root / side_chat_folder_name / session_id;
}

std::string side_chat_deny_reason(std::string_view name) {
    return fmt::format("Sent: Corvane delivered this to \"{}\". Don't send it again.", name);
}

nlohmann::json side_chat_hook_reply(std::string_view name) {
    // Each inner list is a pair starting with a string, which makes nlohmann::json build objects
    // here, not arrays.
    return nlohmann::json{{"hookSpecificOutput",
                           {{"hookEventName", "PreToolUse"},
                            {"permissionDecision", "deny"},
                            {"permissionDecisionReason", side_chat_deny_reason(name)}}}};
}

std::string side_chat_hook_reply_text(std::string_view name) { return json::dump(side_chat_hook_reply(name)); }

std::string side_chat_name_text(std::string_view name) {
    std::string out;
    json::Writer writer(out);
    // JSON escapes a line break inside the name, so the name cannot spill onto the second line.
    writer.string(name);
    out.push_back('\n');
    out += side_chat_hook_reply_text(name);
    out.push_back('\n');
    return out;
}

std::optional<SideChat> SessionStore::read_side_chat_state(std::string_view session_id) const {
    auto const dir = side_chat_dir(root(), session_id);
    if (!dir) return std::nullopt;
    auto text = files().read(*dir / side_chat_state_file);
    if (!text) return std::nullopt;
    auto side_chat = json::from_text<SideChat>(*text);
    if (!side_chat) return std::nullopt;
    // The writer clears only `pending`, so the file may well hold `working` as true.
    side_chat->working = false;
    side_chat->pending.clear();
    return std::move(*side_chat);
}

void SessionStore::write_side_chat_state(std::string_view session_id, SideChat const& side_chat) const {
    auto const dir = side_chat_dir(root(), session_id);
    if (!dir) return;
    std::error_code ignored;
    // If this fails, the writes below fail too and are dropped.
    fs::create_directories(*dir, ignored);
    StoreFiles& store_files = files();

    SideChat stored = side_chat;
    stored.pending.clear();
    if (auto text = json::to_text(stored)) (void)write_file_atomically(store_files, *dir / side_chat_state_file, *text);

    fs::path const name_path = *dir / side_chat_name_file;
    if (side_chat.name.empty()) {
        (void)store_files.remove(name_path);
        // Forgotten so that giving the same name again later writes the file anew instead of
        // matching the old record.
        set_side_chat_name_written(session_id, std::nullopt);
        return;
    }
    std::string content = side_chat_name_text(side_chat.name);
    // Rewritten only when it differs from what this run wrote (once per run otherwise): the guard
    // of a running session reads it at every call.
    if (side_chat_name_written(session_id) == content) return;
    if (write_file_atomically(store_files, name_path, content))
        set_side_chat_name_written(session_id, std::move(content));
    else
        set_side_chat_name_written(session_id, std::nullopt);
}

}  // namespace corvane
