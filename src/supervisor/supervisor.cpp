/*
 * Answers the supervisor's small questions about sessions, agents, the environment and window
 * accounts from one locked state, and queues what must reach the disk. Functions that are handed a
 * `SupervisorState` work under a lock their caller already holds; most of the others take it
 * themselves for a short block and return copies. The environment, the program folder and the path
 * source are worked out at first use and then kept. Destruction asks for a stop first, then ends
 * the timers, then the threads.
 */
#include "supervisor/supervisor.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "json/json.hpp"
#include "store/session_record.hpp"
#include "util/programs.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

constexpr std::string_view internal_error_prefix = "Internal error: ";
constexpr std::string_view this_pc = "this PC";

// "id", or "id/organisation id": how a session's account is matched against the windows'.
[[nodiscard]] std::string account_key(WindowAccount const& account) {
    // An account "a1" in organisation "o2" gives "a1/o2"; without an organisation the key is just
    // "a1".
    if (!account.organisation) return account.id;
    return fmt::format("{}/{}", account.id, account.organisation->id);
}

}  // namespace

// The lookup for callers that may change the slot: it marks the index stale and wakes the
// transcript before the slot is handed out. The pointer leads into `state.sessions`, so use it
// only while the state is held. Archived slots are found too.
SessionSlot* find_slot(SupervisorState& state, std::string const& id) {
    auto const it = state.sessions.find(id);
    if (it == state.sessions.end()) return nullptr;
    mark_index_stale(state, it->first, it->second);  // whoever looks a slot up may change it
    Supervisor::wake_transcript(it->second);
    return &it->second;
}

// Neither marks the index stale nor wakes the transcript, so nothing may be changed through this
// pointer: the index would not learn of it.
SessionSlot* find_slot_to_read(SupervisorState& state, std::string const& id) {
    auto const it = state.sessions.find(id);
    return it == state.sessions.end() ? nullptr : &it->second;
}

CommandError missing_session(std::string const& id) {
    return CommandError::not_found(fmt::format("No session {} on {}", id, this_pc));
}

// An archived session gets the same error as an unknown id, so callers that go through here can't
// tell the two apart.
std::expected<SessionSlot*, CommandError> find_session(SupervisorState& state, std::string const& id) {
    SessionSlot* slot = find_slot(state, id);
    if (slot == nullptr || slot->archived) return std::unexpected(missing_session(id));
    return slot;
}

// "Internal error: disk full" becomes "disk full", while a message with only blanks after the
// prefix is kept whole, so the reader never gets an empty line from it. An error without a string
// `message` is shown as its JSON text, or as nothing when that can't be written.
std::string rpc_error_text(acp::Json const& error) {
    if (error.is_object()) {
        auto const it = error.find("message");
        if (it != error.end() && it->is_string()) {
            std::string const& message = it->get_ref<std::string const&>();
            if (message.starts_with(internal_error_prefix)) {
                std::string_view const rest = std::string_view(message).substr(internal_error_prefix.size());
                if (!trim_white_space(rest).empty()) return std::string(rest);
            }
            return message;
        }
    }
    return json::to_text(error).value_or(std::string{});
}

// Trimming only decides whether there is anything in the text; what is returned keeps its outer
// spaces.
std::optional<std::string> keep_if_not_blank(std::optional<std::string> text) {
    if (!text || trim_white_space(*text).empty()) return std::nullopt;
    return text;
}

// A HOME that holds something wins. Otherwise a non-empty USERPROFILE is added as HOME, and with
// neither the environment stays as it was, for which `home_folder_of` answers "/".
Environment environment_with_home_rule(Environment environment) {
    auto const home = environment_value(environment, "HOME");
    if (home && !home->empty()) return environment;
    auto const profile = environment_value(environment, "USERPROFILE");
    if (profile && !profile->empty()) environment.emplace_back("HOME", std::string(*profile));
    return environment;
}

std::filesystem::path home_folder_of(Environment const& environment) {
    auto const home = environment_value(environment, "HOME");
    if (!home || home->empty()) return "/";
    return std::filesystem::path(std::string(*home));
}

// --- Supervisor ------------------------------------------------------------------------------

void Supervisor::end_restore() {
    // The flag changes under the mutex that `wait_restored` tests it with, so a waiter can't see
    // it still running and then miss the notification. `m_restoring` is set with it as the copy
    // that can be read without that mutex.
    m_restore_running.with_locked([&](bool& running) {
        running = false;
        m_restoring.store(false, std::memory_order_release);
    });
    m_restored.notify_all();
}

// Returns at once when no restore is running. The empty last function is there because nothing
// needs doing under the lock once the wait is over.
void Supervisor::wait_restored() {
    m_restore_running.wait(m_restored, [](bool running) { return !running; }, [](bool) {});
}

