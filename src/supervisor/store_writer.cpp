#include "supervisor/store_writer.hpp"

#include <map>
#include <optional>
#include <utility>

namespace corvane {

std::expected<std::string_view, json::WriteError> TranscriptTexts::text(std::string const& session_id,
                                                                        std::vector<TranscriptEntry>&& entries) {
    File& file = m_files[session_id];
    m_spare.clear();
    m_spare.reserve(file.text.size() + file.text.size() / 8 + 64);
    m_spare_ends.clear();
    m_spare_ends.reserve(entries.size());
    m_spare.push_back('[');
    json::Writer writer(m_spare);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) m_spare.push_back(',');
        if (i < file.entries.size() && entries[i] == file.entries[i]) {
            std::size_t const begin = i == 0 ? 1 : file.ends[i - 1] + 1;
            m_spare.append(std::string_view(file.text).substr(begin, file.ends[i] - begin));
        } else {
            json::Codec<TranscriptEntry>::write(writer, entries[i]);
        }
        m_spare_ends.push_back(m_spare.size());
    }
    m_spare.push_back(']');
    if (writer.failed()) {
        m_files.erase(session_id);
        return std::unexpected(*writer.error());
    }
    file.entries = std::move(entries);
    std::swap(file.text, m_spare);
    std::swap(file.ends, m_spare_ends);
    return std::string_view(file.text);
}

namespace {

// Everything queued when the thread woke, the latest of each file.
struct Batch {
    std::optional<std::vector<IndexedSession>> index;
    std::map<std::string, std::pair<std::vector<TranscriptEntry>, KeyedTranscripts>> transcripts;
    std::map<std::string, std::vector<SlashCommand>> commands;
    std::optional<AgentsRecord> agents;
    std::optional<std::vector<WorkspaceRecord>> workspaces;
    std::vector<ReplySender<std::monostate>> flush_waiters;

    void apply(StoreWrite&& write) {
        std::visit(
            [this](auto&& w) {
                using W = std::remove_cvref_t<decltype(w)>;
                if constexpr (std::is_same_v<W, StoreWrite::Index>) {
                    index = std::move(w.sessions);
                } else if constexpr (std::is_same_v<W, StoreWrite::Transcript>) {
                    transcripts.insert_or_assign(std::move(w.session_id),
                                                 std::pair{std::move(w.entries), std::move(w.keyed)});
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

    void write(SessionStore const& store, TranscriptTexts& texts) {
        if (index) store.write_index(*index);
        for (auto& [id, transcript] : transcripts) {
            if (auto text = texts.text(id, std::move(transcript.first))) store.write_transcript_text(id, *text);
            store.write_subagents(id, transcript.second);
        }
        for (auto const& [id, list] : commands) store.write_commands(id, list);
        if (agents) store.write_agents_record(*agents);
        if (workspaces) store.write_workspaces(*workspaces);
        for (auto& waiter : flush_waiters) (void)waiter.send(std::monostate{});
    }
};

}  // namespace

void store_writer_loop(SessionStore const& store, Receiver<StoreWrite>& receiver, std::stop_token stop) {
    TranscriptTexts texts;
    for (;;) {
        auto first = receiver.recv(stop);
        Batch batch;
        if (first) batch.apply(std::move(*first));
        while (auto next = receiver.try_recv()) batch.apply(std::move(*next));
        batch.write(store, texts);
        if (!first) return;  // closed or stopped: what was queued is written
    }
}

bool flush_store_writes(Sender<StoreWrite> const& sender, std::chrono::milliseconds limit) {
    auto [done, answer] = oneshot<std::monostate>();
    if (!sender.send(StoreWrite::Flush{std::move(done)})) return false;
    return answer.wait_for(limit).has_value();
}

StoreWriter::StoreWriter(SessionStore store) : StoreWriter(std::move(store), channel<StoreWrite>()) {}

StoreWriter::StoreWriter(SessionStore store, std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends)
    : m_sender(std::move(ends.first)),
      m_thread([store = std::move(store), receiver = std::move(ends.second)](std::stop_token stop) mutable {
          store_writer_loop(store, receiver, stop);
      }) {}

}  // namespace corvane
