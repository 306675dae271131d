#pragma once
// The session supervisor: the one owner of every session on this machine. Everything it knows
// lives in `SupervisorState` behind one mutex; a few tables with a life of their own have locks of
// their own and are never held together with it.
//
//   auto supervisor = Supervisor::create({.host = host, .store = store, .store_writes = writer.sender(), ...});
//   {
//       auto state = supervisor->lock();
//       SessionSlot* slot = find_session(*state, id);
//       ...change slot->live...;
//       supervisor->session_changed(*state, *slot);
//       supervisor->publish_sessions(*state, id);
//   }   // events reached the windows and writes the store writer, in lock order
//
// Nothing waits while the lock is held: copy out, release, then write to pipes, kill, run
// programs or show dialogs. Host publications and store-writer sends happen under it, so the
// windows and the store see every change in lock order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "acp/connection.hpp"
#include "agents/corvane_check.hpp"
#include "agents/logins/client_logins.hpp"
#include "model/accounts.hpp"
#include "model/commands.hpp"
#include "model/page_records.hpp"
#include "model/readiness.hpp"
#include "model/enums.hpp"
#include "model/store_records.hpp"
#include "platform/process/spawn.hpp"
#include "store/kept_transcript.hpp"
#include "store/session_store.hpp"
#include "supervisor/host.hpp"
#include "supervisor/inbox.hpp"
#include "supervisor/session_index.hpp"
#include "supervisor/shared_transcript.hpp"
#include "supervisor/side_chat_link.hpp"
#include "supervisor/store_writer.hpp"
#include "transcript/live_session.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"
#include "util/log_lines.hpp"
#include "util/single_flight.hpp"
#include "util/thread_set.hpp"
#include "util/timer_service.hpp"

namespace corvane {

using Environment = platform::Environment;

// Whose wish a pending remote-control request carries.
enum class RemoteAsker : std::uint8_t { Person = 0, NewSession = 1, Supervisor = 2, None = 255 };

// How long an idle session keeps its process, a remote-control request waits, and a stand-down
// waits before it is posted.
inline constexpr std::chrono::seconds default_rest_after{600};
inline constexpr std::chrono::seconds default_remote_wait{60};
inline constexpr std::chrono::seconds default_stand_down_timeout{30};
// At most this long passes between a transcript change and its write being queued.
inline constexpr std::chrono::seconds default_store_write_interval{2};

// The session's transcripts as shared entries, kept current from what changed (the ids of main and
// keyed entries changed since, as the entry events name them, and the transcripts' layout logs):
// what a store write, a transcript answer and a find take out of the lock.
struct TranscriptMirror {
    TranscriptView main;
    std::vector<std::string> changed;
    std::map<std::string, TranscriptView> keyed;
    std::map<std::string, std::vector<std::string>> keyed_changed_ids;
    // Whether a subagent's transcript changed since the last write that carried them (and how many
    // there were then): only then does a write carry them.
    bool keyed_changed = true;
    std::size_t keyed_count = 0;
};

// One live session of the supervisor's table.
struct SessionSlot {
    LiveSession live;

    // Identity and the values kept in the index.
    std::filesystem::path images_dir;
    std::filesystem::path working_folder;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> acp_id;
    std::optional<std::string> conversation;
    std::vector<std::string> earlier_conversations;
    std::optional<ResumeAt> resume_at;
    std::optional<Continued> continued;
    bool forks = false;
    std::map<std::string, Base> bases;
    std::optional<std::string> remote_bridge;
    bool chrome_ran = false;
    std::optional<WindowAccount> corvane_account;
    std::optional<std::string> freed_idle;
    bool archived = false;  // the slot counts as absent; nothing of it is published

    // The process and its lifecycle marks.
    std::shared_ptr<acp::AcpConnection> runner;
    std::shared_ptr<acp::AcpConnection> previous_runner;
    std::optional<InboxSender> inbox;
    std::uint64_t runner_generation = 0;
    std::uint64_t generation_counter = 0;  // the last generation handed out; only ever grows
    bool starting = false;
    bool start_hold = false;
    bool rewinding = false;
    bool process_killed = false;
    bool quitting = false;
    std::optional<std::string> steering_key;
    std::optional<std::string> mcp_entry_name;
    std::filesystem::path process_folder;
    std::optional<std::string> asked_model;
    std::optional<std::string> asked_mode;
    bool first_result_pending = false;
    bool chrome_running = false;  // the Chrome setting the current process was started with