std::shared_ptr<Supervisor> Supervisor::create(SupervisorOptions options) {
    return std::shared_ptr<Supervisor>(new Supervisor(std::move(options)));
}

// Members are set up in the order the class declares them, so `m_host` and `m_clock` must be
// declared before `m_client_logins`, and `m_clock` before `m_timer_service`. The environment, path
// source and program folder are only stored here and resolved when first asked for.
Supervisor::Supervisor(SupervisorOptions options)
    : m_host(options.host),
      m_store(std::move(options.store)),
      m_store_writes(std::move(options.store_writes)),
      m_site(std::move(options.site)),
      m_client_version(std::move(options.client_version)),
      m_remote_control_prefix(std::move(options.remote_control_prefix)),
      m_data_folder(std::move(options.data_folder)),
      m_clock(options.clock),
      m_store_write_interval(options.store_write_interval),
      m_client_logins(m_host.open_keychain(), m_clock),
      m_rest_after(options.rest_after),
      m_initial_environment(std::move(options.environment)),
      m_path_source(std::move(options.path_source)),
      m_program_dir_option(std::move(options.program_dir)),
      m_timer_service(m_clock) {}

Supervisor::~Supervisor() {
    // A thread of the supervisor's own would join itself below: none of them may hold the last
    // reference to it.
    assert(!m_threads.on_own_thread() && "the supervisor is destroyed on one of its own threads");
    // The order matters: the stop request comes first so that work watching the token can end, the
    // timers go next, and the threads are closed last, while the members they use still exist.
    m_stop.request_stop();
    m_timer_service.stop();
    m_threads.close();
}

// Connections are held weakly, so this list keeps no agent alive; entries whose connection is gone
// are dropped at each addition. Once stopping has begun a connection is not listed but killed, and
// that happens after the list's lock is released.
void Supervisor::note_bring_up(std::shared_ptr<acp::AcpConnection> const& connection) {
    if (connection == nullptr) return;
    bool const noted = m_bring_ups.with_locked([&](auto& bring_ups) {
        if (stopping()) return false;
        std::erase_if(bring_ups, [](auto const& weak) { return weak.expired(); });
        bring_ups.push_back(connection);
        return true;
    });
    if (!noted) connection->kill();
}

// The slot is only built here and joins the state through `insert_session`. Its live session
// points at the supervisor's clock, so it must not be used after that clock is gone.
SessionSlot Supervisor::new_slot(LiveSession live, std::filesystem::path working_folder,
                                 std::filesystem::path images_dir) const {
    SessionSlot slot;
    live.clock = &m_clock;
    slot.live = std::move(live);
    slot.working_folder = std::move(working_folder);
    slot.images_dir = std::move(images_dir);
    return slot;
}

// A slot already under this id is replaced. The reference leads into `state.sessions` and is for
// use under the caller's lock.
SessionSlot& Supervisor::insert_session(SupervisorState& state, std::string const& id, SessionSlot slot) const {
    auto const placed = state.sessions.insert_or_assign(id, std::move(slot)).first;
    placed->second.index_stale = false;  // a slot put in the place of another is marked again
    mark_index_stale(state, placed->first, placed->second);
    return placed->second;
}

// Without a stored list every known agent is given; a stored list that is empty stays empty.
std::vector<AgentId> Supervisor::agent_list() {
    auto state = lock();
    if (state->agents.list) return *state->agents.list;
    return {std::begin(all_agents), std::end(all_agents)};
}

// An agent the caller names is taken without checking the list. Then comes the stored default, if
// the list still has it, then the list's first, and Claude Code when the list is empty.
AgentId Supervisor::agent_or_default(std::optional<AgentId> agent) {
    if (agent) return *agent;
    // `agent_list` takes the state's lock itself, so it is called before the lock is taken here.
    auto const list = agent_list();
    auto state = lock();
    if (auto const chosen = state->agents.default_agent; chosen && std::ranges::find(list, *chosen) != list.end())
        return *chosen;
    return list.empty() ? AgentId::ClaudeCode : list.front();
}

// Built under its own lock at the first call, so callers arriving together share one result. The
// environment is never changed in place: a caller keeps the one it got even when `set_environment`
// puts another in.
std::shared_ptr<Environment const> Supervisor::environment() {
    return m_environment.with_locked([&](std::shared_ptr<Environment const>& current) {
        if (!current) {
            Environment base = m_initial_environment ? *m_initial_environment : environment_with_home();
            current = std::make_shared<Environment const>(environment_with_home_rule(std::move(base)));
        }
        return current;
    });
}

