#include "supervisor/start/life.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "agents/agent_adapter.hpp"
#include "git/session_folders.hpp"
#include "json/json.hpp"
#include "store/kept_images.hpp"
#include "store/kept_transcript.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/projects/landed_sessions.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/readiness/agent_rechecks.hpp"
#include "transcript/changes.hpp"
#include "transcript/entries.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/turns.hpp"
#include "util/log_lines.hpp"
#include "util/programs.hpp"
#include "util/pull_request_links.hpp"
#include "util/time_text.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// What the restore carries from one index entry into its slot.
struct Restored {
    SessionSlot slot;
    std::string id;
};

// The stored state, remote control and Chrome as a new run starts them.
void normalise_states(IndexedSession& entry, RemoteAsker& asker) {
    Session& session = entry.session;
    if (session.state == SessionState::Finished) {
        if (session.outcome && session.outcome->kind == OutcomeKind::NeedsInput)
            session.state = SessionState::Waiting;
        else if (entry.unseen)
            session.state = SessionState::Review;
    }

    AgentAdapter const& adapter = adapter_for(session.agent);
    if (!adapter.can_remote_control()) {
        // Kept by a program whose agent offered remote control: it would be asked for again and
        // refused, and the page would show a switch that cannot work.
        session.remote.reset();
    } else if (!session.remote) {
        session.remote = RemoteControl::Off{};
    } else {
        bool const was_running = std::holds_alternative<RemoteControl::TurningOn>(*session.remote) ||
                                 std::holds_alternative<RemoteControl::On>(*session.remote) ||
                                 std::holds_alternative<RemoteControl::Stopped>(*session.remote);
        if (was_running && entry.acp_id && !entry.archived) {
            session.remote = RemoteControl::TurningOn{};
            asker = RemoteAsker::Supervisor;
        } else {
            session.remote = RemoteControl::Off{};
        }
    }

    if (adapter.can_chrome())
        session.chrome = Chrome{.on = session.chrome && session.chrome->on, .switching = false};
    else
        session.chrome.reset();
}

// Setup is over; a session cut off while it worked ends failed. True for the latter.
bool end_unfinished_work(Session& session, Clock const& clock) {
    bool const folder_wait = session.setup == SetupStage::Waiting;
    session.setup.reset();
    session.waiting_for.reset();
    session.free = false;
    if (folder_wait) {
        session.state = SessionState::Finished;
        session.stop_reason = StopReason::Cancelled;
        session.state_since = now_timestamp(clock);
    }
    if (session.state != SessionState::Working && session.pending.empty()) return false;
    session.state = SessionState::Finished;
    session.state_since = now_timestamp(clock);
    session.pending.clear();
    session.stop_reason = StopReason::Failed;
    session.outcome.reset();
    return true;
}

// Only the pull requests the agent's messages still mention stay linked to the session.
void keep_mentioned_pull_request_links(LiveSession& live) {
    std::set<std::string> mentioned;
    auto const collect = [&mentioned](auto const& entries) {
        for (auto const& entry : entries)
            if (auto const* message = std::get_if<entry::Message>(&entry); message && message->role == Role::Claude)
                for (auto& link : github_pull_request_link(message->text)) mentioned.insert(std::move(link));
    };
    collect(live.entries);
    for (auto const& [key, entries] : live.keyed_transcripts) collect(entries);
    std::erase_if(live.pull_request_links, [&](std::string const& link) { return !mentioned.contains(link); });
}

// Whether the rebuild changes the stored entries: it cancels a compaction left in progress and
// moves the messages the agent had not read.
[[nodiscard]] bool rebuild_changes_entries(std::vector<TranscriptEntry> const& entries) {
    return std::ranges::any_of(entries, [](TranscriptEntry const& entry) {
        if (auto const* compaction = std::get_if<entry::Compaction>(&entry))
            return compaction->status == CompactionStatus::InProgress;
        auto const* message = std::get_if<entry::Message>(&entry);
        return message != nullptr && message->unread;
    });
}