    // Messages waiting for the agent.
    std::vector<QueuedMessage> queued_messages;
    bool messages_wait_for_process = false;

    // Restarts.
    std::optional<std::uint64_t> restart_pending_for;
    std::vector<std::string> restart_confirmed;
    std::optional<std::vector<std::string>> restart_armed;
    bool restart_wanted = false;
    bool restart_thread_armed = false;  // a restart-when-quiet thread is started and has not run yet

    // Timers.
    std::optional<Clock::Instant> last_activity;
    std::uint64_t rest_generation = 0;
    TimerService::Token rest_timer = TimerService::no_timer;
    std::optional<Clock::WallTime> checkin_timer;
    TimerService::Token checkin_timer_token = TimerService::no_timer;
    std::uint8_t pr_refresh = 2;  // 2 idle, 0 running, 1 asked again
    std::chrono::seconds stand_down_timeout = default_stand_down_timeout;
    std::chrono::seconds remote_wait = default_remote_wait;

    // Store writes: what changed since the session last reached the store-writer queue.
    TranscriptMirror store_mirror;
    // A restored session nothing has looked up since: its main transcript is kept once, as the
    // text of its entries (`kept_transcript`) or as the shared entries of `store_mirror.main`, and
    // `live.entries` stays empty until a lookup that may change the session puts them back
    // (`find_slot`). Transcript answers and finds read what is kept, after the lock.
    bool transcript_at_rest = false;
    // While at rest: the main transcript kept as the text of its entries (then `store_mirror.main`
    // holds nothing), or none when it is kept as shared entries.
    std::shared_ptr<KeptTranscript const> kept_transcript;
    bool transcript_dirty = false;
    // The index write count (`SupervisorState::index_writes`) when the session's record last
    // changed in a way that calls for an index write; the write is due while no index write was
    // queued since.
    std::optional<std::uint64_t> index_dirty_at;
    // Whether the slot may have changed since its index record was built: an index write builds
    // only the records of slots that changed. Every lookup that can change the slot marks it
    // (`mark_index_stale`).
    bool index_stale = false;
    std::optional<Clock::Instant> last_store_write;
    bool store_flush_armed = false;

    // Asks and remote control.
    std::map<std::string, acp::Json> ask_ids;  // pending request id -> the agent's JSON-RPC id
    std::set<std::string> asks_on_screen;
    std::uint64_t remote_request = 0;
    RemoteAsker remote_asker = RemoteAsker::None;
    std::uint64_t remote_revision = 0;
    std::optional<std::string> remote_name;
    std::optional<std::string> remote_title_sent;

