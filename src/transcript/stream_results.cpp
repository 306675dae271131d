// The "result" that ends each run of Claude Code's agent loop: the end of a stand-down, of a turn the
// person started, or of a stretch of work the agent began by itself.

#include <algorithm>

#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

[[nodiscard]] bool contains(std::vector<std::string> const& list, std::string_view text) {
    return std::ranges::find(list, text) != list.end();
}

// Empty when the result has no origin object or the origin has no kind.
[[nodiscard]] std::optional<std::string_view> origin_kind(Json const& message) {
    auto const* origin = object_at(message, "origin");
    return origin == nullptr ? std::nullopt : string_at(*origin, "kind");
}

// An absent kind equals none of these words, so a result without an origin is not automated.
// Neither is one of kind "human".
[[nodiscard]] bool is_automated(std::optional<std::string_view> kind) {
    return kind == "peer" || kind == "coordinator" || kind == "observer" || kind == "task-notification" ||
           kind == "observer-activity";
}

// The pointer leads into live.entries and must be used before anything changes the entries.
[[nodiscard]] entry::Unprompted const* latest_unprompted(LiveSession const& live) {
    for (std::size_t i = live.entries.size(); i-- > 0;)
        if (auto const* found = std::get_if<entry::Unprompted>(&live.entries[i])) return found;
    return nullptr;
}

// Ends the stand-down because the agent reported its end, where end_wait_for does it for a wait.
// The caller refreshes the status.
void finish_stand_down(LiveSession& live) {
    live.session.standing_down = false;
    live.stood_down = true;
    // Has to be read before the list is cleared on the next line; messages already taken keep the
    // session active after the stand-down.
    live.steers_at_stand_down = !live.taken_steer_ids.empty();
    live.taken_steer_ids.clear();
    live.turn_answered = live.turns_in_flight != 0;
    clear_wake_marks(live);
    live.unprompted_begun = false;
    live.outcome_pending = false;
    live.session.outcome.reset();
    live.review_not_needed = true;
    live.dirty = true;
}

// Places the person's messages the result says the agent read; true when every taken message is named.
bool read_result_steers(LiveSession& live, std::vector<std::string> const& uuids) {
    // A taken message without an id can match nothing, so it stays and makes the answer false.
    // With A and B taken and only A named, B is left and the answer is false as well.
    std::erase_if(live.taken_steer_ids,
                  [&](std::optional<std::string> const& id) { return id && contains(uuids, *id); });
    // The ids are gathered first because the loop below moves entries while it works.
    std::vector<std::string> read;
    for (auto const& entry : live.entries)
        if (auto const* message = std::get_if<entry::Message>(&entry);
            message != nullptr && message->unread && message->agent_id && contains(uuids, *message->agent_id))
            read.push_back(message->id);
    std::erase_if(live.prompt_marks, [&](PromptMark const& mark) { return contains(read, mark.entry_id); });
    for (auto const& id : read) {
        auto const index = entry_index(live.entries, id);
        if (!index) continue;
        auto* message = std::get_if<entry::Message>(&live.entries[*index]);
        if (message == nullptr) continue;
        // A copy, because the pointer leads into live.entries, which the calls below change.
        entry::Message copy = *message;
        copy.unread = false;
        // Without the entry itself: the first agent message at or after its old place.
        std::optional<std::size_t> agent_at;
        for (std::size_t i = *index + 1; i < live.entries.size(); ++i)
            if (auto const* m = std::get_if<entry::Message>(&live.entries[i]);
                m != nullptr && m->role == Role::Claude) {
                agent_at = i;
                break;
            }
        std::size_t const others = live.entries.size() - 1;
        // The message is the sole entry, or the first with the agent's message right behind it. It
        // is in place already and there is no entry to put it after, so it is updated where it
        // stands.
        if (others == 0 || (agent_at && *agent_at == 1 && *index == 0)) {
            upsert_entry(live, std::nullopt, std::move(copy));
        } else if (!agent_at) {
            // No agent message follows, so it goes to the end. If it is already last, the entry
            // before it is the anchor, since it cannot be placed after itself; at least two
            // entries exist here.
            std::string const last =
                live.entries.back().id() == id ? live.entries[live.entries.size() - 2].id() : live.entries.back().id();
            move_entry_after(live, std::move(copy), last);
        } else {
            // The anchor is the entry just ahead of the agent's message. With the message at 2 and
            // the agent's at 5 it is 4; with the message at 4 it would be the message itself, so 3
            // is taken and the place stays the same.
            std::size_t const before = *agent_at - 1 == *index ? *agent_at - 2 : *agent_at - 1;
            move_entry_after(live, std::move(copy), std::string(live.entries[before].id()));
        }
    }
    return live.taken_steer_ids.empty();
}

