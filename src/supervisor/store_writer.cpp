#include "supervisor/store_writer.hpp"
#include "util/log_lines.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

namespace corvane {

store_write::Index store_write::Index::of(std::vector<IndexedSession> records) {
    return Index{IndexList::of(std::move(records))};
}

std::vector<TranscriptEntry> store_write::written_entries(Transcript const& write) {
    if (write.kept) return write.kept->entries(write.from);
    return write.shared ? entries_of(*write.shared, write.from) : write.entries;
}

KeyedTranscripts store_write::written_keyed(Transcript const& write) {
    if (!write.shared_keyed) return write.keyed;
    KeyedTranscripts keyed;
    for (auto const& [key, entries] : *write.shared_keyed) keyed.emplace(key, entries ? entries_of(*entries) : std::vector<TranscriptEntry>{});
    return keyed;
}

namespace {

// The index's text, as `write_index` writes the same records.
[[nodiscard]] std::expected<std::string, json::WriteError> index_text(IndexList const& records) {
    std::string text;
    // Room for the long last messages up front, so the text does not grow by copies of itself.
    std::size_t long_texts = 0;
    for (auto const& entry : records) long_texts += entry.last_message ? entry.last_message->size : 0;
    if (long_texts > 0) text.reserve(long_texts + long_texts / 16 + 1024 * records.size());
    text.push_back('[');
    json::Writer writer(text);
    bool first = true;
    for (auto const& entry : records) {
        if (!std::exchange(first, false)) text.push_back(',');
        if (!entry.last_message) {
            json::Codec<IndexedSession>::write(writer, *entry);
            continue;
        }
        // A long last message is written from its pieces, not put together first.
        bool const from_pieces = write_with_text_pieces(writer, *entry.last_message, [&](std::string_view stand_in) {
            IndexedSession record = *entry;  // without its last message: a small copy
            record.session.last_message = std::string(stand_in);
            json::Codec<IndexedSession>::write(writer, record);
        });
        if (!from_pieces) json::Codec<IndexedSession>::write(writer, entry.full());
    }
    text.push_back(']');
    if (writer.failed()) return std::unexpected(*writer.error());
    return text;
}

// The text of each session's subagents file as last written, transcript by transcript: a write
// writes again only the entries of a keyed transcript that changed since the last one (as the
// main transcript's file is written), not every subagent's every entry.
class KeyedTexts {
public:
    // The file's text for `keyed` (its transcripts shared), or the writer's failure.
    [[nodiscard]] std::expected<std::string_view, json::WriteError> text(
        std::string const& session_id, std::map<std::string, std::shared_ptr<SharedTranscript const>> const& keyed) {
        auto& texts = m_sessions[session_id];
        std::erase_if(texts, [&](auto const& item) { return !keyed.contains(item.first); });
        m_text.clear();
        m_text.push_back('{');
        json::Writer writer(m_text);
        bool first = true;
        for (auto const& [key, entries] : keyed) {
            writer.key(key, !std::exchange(first, false));
            auto& file = texts[key];
            file.take_shared(key, entries ? entries : std::make_shared<SharedTranscript const>(), 0);
            auto const list = file.text(key);
            if (!list) {
                texts.erase(key);
                return std::unexpected(list.error());
            }
            m_text.append(*list);
        }
        m_text.push_back('}');
        if (writer.failed()) return std::unexpected(*writer.error());
        return std::string_view(m_text);
    }
    // As `TranscriptTexts::release_room`, for every transcript of the session.
    void release_room(std::string const& session_id) {
        if (auto const found = m_sessions.find(session_id); found != m_sessions.end())
            for (auto& [key, file] : found->second) file.release_room(key);
        if (m_text.size() >= TranscriptTexts::kept_text_bytes) std::string().swap(m_text);
    }

private:
    std::map<std::string, std::map<std::string, TranscriptTexts>> m_sessions;
    std::string m_text;  // the last file's text, put together from its transcripts' texts
};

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

// The index as this writer last wrote it, by its size and a hash of its text: an index that comes
// out the same (an exit after a run that changed no session) is not written again. Equal ones
// are checked against the file itself, so a hash that matches by chance loses no write.
class LastIndex {
public:
    [[nodiscard]] bool unchanged(SessionStore const& store, std::string_view text) const {
        return m_written && m_size == text.size() && m_hash == std::hash<std::string_view>{}(text) &&
               store.index_holds(text);
    }
    void note(std::string_view text, bool written) {
        m_written = written;
        m_size = text.size();
        m_hash = std::hash<std::string_view>{}(text);
    }

private:
    bool m_written = false;
    std::size_t m_size = 0;
    std::size_t m_hash = 0;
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