    // Commands whose output could not be read while they ran: not asked for again in this run.
    std::set<std::string> no_live_output;
};

// The last probe of one agent's runner.
struct RunnerEntry {
    AgentStatus status;
    std::optional<std::filesystem::path> program;
    Clock::Instant probed_at{};
};

struct AgentTableEntry {
    Clock::Instant checked_at{};
    AgentStatus status;
};

struct ToolCheck {
    std::optional<Clock::Instant> at;
    GitHubToolState github = GitHubToolState::Checking;
    GitToolState git = GitToolState::Checking;
};

// An agent found keeping no corvane login: its version then, and when.
struct NoLoginNote {
    std::optional<std::string> version;
    Clock::Instant noted_at{};
};

struct StoredCorvaneCheck {
    CorvaneCheck check;
    Clock::Instant checked_at{};
};

// Everything behind the supervisor's one lock.
struct SupervisorState {
    RateLimits limits;
    std::vector<std::string> other_limit_windows;
    std::vector<WorkspaceRecord> workspaces;
    std::vector<std::pair<std::string, std::string>> listed_github_repositories;
    AgentsRecord agents;
    std::uint64_t agents_revision = 0;
    ToolCheck tool_check;
    bool tool_check_running = false;
    std::optional<Clock::Instant> path_refreshed_at;
    SingleFlight<std::monostate> path_refresh;
    std::map<std::string, SessionSlot> sessions;
    // The index in its stored order, the sessions whose records may have changed since it was
    // last brought up to date, and how many index writes were queued.
    SessionIndex index;
    std::vector<std::string> index_stale_ids;
    std::uint64_t index_writes = 0;
    std::set<std::pair<std::string, std::string>> starting_cards;
    std::map<AgentId, RunnerEntry> runner_table;
    std::map<AgentId, AgentTableEntry> agent_table;
    std::map<AgentId, std::uint64_t> agent_generations;
    std::set<AgentId> checks_running;
    std::set<AgentId> checks_again;
    std::set<AgentId> wanted_agents;
    std::set<AgentId> signed_out_agents;
    std::map<AgentId, Clock::Instant> signed_in_at;
    std::map<std::pair<AgentId, std::string>, StoredCorvaneCheck> corvane_checks;
    SingleFlight<std::pair<AgentId, std::string>> corvane_checks_running;
    std::set<AgentId> corvane_sign_ins;
    // Keyed by the agent and the login's store key (`login_store_key`).
    std::map<std::pair<AgentId, std::string>, NoLoginNote> no_login_notes;
    std::map<std::pair<AgentId, std::string>, Clock::Instant> stored_logins;
    std::map<std::string, WindowAccount> window_accounts;
    std::map<std::string, std::string> organisation_names;
    // Landed checks per project: when the last one started (monotonic; overwritten, never
    // removed), and the projects whose check thread runs.
    std::map<std::string, Clock::Instant> landed_checks;
    std::set<std::string> landed_checks_running;
};

// A branch's open pull request as the changes view last asked gh for it, or that it had none.
struct CachedPullRequest {
    struct Open {
        std::uint64_t number = 0;
        bool draft = false;
        std::optional<std::string> base;
    };
    Clock::Instant filled_at{};
    std::optional<Open> open;
};
// Keyed by session id, repository folder name and branch.
using PullRequestCache = std::map<std::tuple<std::string, std::string, std::string>, CachedPullRequest>;

// What an agent offers, cached between checks.
namespace choices_entry {
struct Unchecked {};
struct Failed {
    Clock::Instant at{};
    std::uint32_t failures = 0;
    std::optional<std::string> reason;  // why the probe failed, in the agent's words where it gave any
};
struct Known {
    RunnerChoices choices;
};
}  // namespace choices_entry
using ChoicesEntry = std::variant<choices_entry::Unchecked, choices_entry::Failed, choices_entry::Known>;
// Every agent's entry, and the agents whose check runs (an agent's entry keeps what it was until
// its check ends).
struct AgentChoiceTable {
    std::map<AgentId, ChoicesEntry> entries;
    SingleFlight<AgentId> checks;
};

// The slot of a session id, archived ones included; nullptr when there is none.
[[nodiscard]] SessionSlot* find_slot(SupervisorState& state, std::string const& id);
// The slot of a session id for a lookup that only reads it: unlike `find_slot`, it leaves a
// restored transcript at rest and the index record as it is. nullptr when there is none.
[[nodiscard]] SessionSlot* find_slot_to_read(SupervisorState& state, std::string const& id);
// The slot as the page commands and threads see it: an archived slot counts as absent.
[[nodiscard]] std::expected<SessionSlot*, CommandError> find_session(SupervisorState& state, std::string const& id);
// "No session {} on this PC."
[[nodiscard]] CommandError missing_session(std::string const& id);

// The error's "message" without the "Internal error: " prefix when more than white space follows
// it; the whole object's JSON text when there is no message text.
[[nodiscard]] std::string rpc_error_text(acp::Json const& error);
[[nodiscard]] std::optional<std::string> keep_if_not_blank(std::optional<std::string> text);
// The environment the supervisor works with: HOME from the last non-empty USERPROFILE when no
// HOME has a value.
[[nodiscard]] Environment environment_with_home_rule(Environment environment);
// The value of the last variable named HOME in any letter case; "/" when there is none or it is empty.
[[nodiscard]] std::filesystem::path home_folder_of(Environment const& environment);

// Reads the machine's PATH as a new login session would get it; nothing when it cannot tell.
using PathSource = std::function<std::optional<std::string>()>;

struct SupervisorOptions {
    SupervisorHost& host;
    SessionStore store;
    Sender<StoreWrite> store_writes;
    std::string site;
    // What `initialize` tells every agent about this program ("corvane" and this version).
    std::string client_version;
    // An agent's remote-control address counts only when it begins with this (a secure web
    // address ending in "/"); fixed when the program is built.
    std::string remote_control_prefix;
    std::filesystem::path data_folder;
    Clock& clock = real_clock();
    std::chrono::nanoseconds store_write_interval = default_store_write_interval;
    // The program's own environment (before the HOME rule); read from the process when absent.
    std::optional<Environment> environment{};
    // Asks the person's login shell (with the supervisor's environment) when absent.
    PathSource path_source{};
    // The folder of the adapter programs shipped beside the application; the running program's
    // folder when absent.
    std::optional<std::filesystem::path> program_dir{};
    // How long an idle session keeps its process.
    std::chrono::nanoseconds rest_after = default_rest_after;
};

// Work of other parts of the supervisor that the runner-message dispatch and its follow-up hand
// on. Each is set once, before any session runs; one left empty does nothing.
struct DispatchHooks {
    // Under the lock: a start thread's report on the session's process.
    std::function<void(SupervisorState&, std::string const&, ProcessChange)> apply_process_change;
    // After the lock: the agent reported itself signed out at that moment; its sign-in is checked again.
    std::function<void(AgentId, Clock::Instant)> recheck_sign_in;
    // After the lock: a turn ended; the session's pull requests are read again.
    std::function<void(std::string const&)> refresh_pull_requests;
    // After the lock: the empty turn that answered this message is rewound; the rewind clears the
    // slot's `rewinding` when it ends. Without it the mark is cleared at once.
    std::function<void(std::string const&, std::string const&)> rewind_empty_turn;
    // After the lock: the process was let go so that a new one starts for the queued messages.
    std::function<void(std::string const&, AgentId)> restart_for_next_message;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    [[nodiscard]] static std::shared_ptr<Supervisor> create(SupervisorOptions options);
    Supervisor(Supervisor const&) = delete;
    Supervisor& operator=(Supervisor const&) = delete;
    ~Supervisor();

