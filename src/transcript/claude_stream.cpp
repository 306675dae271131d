/*
 * Applies one JSON message of the agent's stream to the live session. Each object message first
 * passes before_dispatch, which settles what a new conversation or a result changes, and is then
 * routed by `type` and, for system messages, by `subtype` to a handler here or in the task code.
 * The handlers talk to each other only through LiveSession: flags such as turn_answered,
 * working_unprompted and woken_by_wakeup, set by one message, decide how a later one is read.
 * Messages therefore have to be applied in the order they arrived.
 */
#include "transcript/claude_stream.hpp"

#include <algorithm>
#include <chrono>

#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/ids.hpp"
#include "util/pull_request_links.hpp"
#include "util/rate_limits.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

// How close a wakeup must be for the agent's running loop to count as woken by it.
constexpr auto wakeup_soon = std::chrono::seconds(5);
// The length of the agent's own conversation ids.
constexpr std::size_t conversation_id_length = 36;

// `detail` is filled only for Failed and PolicyDisabled, and only with text that is more than
// white space.
struct BridgeState {
    enum class Kind : std::uint8_t { Connected, Failed, PolicyDisabled } kind;
    std::optional<std::string> detail;
};

// Gives nothing for a missing or unfamiliar state, or for a `detail` that is neither string nor
// null, so such a report leaves the remote control state as it was.
[[nodiscard]] std::optional<BridgeState> read_claude_system_state(Json const& message) {
    auto const state = string_at(message, "state");
    if (!state) return std::nullopt;
    BridgeState bridge{};
    if (*state == "connected")
        bridge.kind = BridgeState::Kind::Connected;
    else if (*state == "failed")
        bridge.kind = BridgeState::Kind::Failed;
    else if (*state == "policy_disabled")
        bridge.kind = BridgeState::Kind::PolicyDisabled;
    else
        return std::nullopt;
    if (auto const* detail = member(message, "detail")) {
        if (!detail->is_string() && !detail->is_null()) return std::nullopt;
        if (detail->is_string() && bridge.kind != BridgeState::Kind::Connected) {
            auto const text = detail->get_ref<std::string const&>();
            // Trimming serves only the test for emptiness; the text itself is kept with its
            // spaces.
            if (!trim_white_space(text).empty()) bridge.detail = text;
        }
    }
    return bridge;
}

// What a report does depends on the present state, and a session without a remote state ignores
// it. The On branch is tested before the policy branch, so PolicyDisabled while On acts like a
// failure: it stops the remote control and sets no policy flag.
void apply_bridge_state(LiveSession& live, BridgeState const& bridge) {
    auto const& remote = live.session.remote;
    if (!remote) return;
    using Kind = BridgeState::Kind;
    if (bridge.kind == Kind::Connected) {
        // On needs a url, so Stopped goes back to On only when the last one is still kept.
        if (std::holds_alternative<RemoteControl::Stopped>(*remote) && live.remote_last_url)
            set_remote_control(live, RemoteControl::On{*live.remote_last_url});
    } else if (std::holds_alternative<RemoteControl::On>(*remote)) {
        // A report without detail leaves the state On.
        if (bridge.detail) set_remote_control(live, RemoteControl::Stopped{bridge.detail});
    } else if (bridge.kind == Kind::PolicyDisabled) {
        if (std::holds_alternative<RemoteControl::TurningOn>(*remote)) {
            live.remote_policy_blocked = true;
        } else if (auto const* refused = std::get_if<RemoteControl::Refused>(&*remote); refused && !refused->policy) {
            // Only a refusal not yet put down to policy gets here, so a repeated report changes
            // nothing. The new Refused takes over the words of the old one.
            live.remote_policy_blocked = true;
            set_remote_control(live, RemoteControl::Refused{true, refused->words});
        }
    }
}

// Works out why the agent's loop is running again: an answered turn has resumed, or the agent
// works without a prompt. idle_person_message is cleared even when the rest is skipped.
void note_stream_running(LiveSession& live) {
    live.idle_person_message = false;
    if (!live.idle_reported || live.without_process) return;
    // A running loop is ordinary while a turn is in flight and unanswered: turns_in_flight 1 with
    // turn_answered false stops here, while 1 with true goes on as a resumed turn.
    if (!(live.turns_in_flight == 0 || live.turn_answered) || live.steers_at_stand_down || live.session.standing_down)
        return;
    if (live.turn_answered) {
        live.turn_answered = false;
        live.resumed_after_answer = true;
        return;
    }
    // The cause is already known here, so a wakeup is not credited, and hold_reply stays as it is.
    if (live.working_unprompted || live.woken_by_task) {
        live.woken_by_wakeup = false;
        live.working_unprompted = true;
        return;
    }
    live.woken_by_wakeup = wakeup_due_soon(live);
    // A monitor that belongs to a subagent does not count as a reason to hold the reply.
    bool const monitor_alone = std::ranges::any_of(live.session.background_commands,
                                                   [](BackgroundCommand const& c) { return c.monitor && !c.subagent; });
    if (monitor_alone || live.woken_by_wakeup) live.hold_reply = true;
    live.working_unprompted = true;
}

