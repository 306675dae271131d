#include "supervisor/store_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace corvane {

void TranscriptTexts::mark_changed(File& file, std::size_t position) {
    if (file.changed.size() <= position) file.changed.resize(position + 1, false);
    file.changed[position] = true;
}

void TranscriptTexts::take_whole(std::string const& session_id, std::vector<TranscriptEntry>&& entries) {
    File& file = m_files[session_id];
    std::size_t const shared = std::min(entries.size(), file.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (i >= shared || !(entries[i] == file.entries[i])) mark_changed(file, i);
    file.entries = std::move(entries);
}

bool TranscriptTexts::take_changes(std::string const& session_id, store_write::TranscriptChanges const& changes,
                                   std::vector<TranscriptEntry>&& entries) {
    auto const found = m_files.find(session_id);
    if (found == m_files.end() || changes.size < found->second.entries.size() ||
        changes.positions.size() != entries.size())
        return false;
    File& file = found->second;
    file.entries.resize(changes.size);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t const at = changes.positions[i];
        if (at >= changes.size) return false;
        file.entries[at] = std::move(entries[i]);
        mark_changed(file, at);
    }
    return true;
}

std::expected<std::string_view, json::WriteError> TranscriptTexts::text(std::string const& session_id,
                                                                        std::vector<TranscriptEntry>&& entries) {
    take_whole(session_id, std::move(entries));
    return text(session_id);
}

std::expected<std::string_view, json::WriteError> TranscriptTexts::text(std::string const& session_id) {
    File& file = m_files[session_id];
    auto const& entries = file.entries;
    // Entries whose text from the last write still stands, by position.
    std::size_t const shared = std::min(entries.size(), file.ends.size());
    m_same.assign(shared, false);
    for (std::size_t i = 0; i < shared; ++i) m_same[i] = i >= file.changed.size() || !file.changed[i];
    file.changed.clear();
    std::size_t prefix = 0;  // entries equal to the last write's, from the first on
    while (prefix < shared && m_same[prefix]) ++prefix;
    bool same_later = false;  // an equal entry after a changed one
    for (std::size_t i = prefix + 1; i < shared; ++i) same_later = same_later || m_same[i];

    // A failed write leaves no text to build on: every entry is written again next time.
    auto const failed = [&](json::WriteError error) {
        file.text.clear();
        file.ends.clear();
        return std::unexpected(std::move(error));
    };
    if (!same_later) {
        // The usual change (entries added or changed at the end): the last text is cut after
        // the equal entries and the rest written after them, in place.
        file.text.resize(prefix == 0 ? 0 : file.ends[prefix - 1]);
        file.ends.resize(prefix);
        if (file.text.empty()) file.text.push_back('[');
        json::Writer writer(file.text);
        for (std::size_t i = prefix; i < entries.size(); ++i) {
            if (i > 0) file.text.push_back(',');
            json::Codec<TranscriptEntry>::write(writer, entries[i]);
            file.ends.push_back(file.text.size());
        }
        file.text.push_back(']');
        if (writer.failed()) return failed(*writer.error());
    } else {
        // Equal entries after changed ones: put together anew, copying those from the last text.
        m_spare.clear();
        m_spare.reserve(file.text.size() + file.text.size() / 8 + 64);
        m_spare_ends.clear();
        m_spare_ends.reserve(entries.size());
        m_spare.push_back('[');
        json::Writer writer(m_spare);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) m_spare.push_back(',');
            if (i < shared && m_same[i]) {
                std::size_t const begin = i == 0 ? 1 : file.ends[i - 1] + 1;
                m_spare.append(std::string_view(file.text).substr(begin, file.ends[i] - begin));
            } else {
                json::Codec<TranscriptEntry>::write(writer, entries[i]);
            }
            m_spare_ends.push_back(m_spare.size());
        }
        m_spare.push_back(']');
        if (writer.failed()) return failed(*writer.error());
        std::swap(file.text, m_spare);
        std::swap(file.ends, m_spare_ends);
    }
    return std::string_view(file.text);
}

namespace {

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
        fmt::print(stderr, "corvane sessions: could not write {}: {}\n", file.string(), result.error());
    }
    // Whether every write since the last call succeeded.
    [[nodiscard]] bool take_all_written() { return !std::exchange(m_failed, false); }

private:
    bool m_failed = false;
    std::map<std::string, std::chrono::steady_clock::time_point> m_told;
};

// Everything queued when the thread woke, the latest of each file.
struct Batch {
    std::optional<std::vector<IndexedSession>> index;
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
                    if (!w.changes) writes.clear();  // the whole transcript replaces what came before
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
        if (index) failures.note(root / "index.json", store.write_index(*index));
        for (auto& [id, writes] : transcripts) {
            bool taken = true;
            bool const seed_only = std::ranges::all_of(writes, &StoreWrite::Transcript::seed);
            for (auto& w : writes) {
                if (!w.changes) texts.take_whole(id, std::move(w.entries));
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
                failures.note(file(id, ".subagents.json"), store.write_subagents(id, keyed->keyed));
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