    // The state with the one lock held for as long as the guard lives. Log lines written meanwhile
    // on the guard's thread wait until the lock is released (standard error may block).
    class Guard {
    public:
        SupervisorState& operator*() const { return *m_locked; }
        SupervisorState* operator->() const { return m_locked.operator->(); }

    private:
        friend class Supervisor;
        explicit Guard(Guarded<SupervisorState>& state) : m_locked(state.lock()) {}
        LogHold m_hold;  // declared first: ends after the lock is released
        Guarded<SupervisorState>::Locked m_locked;
    };
    // The one lock over the whole state. Members given a `SupervisorState&` or a `Guard` run under
    // the lock their caller holds; every other member that reads or changes the state takes the lock
    // itself (`agent_list`, `agent_or_default`, `cached_corvane_check`, `github_repository_listed`,
    // the readiness, checks and window calls of readiness/, the session views), so calling
    // one of those while holding a guard deadlocks. The two tables with locks of their own
    // (`agent_choices`, `pull_request_cache`) are never locked while a guard is held. The
    // environment and the agents being brought up have locks of their own too, each held only to
    // read or replace its value, with no other lock taken under it. One lock of a room above is
    // taken under this one: Show me's run table (src/previews/show_me_runs.hpp), when a run is
    // registered and when it ends; this lock is never taken while that one is held.
    // While the restore reads the sessions beside the window's start, the lock is taken only once
    // it has put them in the table: nothing sees a table half restored.
    [[nodiscard]] Guard lock() {
        if (m_restoring.load(std::memory_order_acquire)) wait_restored();
        return Guard(m_state);
    }
    // For the restore alone: from `begin_restore` on, every other lock waits for `end_restore`,
    // while the restore takes its own with `restore_lock`.
    void begin_restore() {
        m_restore_gate.with_locked([&](RestoreGate& gate) {
            gate.running = true;
            m_restoring.store(true, std::memory_order_release);
        });
    }
    [[nodiscard]] Guard restore_lock() { return Guard(m_state); }
    void end_restore();
    [[nodiscard]] bool restoring() const { return m_restoring.load(std::memory_order_acquire); }
    // For the restore alone: the session list as the index holds it, offered once the index is
    // read while the transcripts are still being read, and taken back before the restored
    // sessions' own records are published (from then on a list waits for the table).
    void offer_restore_list(IndexList list);
    void take_back_restore_list();
    // While the restore runs: the list it offered, waiting until the index is read (or the
    // restore ends first). None once the restore is over or the list was taken back: the list
    // then comes from the table.
    [[nodiscard]] std::optional<IndexList> restore_list();
    // Every session change ends by waking the threads that wait for one (`session_changed` gives
    // the signal): take a ticket under the lock, release it, then wait with the ticket. The wait
    // reads `deadline` (none: no limit) on the supervisor's clock and ends when it stops.
    [[nodiscard]] EndSignal::Ticket session_change_ticket() const { return m_session_changes.ticket(); }
    [[nodiscard]] WaitEnd wait_for_session_change(EndSignal::Ticket seen,
                                                  std::optional<Clock::Instant> deadline) const {
        return m_session_changes.wait(seen, m_clock, deadline, stop_token());
    }
    // Gives the same signal for a change that does not go through `session_changed` (a slot that
    // is archived).
    void wake_session_waiters() { m_session_changes.notify(); }

