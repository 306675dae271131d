/*
 * Derives what a session is doing from its live counters, flags and task lists, and publishes the
 * answer in the Session fields. Code that changes those flags has to end in refresh_status:
 * begin_turn, reset_turn_tracking and end_wait_for do so themselves, while clear_unprompted_work
 * and mark_interrupt_requested leave it to their caller. refresh_status picks the state, raises
 * live.dirty when a published value moves, and queues a notice when the session comes to wait or
 * to need a review. The questions about rest, busyness and interrupt targets take the session as
 * const and read the same flags, each with its own idea of what still counts as work.
 */
#include "transcript/status.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agents/agent_adapter.hpp"
#include "transcript/live_session.hpp"
#include "transcript/turns.hpp"
#include "util/time_text.hpp"

namespace corvane {

namespace {

[[nodiscard]] bool is_running(Subagent const& subagent) { return subagent.state == SubagentState::Running; }

// A turn that counts as under way: sent and not yet answered, or work the agent does on its own.
[[nodiscard]] bool is_active(LiveSession const& live) {
    // turns_in_flight alone does not decide: with one turn in flight and turn_answered set, the
    // session is inactive unless one of the other flags holds.
    return live.without_process || (live.turns_in_flight > 0 && !live.turn_answered) || live.steers_at_stand_down ||
           live.working_unprompted || live.resumed_after_answer;
}

// A start still makes the session's folder or brings its agent up, its first prompt waiting for
// it: the session works, so that its card, its folder and the quit question count it.
[[nodiscard]] bool is_starting(LiveSession const& live) { return live.session.setup.has_value(); }

// An unknown id is not open, and `ended` outweighs the status: a call marked ended but still
// InProgress counts as closed.
[[nodiscard]] bool is_open_tool_call(LiveSession const& live, std::string const& id) {
    auto const it = live.tool_calls.find(id);
    return it != live.tool_calls.end() && !it->second.ended &&
           (it->second.status == ToolStatus::Pending || it->second.status == ToolStatus::InProgress);
}

// Work that goes on beside the turn and keeps the session busy once the turn has ended.
[[nodiscard]] bool beside_work_runs(LiveSession const& live) {
    Session const& session = live.session;
    if (std::ranges::any_of(session.subagents, [](Subagent const& s) { return s.background && is_running(s); }))
        return true;
    // Workflows count by being listed, whatever their progress, so one keeps the session busy
    // until it is taken out of the list.
    return command_task_runs(live) || !session.workflows.empty();
}

// The state of a session with no work left to show. The order decides: an outcome that needs input
// gives Waiting even after a cancelled turn or with review_not_needed set. No stop reason, or a
// cancelled one, gives Finished. Other endings, such as EndTurn or Failed, give Review unless
// review_not_needed is set.
[[nodiscard]] SessionState settled_state(LiveSession const& live) {
    Session const& session = live.session;
    if (session.outcome && session.outcome->kind == OutcomeKind::NeedsInput) return SessionState::Waiting;
    if (!session.stop_reason || *session.stop_reason == StopReason::Cancelled) return SessionState::Finished;
    if (live.review_not_needed) return SessionState::Finished;
    return SessionState::Review;
}

// Comparing first keeps dirty from being raised when nothing changed. T is deduced from both
// arguments, so they must have exactly the same type; this is why callers spell out
// std::optional<SetupStage>{} instead of passing std::nullopt.
template <typename T>
void store_if_changed(LiveSession& live, T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    live.dirty = true;
}

// A call that runs at the top level and is still pending or in progress.
[[nodiscard]] bool counts_as_candidate(LiveSession const& live, std::string const& tool_call_id) {
    if (live.not_backgroundable.contains(tool_call_id)) return false;
    auto const it = live.tool_calls.find(tool_call_id);
    if (it == live.tool_calls.end()) return false;
    auto const& call = it->second;
    // A call that names itself as its parent is top level too.
    bool const top_level = !call.parent || *call.parent == tool_call_id;
    return top_level && (call.status == ToolStatus::Pending || call.status == ToolStatus::InProgress);
}

// Whether a check-in that is not durable holds the session awake at `now`.
[[nodiscard]] bool check_in_holds(ScheduledCheckIn const& check_in, Clock::WallTime now) {
    if (check_in.durable) return false;
    // A recurring check-in holds for as long as it is listed. A single one holds until 60 seconds
    // after fire_at: at 59 seconds past it still does, at exactly 60 it no longer does.
    return check_in.recurring || check_in.fire_at + std::chrono::seconds(60) > now;
}

// A stopped remote control counts as busy just like one that is on or changing over; no remote at
// all does not.
[[nodiscard]] bool remote_control_busy(std::optional<RemoteControl> const& remote) {
    if (!remote) return false;
    return std::holds_alternative<RemoteControl::TurningOn>(*remote) ||
           std::holds_alternative<RemoteControl::On>(*remote) ||
           std::holds_alternative<RemoteControl::TurningOff>(*remote) ||
           std::holds_alternative<RemoteControlStopped>(*remote);
}

// Stricter than is_active: an answered turn still counted in turns_in_flight prevents rest, and so
// do a stand-down, a pending switch and an unanswered request.
[[nodiscard]] bool at_rest_apart_from_timers(LiveSession const& live) {
    if (live.without_process || live.turns_in_flight > 0) return false;
    if (live.steers_at_stand_down || live.working_unprompted || live.resumed_after_answer ||
        live.session.standing_down)
        return false;
    if (!live.pending_switches.empty() || !live.session.pending.empty()) return false;
    // Foreground and background subagents both count here, while beside_work_runs looks at
    // background ones alone.
    if (std::ranges::any_of(live.session.subagents, is_running)) return false;
    // A backgrounded task prevents rest even when its `running` flag is off; it has to leave
    // beside_work first. A subagent's task stops counting once its call is no longer known.
    for (auto const& [task_id, task] : live.beside_work)
        if (task.backgrounded && (!task.owned_by_subagent || live.tool_calls.contains(task.tool_call_id)))
            return false;
    return live.session.workflows.empty();
}

}  // namespace

std::vector<std::string> running_background_subagents(std::vector<Subagent> const& subagents) {
    std::vector<std::string> ids;
    for (auto const& subagent : subagents)
        if (subagent.background && is_running(subagent)) ids.push_back(subagent.id);
    return ids;
}

// What an interruption would reach, or nothing when the session is standing down or inactive. Main
// is returned only with a turn in flight and runner_interrupts_main set. With both, one running
// background subagent gives Main if agent_task_of_call knows it and All if not; without either of
// the two, it gives All.
std::optional<InterruptScope> busy_kind(LiveSession const& live) {
    if (live.session.standing_down || !is_active(live)) return std::nullopt;
    auto const running = running_background_subagents(live.session.subagents);
    bool const workflows = !live.session.workflows.empty();
    bool const in_flight = live.turns_in_flight > 0;
    if (!live.background_call_id && running.empty()) {
        if (!workflows) return InterruptScope::Turn;
        return in_flight && live.runner_interrupts_main ? InterruptScope::Main : InterruptScope::All;
    }
    if (!live.runner_interrupts_main || !in_flight) {
        // While background_call_id is set and Main is out of reach, no scope is reported although
        // the session is active.
        if (live.background_call_id) return std::nullopt;
        return InterruptScope::All;
    }
    if (live.background_call_id || workflows ||
        std::ranges::any_of(running, [&](std::string const& id) { return live.agent_task_of_call.contains(id); }))
        return InterruptScope::Main;
    return InterruptScope::All;
}

// Works in two steps: it forgets a background_call_id that no longer names a foreground call, then
// picks the one call that could be sent to the background now. The order matters because the
// second step skips the subagent whose id is still held there.
void refresh_backgroundable(LiveSession& live) {
    Session& session = live.session;
    if (live.background_call_id) {
        // Refers into the optional, so it must not be used once the reset below has run.
        std::string const& call = *live.background_call_id;
        bool const still_foreground =
            std::ranges::any_of(live.beside_work,
                                [&](auto const& item) {
                                    return !item.second.backgrounded && item.second.tool_call_id == call;
                                }) ||
            std::ranges::any_of(session.subagents,
                                [&](Subagent const& s) { return is_running(s) && !s.background && s.id == call; });
        if (!still_foreground) {
            live.background_call_id.reset();
            live.dirty = true;
        }
    }
    std::optional<std::string> candidate;
    // The same test as is_active but for without_process, which the condition below rules out
    // anyway.
    bool const turn_active = (live.turns_in_flight > 0 && !live.turn_answered) || live.steers_at_stand_down ||
                             live.working_unprompted || live.resumed_after_answer;
    if (adapter_for(session.agent).can_background_calls() && !live.background_off && !live.without_process &&
        turn_active) {
        // Commands come before subagents and the first match wins, so a subagent is considered
        // only when no command qualifies.
        for (auto const& [task_id, task] : live.beside_work)
            if (task.running && !task.backgrounded && counts_as_candidate(live, task.tool_call_id)) {
                candidate = task.tool_call_id;
                break;
            }
        if (!candidate)
            for (auto const& subagent : session.subagents)
                if (is_running(subagent) && !subagent.background && live.agent_task_of_call.contains(subagent.id) &&
                    subagent.id != live.background_call_id && counts_as_candidate(live, subagent.id)) {
                    candidate = subagent.id;
                    break;
                }
    }
    // With no candidate this stores an empty value, which withdraws the call offered before.
    store_if_changed(live, session.backgroundable, std::move(candidate));
}

bool command_task_runs(LiveSession const& live) {
    return std::ranges::any_of(live.beside_work, [&](auto const& item) {
        auto const& task = item.second;
        return task.backgrounded && task.running &&
               (!task.owned_by_subagent || live.tool_calls.contains(task.tool_call_id));
    });
}

// Safe to repeat: the derived fields are stored only when they differ, and a notice is queued only
// when the state moves.
void refresh_status(LiveSession& live) {
    Session& session = live.session;
    for (auto& subagent : session.subagents)
        if (!subagent.gone && (subagent.state == SubagentState::Done || subagent.state == SubagentState::Failed ||
                               subagent.state == SubagentState::Stopped)) {
            subagent.gone = true;
            live.dirty = true;
        }
    bool const b0 = beside_work_runs(live);
    // Work beside the turn keeps the session Working only after a normal or cancelled ending, or
    // before one is known. After Failed, a background subagent may still run and the session
    // settles all the same, normally to Review.
    bool const b = b0 && (!session.stop_reason || *session.stop_reason == StopReason::EndTurn ||
                          *session.stop_reason == StopReason::Cancelled);
    bool const a = is_active(live) || is_starting(live);
    // A held reply keeps an active session from showing as Working: with hold_reply set,
    // woken_by_wakeup off and nothing running beside it, the settled state stays in place. Work
    // beside it brings Working back.
    bool const h = live.hold_reply && !live.woken_by_wakeup;

    SessionState state;
    // An open request outranks everything else, so a session in the middle of a turn shows as
    // Waiting.
    if (!session.pending.empty())
        state = SessionState::Waiting;
    else if (a)
        state = b || !h ? SessionState::Working : settled_state(live);
    else
        state = b ? SessionState::Working : settled_state(live);

    // True when the work beside the turn is what keeps the session busy: no turn is active, or the
    // active one has its reply held.
    bool const free = b && (a ? h : true);
    // Narrower than is_active: unprompted work and a turn resumed after its answer are activity
    // but not answering.
    bool const answering = live.without_process ||
                           (live.turns_in_flight > 0 && !live.turn_answered && !live.resumed_after_answer) ||
                           live.steers_at_stand_down;
    // Must come before busy_kind below, which reads the background_call_id that this call may
    // reset.
    refresh_backgroundable(live);
    refresh_rewind_points(live);
    store_if_changed(live, session.free, free);
    store_if_changed(live, session.answering, answering);
    store_if_changed(live, session.interrupt, busy_kind(live));

    // The fields above can change while the state stays the same, so they are stored before this
    // return. state_since keeps the time the state was entered, as the lines below run on a move
    // only.
    if (state == session.state) return;
    session.state = state;
    session.state_since = now_timestamp(*live.clock);
    session.landed.reset();
    live.dirty = true;
    if (state == SessionState::Working || state == SessionState::Finished) return;
    NoticeKind kind = NoticeKind::Ask;
    if (state == SessionState::Review) {
        bool const failed = (session.stop_reason && *session.stop_reason == StopReason::Failed) ||
                            (session.outcome && session.outcome->kind == OutcomeKind::Failed);
        kind = failed ? NoticeKind::Failed : NoticeKind::Done;
    }
    // The notice is only queued here. Waiting gives Ask; Review gives Failed when either the stop
    // reason or the outcome says so, and Done otherwise.
    live.late_events.emplace_back(
        SessionEvent::Notice{session.id, session.project_id, kind, session.state_since, false});
}

// Counts the new turn and wipes what the last one left behind, then refreshes once at the end. In
// between, the fields contradict each other, so nothing may derive a status before the last line.
void begin_turn(LiveSession& live) {
    Session& session = live.session;
    ++live.turns_in_flight;
    live.interrupt_requested = false;
    live.interrupt_named_steers = false;
    live.unprompted_begun = false;
    live.woken_by_task = false;
    if (std::exchange(live.hold_reply, false)) live.dirty = true;
    live.held_reply.reset();
    live.turn_answered = false;
    live.resumed_after_answer = false;
    live.without_process = false;
    live.stood_down = false;
    live.steers_at_stand_down = false;
    store_if_changed(live, session.standing_down, false);
    // Clearing the setup ends is_starting, but the turn counted above already makes the session
    // active, so it does not drop out of Working in between.
    store_if_changed(live, session.setup, std::optional<SetupStage>{});
    live.open_messages.clear();
    // An old Failed left here would hide work beside the turn from refresh_status.
    store_if_changed(live, session.stop_reason, std::optional<StopReason>{});
    store_if_changed(live, session.outcome, std::optional<Outcome>{});
    store_if_changed(live, session.last_message, std::optional<SharedText>{});
    live.outcome_pending = false;
    live.pending_clear_prompt.reset();
    live.cleared_this_turn = false;
    refresh_status(live);
}

// Forgets what was tracked from the agent's stream but leaves turns_in_flight alone. With
// started_tasks emptied, a later result that names an earlier run finds no task to show.
void reset_turn_tracking(LiveSession& live) {
    live.idle_reported = false;
    live.idle_noted = false;
    live.results_seen = false;
    live.origin_result_seen = false;
    live.started_tasks.clear();
    live.task_reports.clear();
    live.background_call_id.reset();
    live.dirty = true;
    refresh_status(live);
}

void end_wait_for(LiveSession& live, std::uint64_t wait) {
    // A wait that ends late does nothing: if the session now stands down under token 8, a call
    // with 7 returns here, as does one that comes after the stand-down has ended.
    if (!live.session.standing_down || live.stand_down_token != wait) return;
    live.session.standing_down = false;
    live.stood_down = true;
    live.steers_at_stand_down = std::ranges::any_of(live.prompt_marks, [](PromptMark const& m) { return m.taken; });
    // Turns still counted are taken as answered, so they do not make the session active; a message
    // the agent had already taken still does, through steers_at_stand_down.
    live.turn_answered = live.turns_in_flight > 0;
    // Makes settled_state choose Finished instead of Review.
    live.review_not_needed = true;
    live.session.outcome.reset();
    live.dirty = true;
    refresh_status(live);
}

void clear_unprompted_work(LiveSession& live) {
    // Set even during a stand-down, while the other marks are then left for the end of the
    // stand-down to clear.
    live.idle_reported = true;
    if (live.session.standing_down) return;
    live.working_unprompted = false;
    live.woken_by_task = false;
    if (std::exchange(live.hold_reply, false)) live.dirty = true;
    live.held_reply.reset();
    // A turn that had resumed after its answer counts as answered again. With no turn in flight
    // the flag becomes false.
    if (std::exchange(live.resumed_after_answer, false)) live.turn_answered = live.turns_in_flight > 0;
    bool const turn_active = live.turns_in_flight > 0 && !live.turn_answered;
    // Work is still under way, so the marks for its entry and its outcome have to outlive this
    // call.
    if (live.without_process || turn_active || live.steers_at_stand_down) return;
    live.unprompted_begun = false;
    live.outcome_pending = false;
}

// Leaves out scheduled check-ins and remote control, which is_at_rest also takes into account.
bool is_at_rest_now(LiveSession const& live) { return at_rest_apart_from_timers(live); }

bool is_at_rest(LiveSession const& live) {
    if (!at_rest_apart_from_timers(live) || remote_control_busy(live.session.remote)) return false;
    // Read once, so that the check-ins are all judged against the same moment.
    auto const now = live.clock->wall_now();
    return std::ranges::none_of(live.scheduled_check_ins,
                                [&](ScheduledCheckIn const& check_in) { return check_in_holds(check_in, now); });
}

// The pointer leads into session.pending and must not be kept across a change to that list; it is
// null when no request has the id.
PendingRequest const* pending_request_exists(LiveSession const& live, std::string_view request_id) {
    for (auto const& request : live.session.pending)
        if (request.request_id() == request_id) return &request;
    return nullptr;
}

// Only leaves marks. apply_stream_result reads the flag to tell a stopped run from a failed one,
// and begin_turn clears it.
void mark_interrupt_requested(LiveSession& live) {
    live.interrupt_requested = true;
    if (std::ranges::any_of(live.session.pending,
                            [](PendingRequest const& r) { return std::holds_alternative<PendingRequest::Question>(r); }))
        live.question_at_interrupt = true;
    for (auto const& workflow : live.session.workflows) live.stop_requested.insert(workflow.id);
}

namespace {

[[nodiscard]] bool is_running_teammate(LiveSession const& live, std::string const& id) {
    return std::ranges::any_of(live.session.subagents,
                               [&](Subagent const& s) { return s.background && is_running(s) && s.id == id; });
}

// Whether the call runs inside a teammate's work: one of the calls it runs under is a background
// subagent that still runs. The chain is cut at the number of calls, so a loop of parents ends.
[[nodiscard]] bool inside_teammate(LiveSession const& live, std::string const& call_id) {
    // Follows the parents upwards. If c runs under b and b under a, where a is a running
    // background subagent, the second step finds it. The call itself is not tested, and a parent
    // that is not a known call ends the walk with false.
    auto call = live.tool_calls.find(call_id);
    for (std::size_t steps = 0; call != live.tool_calls.end() && steps <= live.tool_calls.size(); ++steps) {
        auto const& parent = call->second.parent;
        if (!parent || *parent == call->first) return false;
        if (is_running_teammate(live, *parent)) return true;
        call = live.tool_calls.find(*parent);
    }
    return false;
}

}  // namespace

// Returns task ids, not call ids: the calls decide which tasks are open and whose they are.
std::vector<std::string> interrupt_targets(LiveSession const& live) {
    auto const open = [&](std::string const& id) {
        if (!is_open_tool_call(live, id)) return false;
        // The call of a background subagent is no target, even while it is open.
        return std::ranges::none_of(live.session.subagents,
                                    [&](Subagent const& s) { return s.background && s.id == id; });
    };
    // The main agent's work only: what a teammate started goes on with the teammate. A task the
    // agent marks as a subagent's whose call names no subagent may be a teammate's too.
    auto const teammates_work = [&](BesideTask const& task) {
        if (inside_teammate(live, task.tool_call_id)) return true;
        if (!task.owned_by_subagent) return false;
        auto const call = live.tool_calls.find(task.tool_call_id);
        // A subagent's task stays a target when its call is known and has a real parent, since the
        // walk above found no running teammate over it.
        return call == live.tool_calls.end() || !call->second.parent || *call->second.parent == call->first;
    };
    std::vector<std::string> targets;
    for (auto const& [subagent_id, task_id] : live.agent_task_of_call)
        if (open(subagent_id) && !inside_teammate(live, subagent_id)) targets.push_back(task_id);
    for (auto const& [task_id, task] : live.beside_work)
        if (!task.backgrounded && open(task.tool_call_id) && task.tool_call_id != live.background_call_id &&
            !teammates_work(task))
            targets.push_back(task_id);
    // Gives the same order whatever order the two containers are walked in.
    std::ranges::sort(targets);
    return targets;
}

bool is_monitor_call(LiveSession const& live, std::string const& tool_call_id) {
    auto const it = live.tool_calls.find(tool_call_id);
    return it != live.tool_calls.end() && it->second.tool_name == "Monitor";
}

}  // namespace corvane
