#include "supervisor/store_writer.hpp"

#include <map>
#include <optional>
#include <utility>

namespace corvane {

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

    void write(SessionStore const& store) {
        if (index) store.write_index(*index);
        for (auto const& [id, transcript] : transcripts) {
            store.write_transcript(id, transcript.first);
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
    for (;;) {
        auto first = receiver.recv(stop);
        Batch batch;
        if (first) batch.apply(std::move(*first));
        while (auto next = receiver.try_recv()) batch.apply(std::move(*next));
        batch.write(store);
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