    [[nodiscard]] SupervisorHost& host() const { return m_host; }
    [[nodiscard]] SessionStore const& store() const { return m_store; }
    [[nodiscard]] std::string const& site() const { return m_site; }
    [[nodiscard]] std::string const& client_version() const { return m_client_version; }
    [[nodiscard]] std::string const& remote_control_prefix() const { return m_remote_control_prefix; }
    [[nodiscard]] std::filesystem::path const& data_folder() const { return m_data_folder; }
    [[nodiscard]] Clock& clock() const { return m_clock; }
    // The supervisor's own threads; asked to stop when it shuts down, joined when it goes.
    [[nodiscard]] ThreadSet& threads() { return m_threads; }
    // Every timer of the supervisor (at rest, check-ins, stand-downs, remote-control waits, store
    // writes): entries of one thread, stopped when it shuts down.
    [[nodiscard]] TimerService& timers() { return m_timer_service; }
    // Asked for once the supervisor shuts down: every wait of its threads ends at once.
    [[nodiscard]] std::stop_token stop_token() const { return m_stop.get_token(); }
    [[nodiscard]] bool stopping() const { return m_stop.stop_requested(); }
    // An agent being brought up: killed when the supervisor shuts down meanwhile (at once when it
    // already has), so that every request waiting on it fails with the connection's close error.
    void note_bring_up(std::shared_ptr<acp::AcpConnection> const& connection);
    // For the exit alone: asks for the stop (every wait of the supervisor's threads ends, and no
    // agent is noted as being brought up from then on) and hands over the agents being brought up.
    [[nodiscard]] std::vector<std::weak_ptr<acp::AcpConnection>> stop_and_take_bring_ups() {
        return m_bring_ups.with_locked([&](auto& noted) {
            m_stop.request_stop();
            return std::exchange(noted, {});
        });
    }
    [[nodiscard]] std::weak_ptr<Supervisor> weak_self() { return weak_from_this(); }
    // The logins agents keep through the program, over the keychain the host gave at start.
    [[nodiscard]] ClientLogins& client_logins() { return m_client_logins; }

    // --- State ------------------------------------------------------------------------------
    [[nodiscard]] SessionSlot new_slot(LiveSession live, std::filesystem::path working_folder,
                                       std::filesystem::path images_dir) const;
    // The caller has checked that the id is free.
    SessionSlot& insert_session(SupervisorState& state, std::string const& id, SessionSlot slot) const;
    [[nodiscard]] std::vector<AgentId> agent_list();
    [[nodiscard]] AgentId agent_or_default(std::optional<AgentId> agent);
    [[nodiscard]] std::shared_ptr<Environment const> environment();
    void set_environment(Environment environment);
    // The environment behind its lock, for a change that reads it and replaces it as one step (the
    // PATH refresh); null until `environment` first builds it.
    [[nodiscard]] Guarded<std::shared_ptr<Environment const>>& environment_slot() { return m_environment; }
    [[nodiscard]] std::filesystem::path home_folder();
    [[nodiscard]] std::optional<std::filesystem::path> program_dir();
    // How long an idle session keeps its process.
    [[nodiscard]] std::chrono::nanoseconds rest_after() const { return m_rest_after; }
    [[nodiscard]] PathSource const& path_source();
    [[nodiscard]] std::expected<std::pair<std::string, std::vector<std::string>>, CommandError> runner_command(
        AgentId agent, std::filesystem::path const& program, std::vector<std::string> const& switched_off);
    [[nodiscard]] bool github_repository_listed(std::string const& owner, std::string const& name);
    [[nodiscard]] std::optional<CorvaneCheck> cached_corvane_check(AgentId agent, std::string const& entry);
    // The status to store for an agent: a "signed-out" status without choices keeps the choices
    // the agent's entry already had.
    [[nodiscard]] static AgentStatus store_agent_status(std::map<AgentId, AgentTableEntry> const& agent_table,
                                                        AgentId agent, AgentStatus status);
    // The agent's not-ready status for a sign-in that is gone: its last known version, and the
    // choices its entry had. The tables are not changed.
    [[nodiscard]] static AgentStatus signed_out_status(SupervisorState const& state, AgentId agent);
    // A "runner-unavailable" error with the agent's signed-out readiness in place of its own; any
    // other error unchanged.
    [[nodiscard]] CommandError runner_unavailable_reply(CommandError error, AgentId agent);
    // Changes the remote-control default unless `expected_revision` is stale.
    void set_remote_control_default(SupervisorState& state, bool on, std::optional<std::uint64_t> expected_revision);
    // Queues the whole workspace table to the store writer (the latest table wins); under the lock.
    void queue_workspaces(SupervisorState const& state) const;
    // Queues a copy of the agents record, then releases the lock.
    void save_agents_and_unlock(Guard guard);
    // Queues one write to the store writer; a writer already gone drops it.
    void send_store_write(StoreWrite write) const;
    // Asks the store writer to confirm every write queued so far and waits up to `limit`: nothing
    // when no answer came in time, else whether they all reached the disk.
    [[nodiscard]] std::optional<bool> confirm_store_writes(std::chrono::milliseconds limit) const {
        return flush_store_writes(m_store_writes, limit);
    }