// Gives the turn's own message the first id that nothing else accounts for: not an injected
// prompt, not a message taken but still unplaced, not one another entry already bears.
void attach_turn_message_uuid(LiveSession& live, std::vector<std::string> const& uuids) {
    if (!live.turn_message_id) return;
    auto const named_by_message = [&](std::string const& uuid) {
        return std::ranges::any_of(live.entries, [&](TranscriptEntry const& entry) {
            auto const* message = std::get_if<entry::Message>(&entry);
            return message != nullptr && message->agent_id == uuid;
        });
    };
    for (auto const& uuid : uuids) {
        if (live.injected_prompt_uuids.contains(uuid)) continue;
        if (std::ranges::find(live.taken_steer_ids, std::optional<std::string>(uuid)) != live.taken_steer_ids.end())
            continue;
        if (named_by_message(uuid)) continue;
        // Taken out before the entry is looked up, so the id is spent on this one attempt even if
        // the entry is gone or already has an agent id.
        std::string const id = *std::exchange(live.turn_message_id, std::nullopt);
        if (auto const index = entry_index(live.entries, id))
            if (auto const* message = std::get_if<entry::Message>(&live.entries[*index]);
                message && !message->agent_id) {
                entry::Message copy = *message;
                copy.agent_id = uuid;
                upsert_entry(live, std::nullopt, std::move(copy));
            }
        return;
    }
}

// What a result tells about the work it ends; `task` stays empty unless its run id matches a
// started task.
struct TaskContext {
    bool schedule = false;
    std::optional<MarkedTask> task;
};

// Consumes what it finds: the started task and its report are removed, so a second result with the
// same run id gets no task.
TaskContext result_task_context(LiveSession& live, Json const& message) {
    TaskContext context;
    auto const* origin = object_at(message, "origin");
    // A successful result without an origin counts as scheduled only if an earlier one had an
    // origin. Before that, a missing origin tells nothing, and reset_turn_tracking starts this
    // over.
    context.schedule =
        !message.contains("origin") && string_at(message, "subtype") == "success" && live.origin_result_seen;
    if (origin != nullptr && string_at(*origin, "kind") == "task-notification" &&
        string_at(*origin, "producer") == "session-task")
        if (auto const run_id = string_at(*origin, "runId"))
            if (auto const started = live.started_tasks.find(std::string(*run_id));
                started != live.started_tasks.end()) {
                // Moved out first, as the erase ends the iterator's life.
                StartedTask task = std::move(started->second);
                live.started_tasks.erase(started);
                std::optional<std::string> line;
                if (auto const report = live.task_reports.find(task.task_id); report != live.task_reports.end()) {
                    line = std::move(report->second);
                    live.task_reports.erase(report);
                }
                context.task = MarkedTask{std::move(task.task_type), std::move(task.purpose), std::move(task.label),
                                          std::move(line)};
            }
    if (origin != nullptr) live.origin_result_seen = true;
    return context;
}

// Adds the context to the newest unprompted entry. It must run before unprompted_begun is cleared,
// or the entry is left unmarked.
void mark_unprompted_task(LiveSession& live, TaskContext const& context) {
    if (!live.unprompted_begun) return;
    for (std::size_t i = live.entries.size(); i-- > 0;) {
        auto const* found = std::get_if<entry::Unprompted>(&live.entries[i]);
        if (found == nullptr) continue;
        entry::Unprompted copy = *found;
        // Marks are only added: a schedule flag once set stays, and a task already noted is not
        // replaced.
        copy.schedule = copy.schedule || context.schedule;
        if (!copy.task && context.task) copy.task = *context.task;
        if (!(copy == *found)) upsert_entry(live, std::nullopt, std::move(copy));
        return;
    }
}

