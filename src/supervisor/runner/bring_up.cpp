/*
 * Decides when a session's agent process can be let go, either for a pending restart or for a
 * changed chrome setting, and answers small questions about agent versions, steering and folder
 * names. let_go_if_idle tries the restart first, gives cancel_restart_for_beside_work the chance
 * to call it off, and only without a due restart applies the stricter idle test. These functions
 * work on the caller's slot and take no lock themselves. A restart mark counts only while it
 * equals the slot's runner_generation.
 */
#include "supervisor/runner/bring_up.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "agents/agent_adapter.hpp"
#include "json/ascii.hpp"
#include "json/members.hpp"
#include "store/session_record.hpp"
#include "supervisor/runner/prompts.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/version.hpp"

namespace corvane {

// An agent with no table entry, no version or a version that does not parse counts as unsupported,
// so the adapter is asked only about a parsed version.
bool agent_version_supports(SupervisorState const& state, AgentId agent, Environment const& environment) {
    auto const entry = state.agent_table.find(agent);
    if (entry == state.agent_table.end() || !entry->second.status.version) return false;
    auto const version = parse_version(*entry->second.status.version);
    if (!version) return false;
    return adapter_for(agent).instant_interrupt_available(version, environment);
}

std::optional<std::string> steering_option_name(AgentId agent, acp::Json const& initialize_result) {
    auto const option = adapter_for(agent).new_session_options();
    if (!option) return std::nullopt;
    // Only a JSON true counts: a missing member, a number or the string "true" gives no option
    // name.
    auto const& supported = json_read::at_path(initialize_result, {"_meta", "steering", "supported"});
    if (!supported.is_boolean() || !supported.get<bool>()) return std::nullopt;
    return std::string(option->idle_behavior);
}

CommandError not_ready_error(AgentStatus const& status) {
    std::string const reason = status.reason ? not_ready_reason(*status.reason) : std::string();
    return CommandError::make(ErrorCode::RunnerUnavailable,
                              fmt::format("{} cannot run sessions here: {}.", status.name, reason))
        .with_not_ready(status);
}

namespace {

// Nothing the turn started is still going: what an interrupt or a restart would cut off.
bool turn_marks_clear(LiveSession const& live) {
    return !live.steers_at_stand_down && !live.working_unprompted && !live.resumed_after_answer &&
           !live.session.standing_down;
}

// TurningOff and Stopped count as reachable too, so a session in either state gets a restart agent
// in let_go_if_idle.
bool remote_control_reachable(std::optional<RemoteControl> const& remote) {
    if (!remote) return false;
    return std::holds_alternative<RemoteControl::TurningOn>(*remote) ||
           std::holds_alternative<RemoteControl::On>(*remote) ||
           std::holds_alternative<RemoteControl::TurningOff>(*remote) ||
           std::holds_alternative<RemoteControl::Stopped>(*remote);
}

}  // namespace

// A mark left for an earlier process does not match the current generation and is never due. One
// turn in flight holds the restart back until turn_answered is set; from then on only the turn
// marks can.
bool restart_is_due(SessionSlot const& slot) {
    LiveSession const& live = slot.live;
    return slot.restart_pending_for == slot.runner_generation && !live.without_process &&
           (live.turns_in_flight == 0 || live.turn_answered) && turn_marks_clear(live);
}

std::optional<BringUpLetGo> let_go_if_idle(SessionSlot& slot) {
    LiveSession& live = slot.live;
    Session const& session = live.session;
    if (slot.archived || slot.starting || slot.start_hold || slot.rewinding || !slot.queued_messages.empty() ||
        slot.runner == nullptr)
        return std::nullopt;

    if (restart_is_due(slot)) {
        if (cancel_restart_for_beside_work(slot)) return std::nullopt;
        // Noted before the turn is finished and the connection taken, so it tells what was open
        // while the process was still the slot's.
        bool const requests_were_open = !slot.ask_ids.empty();
        if (live.turns_in_flight > 0) finish_turn(live, StopReason::EndTurn, std::nullopt, std::nullopt);
        TakenRunner taken = take_runner_connection(slot);
        if (taken.connection == nullptr) return std::nullopt;
        return BringUpLetGo{std::move(taken), session.agent, requests_were_open};
    }

    bool const chrome_changed = session.chrome && session.chrome->on != slot.chrome_running;
    // Stricter than a due restart: an answered turn still in flight, an unsent switch, an open
    // request or a running subagent is enough to keep the process.
    bool const quiet = !live.without_process && live.turns_in_flight == 0 && turn_marks_clear(live) &&
                       live.pending_switches.empty() && session.pending.empty() &&
                       std::ranges::none_of(session.subagents,
                                            [](Subagent const& s) { return s.state == SubagentState::Running; }) &&
                       !command_task_runs(live) && session.workflows.empty();
    if (!chrome_changed || !quiet) return std::nullopt;
    // A session nobody reaches by remote control comes back only with its next message.
    std::optional<AgentId> restart_agent;
    if (remote_control_reachable(session.remote)) restart_agent = session.agent;
    TakenRunner taken = take_runner_connection(slot);
    if (taken.connection == nullptr) return std::nullopt;
    return BringUpLetGo{std::move(taken), restart_agent, false};
}

// Work the person already confirmed does not stop the restart. With "a" confirmed and "a" and "b"
// running, only "b" is fresh: the mark and the confirmed keys are cleared and the entry lists "b"
// alone.
bool cancel_restart_for_beside_work(SessionSlot& slot) {
    if (slot.runner == nullptr || slot.restart_pending_for != slot.runner_generation) return false;
    std::vector<BesideWork> fresh;
    for (auto& [key, work] : beside_work_list(slot.live.session))
        if (std::ranges::find(slot.restart_confirmed, key) == slot.restart_confirmed.end())
            fresh.push_back(std::move(work));
    if (fresh.empty()) return false;
    slot.restart_pending_for.reset();
    slot.restart_confirmed.clear();
    add_restart_cancelled_entry(slot.live, std::move(fresh));
    return true;
}

void clear_agent_check_mark(Supervisor& supervisor, AgentId agent) {
    auto state = supervisor.lock();
    state->checks_running.erase(agent);
}

namespace {


}  // namespace

std::optional<std::filesystem::path> instructions_file_path(std::filesystem::path const& data_folder,
                                                          std::string_view session_id) {
    // The id becomes a file name, so separators and dots are refused: "s-1" gives
    // instructions/s-1, while "a/b" and ".." give no path.
    if (session_id.empty() || session_id.size() > 128) return std::nullopt;
    if (!std::ranges::all_of(session_id, [](char c) { return json::is_ascii_alnum(c) || c == '-' || c == '_'; }))
        return std::nullopt;
    return data_folder / "instructions" / std::string(session_id);
}

// Only a single plain name adds a folder: "my.repo" gives base/my.repo, while ".git", a name with
// a slash, or two names give base unchanged.
std::filesystem::path single_repository_folder(std::filesystem::path const& base,
                                               std::span<std::string const> repository_names) {
    if (repository_names.size() != 1) return base;
    std::string const& name = repository_names.front();
    bool const plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                       std::ranges::all_of(name, [](char c) {
                           return json::is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_';
                       });
    return plain ? base / name : base;
}

std::chrono::nanoseconds init_rest_duration() { return default_rest_after; }

}  // namespace corvane