// Searches from the newest entry back. The pointer goes into live.entries, so use it before the
// entries change.
[[nodiscard]] entry::Unprompted const* latest_unprompted(LiveSession const& live) {
    for (std::size_t i = live.entries.size(); i-- > 0;)
        if (auto const* found = std::get_if<entry::Unprompted>(&live.entries[i])) return found;
    return nullptr;
}

// With no turn in flight, the message can show that work taken for a check-in was a person's
// doing, and the held reply is let go. With a turn in flight it is a steer the agent has now read,
// so its unread entry moves to the end of the transcript.
void person_message_on_stream(LiveSession& live, Json const& message) {
    if (live.turns_in_flight == 0) {
        live.idle_person_message = true;
        bool give_up = false;
        // Once unprompted work has begun, its entry can tell whether it was a check-in; before
        // that, only the wakeup mark or a wakeup close by can.
        if (live.unprompted_begun) {
            auto const* unprompted = latest_unprompted(live);
            give_up = (unprompted != nullptr && unprompted->checkin) || live.woken_by_wakeup;
        } else {
            give_up = live.woken_by_wakeup || wakeup_due_soon(live);
        }
        if (!give_up) return;
        // Cleared first, so that neither call below still finds a check-in due.
        live.due_checkin_ids.clear();
        live.woken_by_wakeup = false;
        amend_unprompted_entry(live, std::nullopt, Amend::Unchanged, Amend::No);
        release_held_reply(live);
        return;
    }
    auto const uuid = string_at(message, "uuid");
    if (!uuid) return;
    // Taken before anything moves: the id of the entry that stood last when the steer was read, or
    // nothing for an empty transcript.
    std::optional<std::string> last;
    if (!live.entries.empty()) last = live.entries.back().id();
    live.read_steers[std::string(*uuid)] = last;
    for (auto const& entry : live.entries) {
        auto const* found = std::get_if<entry::Message>(&entry);
        if (found == nullptr || !found->unread || found->agent_id != *uuid) continue;
        // The entry and the id to move behind are copied because the move changes the list both
        // come from. Returning straight afterwards keeps the loop from going on over the changed
        // list.
        entry::Message copy = *found;
        copy.unread = false;
        std::string const after = live.entries.back().id();
        move_entry_after(live, std::move(copy), after);
        return;
    }
}

// Files the task under its run_id; a later start with the same run_id replaces it. A message
// lacking the run, type or task id is skipped.
void note_started_task(LiveSession& live, Json const& message) {
    auto const run_id = nonempty_string_at(message, "run_id");
    auto const task_type = nonempty_string_at(message, "task_type");
    if (!run_id || !task_type) return;
    std::optional<std::string> label;
    // A blank name falls through to the command: workflow_name "  " with a tool call that runs
    // "make" gives the label "make".
    if (auto const name = string_at(message, "workflow_name"); name && !trim_white_space(*name).empty())
        label = std::string(trim_white_space(*name));
    else if (auto const call = string_at(message, "tool_use_id"))
        if (auto command = tool_call_command(live, std::string(*call)); command && !command->empty())
            label = std::move(command);
    auto const purpose =
        command_purpose(string_at(message, "description").value_or(""), label.value_or("")).value_or("");
    auto const task_id = string_at(message, "task_id");
    if (!task_id) return;
    live.started_tasks[*run_id] =
        StartedTask{std::string(*task_id), *task_type, purpose, std::move(label), std::nullopt};
}