    // --- Windows and the shell --------------------------------------------------------------
    [[nodiscard]] std::size_t working_count();
    // Every waiting session that is not archived, with its `stateSince`.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> session_ids();
    [[nodiscard]] std::optional<std::pair<std::string, std::optional<std::string>>> session_route(
        std::string const& session_id);
    // Every window label signed in with the session's account, sorted.
    [[nodiscard]] std::vector<std::string> windows_for_session(std::string const& session_id);
    [[nodiscard]] std::optional<WindowAccount> account_for_window(std::string const& label);
    [[nodiscard]] std::optional<WindowAccount> resolve_window_account(std::optional<WindowAccount> account);

    // --- Publication ------------------------------------------------------------------------
    // The last step of every change of a session, under the lock: derived flags, the drained
    // events to the windows, the slash commands and (at most every interval) the transcript to
    // the store writer.
    void session_changed(SupervisorState& state, SessionSlot& slot);
    // Queues the session index and, when given a session in the table, its transcript.
    void publish_sessions(SupervisorState& state, std::optional<std::string> const& session_id = std::nullopt);
    // The transcript write of a session: its transcript shared (written from the insert cursor
    // on), and its keyed transcripts shared when one of them changed. The lock is held to share
    // what changed since the last look, not for a copy of the whole transcript.
    [[nodiscard]] static StoreWrite::Transcript transcript_store_write(SessionSlot& slot);
    // Bring the slot's shared transcripts up to date with the live ones (all of them, the main
    // one, or one keyed one), at the cost of what changed since they were last brought up to date.
    static void sync_transcripts(SessionSlot& slot);
    static void sync_main_transcript(SessionSlot& slot);
    static void sync_keyed_transcript(SessionSlot& slot, std::string const& key);
    // Keeps a restored session's main transcript once, as shared entries that its live list
    // gives up (moved, not copied); the store writer takes them with the session's first write.
    // Call it before the slot is in the table, without the lock.
    static void put_transcript_at_rest(SessionSlot& slot);
    // The same, the transcript kept as `kept`, the text of the entries the live list holds; the
    // live list lets them go.
    static void put_transcript_at_rest(SessionSlot& slot, std::shared_ptr<KeptTranscript const> kept);
    // Gives the live list back its entries (read from the kept text, or a copy of the kept shared
    // ones; the store writer's mirror holds them shared from then on) before anything may change
    // them. Under the lock; nothing for a slot that is not at rest.
    static void wake_transcript(SessionSlot& slot);
    // The main transcript as shared entries, current: the kept ones of a slot at rest, else the
    // mirror brought up to date. Under the lock; the snapshot is read after it. A transcript kept
    // as text is read here: readers that can, take `main_transcript_source` instead.
    [[nodiscard]] static std::shared_ptr<SharedTranscript const> main_transcript_snapshot(SessionSlot& slot);
    // What `main_transcript_snapshot` stands for, taken under the lock without reading anything:
    // the kept text of a slot at rest that keeps one, else the snapshot. `shared()` gives the
    // snapshot after the lock.
    struct MainTranscriptSource {
        std::shared_ptr<SharedTranscript const> snapshot;
        std::shared_ptr<KeptTranscript const> kept;
        [[nodiscard]] std::shared_ptr<SharedTranscript const> shared() const;
        [[nodiscard]] std::size_t size() const;
    };
    [[nodiscard]] static MainTranscriptSource main_transcript_source(SessionSlot& slot);
    // --- The page's session views -------------------------------------------------------------
    [[nodiscard]] std::expected<Session, CommandError> session_view(std::string const& session_id);
    [[nodiscard]] std::vector<Session> list_sessions(std::string const& project_id);
    // The same list as its JSON text, from the kept index: under the lock only the records of
    // sessions changed since are built; each record's text is written once, after the lock. While
    // the restore still reads the transcripts, the index as read (`restore_list`), without the lock.
    [[nodiscard]] std::expected<std::string, json::WriteError> list_sessions_text(std::string const& project_id);
    // Searches the project's transcripts as shared entries, after the lock: nothing is copied.
    [[nodiscard]] std::vector<FindHit> find_in_sessions(std::string const& project_id, std::string_view query);
    // A transcript as shared, immutable entries taken with one reference under the lock (never
    // null), to be read or written after it; a restored transcript stays at rest.
    [[nodiscard]] std::expected<std::shared_ptr<SharedTranscript const>, CommandError> shared_session_transcript(
        std::string const& session_id);
    // What `shared_session_transcript` reads, taken under the lock without reading anything: a
    // restored session's kept text (the text its entries' list writes), else its shared entries.
    [[nodiscard]] std::expected<MainTranscriptSource, CommandError> session_transcript_source(
        std::string const& session_id);
    [[nodiscard]] std::expected<std::shared_ptr<SharedTranscript const>, CommandError> shared_subagent_transcript(
        std::string const& session_id, std::string const& subagent_id);
    [[nodiscard]] std::expected<std::vector<TranscriptEntry>, CommandError> session_transcript(
        std::string const& session_id);
    [[nodiscard]] std::expected<std::vector<TranscriptEntry>, CommandError> subagent_transcript(
        std::string const& session_id, std::string const& subagent_id);
    [[nodiscard]] std::expected<void, CommandError> set_watch(std::string const& session_id,
                                                              std::string const& project_id,
                                                              std::string const& card_id, bool on);
    [[nodiscard]] std::expected<void, CommandError> watch_seen(std::string const& session_id,
                                                               std::string const& project_id,
                                                               std::string const& card_id, std::uint64_t seq);
    [[nodiscard]] std::expected<void, CommandError> mark_opened(std::string const& session_id);
    [[nodiscard]] std::expected<void, CommandError> drop_card(std::string const& session_id,
                                                              std::optional<std::string> const& project_id,
                                                              std::string const& card_id);

