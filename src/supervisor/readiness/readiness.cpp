#include "supervisor/readiness/readiness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "agents/agent_checks.hpp"
#include "agents/environment_filters.hpp"
#include "git/git_runner.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/runner/agent_environment.hpp"
#include "supervisor/list_builders.hpp"
#include "supervisor/readiness/agent_rechecks.hpp"
#include "supervisor/readiness/window_readiness.hpp"
#include "util/programs.hpp"
#include "util/single_flight.hpp"
#include "util/version.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

[[nodiscard]] bool is_due(Clock::Instant since, Clock::Instant now) {
    return whole_seconds_since(since, now) > readiness_recheck_after.count() - 1;
}

[[nodiscard]] std::vector<AgentId> list_of(AgentsRecord const& agents) {
    if (agents.list) return *agents.list;
    return {std::begin(all_agents), std::end(all_agents)};
}

// The agent named as default when it is in the list, else the list's first.
[[nodiscard]] std::optional<AgentId> default_of(AgentsRecord const& agents) {
    auto const list = list_of(agents);
    if (agents.default_agent && std::ranges::find(list, *agents.default_agent) != list.end())
        return agents.default_agent;
    if (list.empty()) return std::nullopt;
    return list.front();
}

[[nodiscard]] bool choices_known(AgentStatus const& status) { return status.choices && status.choices->has_value(); }

[[nodiscard]] bool reason_is(std::optional<NotReady> const& reason, auto tag) {
    return reason && std::holds_alternative<decltype(tag)>(*reason);
}

}  // namespace