// Which transcripts the changes not drained yet touch.
struct TouchedTranscripts {
    bool main = false;
    bool keyed = false;
};
[[nodiscard]] TouchedTranscripts undrained_transcript_changes(LiveSession const& live) {
    TouchedTranscripts touched;
    auto const note = [&touched](SessionEvent const& event) {
        std::optional<std::string> const* key = nullptr;
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&event)) key = &entry->subagent_id;
        if (auto const* removed = std::get_if<SessionEvent::EntryRemoved>(&event)) key = &removed->subagent_id;
        if (key == nullptr) return;
        (key->has_value() ? touched.keyed : touched.main) = true;
    };
    std::ranges::for_each(live.events, note);
    std::ranges::for_each(live.late_events, note);
    return touched;
}

// What the earlier run left running can never finish now. Says which transcripts that changed:
// `main` also when the rebuild's steps moved or added entries of the main transcript.
TouchedTranscripts settle_restored(LiveSession& live, std::vector<SlashCommand> commands) {
    std::uint64_t const layout_changes = live.layout_changes;
    std::size_t const size = live.entries.size();
    keep_mentioned_pull_request_links(live);
    forget_background_work(live);
    end_running_subagents(live, SubagentState::Failed, true);
    for (auto& subagent : live.session.subagents) {
        if (subagent.gone) continue;
        if (subagent.state == SubagentState::Idle) subagent.state = SubagentState::Done;
        subagent.gone = true;
        live.dirty = true;
    }
    fail_open_tool_entries(live);
    refresh_rewind_points(live);
    // The agent's slash commands come back as they were stored; nothing needs writing.
    live.agent_commands = std::move(commands);
    TouchedTranscripts touched = undrained_transcript_changes(live);
    touched.main = touched.main || live.layout_changes != layout_changes || live.entries.size() != size;
    (void)drain_session_changes(live);
    return touched;
}

// The transcript the session keeps at rest: the file's own text when the restore left its entries
// as the file holds them, else the text of the entries as they are now (none when that cannot be
// written: the entries are then kept as they are).
[[nodiscard]] std::shared_ptr<KeptTranscript const> kept_transcript_of(LiveSession const& live, std::string&& file_text,
                                                                       bool changed) {
    if (!changed) return std::make_shared<KeptTranscript const>(std::move(file_text), live.entries.size());
    if (live.entries.empty()) return std::make_shared<KeptTranscript const>();
    auto text = json::sequence_to_text(live.entries);
    if (!text) return nullptr;
    return std::make_shared<KeptTranscript const>(std::move(*text), live.entries.size());
}