// Steps 1 to 4 look at every message before its own handling; gives whether a Cleared entry was made.
bool before_dispatch(LiveSession& live, Json const& message, bool new_conversation) {
    auto const type = string_at(message, "type");
    bool const is_result = type == "result";
    bool cleared = false;
    if (new_conversation) {
        live.follow_up_due = true;
        // Taken out rather than read, so one pending prompt can make at most one Cleared entry.
        auto const prompt = std::exchange(live.pending_clear_prompt, std::nullopt);
        if (prompt && is_result) {
            entry::Cleared entry{"clear-" + new_random_id(*live.clock), now_timestamp(*live.clock)};
            live.open_messages.erase(std::nullopt);
            // The entry belongs right behind the prompt. With the prompt at index 3 of 6 it goes
            // before entry 4; with the prompt at index 5, or no longer found, it is simply
            // upserted.
            auto const index = entry_index(live.entries, *prompt);
            if (index && *index + 1 < live.entries.size())
                insert_entry_before(live, std::move(entry), std::string(live.entries[*index + 1].id()));
            else
                upsert_entry(live, std::nullopt, std::move(entry));
            cleared = true;
        }
    }
    if (is_result) {
        // A result that follows an interrupt request or comes during a stand-down leaves the marks
        // alone.
        if (!live.interrupt_requested && !live.session.standing_down && live.runner_names_steers)
            for (auto& mark : live.prompt_marks) mark.taken = true;
        live.results_seen = true;
        finish_named_message_reading(live);
        if (auto const id = string_at(message, "session_id"); id && id->size() == conversation_id_length)
            live.conversation_confirmed = true;
    }
    if (type == "system" && string_at(message, "subtype") == "task_started") note_started_task(live, message);
    return cleared;
}

}  // namespace

// An overdue check-in counts too, as there is no lower bound. At 12:00:00 a fire_at of 12:00:05 is
// soon and 12:00:06 is not.
bool wakeup_due_soon(LiveSession const& live) {
    auto const limit = live.clock->wall_now() + wakeup_soon;
    return std::ranges::any_of(live.scheduled_check_ins,
                               [&](ScheduledCheckIn const& c) { return c.id.empty() && c.fire_at <= limit; });
}

void apply_claude_stream_message(LiveSession& live, Json const& message, bool new_conversation) {
    if (!message.is_object()) return;
    bool const cleared = before_dispatch(live, message, new_conversation);
    auto const type = string_at(message, "type");
    if (type == "rate_limit_event") {
        // An event that cannot be read keeps the limits known before.
        if (auto report = read_rate_limit_event(message)) live.rate_limits = std::move(*report);
        return;
    }
    if (type == "result") return apply_stream_result(live, message, cleared);
    if (type == "user") {
        // A user message with another origin, or with none, goes no further.
        auto const* origin = object_at(message, "origin");
        auto const kind = origin == nullptr ? std::nullopt : string_at(*origin, "kind");
        if (kind == "human")
            person_message_on_stream(live, message);
        else if (kind == "peer")
            note_peer_message(live, message);
        return;
    }
    if (type != "system") return;
    auto const subtype = string_at(message, "subtype");
    if (!subtype) return;
    // The optional is kept beside the string because a missing id becomes "", which must not be
    // looked up as a task.
    auto const task_text = string_at(message, "task_id");
    std::string const task_id(task_text.value_or(""));
    if (*subtype == "bridge_state") {
        if (auto const bridge = read_claude_system_state(message)) apply_bridge_state(live, *bridge);
        refresh_status(live);
    } else if (*subtype == "task_started") {
        // A start is routed by its task_type, since its id may not be recorded yet; the later
        // messages are routed by looking the id up, and what is neither workflow nor command goes
        // to the subagent handlers.
        auto const task_type = string_at(message, "task_type");
        if (task_type == "local_workflow") {
            start_workflow_task(live, message);
            refresh_status(live);
        } else if (task_type == "local_bash" || is_command_monitor_task(live, message)) {
            apply_command_task_message(live, message);
            refresh_status(live);
        } else {
            subagent_task_started(live, message);
        }
    } else if (*subtype == "task_updated" || *subtype == "task_notification") {
        if (task_text && is_workflow_task(live, task_id)) {
            apply_workflow_task_message(live, message);
            refresh_status(live);
        } else if (task_text && is_command_task(live, task_id)) {
            apply_command_task_message(live, message);
            refresh_status(live);
        } else if (*subtype == "task_updated") {
            subagent_task_updated(live, message);
        } else {
            subagent_task_ended(live, message);
        }
    } else if (*subtype == "task_progress") {
        if (task_text && is_workflow_task(live, task_id)) {
            apply_workflow_task_message(live, message);
            refresh_status(live);
        } else {
            subagent_task_progress(live, message);
        }
    } else if (*subtype == "session_state_changed") {
        auto const state = string_at(message, "state");
        if (state == "running") {
            note_stream_running(live);
            refresh_status(live);
        } else if (state == "idle") {
            clear_unprompted_work(live);
            refresh_status(live);
        }
    } else if (*subtype == "code_change_published") {
        // A published pull request changes nothing shown; the session's pull requests are read again.
        if (string_at(message, "provider") == "github")
            if (auto const url = string_at(message, "url"); url && pull_request_url(*url)) live.pr_refresh_due = true;
    }
}

}  // namespace corvane
