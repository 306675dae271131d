#include "supervisor/store_writer.hpp"
#include "util/log_lines.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace corvane {

store_write::Index store_write::Index::of(std::vector<IndexedSession> records) {
    return Index{IndexList::of(std::move(records))};
}

std::vector<TranscriptEntry> store_write::written_entries(Transcript const& write) {
    return write.shared ? entries_of(*write.shared, write.from) : write.entries;
}

KeyedTranscripts store_write::written_keyed(Transcript const& write) {
    if (!write.shared_keyed) return write.keyed;
    KeyedTranscripts keyed;
    for (auto const& [key, entries] : *write.shared_keyed) keyed.emplace(key, entries ? entries_of(*entries) : std::vector<TranscriptEntry>{});
    return keyed;
}

void TranscriptTexts::take_whole(std::string const& session_id, std::vector<TranscriptEntry>&& entries) {
    File& file = m_files[session_id];
    // Entries equal to the ones held keep them, so their text is kept too.
    auto shared = std::make_shared<SharedTranscript>();
    SharedTranscript const* const held = file.entries.get();
    auto kept = held != nullptr ? held->at(file.from) : SharedTranscript::const_iterator{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bool const has_kept = held != nullptr && kept != held->end();
        if (has_kept && !kept->text && *kept->entry == entries[i])
            shared->push_back(*kept);
        else
            shared->push_back({std::make_shared<TranscriptEntry const>(std::move(entries[i])), nullptr});
        if (has_kept) ++kept;
    }
    file.entries = std::move(shared);
    file.from = 0;
}

bool TranscriptTexts::take_changes(std::string const& session_id, store_write::TranscriptChanges const& changes,
                                   std::vector<TranscriptEntry>&& entries) {
    auto const found = m_files.find(session_id);
    if (found == m_files.end() || !found->second.entries) return false;
    File& file = found->second;
    std::size_t const held = file.entries->size() - std::min(file.from, file.entries->size());
    if (changes.size < held || changes.positions.size() != entries.size()) return false;
    // The list is shared with the last write's: only the chunks changed are copied.
    std::shared_ptr<SharedTranscript> shared;
    if (file.from == 0) {
        shared = std::make_shared<SharedTranscript>(*file.entries);
    } else {
        shared = std::make_shared<SharedTranscript>();
        for (auto it = file.entries->at(file.from); it != file.entries->end(); ++it) shared->push_back(*it);
    }
    SharedEntry const placeholder{std::make_shared<TranscriptEntry const>(), nullptr};
    while (shared->size() < changes.size) shared->push_back(placeholder);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t const at = changes.positions[i];
        if (at >= changes.size) return false;
        shared->set(at, {std::make_shared<TranscriptEntry const>(std::move(entries[i])), nullptr});
    }
    file.entries = std::move(shared);
    file.from = 0;
    return true;
}

void TranscriptTexts::take_shared(std::string const& session_id, std::shared_ptr<SharedTranscript const> entries,
                                  std::size_t from) {
    // The supervisor's list is held as it is: while it is, the supervisor's next change copies
    // the list's table of chunks and the chunk it changes, not the list.
    File& file = m_files[session_id];
    if (!entries) entries = std::make_shared<SharedTranscript const>();
    file.from = std::min(from, entries->size());
    file.entries = std::move(entries);
}

std::expected<std::string_view, json::WriteError> TranscriptTexts::text(std::string const& session_id,
                                                                        std::vector<TranscriptEntry>&& entries) {
    take_whole(session_id, std::move(entries));
    return text(session_id);
}

namespace {

void write_shared_entry(json::Writer& writer, SharedEntry const& shared, std::string& text) {
    if (!shared.text) return json::Codec<TranscriptEntry>::write(writer, *shared.entry);
    TranscriptEntry entry = *shared.entry;
    auto* message = std::get_if<entry::Message>(&entry);
    if (message == nullptr) return json::Codec<TranscriptEntry>::write(writer, entry_of(shared));
    session_event::text_of_pieces_into(*shared.text, text);
    message->text.swap(text);
    json::Codec<TranscriptEntry>::write(writer, entry);
    message->text.swap(text);  // the room goes back to the buffer for the next write
}

}  // namespace