// Reads the session's files and resolves its folders: runs before the supervisor's lock is taken.
[[nodiscard]] Restored restore_one(Supervisor const& supervisor, SessionStore const& store, IndexedSession entry,
                                   Clock const& clock) {
    migrate_codex_read_only_session(entry.session);
    RemoteAsker asker = RemoteAsker::None;
    normalise_states(entry, asker);

    std::string const id = entry.session.id;
    auto [entries, file_text] = store.read_transcript_with_text(id);
    // What is kept at rest is the file's text while the entries stay as the file holds them.
    bool changed = file_text.empty() && !entries.empty();
    // Whether the file no longer holds the entries as they are: the session's next write (at the
    // latest the exit's) writes them. A session the restore leaves as its files hold it is
    // written only once something changes it.
    bool unwritten = changed;
    if (keep_inline_images(store.images_folder(), entries)) {
        unwritten = !store.write_transcript(id, entries);
        changed = true;
    }
    if (rebuild_changes_entries(entries)) changed = unwritten = true;
    auto keyed = store.read_subagents(id);
    // A folder that cannot be worked out leaves the transcript without one; the error is dropped.
    fs::path const folder = session_working_folder(entry.root, entry.session, entry.cwd).value_or(fs::path());
    bool const cut_off = end_unfinished_work(entry.session, clock);

    LiveSession live = rebuild_from_transcript(std::move(entry.session), std::move(entries), entry.pr_urls, clock);
    live.keyed_transcripts = std::move(keyed);
    set_agent_folders(live, resolve_agent_folders(folder, agent_task_output_path(supervisor.data_folder(), id)));
    if (entry.rebuild && !live.insert_cursor) begin_replay(live, 0);
    if (entry.handed_back && entry.handed_back->handed_back) live.rewound_texts = std::move(entry.handed_back);
    TouchedTranscripts const settled = settle_restored(live, store.read_commands(id));
    if (settled.main) changed = unwritten = true;
    if (cut_off) {
        add_error_entry(live, std::string(quit_while_working_text));
        (void)drain_session_changes(live);
        unwritten = !store.write_transcript(id, live.entries);
        changed = true;
    }

    SessionSlot slot = supervisor.new_slot(std::move(live), entry.root, store.images_folder());
    slot.archived = entry.archived;
    slot.acp_id = std::move(entry.acp_id);
    slot.conversation = std::move(entry.conversation);
    slot.resume_at = std::move(entry.resume_at);
    slot.forks = entry.forks;
    slot.continued = std::move(entry.continued);
    slot.cwd = std::move(entry.cwd);
    slot.bases = std::move(entry.bases);
    slot.remote_bridge = std::move(entry.remote_bridge);
    slot.chrome_ran = entry.chrome_ran;
    slot.corvane_account = std::move(entry.corvane_account);
    slot.freed_idle = std::move(entry.freed_idle);
    slot.remote_asker = asker;
    // A side chat with a name is the session's message peer again: its agent's SendMessage to it
    // is relayed.
    if (!slot.archived)
        if (auto side_chat = store.read_side_chat_state(id); side_chat && !side_chat->name.empty())
            slot.live.peer_link = PeerLink{peer::SideChat{}, side_chat->name};
    for (auto const& stored : slot.live.entries)
        if (auto const* message = std::get_if<entry::Message>(&stored); message != nullptr && message->queued)
            slot.queued_messages.push_back(QueuedMessage{message->id, message->text, message->images});
    // A file the restore leaves as it is may still not be in the form the store writes (other
    // spacing, an older program's file): it is written in that form, as a write of the whole
    // transcript would, and kept as that text. No file and no entries: nothing to write.
    if (!changed && !(file_text.empty() && slot.live.entries.empty())) {
        auto text = json::sequence_to_text(slot.live.entries);
        if (text && *text != file_text) {
            file_text = std::move(*text);
            unwritten = true;
        }
    }
    // Until something looks the session up, its transcript is kept once, as text; the store writer
    // takes it with the first write.
    auto kept = kept_transcript_of(slot.live, std::move(file_text), changed);
    if (kept) Supervisor::put_transcript_at_rest(slot, std::move(kept));
    else Supervisor::put_transcript_at_rest(slot);
    // The subagents' file holds their transcripts as read unless the restore changed one: only
    // then does a write carry them.
    slot.store_mirror.keyed_changed = settled.keyed;
    slot.store_mirror.keyed_count = slot.live.keyed_transcripts.size();
    slot.transcript_dirty = unwritten || settled.keyed;
    return Restored{std::move(slot), id};
}

// At most this many threads read and rebuild the sessions side by side.
constexpr unsigned restore_threads_max = 16;
// How much lower than the program's other threads a restore beside the window's start runs: the
// window and its page's processes get the processor first.
constexpr int restore_beside_nice = 10;
// Fewer of them then: the window's start needs the allocator and the memory map too.
constexpr unsigned restore_beside_threads_max = 4;

// Lowers the calling thread's scheduling priority (a thread of its own on Linux); nothing where
// that cannot be done.
void yield_processor_to_others() {
#if defined(__linux__)
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), restore_beside_nice);
#endif
}