// Claude Code's own words for a run that ended in an error (a refused request, a sign-in the
// service rejected); none for a run that went well or was stopped by its turn limit.
[[nodiscard]] std::optional<std::string> failure_text(Json const& message) {
    if (!is_true_at(message, "is_error") || string_at(message, "subtype") == "error_max_turns") return std::nullopt;
    if (auto const text = nonempty_string_at(message, "result")) return std::string(trim_white_space(*text));
    std::string joined;
    // Empty and non-string items are skipped: "a", "" and "b" become "a; b".
    if (auto const* errors = array_at(message, "errors"))
        for (auto const& error : *errors)
            if (error.is_string() && !error.get_ref<std::string const&>().empty())
                joined += (joined.empty() ? "" : "; ") + error.get<std::string>();
    if (!joined.empty()) return joined;
    // An error without any words still yields a text, since an empty optional means that nothing
    // failed.
    return std::string("Claude Code ended the turn with an error.");
}

// The due ids are cleared after the erase, which still reads them.
void drop_due_check_ins(LiveSession& live) {
    std::erase_if(live.scheduled_check_ins,
                  [&](ScheduledCheckIn const& check_in) { return contains(live.due_checkin_ids, check_in.call_id); });
    live.due_checkin_ids.clear();
    publish_check_ins(live);
}

}  // namespace