// The new environment is taken as given, since the HOME rule runs only on the first build. It is
// copied into place before locking, which leaves just a pointer to swap under the lock.
void Supervisor::set_environment(Environment environment) {
    auto replacement = std::make_shared<Environment const>(std::move(environment));
    m_environment.with_locked([&](auto& current) { current = std::move(replacement); });
}

std::filesystem::path Supervisor::home_folder() { return home_folder_of(*environment()); }

// The folder given in the options wins over the one looked up. The answer is settled once, and
// finding none is kept as well, with no second try.
std::optional<std::filesystem::path> Supervisor::program_dir() {
    std::call_once(m_program_dir_once,
                   [this] { m_program_dir = m_program_dir_option ? m_program_dir_option : program_folder(); });
    return m_program_dir;
}

PathSource const& Supervisor::path_source() {
    std::call_once(m_path_source_once, [this] {
        if (m_path_source) return;
        // Called only on the supervisor's own threads, which it joins before it goes: a plain
        // reference, never an owning one (the last owner on such a thread would join itself).
        m_path_source = [this]() -> std::optional<std::string> {
            // The environment is asked for at each call, not captured, so a replaced one counts
            // from the next reading of the path.
            return fresh_path_from_login_shell(*environment(), login_shell_time_limit, nullptr, stop_token());
        };
    });
    return m_path_source;
}

// For an agent that needs an adapter, the command is the adapter found in corvane's own program
// folder and `program` is not part of it; for others the command is `program` itself. The
// arguments come from the agent's adapter class in both cases.
std::expected<std::pair<std::string, std::vector<std::string>>, CommandError> Supervisor::runner_command(
    AgentId agent, std::filesystem::path const& program, std::vector<std::string> const& switched_off) {
    AgentAdapter const& adapter = adapter_for(agent);
    std::string command = program.string();
    if (auto const adapter_program = adapter.adapter_command()) {
        auto const folder = program_dir();
        auto const found = folder ? exe_in_folder(*folder, *adapter_program) : std::nullopt;
        if (!found)
            return std::unexpected(
                CommandError::make(ErrorCode::RunnerUnavailable, "This copy of corvane is missing its session runner."));
        command = found->string();
    }
    return std::pair{std::move(command), adapter.launch_args(switched_off)};
}

// Owner and name are compared exactly, letter case included.
bool Supervisor::github_repository_listed(std::string const& owner, std::string const& name) {
    auto state = lock();
    return std::ranges::find(state->listed_github_repositories, std::pair{owner, name}) !=
           state->listed_github_repositories.end();
}

std::optional<CorvaneCheck> Supervisor::cached_corvane_check(AgentId agent, std::string const& entry) {
    auto state = lock();
    auto const it = state->corvane_checks.find({agent, entry});
    if (it == state->corvane_checks.end()) return std::nullopt;
    return it->second.check;
}

// Signing out must not empty the choices shown for an agent: a signed-out status without choices
// takes over those in the table. Choices count only when the outer value is set and itself holds
// something. The table is not changed here; the caller stores the result.
AgentStatus Supervisor::store_agent_status(std::map<AgentId, AgentTableEntry> const& agent_table, AgentId agent,
                                           AgentStatus status) {
    bool const signed_out = status.reason && std::holds_alternative<NotReady::SignedOut>(*status.reason);
    bool const has_choices = status.choices && status.choices->has_value();
    if (!signed_out || has_choices) return status;
    auto const old = agent_table.find(agent);
    if (old == agent_table.end() || !old->second.status.choices || !old->second.status.choices->has_value())
        return status;
    status.choices = old->second.status.choices;
    return status;
}

AgentStatus Supervisor::signed_out_status(SupervisorState const& state, AgentId agent) {
    AgentStatus status;
    status.id = agent;
    status.name = std::string(adapter_for(agent).display_name());
    status.reason = NotReady::SignedOut{};
    // The version comes from the runner's entry when there is one, even if that entry has no
    // version; the agent table is asked only when the runner table has no entry.
    if (auto const runner = state.runner_table.find(agent); runner != state.runner_table.end())
        status.version = runner->second.status.version;
    else if (auto const shown = state.agent_table.find(agent); shown != state.agent_table.end())
        status.version = shown->second.status.version;
    return store_agent_status(state.agent_table, agent, std::move(status));
}

// Adds the signed-out status only to a runner-unavailable error. Any other error passes through
// before the lock is taken.
CommandError Supervisor::runner_unavailable_reply(CommandError error, AgentId agent) {
    if (error.code != ErrorCode::RunnerUnavailable) return error;
    auto state = lock();
    error.not_ready = signed_out_status(*state, agent);
    return error;
}