// Restores every entry of the index, several sessions at a time. The entries of one id stay on
// one thread in file order, since a later one reads the files an earlier one may have written.
[[nodiscard]] std::vector<Restored> restore_all(Supervisor const& supervisor, SessionStore const& store,
                                                std::vector<IndexedSession> index, Clock const& clock, bool beside) {
    std::vector<std::vector<std::size_t>> groups;
    {
        std::map<std::string_view, std::size_t> group_of;
        for (std::size_t i = 0; i < index.size(); ++i) {
            auto const [at, added] = group_of.try_emplace(index[i].session.id, groups.size());
            if (added) groups.emplace_back();
            groups[at->second].push_back(i);
        }
    }
    std::vector<std::optional<Restored>> restored(index.size());
    std::atomic<std::size_t> next{0};
    auto const work = [&] {
        if (beside) yield_processor_to_others();
        for (std::size_t group = next++; group < groups.size(); group = next++)
            for (std::size_t const i : groups[group])
                restored[i].emplace(restore_one(supervisor, store, std::move(index[i]), clock));
    };
    unsigned const most = beside ? restore_beside_threads_max : restore_threads_max;
    auto const threads = static_cast<unsigned>(
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), most, groups.size()}));
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (std::system_error const&) {
                break;  // the threads there are (this one at least) do the rest
            }
        }
        work();
    }
    std::vector<Restored> all;
    all.reserve(restored.size());
    for (auto& one : restored) all.push_back(std::move(*one));
    return all;
}

// What the restore reads before the supervisor is built, for the sessions' part of it. The
// index is read with the sessions, by whoever restores them.
struct StoredRecords {
    SessionStore store;
    std::vector<WorkspaceRecord> workspaces;
    AgentsRecord agents;
    bool agents_migrated = false;
};

// The session list while the transcripts are read: each index entry as the restore starts it,
// before any of its files is read (the later of two entries with one id), in the list's order.
[[nodiscard]] SessionIndex index_as_listed(std::vector<IndexedSession> const& index) {
    std::map<std::string, IndexEntry> latest;
    for (IndexedSession const& stored : index) {
        auto record = std::make_shared<IndexedSession>(stored);
        migrate_codex_read_only_session(record->session);
        RemoteAsker ignored = RemoteAsker::None;
        normalise_states(*record, ignored);
        auto listed = listed_of(record->session);
        std::string id = record->session.id;
        latest.insert_or_assign(std::move(id), IndexEntry{std::move(record), nullptr, std::move(listed)});
    }
    std::vector<std::pair<std::string, IndexEntry>> entries(std::make_move_iterator(latest.begin()),
                                                            std::make_move_iterator(latest.end()));
    SessionIndex listed;
    listed.reset(std::move(entries));
    return listed;
}

// The sessions the list showed otherwise than they came back (the table's slot of each id, in
// file order): the restore repaired them, and each reaches the windows as its record's event.
[[nodiscard]] std::vector<std::string> repaired_since_listed(SessionIndex const& listed,
                                                             std::vector<Restored> const& restored) {
    std::vector<std::string> repaired;
    std::set<std::string_view> seen;
    for (auto one = restored.rbegin(); one != restored.rend(); ++one) {
        if (!seen.insert(one->id).second || one->slot.archived) continue;
        IndexEntry const* shown = listed.find(one->id);
        if (shown == nullptr || shown->record->session != one->slot.live.session) repaired.push_back(one->id);
    }
    std::ranges::reverse(repaired);
    return repaired;
}

