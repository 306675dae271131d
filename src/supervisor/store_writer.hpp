#pragma once
// The one thread that writes the session index, the workspaces, the agents record and the
// sessions' transcript and slash-command files. The supervisor sends copies of what changed, under
// its lock, and goes on at once; the thread takes everything queued as one batch, keeps only the
// latest content of each file, and writes each file once per batch.
//
//   StoreWriter writer(store);
//   writer.sender().send(StoreWrite::Index{shared_index_list(state)});
//   ...
//   auto flushed = writer.flush(flush_wait_limit);   // at exit: nothing within 5 s, or whether all was written

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "model/cards.hpp"
#include "model/readiness.hpp"
#include "model/store_records.hpp"
#include "model/transcript_entry.hpp"
#include "store/kept_transcript.hpp"
#include "store/session_store.hpp"
#include "store/transcript_texts.hpp"
#include "supervisor/session_index.hpp"
#include "supervisor/shared_transcript.hpp"
#include "util/channel.hpp"
#include "util/oneshot.hpp"

namespace corvane {

namespace store_write {
// Every session of the index, already in stored order. The records are shared with the live
// index that built them and never change: a slot that changes builds a new one.
struct Index {
    IndexList sessions;
    // The records given as values (the records are moved into shared ones).
    [[nodiscard]] static Index of(std::vector<IndexedSession> records);
};
// Which entries of a transcript changed since its last write (store/transcript_texts.hpp).
using TranscriptChanges = corvane::TranscriptChanges;
// A session's transcript and the transcripts of its subagents and side runs; both files are
// rewritten, the second also when it has no transcript. The supervisor sends them `shared`: the
// whole live transcript as shared entries (the file holds those from `from` on) and each keyed
// transcript the same way, so a write holds the lock for no copy; the writer keeps the text of
// every entry it sees again and writes only the others. Given as values instead: without
// `changes`, `entries` is the whole transcript; with them, only the changed entries, applied to
// what the writer already has.
// A `seed` writes nothing: it is the whole transcript a restored session starts with, kept by the
// writer so that the session's first write can carry only what changed since.
// With `keyed_unchanged`, `keyed` is empty and the subagents' file is left as the last write that
// carried them made it: a write of a stream in the main transcript copies no subagent's transcript.
// `settled`: the session is not working. The first such write after writes made while it worked
// (its turn's end) makes the writer let go of the long text it keeps to build the next write on.
struct Transcript {
    std::string session_id;
    std::vector<TranscriptEntry> entries;
    KeyedTranscripts keyed;
    std::optional<TranscriptChanges> changes = std::nullopt;
    bool seed = false;
    bool keyed_unchanged = false;
    std::shared_ptr<SharedTranscript const> shared = nullptr;
    // A session at rest: its transcript as kept, the text of its entries (`shared` is then none).
    std::shared_ptr<KeptTranscript const> kept = nullptr;
    std::size_t from = 0;
    std::optional<std::map<std::string, std::shared_ptr<SharedTranscript const>>> shared_keyed = std::nullopt;
    bool settled = false;
};
// What a write stands for, as values: its entries (the whole transcript, or the changed ones) and
// its keyed transcripts.
[[nodiscard]] std::vector<TranscriptEntry> written_entries(Transcript const& write);
[[nodiscard]] KeyedTranscripts written_keyed(Transcript const& write);
struct Commands {
    std::string session_id;
    std::vector<SlashCommand> commands;
};
struct Agents {
    AgentsRecord record;
};
// Written here rather than by the operation that changed it, so that no disk flush happens under
// the supervisor's lock.
struct Workspaces {
    std::vector<WorkspaceRecord> records;
};
// Answered once everything queued before it is written: true when every write since the previous
// flush reached the disk.
struct Flush {
    ReplySender<bool> done;
};
}  // namespace store_write

struct StoreWrite : std::variant<store_write::Index, store_write::Transcript, store_write::Commands,
                                 store_write::Agents, store_write::Workspaces, store_write::Flush> {
    using variant::variant;
    using Index = store_write::Index;
    using Transcript = store_write::Transcript;
    using Commands = store_write::Commands;
    using Agents = store_write::Agents;
    using Workspaces = store_write::Workspaces;
    using Flush = store_write::Flush;
};

// How long the exit waits for the store writer to acknowledge a flush.
inline constexpr std::chrono::milliseconds flush_wait_limit{5000};

// The body of the writer thread: batches until every sender is gone and the queue is empty, or
// until `stop` is asked for; in both cases what is already queued is written first.
void store_writer_loop(SessionStore const& store, Receiver<StoreWrite>& receiver, std::stop_token stop = {});

// Sends a flush and waits up to `limit` for its answer: nothing when none came in time (or the
// writer is gone), else whether every write since the previous flush reached the disk.
[[nodiscard]] std::optional<bool> flush_store_writes(Sender<StoreWrite> const& sender, std::chrono::milliseconds limit);

// Owns the writer thread. Dropping it writes what is queued, then ends the thread.
class StoreWriter {
public:
    explicit StoreWriter(SessionStore store);
    StoreWriter(StoreWriter const&) = delete;
    StoreWriter& operator=(StoreWriter const&) = delete;
    ~StoreWriter() = default;

    [[nodiscard]] Sender<StoreWrite> const& sender() const { return m_sender; }
    [[nodiscard]] std::optional<bool> flush(std::chrono::milliseconds limit = flush_wait_limit) const {
        return flush_store_writes(m_sender, limit);
    }

private:
    StoreWriter(SessionStore store, std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends);

    Sender<StoreWrite> m_sender;
    std::jthread m_thread;  // last: stopped and joined first
};

}  // namespace corvane