std::expected<std::string_view, json::WriteError> TranscriptTexts::text(std::string const& session_id) {
    File& file = m_files[session_id];
    static SharedTranscript const none;
    SharedTranscript const& all = file.entries ? *file.entries : none;
    std::size_t const from = std::min(file.from, all.size());
    std::size_t const count = all.size() - from;
    SharedTranscript const& written = file.written ? *file.written : none;
    std::size_t const written_from = std::min(file.written_from, written.size());
    std::size_t const had = std::min(written.size() - written_from, file.ends.size());

    // Where the last text holds each entry: at its own place, or where it stood before it moved.
    constexpr std::size_t nowhere = static_cast<std::size_t>(-1);
    m_source.assign(count, nowhere);
    std::size_t prefix = 0;  // entries at their place, from the first on
    auto now_at = all.at(from);
    for (auto was_at = written.at(written_from); prefix < count && prefix < had && was_at->same(*now_at);
         ++was_at, ++now_at)
        m_source[prefix] = prefix, ++prefix;
    bool kept_later = false;  // an entry after the prefix whose text the last one holds
    if (prefix < count && prefix < had) {
        std::unordered_map<TranscriptEntry const*, std::size_t> held_at;
        held_at.reserve(had - prefix);
        std::size_t j = prefix;
        for (auto it = written.at(written_from + prefix); j < had; ++it, ++j) held_at.emplace(it->entry.get(), j);
        std::size_t i = prefix;
        for (auto it = now_at; i < count; ++it, ++i) {
            auto const at = held_at.find(it->entry.get());
            if (at == held_at.end() || !written[written_from + at->second].same(*it)) continue;
            m_source[i] = at->second;
            kept_later = true;
        }
    }
    auto const entry = [&](std::size_t i) -> SharedEntry const& { return all[from + i]; };

    // A failed write leaves no text to build on: every entry is written again next time.
    auto const failed = [&](json::WriteError error) {
        file.text.clear();
        file.ends.clear();
        file.written.reset();
        return std::unexpected(std::move(error));
    };
    if (!kept_later) {
        // The usual change (entries added or changed at the end): the last text is cut after
        // the entries in place and the rest written after them, in place.
        file.text.resize(prefix == 0 ? 0 : file.ends[prefix - 1]);
        file.ends.resize(prefix);
        if (file.text.empty()) file.text.push_back('[');
        json::Writer writer(file.text);
        for (std::size_t i = prefix; i < count; ++i) {
            if (i > 0) file.text.push_back(',');
            write_shared_entry(writer, entry(i), m_message_text);
            file.ends.push_back(file.text.size());
        }
        file.text.push_back(']');
        if (writer.failed()) return failed(*writer.error());
    } else {
        // Entries moved or kept after changed ones: put together anew, their text copied from
        // the last one.
        m_spare.clear();
        m_spare.reserve(file.text.size() + file.text.size() / 8 + 64);
        m_spare_ends.clear();
        m_spare_ends.reserve(count);
        m_spare.push_back('[');
        json::Writer writer(m_spare);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) m_spare.push_back(',');
            if (std::size_t const j = m_source[i]; j != nowhere) {
                std::size_t const begin = j == 0 ? 1 : file.ends[j - 1] + 1;
                m_spare.append(std::string_view(file.text).substr(begin, file.ends[j] - begin));
            } else {
                write_shared_entry(writer, entry(i), m_message_text);
            }
            m_spare_ends.push_back(m_spare.size());
        }
        m_spare.push_back(']');
        if (writer.failed()) return failed(*writer.error());
        std::swap(file.text, m_spare);
        std::swap(file.ends, m_spare_ends);
    }
    // The buffer is kept only while a message still grows at the transcript's end.
    if (count == 0 || !entry(count - 1).text) std::string().swap(m_message_text);
    file.written = file.entries;
    file.written_from = from;
    return std::string_view(file.text);
}

namespace {

// The index's text, as `write_index` writes the same records.
[[nodiscard]] std::expected<std::string, json::WriteError> index_text(IndexList const& records) {
    std::string text;
    text.push_back('[');
    json::Writer writer(text);
    bool first = true;
    for (auto const& entry : records) {
        if (!std::exchange(first, false)) text.push_back(',');
        if (entry.last_message) json::Codec<IndexedSession>::write(writer, entry.full());
        else json::Codec<IndexedSession>::write(writer, *entry);
    }
    text.push_back(']');
    if (writer.failed()) return std::unexpected(*writer.error());
    return text;
}

// How often one file's failure is told again while it keeps failing.
constexpr std::chrono::minutes failure_repeat{1};

// The writes that did not reach the disk since the last flush, and a line for each failed file
// (again only after a while, so a full disk does not flood the error output).
class Failures {
public:
    void note(std::filesystem::path const& file, StoreWriteResult const& result) {
        if (result) return;
        m_failed = true;
        auto const now = std::chrono::steady_clock::now();
        auto [it, first] = m_told.try_emplace(file.string(), now);
        if (!first && now - it->second < failure_repeat) return;
        it->second = now;
        log_line(fmt::format("corvane sessions: could not write {}: {}", quote_outside(file.string()), result.error()));
    }
    // Whether every write since the last call succeeded.
    [[nodiscard]] bool take_all_written() { return !std::exchange(m_failed, false); }

private:
    bool m_failed = false;
    std::map<std::string, std::chrono::steady_clock::time_point> m_told;
};

// Everything queued when the thread woke, the latest of each file.
struct Batch {
    std::optional<IndexList> index;
    // Every transcript write of the batch, in order: changes build on the writes before them.
    std::map<std::string, std::vector<StoreWrite::Transcript>> transcripts;
    std::map<std::string, std::vector<SlashCommand>> commands;
    std::optional<AgentsRecord> agents;
    std::optional<std::vector<WorkspaceRecord>> workspaces;
    std::vector<ReplySender<bool>> flush_waiters;

