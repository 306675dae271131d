/*
 * Changes a session's remote control and Chrome settings in two stages: the record is decided and
 * published under the supervisor's lock, and slow work such as starting a process or opening an
 * address follows once it is released. For remote control, switch_remote holds the whole table of
 * state changes and returns a RemoteSwitch that tells set_remote what is left to do. The slot's
 * runner, starting and start_hold fields decide whether a request goes to a live process, a start
 * already under way picks the change up, or a new start is needed.
 */
#include "mcp/remote_switches.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/runner/process_let_go.hpp"
#include "supervisor/runner/remote_control.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/turns.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

[[nodiscard]] CommandError no_remote_control(AgentId agent) {
    return CommandError::make(ErrorCode::NotImplemented,
                              fmt::format("{} has no Remote Control.", adapter_for(agent).display_name()));
}

// What the switch does to the session, decided under the lock.
struct RemoteSwitch {
    // Stays false when the switch finds its change already made or under way; set_remote then
    // publishes nothing.
    bool changed = false;      // published, and the default maybe changed
    bool default_off = false;  // new sessions start without remote control
    // Set together with slot.starting, so the caller must then spawn the start after releasing the
    // lock.
    bool start_process = false;
};

// The switch's table, applied to the session under the lock.
[[nodiscard]] RemoteSwitch switch_remote(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot, bool on) {
    // A copy, so the address read from it further down stays valid while the slot's own state is
    // replaced. A session with no remote record counts as off.
    RemoteControl const current = slot.live.session.remote.value_or(RemoteControl::Off{});
    bool const live = slot.runner != nullptr;
    // A start is under way or held back, so this switch must neither send a request nor begin a
    // second start.
    bool const marked = slot.starting || slot.start_hold;
    // Used where the person's wish begins a change that still has to be carried out: turning on,
    // and turning off from on.
    auto const person_asks = [&] {
        slot.remote_asker = RemoteAsker::Person;
        slot.remote_revision = state.agents_revision;
    };
    RemoteSwitch result;
    if (on) {
        // Pressing on twice sends no second request.
        if (std::holds_alternative<RemoteControl::TurningOn>(current) || std::holds_alternative<RemoteControl::On>(current))
            return result;
        person_asks();
        set_remote_control(slot.live, RemoteControl::TurningOn{});
        // When the slot is marked, neither branch runs: the state set above is enough, because the
        // pending start reads it once its process is up.
        if (live && !marked) {
            request_remote_control(supervisor, slot, true);
        } else if (!live && !marked) {
            // Prepared as every start is: the loaded conversation's history refills an emptied transcript.
            if (slot.acp_id && slot.live.entries.empty() && !slot.live.insert_cursor) begin_replay(slot.live, 0);
            // Claimed while still under the lock, so another switch that comes in before the
            // process exists sees the slot as marked and does not start one too.
            slot.starting = true;
            result.start_process = true;
        }
        result.changed = true;
        return result;
    }
    if (std::holds_alternative<RemoteControl::TurningOff>(current)) return result;
    result.changed = true;
    // From on, the address is carried into the turning-off state so that open_remote can still
    // open it. This path returns early and leaves the default for new sessions as it was.
    if (auto const* turned_on = std::get_if<RemoteControl::On>(&current)) {
        person_asks();
        set_remote_control(slot.live, RemoteControl::TurningOff{turned_on->url});
        request_remote_control(supervisor, slot, false);
        return result;
    }
    // Nothing is established here that must be wound down, so the state goes to off at once. The
    // asker is cleared because the person's wish to turn on no longer stands.
    if (std::holds_alternative<RemoteControl::TurningOn>(current) || std::holds_alternative<RemoteControl::Stopped>(current)) {
        slot.remote_asker = RemoteAsker::None;
        set_remote_control(slot.live, RemoteControl::Off{});
        // A live process may already have been asked to turn on, so it is told to turn off as
        // well.
        if (live) request_remote_control(supervisor, slot, false);
    } else {
        set_remote_control(slot.live, RemoteControl::Off{});
    }
    // Reached even when the session was already off: switching off then still makes new sessions
    // start without remote control.
    result.default_off = true;
    return result;
}

}  // namespace