    // `working`: the sessions whose last transcript write came while they worked.
    // True when a session's turn ended and what was kept for its writes was let go.
    bool write(SessionStore const& store, TranscriptTexts& texts, KeyedTexts& keyed_texts, LastIndex& last_index,
               Failures& failures, std::set<std::string>& working) {
        bool released = false;
        auto const root = store.root();
        auto const file = [&](std::string const& id, std::string_view suffix) {
            return store.transcripts_folder() / (id + std::string(suffix));
        };
        if (index) {
            auto const text = index_text(*index);
            if (!text) {
                failures.note(root / "index.json", StoreWriteResult(std::unexpected(text.error().message)));
            } else if (!last_index.unchanged(store, *text)) {
                auto const written = store.write_index_text(*text);
                last_index.note(*text, written.has_value());
                failures.note(root / "index.json", written);
            }
        }
        for (auto& [id, writes] : transcripts) {
            bool taken = true;
            bool const seed_only = std::ranges::all_of(writes, &StoreWrite::Transcript::seed);
            for (auto& w : writes) {
                // Kept text is read again and written as the entries it holds: the file comes out
                // as the store writes those entries, whatever spacing the text had.
                if (w.kept) texts.take_whole(id, w.kept->entries(w.from));
                else if (w.shared) texts.take_shared(id, std::move(w.shared), w.from);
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
            if (keyed != writes.rend() && keyed->shared_keyed) {
                auto const keyed_text = keyed_texts.text(id, *keyed->shared_keyed);
                failures.note(file(id, ".subagents.json"),
                              keyed_text ? store.write_subagents_text(id, *keyed_text)
                                         : StoreWriteResult(std::unexpected(keyed_text.error().message)));
            } else if (keyed != writes.rend()) {
                failures.note(file(id, ".subagents.json"), store.write_subagents(id, keyed->keyed));
            }
            // The first write after the session stopped working (its turn's end) lets go of what
            // the writer kept to build the next write on; a session that changes while it does
            // not work (a restored one, work in the background) keeps it.
            bool const was_working = working.contains(id);
            if (writes.back().settled) working.erase(id);
            else working.insert(id);
            if (writes.back().settled && was_working) {
                texts.release_room(id);
                keyed_texts.release_room(id);
                released = true;
            }
        }
        for (auto const& [id, list] : commands) failures.note(file(id, ".commands.json"), store.write_commands(id, list));
        if (agents) failures.note(root / "agents.json", store.write_agents_record(*agents));
        if (workspaces) failures.note(root / "workspaces.json", store.write_workspaces(*workspaces));
        if (flush_waiters.empty()) return released;
        bool const all_written = failures.take_all_written();
        for (auto& waiter : flush_waiters) (void)waiter.send(all_written);
        return released;
    }
};

}  // namespace

void store_writer_loop(SessionStore const& store, Receiver<StoreWrite>& receiver, std::stop_token stop) {
    TranscriptTexts texts;
    KeyedTexts keyed_texts;
    LastIndex last_index;
    std::set<std::string> working;
    Failures failures;
    for (;;) {
        auto first = receiver.recv(stop);
        bool released = false;
        {
            Batch batch;
            if (first) batch.apply(std::move(*first));
            while (auto next = receiver.try_recv()) batch.apply(std::move(*next));
            released = batch.write(store, texts, keyed_texts, last_index, failures, working);
        }
        if (!first) return;  // closed or stopped: what was queued is written
#if defined(__GLIBC__)
        // A long turn's text was held by this batch's writes, often the last to let it go: the C
        // library keeps the room it had for the process unless asked to give it back.
        if (released) (void)::malloc_trim(0);
#endif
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