    void apply(StoreWrite&& write) {
        std::visit(
            [this](auto&& w) {
                using W = std::remove_cvref_t<decltype(w)>;
                if constexpr (std::is_same_v<W, StoreWrite::Index>) {
                    index = std::move(w.sessions);
                } else if constexpr (std::is_same_v<W, StoreWrite::Transcript>) {
                    auto& writes = transcripts[w.session_id];
                    if (!w.changes) {
                        // The whole transcript replaces what came before; a write that leaves the
                        // subagents' file keeps the latest that carried them.
                        auto keyed = std::ranges::find_if(writes.rbegin(), writes.rend(), [](StoreWrite::Transcript const& t) {
                            return !t.keyed_unchanged;
                        });
                        if (w.keyed_unchanged && keyed != writes.rend()) {
                            w.keyed_unchanged = false;
                            w.keyed = std::move(keyed->keyed);
                            w.shared_keyed = std::move(keyed->shared_keyed);
                        }
                        writes.clear();
                    }
                    writes.push_back(std::move(w));
                } else if constexpr (std::is_same_v<W, StoreWrite::Commands>) {
                    commands.insert_or_assign(std::move(w.session_id), std::move(w.commands));
                } else if constexpr (std::is_same_v<W, StoreWrite::Agents>) {
                    agents = std::move(w.record);
                } else if constexpr (std::is_same_v<W, StoreWrite::Workspaces>) {
                    workspaces = std::move(w.records);
                } else {
                    flush_waiters.push_back(std::move(w.done));
                }
            },
            std::move(static_cast<StoreWrite::variant&>(write)));
    }

    void write(SessionStore const& store, TranscriptTexts& texts, Failures& failures) {
        auto const root = store.root();
        auto const file = [&](std::string const& id, std::string_view suffix) {
            return store.transcripts_folder() / (id + std::string(suffix));
        };
        if (index) {
            auto const text = index_text(*index);
            failures.note(root / "index.json", text ? store.write_index_text(*text)
                                                    : StoreWriteResult(std::unexpected(text.error().message)));
        }
        for (auto& [id, writes] : transcripts) {
            bool taken = true;
            bool const seed_only = std::ranges::all_of(writes, &StoreWrite::Transcript::seed);
            for (auto& w : writes) {
                if (w.shared) texts.take_shared(id, std::move(w.shared), w.from);
                else if (!w.changes) texts.take_whole(id, std::move(w.entries));
                else taken = texts.take_changes(id, *w.changes, std::move(w.entries)) && taken;
            }
            if (seed_only) continue;  // kept to build on; the file already holds it
            auto text = texts.text(id);
            if (!taken) {
                failures.note(file(id, ".json"), StoreWriteResult(std::unexpected(std::string(
                                                     "the transcript's changes do not fit its last write"))));
            } else {
                failures.note(file(id, ".json"), text ? store.write_transcript_text(id, *text)
                                                      : StoreWriteResult(std::unexpected(text.error().message)));
            }
            auto const keyed = std::ranges::find_if(writes.rbegin(), writes.rend(),
                                                    [](StoreWrite::Transcript const& w) { return !w.keyed_unchanged; });
            if (keyed != writes.rend())
                failures.note(file(id, ".subagents.json"),
                              keyed->shared_keyed ? store.write_subagents(id, written_keyed(*keyed))
                                                  : store.write_subagents(id, keyed->keyed));
        }
        for (auto const& [id, list] : commands) failures.note(file(id, ".commands.json"), store.write_commands(id, list));
        if (agents) failures.note(root / "agents.json", store.write_agents_record(*agents));
        if (workspaces) failures.note(root / "workspaces.json", store.write_workspaces(*workspaces));
        if (flush_waiters.empty()) return;
        bool const all_written = failures.take_all_written();
        for (auto& waiter : flush_waiters) (void)waiter.send(all_written);
    }
};

}  // namespace

void store_writer_loop(SessionStore const& store, Receiver<StoreWrite>& receiver, std::stop_token stop) {
    TranscriptTexts texts;
    Failures failures;
    for (;;) {
        auto first = receiver.recv(stop);
        Batch batch;
        if (first) batch.apply(std::move(*first));
        while (auto next = receiver.try_recv()) batch.apply(std::move(*next));
        batch.write(store, texts, failures);
        if (!first) return;  // closed or stopped: what was queued is written
    }
}

std::optional<bool> flush_store_writes(Sender<StoreWrite> const& sender, std::chrono::milliseconds limit) {
    auto [done, answer] = oneshot<bool>();
    if (!sender.send(StoreWrite::Flush{std::move(done)})) return std::nullopt;
    return answer.wait_for(limit);
}

StoreWriter::StoreWriter(SessionStore store) : StoreWriter(std::move(store), channel<StoreWrite>()) {}

StoreWriter::StoreWriter(SessionStore store, std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends)
    : m_sender(std::move(ends.first)),
      m_thread([store = std::move(store), receiver = std::move(ends.second)](std::stop_token stop) mutable {
          store_writer_loop(store, receiver, stop);
      }) {}

}  // namespace corvane