std::int64_t whole_seconds_since(Clock::Instant since, Clock::Instant now) {
    if (now <= since) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

CommandError runner_unavailable_from_status(AgentStatus const& status) {
    std::string_view const reason = status.reason ? status.reason->code() : std::string_view{};
    auto error = CommandError::make(ErrorCode::RunnerUnavailable,
                                    fmt::format("{} cannot run sessions here: {}.", status.name, reason));
    error.not_ready = status;
    return error;
}

// --- Runner probes ------------------------------------------------------------------------------

std::uint64_t agent_generation(Supervisor& supervisor, AgentId agent) {
    auto state = supervisor.lock();
    auto const found = state->agent_generations.find(agent);
    return found == state->agent_generations.end() ? 0 : found->second;
}

RunnerEntry probe_runner(Supervisor& supervisor, AgentId agent) {
    std::uint64_t const generation = agent_generation(supervisor, agent);
    std::optional<std::filesystem::path> adapter_path;
    if (auto const name = adapter_for(agent).adapter_command())
        if (auto const folder = supervisor.program_dir()) adapter_path = exe_in_folder(*folder, *name);
    auto const snapshot = supervisor.environment();
    AgentProbe probe = probe_agent(agent, *snapshot, adapter_path);
    RunnerEntry entry{std::move(probe.status), std::move(probe.program), supervisor.clock().now()};
    auto state = supervisor.lock();
    auto const now_generation = state->agent_generations.find(agent);
    if ((now_generation == state->agent_generations.end() ? 0 : now_generation->second) != generation) return entry;
    if (!reason_is(entry.status.reason, NotReady::SignedOut{})) state->signed_out_agents.erase(agent);
    state->runner_table.insert_or_assign(agent, entry);
    return entry;
}

std::expected<std::filesystem::path, CommandError> runner_for_agent(Supervisor& supervisor, AgentId agent) {
    std::uint64_t const generation = agent_generation(supervisor, agent);
    auto const searched = supervisor.environment();
    RunnerEntry entry = probe_runner(supervisor, agent);
    if (!entry.status.ready && agent_generation(supervisor, agent) != generation)
        entry = probe_runner(supervisor, agent);
    if (reason_is(entry.status.reason, NotReady::Missing{})) {
        // The probe may have searched a PATH that a refresh under way replaces: wait for it (or run
        // one when due) and search again when the PATH changed since.
        refresh_path(supervisor);
        if (supervisor.environment() != searched) entry = probe_runner(supervisor, agent);
    }
    if (entry.status.ready && entry.program) return *entry.program;
    return std::unexpected(runner_unavailable_from_status(entry.status));
}

void refresh_agent_readiness(Supervisor& supervisor, AgentId agent) {
    {
        auto state = supervisor.lock();
        ++state->agent_generations[agent];
        std::erase_if(state->corvane_checks, [agent](auto const& check) { return check.first.first == agent; });
        if (auto const found = state->agent_table.find(agent); found != state->agent_table.end()) {
            if (found->second.status.ready) {
                state->agent_table.erase(found);
            } else if (auto const now = supervisor.clock().now(); now.time_since_epoch() >= readiness_recheck_after) {
                found->second.checked_at = now - readiness_recheck_after;
            }
        }
    }
    publish_events(supervisor, {SessionEvent::Runner{}});
}

RunnerEntry fresh_runner_entry(Supervisor& supervisor, AgentId agent) {
    {
        auto state = supervisor.lock();
        if (auto const found = state->runner_table.find(agent); found != state->runner_table.end()) {
            if (found->second.status.ready || !is_due(found->second.probed_at, supervisor.clock().now()))
                return found->second;
        }
    }
    return probe_runner(supervisor, agent);
}

void refresh_path(Supervisor& supervisor) {
    if (supervisor.environment_slot().with_locked([](auto const& current) { return current == nullptr; })) return;
    // A refresh already running is waited for rather than skipped: the caller (a probe that found a
    // program missing) must see the PATH it reads. The wait has no limit of its own: the running
    // refresh ends within the login shell's time limit, and the wait ends when the supervisor stops.
    FlightClaim<std::monostate> claim;
    auto const looked = join_flight(
        [&](bool waited) -> std::optional<FlightWait> {
            auto state = supervisor.lock();
            if (!state->path_refresh.running({})) {
                if (waited) return std::nullopt;
                if (state->path_refreshed_at && !is_due(*state->path_refreshed_at, supervisor.clock().now()))
                    return std::nullopt;
            }
            return state->path_refresh.join_or_claim(
                {}, claim, [&supervisor](std::monostate) { supervisor.lock()->path_refresh.finish({}); });
        },
        supervisor.clock(), std::nullopt, supervisor.stop_token());
    if (looked != WaitEnd::Ended || !claim.claimed()) return;
    if (auto const fresh = supervisor.path_source()()) {
        supervisor.environment_slot().with_locked([&](std::shared_ptr<Environment const>& environment) {
            auto const& current = *environment;
            auto const value = environment_value(current, "path");
            std::string const path = refreshed_path(*fresh, value);
            if (!value || *value != path)
                environment = std::make_shared<Environment const>(agent_path_env(current, path));
        });
    }
    auto state = supervisor.lock();
    state->path_refreshed_at = supervisor.clock().now();
    claim.finish(state->path_refresh);
}

void publish_events(Supervisor& supervisor, std::vector<SessionEvent> const& events) {
    for (auto const& event : events) supervisor.host().publish_session_event(event);
}

// --- Agent checks -------------------------------------------------------------------------------

void check_agent(Supervisor& supervisor, AgentId agent) {
    AgentAdapter const& adapter = adapter_for(agent);
    bool event_due = false;
    for (;;) {
        bool had_entry = false;
        std::optional<NotReady> old_reason;
        bool had_choices = false;
        std::uint64_t generation = 0;
        {
            auto state = supervisor.lock();
            if (auto const found = state->agent_table.find(agent); found != state->agent_table.end()) {
                had_entry = true;
                old_reason = found->second.status.reason;
                had_choices = choices_known(found->second.status);
            }
            if (auto const found = state->agent_generations.find(agent); found != state->agent_generations.end())
                generation = found->second;
        }

        RunnerEntry runner = fresh_runner_entry(supervisor, agent);
        AgentStatus status = runner.status;
        std::optional<std::filesystem::path> program = runner.program;
        if (program && status.ready) {
            auto const list = supervisor.agent_list();
            if (std::ranges::find(list, agent) == list.end()) {
                program.reset();
            } else {
                bool wanted = false;
                {
                    auto state = supervisor.lock();
                    wanted = state->wanted_agents.contains(agent) || default_of(state->agents) == agent;
                }
                auto const [entry, configured] = corvane_server_entry(supervisor, agent, {}, std::nullopt);
                auto const [check, ran_now] =
                    check_corvane_server(supervisor, agent, *program, entry, configured, false);
                (void)ran_now;
                if (auto const* not_ready = std::get_if<CorvaneCheck::NotReady>(&check)) {
                    NotReady const& reason = not_ready->reason;
                    bool const keep = (std::holds_alternative<NotReady::CorvaneMissing>(reason) &&
                                       adapter.needs_corvane_server_login()) ||
                                      std::holds_alternative<NotReady::CorvaneUnreachable>(reason) ||
                                      std::holds_alternative<NotReady::CorvaneKeepsNoLogin>(reason);
                    if (!keep)
                        status = new_agent_check(agent, std::string(adapter.display_name()), status.version, reason);
                }
                if (!wanted) program.reset();
            }
        }
        {
            auto state = supervisor.lock();
            status = Supervisor::store_agent_status(state->agent_table, agent, std::move(status));
        }
        if (!had_choices || !program || !status.ready) {
            auto state = supervisor.lock();
            auto const found = state->agent_generations.find(agent);
            if ((found == state->agent_generations.end() ? 0 : found->second) == generation)
                state->agent_table.insert_or_assign(agent, AgentTableEntry{supervisor.clock().now(), status});
        }
        if (program) {
            auto choices = cached_agent_choices(supervisor, agent, *program);
            choices_entry::Failed const* failed = nullptr;
            auto const table = supervisor.agent_choices().lock();
            if (!choices)
                if (auto const found = table->entries.find(agent); found != table->entries.end())
                    failed = std::get_if<choices_entry::Failed>(&found->second);
            status.choices = std::optional<RunnerChoices>(std::move(choices));
            status.choices_failed = failed != nullptr;
            status.choices_error = failed ? failed->reason : std::nullopt;
        }

        auto state = supervisor.lock();
        auto const found = state->agent_generations.find(agent);
        if ((found == state->agent_generations.end() ? 0 : found->second) != generation) continue;
        state->agent_table.insert_or_assign(agent, AgentTableEntry{supervisor.clock().now(), status});
        bool const unchanged = had_entry && old_reason == status.reason;
        if (!unchanged) {
            if (had_entry) event_due = true;
            if (!status.ready)
                log_line(fmt::format("corvane sessions: {}", quote_outside(runner_unavailable_from_status(status).message)));
        }
        if (state->checks_again.erase(agent) > 0) continue;
        break;
    }
    if (event_due) supervisor.host().publish_session_event(SessionEvent::Runner{});
}

std::optional<AgentStatus> agent_status_or_check(Supervisor& supervisor, AgentId agent) {
    std::optional<AgentStatus> shown;
    bool refresh_first = false;
    {
        auto state = supervisor.lock();
        auto const found = state->agent_table.find(agent);
        if (found != state->agent_table.end()) {
            AgentStatus const& status = found->second.status;
            shown = status;
            bool const wanted = state->wanted_agents.contains(agent) || default_of(state->agents) == agent;
            if (status.ready && (!wanted || choices_known(status))) return shown;
            if (!is_due(found->second.checked_at, supervisor.clock().now())) return shown;
            refresh_first = reason_is(status.reason, NotReady::NoRunner{}) || reason_is(status.reason, NotReady::Missing{});
        }
        if (!state->checks_running.insert(agent).second) return shown;
    }
    bool const started = supervisor.start_owned_thread([&supervisor, agent, refresh_first](std::stop_token) {
        agent_recheck_thread(supervisor, agent, refresh_first);
    });
    if (!started) supervisor.lock()->checks_running.erase(agent);
    return shown;
}

// --- git and gh ---------------------------------------------------------------------------------

GitHubToolState probe_gh(Environment const& environment) {
    auto const gh = find_executable(environment, "gh");
    if (!gh) return GitHubToolState::Missing;
    Command command{.program = gh->string(), .args = {"auth", "token"}, .environment = environment};
    command.environment.emplace_back("GH_PROMPT_DISABLED", "1");
    auto const out = run_captured(command, gh_probe_time_limit, with_runs_stop({.stdout_cap = short_answer_cap}));
    if (!out || out->exit_code == 0) return GitHubToolState::Ready;
    return GitHubToolState::SignedOut;
}

GitToolState probe_git(Environment const& environment) {
    return find_executable(environment, "git") ? GitToolState::Ready : GitToolState::Missing;
}

void probe_tools(Supervisor& supervisor, ToolCheck previous) {
    if (previous.at && (previous.github == GitHubToolState::Missing || previous.git == GitToolState::Missing))
        refresh_path(supervisor);
    auto const snapshot = supervisor.environment();
    GitHubToolState const github = probe_gh(*snapshot);
    GitToolState const git = probe_git(*snapshot);
    bool changed = false;
    {
        auto state = supervisor.lock();
        state->tool_check = ToolCheck{supervisor.clock().now(), github, git};
        changed = previous.at && (previous.github != github || previous.git != git);
    }
    if (changed) publish_events(supervisor, {SessionEvent::Runner{}});
    supervisor.lock()->tool_check_running = false;
}

// --- The page's answer ---------------------------------------------------------------------------

std::vector<AgentStatus> runner_agent_statuses(Supervisor& supervisor, std::span<AgentId const> agents,
                                               bool remote_default, std::map<AgentId, ChosenChoices> const& chosen) {
    std::vector<AgentStatus> statuses;
    statuses.reserve(agents.size());
    for (AgentId const agent : agents) {
        AgentAdapter const& adapter = adapter_for(agent);
        auto status = agent_status_or_check(supervisor, agent);
        if (!status)
            status = new_agent_check(agent, std::string(adapter.display_name()), std::nullopt, NotReady::Checking{});
        if (auto const found = chosen.find(agent); found != chosen.end())
            status->chosen = found->second;
        else
            status->chosen.reset();
        status->remote_control = adapter.can_remote_control() ? std::optional<bool>(remote_default) : std::nullopt;
        status->chrome = adapter.can_chrome();
        status->mcp = adapter.shows_mcp_servers();
        statuses.push_back(std::move(*status));
    }
    return statuses;
}

RunnerReply runner_status(Supervisor& supervisor) {
    auto const snapshot = supervisor.environment();
    auto const list = supervisor.agent_list();
    if (list.empty()) {
        if (!supervisor.start_owned_thread([&supervisor](std::stop_token) { refresh_path(supervisor); }))
            log_line("corvane sessions: the PATH refresh did not start");
    }
    std::map<AgentId, ChosenChoices> chosen;
    bool remote_default = false;
    {
        auto state = supervisor.lock();
        chosen = state->agents.chosen;
        remote_default = state->agents.remote_control.value_or(false);
    }
    RunnerReply reply;
    reply.agents = runner_agent_statuses(supervisor, list, remote_default, chosen);
    std::optional<ToolCheck> previous;
    {
        auto state = supervisor.lock();
        reply.limits = state->limits;
        ToolCheck const& check = state->tool_check;
        bool const not_ready = check.github != GitHubToolState::Ready || check.git != GitToolState::Ready;
        bool const due = !check.at || (not_ready && is_due(*check.at, supervisor.clock().now()));
        if (due && !state->tool_check_running) {
            state->tool_check_running = true;
            previous = check;
        }
        reply.github = check.github;
        reply.git = check.git;
    }
    if (previous && !supervisor.start_owned_thread([&supervisor, previous = *previous](std::stop_token) {
            probe_tools(supervisor, previous);
        }))
        supervisor.lock()->tool_check_running = false;
    reply.installable = missing_agents(list, *snapshot);
    {
        auto state = supervisor.lock();
        auto const chosen_default = state->agents.default_agent;
        if (chosen_default && std::ranges::find(list, *chosen_default) != list.end()) reply.default_agent = chosen_default;
    }
    return reply;
}

RunnerReply runner_state(Supervisor& supervisor, std::string const& window_label) {
    RunnerReply reply = runner_status(supervisor);
    std::optional<WindowAccount> window;
    {
        auto state = supervisor.lock();
        if (auto const found = state->window_accounts.find(window_label); found != state->window_accounts.end())
            window = found->second;
    }
    if (!window) return reply;
    // A window with an entry that resolves to no account is on the program's own account.
    auto const other = supervisor.account_for_window(window_label);
    for (AgentStatus& status : reply.agents) {
        AgentStatus shown = other ? readiness_for_window_account(supervisor, status, *other)
                                  : readiness_for_own_account(supervisor, status, *window);
        // What the page switches show stays with the agent whatever its readiness.
        shown.chosen = std::move(status.chosen);
        shown.remote_control = status.remote_control;
        shown.chrome = status.chrome;
        shown.mcp = status.mcp;
        status = std::move(shown);
    }
    if (other) std::erase_if(reply.installable, [](AgentId agent) { return adapter_for(agent).keeps_one_login(); });
    return reply;
}

// --- Sign-in recheck ------------------------------------------------------------------------------

void recheck_agent_sign_in(Supervisor& supervisor, AgentId agent, Clock::Instant seen_at) {
    AgentAdapter const& adapter = adapter_for(agent);
    std::optional<std::filesystem::path> program;
    {
        auto state = supervisor.lock();
        if (auto const found = state->runner_table.find(agent); found != state->runner_table.end())
            program = found->second.program;
    }
    auto const snapshot = supervisor.environment();
    if (!program) program = adapter.locate_binary(*snapshot);
    if (!program) return;
    Environment const environment = env_for_agent(adapter, *snapshot);
    auto const version = adapter.probe_version(*program, environment);
    if (!version) return;
    if (adapter.probe_sign_in(*program, environment, *version)) return;
    {
        auto state = supervisor.lock();
        if (auto const signed_in = state->signed_in_at.find(agent);
            signed_in != state->signed_in_at.end() && signed_in->second >= seen_at)
            return;
        bool const newly = state->signed_out_agents.insert(agent).second;
        if (!newly) {
            auto const shown = state->agent_table.find(agent);
            if (shown != state->agent_table.end() && !shown->second.status.ready &&
                reason_is(shown->second.status.reason, NotReady::SignedOut{}))
                return;
        }
        auto const now = supervisor.clock().now();
        AgentStatus status = Supervisor::signed_out_status(*state, agent);
        ++state->agent_generations[agent];
        state->runner_table.insert_or_assign(agent, RunnerEntry{status, std::nullopt, now});
        state->agent_table.insert_or_assign(agent, AgentTableEntry{now, std::move(status)});
    }
    publish_events(supervisor, {SessionEvent::Runner{}});
}

}  // namespace corvane