// Reads the index, turns the indexed sessions into slots and puts them in the table with the
// other records, then queues the index (and the agents record when its migration changed it).
// `gated`: every other lock waits until the table is filled; the session list is answered from
// the index meanwhile, and a session the restore repaired is published once it is in the table.
void put_restored_sessions(Supervisor& supervisor, StoredRecords records, Clock const& clock, bool gated) {
    std::vector<IndexedSession> index = records.store.read_index();
    SessionIndex listed;
    if (gated) {
        listed = index_as_listed(index);
        supervisor.offer_restore_list(listed.snapshot());
    }
    std::vector<Restored> restored = restore_all(supervisor, records.store, std::move(index), clock, gated);
    std::vector<std::string> const repaired = gated ? repaired_since_listed(listed, restored) : std::vector<std::string>{};
#if defined(__GLIBC__)
    // The reading threads' buffers are free now; their pages go back to the system rather than
    // stay with the program for the rest of the run.
    (void)::malloc_trim(0);
#endif
    {
        auto state = gated ? supervisor.restore_lock() : supervisor.lock();
        state->workspaces = std::move(records.workspaces);
        state->agents = std::move(records.agents);
        // In file order: a later entry with the same id replaces the earlier one.
        for (auto& one : restored) (void)supervisor.insert_session(*state, one.id, std::move(one.slot));
        // A list asked from here on waits for the table; one answered before hears of every
        // repair below.
        if (gated) supervisor.take_back_restore_list();
        for (auto const& id : repaired)
            if (SessionSlot const* slot = find_slot_to_read(*state, id))
                supervisor.host().publish_session_event(SessionEvent::SessionChanged{slot->live.session});
        supervisor.publish_sessions(*state);
    }
    if (gated) supervisor.end_restore();
    if (records.agents_migrated) supervisor.save_agents_and_unlock(supervisor.lock());
}

}  // namespace

RunningSupervisor restore_sessions(StartOptions options) {
    SessionStore store = SessionStore::open(options.data_folder, options.files);
    RunningSupervisor running;
    Sender<StoreWrite> writes = options.store_writes ? std::move(*options.store_writes) : [&] {
        running.store_writer = std::make_unique<StoreWriter>(store);
        return running.store_writer->sender();
    }();

    auto workspaces = store.read_workspaces();
    AgentsRecord agents = store.read_agents_record();
    bool const agents_migrated = migrate_codex_read_only_default(agents);

    running.supervisor = Supervisor::create(SupervisorOptions{
        .host = options.host,
        .store = store,
        .store_writes = std::move(writes),
        .site = std::move(options.site),
        .client_version = std::move(options.client_version),
        .remote_control_prefix = std::move(options.remote_control_prefix),
        .data_folder = options.data_folder,
        .clock = options.clock,
        .environment = std::move(options.environment),
        .path_source = std::move(options.path_source),
        .program_dir = std::move(options.program_dir),
    });
    Supervisor& supervisor = *running.supervisor;
    install_restart_hooks(supervisor);
    install_session_life_hooks(supervisor);
    if (options.install_hooks) options.install_hooks(supervisor);
    if (options.side_chats) supervisor.install_side_chats(options.side_chats(supervisor));

    StoredRecords records{store, std::move(workspaces), std::move(agents), agents_migrated};
    if (options.restore_beside) {
        // The gate closes before the supervisor is handed out; the thread's start cannot fail
        // without the records coming back for the restore to run here.
        supervisor.begin_restore();
        auto shared = std::make_shared<StoredRecords>(std::move(records));
        auto word = options.restore_when_told ? std::make_shared<RestoreStart>() : nullptr;
        Clock const& clock = options.clock;
        bool const started =
            supervisor.start_owned_thread([&supervisor, shared, word, &clock](std::stop_token const& stop) {
                if (word) word->wait(supervisor.clock(), stop);
                put_restored_sessions(supervisor, std::move(*shared), clock, true);
            });
        if (started) {
            running.restore_start = std::move(word);
            return running;
        }
        // No thread: the restore runs here, as without `restore_beside`.
        supervisor.end_restore();
        records = std::move(*shared);
    }
    put_restored_sessions(supervisor, std::move(records), options.clock, false);
    return running;
}

void resume_pass(Supervisor& supervisor, std::stop_token const& stop) {
    std::vector<std::pair<std::string, AgentId>> sessions;
    {
        auto state = supervisor.lock();
        sessions = remote_sessions_to_resume(*state);
    }
    for (auto const& [id, agent] : sessions) {
        if (stop.stop_requested()) return;
        restart_session_process(supervisor, id, agent);
    }
}