std::expected<void, CommandError> set_remote(Supervisor& supervisor, std::string const& session_id, bool on) {
    AgentId agent{};
    bool must_start = false;
    {
        auto state = supervisor.lock();
        SessionSlot const* slot = TRY(find_session(*state, session_id));
        agent = slot->live.session.agent;
        // The same three fields are read again in switch_remote. This first look only decides
        // whether the agent's program must be found beforehand, which happens without the lock.
        must_start = on && slot->runner == nullptr && !slot->starting && !slot->start_hold;
    }
    if (!adapter_for(agent).can_remote_control()) return std::unexpected(no_remote_control(agent));
    // Nothing changes when the agent cannot run.
    if (must_start) TRY(runner_for_agent(supervisor, agent));

    bool start_process = false;
    {
        auto state = supervisor.lock();
        // The session may have gone or changed while the lock was free, so the slot is looked up
        // again and the table applied to its present state.
        SessionSlot* slot = TRY(find_session(*state, session_id));
        agent = slot->live.session.agent;
        RemoteSwitch const change = switch_remote(supervisor, *state, *slot, on);
        if (change.changed) {
            supervisor.session_changed(*state, *slot);
            supervisor.publish_sessions(*state, session_id);
            if (change.default_off) supervisor.set_remote_control_default(*state, false, std::nullopt);
        }
        start_process = change.start_process;
    }
    // Once the process is up, the start finds the state turning on and asks the agent.
    if (start_process) (void)spawn_session_restart(supervisor, session_id, agent);
    return {};
}

std::expected<void, CommandError> open_remote(Supervisor& supervisor, std::string const& session_id) {
    std::string address;
    {
        auto state = supervisor.lock();
        SessionSlot const* slot = TRY(find_session(*state, session_id));
        auto const& remote = slot->live.session.remote;
        // An unset record, and any state other than on or turning off, ends in the not-pending
        // error.
        if (auto const* turned_on = remote ? std::get_if<RemoteControl::On>(&*remote) : nullptr)
            address = turned_on->url;
        else if (auto const* turning_off = remote ? std::get_if<RemoteControl::TurningOff>(&*remote) : nullptr)
            address = turning_off->url;
        else
            return std::unexpected(
                CommandError::make(ErrorCode::NotPending, "Remote Control is not on for this session."));
    }
    // Only a secure web address goes to the opener, whatever the stored record holds.
    if (!address.starts_with("https://"))
        return std::unexpected(CommandError::internal("That remote control has no web address."));
    if (auto failure = supervisor.host().open_target(address))
        return std::unexpected(CommandError::internal(std::move(*failure)));
    return {};
}

std::expected<void, CommandError> set_remote_default(Supervisor& supervisor, AgentId agent, bool on) {
    if (!adapter_for(agent).can_remote_control()) return std::unexpected(no_remote_control(agent));
    auto state = supervisor.lock();
    supervisor.set_remote_control_default(*state, on, std::nullopt);
    return {};
}

std::expected<void, CommandError> set_chrome(Supervisor& supervisor, std::string const& session_id, bool on) {
    // Declared outside the block so that what was let go outlives the lock and is dealt with after
    // it.
    std::optional<BringUpLetGo> let_go;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = TRY(find_session(*state, session_id));
        AgentAdapter const& adapter = adapter_for(slot->live.session.agent);
        if (!adapter.can_chrome())
            return std::unexpected(CommandError::make(ErrorCode::NotImplemented,
                                                      fmt::format("{} cannot use Chrome.", adapter.display_name())));
        // A session without a Chrome record is left without one, and an unchanged value does not
        // mark the session dirty.
        if (auto& chrome = slot->live.session.chrome; chrome && chrome->on != on) {
            chrome->on = on;
            slot->live.dirty = true;
        }
        // Comes after the record is written, so a restarted process finds the new setting. It runs
        // even if the value was already right.
        let_go = let_go_if_idle(*slot);
        supervisor.session_changed(*state, *slot);
        supervisor.publish_sessions(*state, session_id);
    }
    let_go_and_restart(supervisor, session_id, std::move(let_go));
    return {};
}

std::vector<SessionReference> chrome_default(Supervisor& supervisor) {
    std::vector<SessionReference> references;
    auto state = supervisor.lock();
    // A session without a Chrome record counts as not on.
    for (auto const& [id, slot] : state->sessions)
        if (!slot.archived && slot.live.session.chrome && slot.live.session.chrome->on)
            references.push_back(SessionReference::of(slot.live.session));
    return references;
}

}  // namespace corvane
