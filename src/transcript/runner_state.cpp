/*
 * Brings a live session into the state it has once its agent process is gone, and adds the
 * transcript entries that mark restarts and interruptions. The reset first settles what was
 * waiting on the process, then ends subagents, tool calls and background work, and refreshes the
 * status last. Changes to the `session` record set `dirty`, while most of the live bookkeeping is
 * reset without it.
 */
#include <algorithm>
#include <utility>

#include "transcript/choices.hpp"
#include "transcript/entries.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/ids.hpp"
#include "util/time_text.hpp"

namespace corvane {

// The remembered address and the policy mark are updated before the comparison, so they are right
// even when the state itself is unchanged.
void set_remote_control(LiveSession& live, RemoteControl state) {
    if (std::holds_alternative<RemoteControl::Off>(state))
        live.remote_last_url.reset();
    else if (std::holds_alternative<RemoteControl::TurningOn>(state))
        live.remote_policy_blocked = false;
    else if (auto const* on = std::get_if<RemoteControl::On>(&state))
        live.remote_last_url = on->url;
    // Two states are the same when they hold the same words, address and policy.
    if (live.session.remote && *live.session.remote == state) return;
    live.session.remote = std::move(state);
    live.dirty = true;
}

// Of these marks just `hold_reply` sets `dirty`, and only if it was on.
void clear_wake_marks(LiveSession& live) {
    live.working_unprompted = false;
    live.resumed_after_answer = false;
    live.woken_by_task = false;
    if (std::exchange(live.hold_reply, false)) live.dirty = true;
    live.held_reply.reset();
    live.wakeup_did_other_work = false;
    live.wakeup_was_noop = false;
}

void reset_runner_state(LiveSession& live) {
    Session& session = live.session;
    finish_named_message_reading(live);

    // A control that was on or coming on becomes `Stopped`, one being turned off ends as `Off`,
    // and other states stay as they are.
    if (session.remote) {
        if (std::holds_alternative<RemoteControl::TurningOn>(*session.remote) ||
            std::holds_alternative<RemoteControl::On>(*session.remote))
            set_remote_control(live, RemoteControl::Stopped{});
        else if (std::holds_alternative<RemoteControl::TurningOff>(*session.remote))
            set_remote_control(live, RemoteControl::Off{});
    }
    // Needed on its own, because moving to `Stopped` leaves the address in place.
    live.remote_last_url.reset();

    clear_wake_marks(live);

    live.scheduled_check_ins.clear();
    // Comes after the clearing, so that the empty list is what gets published.
    publish_check_ins(live);

    live.idle_reported = false;
    live.results_seen = false;
    live.origin_result_seen = false;
    live.started_tasks.clear();
    live.task_reports.clear();
    live.pending_clear_prompt.reset();
    live.cleared_this_turn = false;
    // No answer will come for a switch sent to a process that is gone: each is settled with what the
    // agent reported meanwhile.
    while (!live.pending_switches.empty()) apply_config_options(live, live.pending_switches.front().change_no, std::nullopt);

    live.mode_switch_by_person = false;
    live.stood_down = false;
    live.steers_at_stand_down = false;
    live.runner_interrupts_main = false;
    if (std::exchange(session.standing_down, false)) live.dirty = true;

    cancel_open_compactions(live);
    // Has to run before the loop below, which sets `gone` but changes only the `Idle` state;
    // running ones are `Failed` by then, background ones included.
    end_running_subagents(live, SubagentState::Failed, true);
    for (auto& subagent : session.subagents) {
        // Skipping those already gone lets a second reset leave them and `dirty` alone.
        if (subagent.gone) continue;
        if (subagent.state == SubagentState::Idle) subagent.state = SubagentState::Done;
        subagent.gone = true;
        live.dirty = true;
    }
    // Calls the process left running never finish now.
    fail_all_open_tool_calls(live);
    fail_open_tool_entries(live);
    forget_background_work(live);
    // The tables of ended tasks wait for messages a gone process never sends.
    live.command_tasks.clear();
    live.ended_workflow_tasks.clear();

    if (!session.pending.empty()) {
        session.pending.clear();
        live.dirty = true;
    }
    refresh_status(live);
}

// Rewinding treats this entry as an aside, so a restart between an agent message and its answer
// does not cost the rewind point.
void add_restarted_entry(LiveSession& live, std::optional<std::string> const& before) {
    insert_entry_before(live, entry::Restarted{"rs-" + new_random_id(*live.clock), now_timestamp(*live.clock)}, before);
}

void add_restart_cancelled_entry(LiveSession& live, std::vector<BesideWork> work) {
    upsert_entry(live, std::nullopt,
                 entry::RestartCancelled{"rc-" + new_random_id(*live.clock), std::move(work), now_timestamp(*live.clock)});
}

// Adds nothing unless the turn is standing down or has stood down. The token is returned only in
// the first case; after a finished stand-down the entry is added and the result is still empty.
std::optional<std::uint64_t> add_interrupted_entry(LiveSession& live) {
    Session const& session = live.session;
    if (!session.standing_down && !live.stood_down) return std::nullopt;
    live.open_messages.erase(std::nullopt);
    // Set only when workflows remain and no background subagent is running.
    bool const workflow = !session.workflows.empty() && running_background_subagents(session.subagents).empty();
    upsert_entry(live, std::nullopt,
                 entry::Interrupted{"int-" + new_random_id(*live.clock), workflow, now_timestamp(*live.clock)});
    if (session.standing_down) return live.stand_down_token;
    return std::nullopt;
}

}  // namespace corvane