void Supervisor::set_remote_control_default(SupervisorState& state, bool on,
                                            std::optional<std::uint64_t> expected_revision) {
    // A caller that decided on revision 4 changes nothing once the revision is 5, so a late answer
    // can't undo a newer choice. Without an expected revision the change is made regardless.
    if (expected_revision && *expected_revision != state.agents_revision) return;
    ++state.agents_revision;
    state.agents.remote_control = on;
    send_store_write(StoreWrite::Agents{state.agents});
    m_host.publish_session_event(SessionEvent::Runner{});
}

// The guard is taken by value and let go at the return, after the copy is queued, so records reach
// the writer in the order they were changed.
void Supervisor::save_agents_and_unlock(Guard guard) {
    send_store_write(StoreWrite::Agents{guard->agents});
}

void Supervisor::send_store_write(StoreWrite write) const {
    // The writer is gone only at the very end; what it would have written is dropped.
    (void)m_store_writes.send(std::move(write));
}

void Supervisor::queue_workspaces(SupervisorState const& state) const {
    send_store_write(StoreWrite::Workspaces{state.workspaces});
}

// --- Windows and the shell ---------------------------------------------------------------------

std::size_t Supervisor::working_count() {
    auto state = lock();
    return static_cast<std::size_t>(std::ranges::count_if(state->sessions, [](auto const& item) {
        SessionSlot const& slot = item.second;
        Session const& session = slot.live.session;
        if (slot.archived) return false;
        // A session still waiting in its setup, or a free one, is not counted for working.
        // Anything pending counts whatever the state, so a waiting session with two pending items
        // adds one, not two.
        bool const working = session.state == SessionState::Working && session.setup != SetupStage::Waiting &&
                             !session.free;
        return working || !session.pending.empty();
    }));
}

// Gives only the sessions that are waiting and not archived, each id with the time its state
// began.
std::vector<std::pair<std::string, std::string>> Supervisor::session_ids() {
    auto state = lock();
    std::vector<std::pair<std::string, std::string>> waiting;
    for (auto const& [id, slot] : state->sessions)
        if (!slot.archived && slot.live.session.state == SessionState::Waiting)
            waiting.emplace_back(id, slot.live.session.state_since);
    return waiting;
}

// Gives the project id with the organisation's id. A session without an account or organisation
// still has a route, with the second part unset; only an unknown id gives nothing.
std::optional<std::pair<std::string, std::optional<std::string>>> Supervisor::session_route(
    std::string const& session_id) {
    auto state = lock();
    SessionSlot const* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::nullopt;
    std::optional<std::string> organisation;
    if (slot->corvane_account && slot->corvane_account->organisation)
        organisation = slot->corvane_account->organisation->id;
    return std::pair{slot->live.session.project_id, std::move(organisation)};
}

std::vector<std::string> Supervisor::windows_for_session(std::string const& session_id) {
    auto state = lock();
    SessionSlot const* slot = find_slot(*state, session_id);
    if (slot == nullptr || !slot->corvane_account) return {};
    std::string const key = account_key(*slot->corvane_account);
    std::vector<std::string> labels;
    for (auto const& [label, account] : state->window_accounts)
        if (matches_slash_key(account, key)) labels.push_back(label);
    // Sorted so that the answer doesn't depend on the order the windows are stored in.
    std::ranges::sort(labels);
    return labels;
}

std::optional<WindowAccount> Supervisor::account_for_window(std::string const& label) {
    std::optional<WindowAccount> account;
    {
        // The lock is held only for this copy, because `resolve_window_account` takes it again.
        auto state = lock();
        if (auto const it = state->window_accounts.find(label); it != state->window_accounts.end())
            account = it->second;
    }
    return resolve_window_account(std::move(account));
}

// Gives nothing when the window's account is the stored own account, and otherwise the account
// itself. With no own account stored, every account comes back as it is.
std::optional<WindowAccount> Supervisor::resolve_window_account(std::optional<WindowAccount> account) {
    if (!account) return std::nullopt;
    auto state = lock();
    auto const& own = state->agents.own_corvane_account;
    if (!own) return account;
    // A slash means the own account names its organisation too, so the key alone settles the
    // match.
    if (own->find('/') != std::string::npos) {
        if (matches_slash_key(*account, *own)) return std::nullopt;
        return account;
    }
    if (*own != account->id) return account;
    if (!account->organisation) return std::nullopt;
    // The own account is only an id here, so the main window tells which organisation it stands
    // for. With own "a1" and the main window on "a1" in "o1", a window on "a1" in "o1" gives
    // nothing, while one in "o2" keeps its account. If the main window is absent or on another id,
    // the account is kept.
    auto const main = state->window_accounts.find("main");
    if (main != state->window_accounts.end() && main->second.id == *own &&
        (!main->second.organisation || main->second.organisation->id == account->organisation->id))
        return std::nullopt;
    return account;
}

}  // namespace corvane