// Sorts out the results that end nothing, then closes the turn or the unprompted stretch. Past the
// check for taken messages both ways out refresh the status; the earlier returns leave the turn's
// flags as they were.
void apply_stream_result(LiveSession& live, Json const& message, bool cleared) {
    if (live.session.standing_down) {
        // During a stand-down a result with another terminal reason is swallowed, and the wait
        // goes on.
        if (string_at(message, "terminal_reason") == "completed") {
            finish_stand_down(live);
            refresh_status(live);
        }
        return;
    }
    auto const uuids = user_message_uuids(message);
    auto const kind = origin_kind(message);
    if (is_automated(kind) && uuids.empty()) {
        // A turn still waits for its answer, and an automated result that names no message of the
        // person's is not that answer.
        if (live.turns_in_flight != 0 && !live.turn_answered && !live.resumed_after_answer &&
            !live.steers_at_stand_down)
            return;
        auto const turns = unsigned_at(message, "num_turns");
        auto const* raw_turns = member(message, "num_turns");
        // raw_turns is looked at only once the count was read as 0, and the value must be written
        // as an integer.
        bool const no_turns = turns && *turns == 0 && raw_turns->is_number_integer();
        // A run of zero turns ends something only if unprompted or resumed work is open and
        // idleness was not yet reported.
        if (no_turns && (live.idle_reported || !(live.working_unprompted || live.resumed_after_answer))) return;
    }

    if (!live.taken_steer_ids.empty()) {
        if (live.interrupt_requested) {
            // Notes that the result has such a field at all; an empty array counts too.
            if (array_at(message, "user_message_uuids") != nullptr || string_at(message, "user_message_uuid"))
                live.interrupt_named_steers = true;
            // After an interrupt the result serves only to place the messages, so the answer is
            // ignored and the turn stays open.
            read_result_steers(live, uuids);
            return;
        }
        // Messages the agent took but did not name here are left to a later result, and the turn
        // stays open until then.
        if (!read_result_steers(live, uuids)) return;
    }

    attach_turn_message_uuid(live, uuids);
    live.taken_steer_ids.clear();
    // Removes the started task from its list, so it comes after the returns above: a result
    // dropped there leaves the task for a later one.
    TaskContext const context = result_task_context(live, message);
    // The turn's work may have opened or changed pull requests.
    live.pr_refresh_due = true;

    auto const* unprompted = latest_unprompted(live);
    // The stretch counts as a check-in's unless the result's kind gives it to an automated sender
    // or to a person; a missing kind leaves it with the check-in.
    bool const checkin_turn = live.unprompted_begun && unprompted != nullptr && unprompted->checkin &&
                              (!kind || !(is_automated(kind) || kind == "human"));
    // Kept aside because the flag is cleared below, before its last use is decided.
    bool const held = live.hold_reply;
    // A monitor woke the agent and nothing else came of it: no schedule, no task, no other work.
    bool const quiet_monitor_turn = kind == "task-notification" && held && !context.schedule && !context.task &&
                                    !live.wakeup_did_other_work && live.unprompted_begun && unprompted != nullptr &&
                                    !unprompted->monitors.empty();
    // Without a held reply the entry's event mark stays as it is. A quiet monitor turn, or a
    // check-in that did nothing, sets it to Yes and drops the reply; another held turn sets it to
    // No and its reply is shown.
    Amend event = Amend::Unchanged;
    bool drop_reply = false;
    if (quiet_monitor_turn) {
        event = Amend::Yes;
        drop_reply = true;
    } else if (checkin_turn && held) {
        event = live.wakeup_was_noop ? Amend::Yes : Amend::No;
        drop_reply = live.wakeup_was_noop;
    } else if (held) {
        event = Amend::No;
    }
    live.hold_reply = false;
    live.wakeup_did_other_work = false;
    live.wakeup_was_noop = false;
    live.woken_by_wakeup = false;
    live.idle_person_message = false;
    std::optional<std::string> origin;
    if (kind) origin = std::string(*kind);
    // These two calls work on the unprompted entry and have to come before unprompted_begun is
    // cleared below.
    amend_unprompted_entry(live, origin, event, Amend::Unchanged);
    mark_unprompted_task(live, context);
    if (checkin_turn || quiet_monitor_turn) drop_due_check_ins(live);

    if (drop_reply) {
        live.held_reply.reset();
    } else if (live.held_reply) {
        // The reply was kept back until now, so it becomes the last message here, and its outcome
        // is marked as pending before settle_turn_outcome runs.
        live.session.last_message = std::move(*live.held_reply);
        live.held_reply.reset();
        live.last_message_of.reset();
        live.outcome_pending = true;
    }

    live.cleared_this_turn = cleared;
    // A turn the person stopped ends with the prompt's reply, which follows this result: until then
    // it is still working, so the page sees one change, to the stopped ending.
    bool const stopped_turn = live.interrupt_requested && live.turns_in_flight != 0;
    // One turn in flight becomes answered. If it was interrupted it stays unanswered, and so
    // active. With none in flight the flag is false, which the branches below rely on.
    live.turn_answered = live.turns_in_flight != 0 && !stopped_turn;
    live.working_unprompted = false;
    live.resumed_after_answer = false;
    live.woken_by_task = false;
    live.unprompted_begun = false;
    live.stood_down = false;
    live.steers_at_stand_down = false;
    if (live.turns_in_flight == 0) cancel_open_compactions(live);

    if (drop_reply) {
        // A dropped reply leaves the stop reason and the outcome of the earlier work standing, so
        // the session settles back to where it was.
        live.dirty = true;
        refresh_status(live);
        return;
    }
    settle_turn_outcome(live);
    // A stopped run's error result is the stop, not a failure.
    auto const failure = live.interrupt_requested ? std::nullopt : failure_text(message);
    StopReason const stop = failure ? StopReason::Failed : StopReason::EndTurn;
    if (stopped_turn) {
        // The reply names the ending.
    } else if (!live.turn_answered) {
        // A run nobody prompted has no reply to carry its failure: the result writes it.
        if (failure) add_error_entry(live, *failure);
        // With stopped turns handled above, this branch means no turn is in flight. An interrupted
        // run that ends here is recorded as EndTurn, because its error text was set aside.
        if (live.session.stop_reason != stop) {
            live.session.stop_reason = stop;
            live.dirty = true;
        }
    } else if (!live.interrupt_requested && live.session.stop_reason != stop) {
        // The prompt's reply follows this result with the same ending; reading it now keeps the
        // page from seeing the answered turn as "finished" without a stop reason until then.
        live.session.stop_reason = stop;
        live.dirty = true;
    }
    // Comes after the stop reason is stored, since the state and the kind of notice are both
    // chosen from it.
    refresh_status(live);
}

}  // namespace corvane