    // What a notice shows of a session that waits for the person, and whether a notice made earlier
    // still describes the session; none for a missing or archived session.
    struct NoticeFacts {
        std::string short_name;
        std::string project_id;
        std::optional<std::string> project;
        std::optional<Organisation> organisation;
        bool operator==(NoticeFacts const&) const = default;
    };
    struct NoticeCheck {
        std::string short_name;
        std::optional<std::string> project;
        bool operator==(NoticeCheck const&) const = default;
    };
    [[nodiscard]] std::optional<NoticeFacts> notice_facts(std::string const& session_id);
    // `side_chat`: a notice that the side chat waits (compared with `sideWaits`); otherwise a notice
    // that the session waits (`review`: for review) since `since`.
    [[nodiscard]] std::optional<NoticeCheck> notice_still_holds(std::string const& session_id, bool side_chat,
                                                                bool review, std::string const& since);

    // Runs `body` on a thread the supervisor owns and joins before its state goes; `body` must
    // return once its stop token is set. False when no thread started (once the supervisor is
    // going away).
    [[nodiscard]] bool start_owned_thread(std::function<void(std::stop_token)> body) {
        return m_threads.start(std::move(body));
    }
    // The dispatch hooks: filled before any session runs by the installers of the parts that serve
    // them (`fill` is handed the hooks to set), read by the dispatch and its follow-up.
    template <typename Fill>
    void install_dispatch_hooks(Fill&& fill) {
        std::forward<Fill>(fill)(m_dispatch_hooks);
    }
    [[nodiscard]] DispatchHooks const& dispatch_hooks() const { return m_dispatch_hooks; }
    // The side chats, installed once before any session runs; nullptr when none is.
    [[nodiscard]] std::shared_ptr<SideChatLink> const& side_chats() const { return m_side_chats; }
    void install_side_chats(std::shared_ptr<SideChatLink> link) { m_side_chats = std::move(link); }
    // The commands the session's agent advertised, then its agent kind's built-in ones; empty for
    // an unknown session (slash_commands.cpp).
    [[nodiscard]] std::vector<std::string> command_names(std::string const& session_id);
    // Reads the session's pull requests again; runs on a thread of its own, never two at once for
    // one session. Installed once, before any session runs; empty reads nothing.
    void install_pull_request_reader(std::function<void(std::string const&)> reader) {
        m_pull_request_reader = std::move(reader);
    }
    [[nodiscard]] std::function<void(std::string const&)> const& pull_request_reader() const {
        return m_pull_request_reader;
    }

