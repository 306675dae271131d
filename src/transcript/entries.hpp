#pragma once
// A session's transcripts entry by entry: an entry stored, moved or inserted with the insert
// cursor kept on its entry, the lookups by id, the marks of the person's messages, and the main
// transcript as the store writes it (entries.cpp).
//
//   upsert_entry(live, std::nullopt, TranscriptEntry{entry::Message{...}});
//   add_error_entry(live, "The session could not start: ...");
//
// Every operation runs under the supervisor's one lock and never blocks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcript/live_session.hpp"

namespace corvane {

// Stores `entry` in the main transcript (no key) or in the keyed transcript `key`, replacing an
// entry of the same id in place, and queues its "entry" event.
void upsert_entry(LiveSession& live, std::optional<std::string> const& key, TranscriptEntry entry);
// Moves a main-transcript entry to follow the entry `after_id`.
void move_entry_after(LiveSession& live, TranscriptEntry entry, std::string const& after_id);
// Inserts a new main-transcript entry before the entry `before_id` (appended through
// `upsert_entry` when there is none).
void insert_entry_before(LiveSession& live, TranscriptEntry entry, std::optional<std::string> const& before_id);
// Inserts into / removes from the main transcript at an index, keeping the insert cursor on the
// entry it pointed at. Every removal or insertion by index goes through these two.
void insert_main_entry(LiveSession& live, std::size_t index, TranscriptEntry entry);
TranscriptEntry remove_main_entry(LiveSession& live, std::size_t index);
// After `entries` was rewritten in place by other means.
void reindex_main_entries(LiveSession& live);
// The keyed transcript `key` (made empty when there is none), its index of ids rebuilt and its
// layout log started again when the list changed by other means since the operations above last
// saw it.
EntryList& synced_keyed_list(LiveSession& live, std::string const& key);

// The index of the first entry with the id, by a scan of the list.
[[nodiscard]] std::optional<std::size_t> entry_index(EntryList const& entries, std::string_view id);
// The index of the last entry before `end` that counts as settled.
[[nodiscard]] std::optional<std::size_t> last_settled_entry_index(EntryList const& entries,
                                                                  std::size_t end,
                                                                  std::vector<std::string> const& ids);
// Notes the first message of a new turn and links it to the agent message it answers.
void mark_turn_message(LiveSession& live, std::vector<std::string> const& ids);
void mark_message_queued(LiveSession& live, std::string const& id);
void mark_messages_sent(LiveSession& live, std::vector<std::string> const& ids);
void add_error_entry(LiveSession& live, std::string text, std::optional<AgentStatus> not_ready = std::nullopt);
// Takes `named_message_id`; when it names an agent Message, its id and text for the names reading.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> finish_named_message(LiveSession& live);
void add_named_to_message(LiveSession& live, std::string const& message_id, NamedImage named);
void note_injected_prompt_uuid(LiveSession& live, std::string uuid);
// A copy of the main transcript from the insert cursor on (all of it when it is unset): what the
// store writes for the session.
[[nodiscard]] std::vector<TranscriptEntry> entries_from(LiveSession const& live);

}  // namespace corvane