RunningSupervisor start_supervisor(StartOptions options) {
    bool const threads = options.start_up_threads;
    RunningSupervisor running = restore_sessions(std::move(options));
    if (!threads) return running;
    Supervisor& supervisor = *running.supervisor;
    // All belong to the supervisor's thread set, so none outlives what it uses.
    bool const started =
        supervisor.start_owned_thread([&supervisor](std::stop_token) { (void)runner_status(supervisor); }) &&
        supervisor.start_owned_thread([&supervisor](std::stop_token stop) { startup_git_pass(supervisor, stop); }) &&
        supervisor.start_owned_thread([&supervisor](std::stop_token stop) { resume_pass(supervisor, stop); });
    if (!started) log_line("corvane sessions: a start-up thread could not start");
    return running;
}

void shut_down(Supervisor& supervisor, ShutDownLimits limits) {
    // First the threads: every wait of theirs ends, new ones are refused, no timer fires any more,
    // and an agent still being brought up is killed, so the requests its start waits on fail now.
    // A Show me run still going sees the stop too (it answers as stopped, not as failed); its
    // fork's process is among the bring-ups, as is a side chat's that is still starting.
    auto const bring_ups = supervisor.stop_and_take_bring_ups();
    supervisor.threads().stop();
    supervisor.timers().stop();
    for (auto const& weak : bring_ups)
        if (auto connection = weak.lock()) connection->kill();
    // What they still write (a start cut short ends failed) reaches the store with the rest below.
    if (!supervisor.threads().wait_until_finished(limits.workers))
        log_line(fmt::format("corvane sessions: a supervisor thread did not end within {} ms", limits.workers.count()));

    std::vector<std::shared_ptr<acp::AcpConnection>> processes;
    {
        auto state = supervisor.lock();
        for (auto& [id, slot] : state->sessions) {
            if (auto runner = std::move(slot.runner)) {
                slot.quitting = true;
                slot.runner_generation = ++slot.generation_counter;
                processes.push_back(std::move(runner));
            }
            if (auto previous = std::move(slot.previous_runner)) processes.push_back(std::move(previous));
        }
        supervisor.publish_sessions(*state);
        // Only what changed since each session's last write (the last chunks of one that worked,
        // a change whose write was not due yet): a session at rest is as its files hold it, and
        // writing thousands of those again would hold the exit past the flush limit. From the
        // insert cursor on, as every other transcript write: a replay under way is not stored
        // half done.
        for (auto& [id, slot] : state->sessions) {
            auto const undrained = undrained_transcript_changes(slot.live);
            if (!slot.transcript_dirty && !undrained.main && !undrained.keyed) continue;
            if (undrained.keyed) slot.store_mirror.keyed_changed = true;
            supervisor.send_store_write(Supervisor::transcript_store_write(slot));
            slot.transcript_dirty = false;
        }
    }

    auto const flushed = supervisor.confirm_store_writes(limits.flush);
    if (!flushed)
        log_line(fmt::format("corvane sessions: the store did not confirm the last writes within {} ms",
                             limits.flush.count()));
    else if (!*flushed)
        log_line("corvane sessions: some of the last writes did not reach the disk");

    // The side chats' threads are told to stop and their processes join the sessions' (never under
    // the state lock).
    if (auto const& side_chats = supervisor.side_chats())
        for (auto& connection : side_chats->release_all())
            if (connection) processes.push_back(std::move(connection));

    // One thread per process, so that one slow process does not hold up the others. The lock is
    // released: killing waits for each process to end.
    std::vector<std::jthread> stoppers;
    stoppers.reserve(processes.size());
    for (auto& process : processes) {
        try {
            stoppers.emplace_back(acp::stop_agent_on_thread, std::move(process));
        } catch (std::system_error const&) {
            // No thread: stop it here; what is left still ends with the program's guardian.
            if (process) acp::stop_agent_on_thread(std::move(process));
        }
    }
    stoppers.clear();

    (void)supervisor.client_logins().shutdown(limits.logins);
}

}  // namespace corvane