    // Tables with locks of their own; never held together with the state lock. What each agent
    // offers, with the checks of it under way (choice_flows.cpp, checks.cpp), and each branch's
    // open pull request for the changes view, kept 120 s (changes.cpp).
    [[nodiscard]] Guarded<AgentChoiceTable>& agent_choices() { return m_agent_choices; }
    [[nodiscard]] Guarded<PullRequestCache>& pull_request_cache() { return m_pull_request_cache; }

private:
    explicit Supervisor(SupervisorOptions options);

    // The store-write timer: queues what changed once the interval since the last write passed.
    // The steps of `session_changed`.
    void note_store_changes(SupervisorState& state, SessionSlot& slot, std::vector<SessionEvent> const& events);
    void start_side_chat_deliveries(SessionSlot& slot);
    void write_when_due(SupervisorState& state, SessionSlot& slot);
    void arm_store_flush(SessionSlot& slot);
    void flush_when_due(std::string const& session_id);
    void queue_dirty_writes(SupervisorState& state, SessionSlot& slot);
    // Queues the index as it stands; the index changes marked before it are then written.
    void queue_index_write(SupervisorState& state);

    SupervisorHost& m_host;
    SessionStore m_store;
    Sender<StoreWrite> m_store_writes;
    std::string m_site;
    std::string m_client_version;
    std::string m_remote_control_prefix;
    std::filesystem::path m_data_folder;
    Clock& m_clock;
    std::chrono::nanoseconds m_store_write_interval;
    ClientLogins m_client_logins;
    std::chrono::nanoseconds m_rest_after;

    Guarded<SupervisorState> m_state;
    void wait_restored();
    // Whether the restore runs: the atomic for the lock's quick look, the guarded flag for the
    // wait, with the list the restore offers meanwhile. The gate's lock is never held while the
    // state's is taken.
    struct RestoreGate {
        bool running = false;
        std::optional<IndexList> list;
    };
    std::atomic<bool> m_restoring{false};
    Guarded<RestoreGate> m_restore_gate;
    std::condition_variable m_restored;
    EndSignal m_session_changes;
    Guarded<AgentChoiceTable> m_agent_choices;
    Guarded<PullRequestCache> m_pull_request_cache;
    DispatchHooks m_dispatch_hooks;
    std::function<void(std::string const&)> m_pull_request_reader;

    std::optional<Environment> m_initial_environment;  // set once, at construction
    // Built on first use from the initial one; replaced whole, so a reader keeps its snapshot.
    Guarded<std::shared_ptr<Environment const>> m_environment;
    std::once_flag m_program_dir_once;
    std::optional<std::filesystem::path> m_program_dir;
    std::once_flag m_path_source_once;
    PathSource m_path_source;
    std::optional<std::filesystem::path> m_program_dir_option;

    std::shared_ptr<SideChatLink> m_side_chats;
    std::stop_source m_stop;
    // Agents being brought up; the stop is asked for under this lock, so none is added after
    // the shut-down took the list.
    Guarded<std::vector<std::weak_ptr<acp::AcpConnection>>> m_bring_ups;

    TimerService m_timer_service;  // stopped in the destructor, before the threads are joined
    ThreadSet m_threads;           // its own threads; last: closed and joined first
};

// The index's record of one session: its record normalised for storage and the slot's values
// the restore needs.
[[nodiscard]] IndexedSession index_record(SessionSlot const& slot);
// The records of the index, sorted newest first (stable).
[[nodiscard]] std::vector<IndexedSession> index_list(SupervisorState const& state);
// The same records, shared: only the slots marked stale build theirs again, and only their runs
// of the list are put together again.
[[nodiscard]] IndexList shared_index_list(SupervisorState& state);
// Marks the slot's index record as possibly changed (the slot is `state.sessions[id]`).
void mark_index_stale(SupervisorState& state, std::string const& id, SessionSlot& slot);
// Sorts by `startedAt`, newest first; a text that begins another counts as earlier; stable.
void sort_newest_first(std::vector<Session>& sessions);
void sort_newest_first(std::vector<IndexedSession>& sessions);
// The work running beside the turn, keyed "teammate {}", "workflow {}", "command {}", "check-in {}".
[[nodiscard]] std::vector<std::string> running_work_keys(LiveSession const& live);

}  // namespace corvane
