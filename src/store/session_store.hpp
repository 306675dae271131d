#pragma once
// The session store: the folder "sessions" of the data folder, with the session index, the
// workspaces, the person's agent choices, four files per session in "transcripts" and the kept
// images in "images". Every file is written whole and atomically; reads never fail.
//
//   auto store = SessionStore::open(data_folder);          // data_folder/sessions
//   auto sessions = store.read_index();
//   store.write_transcript(id, entries);
//
// A file that exists but cannot be read (index, workspaces, agents, or one of a session's three
// transcript files) is renamed "{stem}.unreadable-{id}.json" with one line on standard error
// before anything can be written in its place; when even that rename fails, the store never
// writes that file again in this run. Copies of a store share that knowledge.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "model/cards.hpp"
#include "model/readiness.hpp"
#include "model/session.hpp"
#include "model/side_chat_state.hpp"
#include "model/store_records.hpp"
#include "model/transcript_entry.hpp"
#include "store/store_files.hpp"

namespace corvane {

// A write that did not reach the disk gives its reason: the system's error text, the JSON
// writer's, or that the file is kept as it is because it could not be read.
using StoreWriteResult = std::expected<void, std::string>;

// The transcripts of a session's subagents and side runs, by key.
using KeyedTranscripts = std::map<std::string, std::vector<TranscriptEntry>>;

// A transcript as read, with the text of its file when the file read whole (else both empty).
struct TranscriptFile {
    std::vector<TranscriptEntry> entries;
    std::string text;
};

// Whether a session id may name files: 1 to 128 characters, each an ASCII letter, an ASCII digit,
// '-' or '_'. Any other id touches no file.
[[nodiscard]] bool is_store_id(std::string_view id);

// The folder of the sessions' Show me views, one folder per session inside it.
inline constexpr std::string_view show_me_folder_name = "show-me";

class SessionStore {
public:
    // Opens the folder "sessions" inside the data folder: creates "transcripts" (a failure is
    // ignored: later writes fail silently and reads find nothing) and removes temporary files left
    // by writes that were cut short, and the spare files a previous run kept.
    [[nodiscard]] static SessionStore open(std::filesystem::path const& data_folder,
                                           std::shared_ptr<StoreFiles> files = posix_store_files());

    [[nodiscard]] std::filesystem::path const& root() const;
    [[nodiscard]] std::filesystem::path transcripts_folder() const;
    [[nodiscard]] std::filesystem::path images_folder() const;

    // Entries whose session id may not name files are dropped.
    [[nodiscard]] std::vector<IndexedSession> read_index() const;
    StoreWriteResult write_index(std::vector<IndexedSession> const& sessions) const;
    // The index's text as the caller wrote it (the same bytes `write_index` writes).
    StoreWriteResult write_index_text(std::string_view text) const;
    // Whether the index file holds exactly these bytes (false when it cannot be read).
    [[nodiscard]] bool index_holds(std::string_view text) const;
    [[nodiscard]] std::vector<WorkspaceRecord> read_workspaces() const;
    StoreWriteResult write_workspaces(std::vector<WorkspaceRecord> const& records) const;
    [[nodiscard]] AgentsRecord read_agents_record() const;
    StoreWriteResult write_agents_record(AgentsRecord const& record) const;

    [[nodiscard]] std::vector<TranscriptEntry> read_transcript(std::string_view session_id) const;
    // The same, with the text of the file it was read from (both empty for a missing or unreadable
    // file): what a restored session keeps of its transcript until it needs the entries.
    [[nodiscard]] TranscriptFile read_transcript_with_text(std::string_view session_id) const;
    // `entries` is any range of entries: a vector, or the live list written where it stands.
    template <class Entries = std::vector<TranscriptEntry>>
    StoreWriteResult write_transcript(std::string_view session_id, Entries const& entries) const {
        return write_transcript_of(session_id, json::sequence_to_text(entries));
    }
    // The transcript's text as the caller wrote it (`json::to_text` of its entries, or the same
    // bytes put together otherwise).
    StoreWriteResult write_transcript_text(std::string_view session_id, std::string_view text) const;
    [[nodiscard]] std::vector<TranscriptEntry> read_side_transcript(std::string_view session_id) const;
    // An empty list deletes the file.
    template <class Entries = std::vector<TranscriptEntry>>
    StoreWriteResult write_side_transcript(std::string_view session_id, Entries const& entries) const {
        return write_side_transcript_of(session_id, std::ranges::empty(entries), json::sequence_to_text(entries));
    }
    // A file that cannot be read reads as empty and stays where it is.
    [[nodiscard]] std::vector<SlashCommand> read_commands(std::string_view session_id) const;
    StoreWriteResult write_commands(std::string_view session_id, std::vector<SlashCommand> const& commands) const;
    [[nodiscard]] KeyedTranscripts read_subagents(std::string_view session_id) const;
    // An empty map writes "{}" over an earlier file, so dropped subagent transcripts do not come
    // back after a restart; where there is no file it makes none (a missing file reads as empty).
    StoreWriteResult write_subagents(std::string_view session_id, KeyedTranscripts const& transcripts) const;
    // The same file's text as the caller wrote it (the bytes `write_subagents` would write).
    StoreWriteResult write_subagents_text(std::string_view session_id, std::string_view text) const;

    // The side chat stored in `side-chat/<id>/state.json` (store/side_chat_files.hpp): none for a
    // refused id or a missing, unreadable or malformed file; `working` false and no pending asks.
    [[nodiscard]] std::optional<SideChat> read_side_chat_state(std::string_view session_id) const;
    // Writes `state.json` (without pending asks) and the `name` file (deleted for an empty name,
    // left as it is when its bytes are already right), each atomically; failures are dropped.
    void write_side_chat_state(std::string_view session_id, SideChat const& side_chat) const;

    // The file operations every write goes through.
    [[nodiscard]] StoreFiles& files() const;

    // What this store last wrote as the session's side chat `name` file (none: nothing yet, or it
    // was removed), and recording it: the file is compared in memory, never read back, as it is
    // written under the side chat registry's lock.
    [[nodiscard]] std::optional<std::string> side_chat_name_written(std::string_view session_id) const;
    void set_side_chat_name_written(std::string_view session_id, std::optional<std::string> text) const;

    struct Shared;

private:
    StoreWriteResult write_transcript_of(std::string_view session_id,
                                         std::expected<std::string, json::WriteError> const& text) const;
    StoreWriteResult write_side_transcript_of(std::string_view session_id, bool empty,
                                              std::expected<std::string, json::WriteError> const& text) const;
    explicit SessionStore(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

// Moves the person's Codex choice from "read-only" to "workspace-write", once: true when the
// record must be saved (also when only the done-flag changed).
[[nodiscard]] bool migrate_codex_read_only_default(AgentsRecord& record);

// Moves a stored Codex session from the "read-only" mode named "Ask for approval" to
// "workspace-write", keeping the mode's name and description.
void migrate_codex_read_only_session(Session& session);

}  // namespace corvane
