/*
 * Folds tool-call updates into per-call records and turns those records into transcript entries,
 * session card state and messages between peers. handle_tool_call_update merges an update into the
 * record in live.tool_calls, notifies the trackers that depend on it, then has
 * apply_tool_call_effects pick the entry form: peer message, card entry or plain tool entry. A
 * finished call with file changes also has the entries of its enclosing calls rebuilt. Updates for
 * one call can arrive repeatedly, so one-time effects are guarded by the status held before the
 * merge, by flags on the record, or by a lookup of the entry id. An absent transcript key means
 * the main transcript; a present one names the enclosing call.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "json/ascii.hpp"
#include "json/json.hpp"
#include "store/side_chat_files.hpp"
#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "transcript/updates.hpp"
#include "util/mcp_names.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

// How many enclosing calls a finished call's changes are offered to.
constexpr int enclosing_call_limit = 8;

// True just for the step from an open status to a closed one. A second Completed update has before
// == Completed and gives false, so work hung on this does not repeat.
[[nodiscard]] bool completes(ToolStatus before, ToolStatus after, bool or_failed) {
    bool const was_open = before == ToolStatus::Pending || before == ToolStatus::InProgress;
    return was_open && (after == ToolStatus::Completed || (or_failed && after == ToolStatus::Failed));
}

// Absent text and text that does not parse as JSON both give nullopt, so callers cannot tell the
// two apart.
[[nodiscard]] std::optional<Json> parsed(std::optional<std::string> const& text) {
    if (!text) return std::nullopt;
    auto value = json::parse_value(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The time a check-in fires, as the entry shows it.
[[nodiscard]] std::optional<std::string> due_text(ToolCallState const& call) {
    if (!call.check_in) return std::nullopt;
    return timestamp_text(call.check_in->fire_at);
}

// Values already recorded in call.check_in win over the raw input, which serves until a tool
// response has supplied them. Tools other than the two named here have no check-in.
[[nodiscard]] std::optional<CheckIn> tool_check_in(ToolCallState const& call) {
    Json const& input = call.raw_input;
    if (call.tool_name == "CronCreate") {
        CheckIn check_in;
        if (call.check_in) check_in.delay_seconds = call.check_in->delay_seconds;
        check_in.due = due_text(call);
        if (call.check_in)
            check_in.recurring = call.check_in->recurring;
        else if (auto const* recurring = member(input, "recurring"); recurring != nullptr && recurring->is_boolean())
            check_in.recurring = recurring->get<bool>();
        else
            check_in.recurring = true;
        return check_in;
    }
    if (call.tool_name != "ScheduleWakeup") return std::nullopt;
    CheckIn check_in;
    // A stop request carries no delay, due time or reason, even if the input has them.
    if (is_true_at(input, "stop")) {
        check_in.stop = true;
        return check_in;
    }
    if (call.check_in && call.check_in->delay_seconds) {
        check_in.delay_seconds = call.check_in->delay_seconds;
    } else if (auto const* delay = member(input, "delaySeconds"); delay != nullptr && delay->is_number()) {
        double const seconds = delay->get<double>();
        // NaN, infinite and negative delays are dropped, leaving the field unset. Others round to
        // the nearest second, so 2.5 becomes 3.
        if (std::isfinite(seconds) && seconds >= 0) {
            double const rounded = std::round(seconds);
            // As a double, this literal is 2 to the 64th, one above the largest uint64. Casting a
            // value that high would be undefined, so it is clamped to the maximum first.
            check_in.delay_seconds = rounded >= 18446744073709551615.0 ? std::uint64_t(-1)
                                                                       : static_cast<std::uint64_t>(rounded);
        }
    }
    check_in.due = due_text(call);
    // There is no command to compare with, so this keeps the first line of the reason, trimmed, or
    // nothing if it is blank.
    if (auto const reason = string_at(input, "reason")) check_in.reason = command_purpose(*reason, "");
    check_in.noop = is_true_at(input, "noop");
    return check_in;
}

// Builds the whole entry from the record each time, so nothing from an earlier entry needs
// merging. A monitor's target beats the reported title, and the bare tool name is the last resort.
[[nodiscard]] entry::Tool tool_entry(LiveSession& live, std::string const& call_id, ToolCallState const& call) {
    entry::Tool tool;
    tool.id = call_id;
    if (auto const target = monitor_target(call.tool_name, call.raw_input))
        tool.title = *target;
    else if (!call.title.empty())
        tool.title = call.title;
    else
        tool.title = call.tool_name.value_or("");
    tool.tool_kind = call.kind;
    tool.tool_name = call.tool_name;
    tool.status = call.status;
    tool.locations = call.locations;
    tool.at = call.at;
    tool.skill = call.skill;
    tool.purpose = background_command_text(call.tool_name, call.raw_input);
    // background_command_text covers just the shell tools, so a monitor's description is handled
    // here and dropped when it merely repeats the title's target.
    if (!tool.purpose && call.tool_name == "Monitor")
        if (auto const description = string_at(call.raw_input, "description"))
            tool.purpose = command_purpose(*description, monitor_target(call.tool_name, call.raw_input).value_or(""));
    tool.background = call.background;
    // The changes come from the call tree rather than this record alone, which is why a finished
    // inner call makes handle_tool_call_update rebuild the entries around it.
    tool.changes = call_tree_changes(live, call_id, call);
    tool.checkin = tool_check_in(call);
    return tool;
}

// The caller must have checked that call.tool_name is set, as it is dereferenced here. A batch
// update yields one entry per card with an id; other card tools yield a single entry.
void make_card_entries(LiveSession& live, std::string const& call_id, std::optional<std::string> const& key,
                       ToolCallState const& call, CorvaneAct act) {
    bool const completed = call.status == ToolStatus::Completed;
    auto& stored = live.tool_calls[call_id];
    if (call.tool_name->ends_with("__corvane_update_cards")) {
        auto const* cards = array_at(call.raw_input, "cards");
        if (cards == nullptr) return;
        // Stays unset when the output is missing, unreadable or has no list. For a completed call
        // that counts as no card landed, the same as an empty list.
        std::optional<std::vector<std::string>> landed;
        if (auto const output = parsed(call.output))
            if (auto const* list = array_at(*output, "landed")) {
                landed.emplace();
                for (auto const& element : *list)
                    if (auto const id = string_at(element, "id")) landed->emplace_back(*id);
            }
        auto const* project = member(call.raw_input, "projectId");
        std::vector<TranscriptEntry> built;
        for (auto const& element : *cards) {
            auto const card_id = nonempty_string_at(element, "id");
            if (!card_id) continue;
            // Each card is given the batch's projectId so that corvane_card_entry can read it like
            // the input of a single-card call.
            Json input = element;
            if (input.is_object() && project != nullptr) input["projectId"] = *project;
            // One call makes several entries, so the card id is added to keep their ids apart:
            // call t1 with card 7 gives t1#7.
            auto entry = corvane_card_entry(live, fmt::format("{}#{}", call_id, *card_id), CorvaneAct::Updated, input,
                                            call);
            // A completed batch may have failed for some cards, so success is narrowed to the ids
            // listed as landed. Before completion the entry keeps the call's own ok value.
            if (auto* corvane = std::get_if<entry::Corvane>(&entry); corvane && completed && corvane->ok)
                corvane->ok = landed && std::ranges::find(*landed, *card_id) != landed->end();
            built.push_back(std::move(entry));
        }
        // Acts are noted on the first completed pass, and the flag is set even if no card landed.
        // This must come before the entries are moved out below.
        if (completed && !stored.card_acts_noted) {
            for (auto const& entry : built)
                if (auto const* corvane = std::get_if<entry::Corvane>(&entry); corvane && corvane->card_id && corvane->ok)
                    note_card_act(live, corvane->project_id, *corvane->card_id, CorvaneAct::Updated, corvane->at,
                                  std::nullopt);
            live.tool_calls[call_id].card_acts_noted = true;
        }
        for (auto& entry : built) upsert_entry(live, key, std::move(entry));
        return;
    }
    auto entry = corvane_card_entry(live, call_id, act, call.raw_input, call);
    // Unlike the batch branch, the flag is set only once an act is really noted. A filed card's id
    // comes from the output, so a completed update without it leaves the act to be noted by a
    // later one.
    if (auto const* corvane = std::get_if<entry::Corvane>(&entry);
        completed && !stored.card_acts_noted && corvane && corvane->card_id && corvane->ok) {
        note_card_act(live, corvane->project_id, *corvane->card_id, act, corvane->at, corvane->note);
        live.tool_calls[call_id].card_acts_noted = true;
    }
    upsert_entry(live, key, std::move(entry));
}

// A bracketed suffix such as " [a1b2]" that agents add to a peer's name.
[[nodiscard]] std::string_view without_tag(std::string_view name) {
    // Returns the name unchanged unless it ends in a space and a bracketed tag of 1 to 16 ASCII
    // letters or digits. The result is a view into the caller's text.
    if (!name.ends_with(']')) return name;
    auto const open = name.rfind(" [");
    if (open == std::string_view::npos) return name;
    // The 3 covers the space and both brackets. For "ann [a1b2]", size 10 and open 3, the tag
    // starts at 5 and is 4 long.
    auto const tag = name.substr(open + 2, name.size() - open - 3);
    if (tag.empty() || tag.size() > 16 ||
        !std::ranges::all_of(tag, [](char c) {
            return json::is_ascii_alnum(c);
        }))
        return name;
    return name.substr(0, open);
}

[[nodiscard]] bool transcript_holds(LiveSession const& live, std::optional<std::string> const& key,
                                    std::string_view id) {
    return last_entry_in(live, key, id) != nullptr;
}

}  // namespace

// --- Readers of tool inputs ---------------------------------------------------------------------

std::optional<std::string> command_purpose(std::string_view description, std::string_view command) {
    // The whole description is compared, before it is cut to its first line, so a multi-line
    // description that merely starts with the command still counts as a purpose.
    if (trim_white_space(description) == trim_white_space(command)) return std::nullopt;
    auto line = description.substr(0, description.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto const trimmed = trim_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> background_command_text(std::optional<std::string> const& tool_name, Json const& input) {
    // An absent tool name compares unequal to both literals, so it also ends here.
    if (tool_name != "Bash" && tool_name != "PowerShell") return std::nullopt;
    auto const description = string_at(input, "description");
    if (!description) return std::nullopt;
    return command_purpose(*description, string_at(input, "command").value_or(""));
}

std::optional<std::string> monitor_target(std::optional<std::string> const& tool_name, Json const& input) {
    if (tool_name != "Monitor") return std::nullopt;
    std::optional<std::string_view> target = string_at(input, "command");
    // The socket address is a fallback for a missing command only. A command that is present but
    // blank gives no target, even if ws has a url.
    if (!target)
        if (auto const* ws = object_at(input, "ws")) target = string_at(*ws, "url");
    if (!target || trim_white_space(*target).empty()) return std::nullopt;
    return std::string(*target);
}

std::vector<std::string> user_message_uuids(Json const& message) {
    std::vector<std::string> uuids;
    // The list wins over the single field whenever it is present, even if it is empty or holds no
    // strings. Elements that are not strings are skipped.
    if (auto const* list = array_at(message, "user_message_uuids")) {
        for (auto const& element : *list)
            if (element.is_string()) uuids.push_back(element.get<std::string>());
    } else if (auto const one = string_at(message, "user_message_uuid")) {
        uuids.emplace_back(*one);
    }
    return uuids;
}

// An absent or unlisted status, such as one for a running task, gives nullopt rather than an end.
std::optional<CommandEnd> task_status_to_command_end(std::optional<std::string_view> status) {
    if (status == "completed") return CommandEnd::Finished;
    if (status == "failed") return CommandEnd::Failed;
    if (status == "killed" || status == "stopped") return CommandEnd::Stopped;
    return std::nullopt;
}

std::optional<SubagentState> task_status_to_subagent_state(std::optional<std::string_view> status) {
    // A completed task agent is idle, not done: it may be woken again.
    if (status == "completed") return SubagentState::Idle;
    if (status == "failed") return SubagentState::Failed;
    if (status == "killed" || status == "stopped") return SubagentState::Stopped;
    return std::nullopt;
}

// --- Tool-call updates ------------------------------------------------------------------------------

void handle_tool_call_update(LiveSession& live, Json const& update) {
    auto const id_text = string_at(update, "toolCallId");
    if (!id_text) return;
    std::string const call_id(*id_text);
    // Must be read before try_emplace below, which would make the answer true for any call.
    bool const known = live.tool_calls.contains(call_id);
    // Such an update becomes an error entry and returns before a record is created, so it leaves
    // no tool call behind.
    if (auto const server = failed_mcp_startup_server(update)) {
        add_error_entry(live, fmt::format("The {} server did not start in this session, so the agent cannot use it.",
                                          *server));
        return;
    }
    auto const parent = parent_key(update);
    auto [it, inserted] = live.tool_calls.try_emplace(call_id);
    if (inserted) it->second = new_tool_call(live);
    // The node has to be taken before the parent and the update are applied, since
    // note_call_tree_change is given this earlier state to compare with the new one.
    CallTreeNode const tree_node_before = call_tree_node(live, it->second);
    bool parent_learned = false;
    // The first parent learned is kept and later ones are ignored. The flag lets the subagent's
    // call count below rise once per call, even if the parent arrives in a later update.
    if (parent && !it->second.parent) {
        it->second.parent = parent;
        parent_learned = true;
    }
    // Saved before the merge overwrites it; the checks for a call that has just finished depend on
    // it.
    ToolStatus const before = it->second.status;
    apply_tool_call_update(it->second, update);
    {
        ToolCallState& call = it->second;
        auto const* claude = claude_meta(update);
        auto const* response = claude != nullptr ? member(*claude, "toolResponse") : nullptr;
        if (call.tool_name == "Skill") {
            if (auto const skill = nonempty_string_at(call.raw_input, "skill")) call.skill = skill;
        } else if (call.tool_name == "Bash") {
            if (is_true_at(call.raw_input, "run_in_background")) call.background = true;
        } else if (call.tool_name == "Monitor" && response != nullptr) {
            // Zero stands for a persistent monitor, which has no time limit. The mark is honoured
            // only when the response also carries a timeoutMs.
            if (auto const timeout = unsigned_at(*response, "timeoutMs"))
                call.monitor_timeout = is_true_at(*response, "persistent") ? 0 : *timeout;
        }
        if (response != nullptr) read_tool_check_in(call, *response, *live.clock);
        // An update without content or locations leaves the values from earlier updates in place.
        if (auto const* content = array_at(update, "content"))
            apply_file_changes(call, *content, live.folder_path, live.replay_update);
        if (auto const* locations = array_at(update, "locations"))
            call.locations = location_paths(*locations, live.folder_path);
    }
    note_call_tree_change(live, call_id, tree_node_before);
    // The record as this update left it. Nothing below changes what the entries read from it, except
    // a monitor's background mark, which its task may set before the entry is built: only a
    // monitor's record is copied; any other is read in place (its input and outputs are not copied
    // per update).
    std::optional<ToolCallState> monitor_copy;
    if (it->second.tool_name == "Monitor") monitor_copy = it->second;
    ToolCallState const& snapshot = monitor_copy ? *monitor_copy : it->second;

    // Held replies concern live, top-level calls only; nested calls and replayed updates cannot
    // release one.
    if (!snapshot.parent && !live.replay_update && live.hold_reply) {
        bool woken_turn = false;
        if (live.woken_by_wakeup && live.unprompted_begun)
            for (std::size_t i = live.entries.size(); i-- > 0;)
                if (auto const* unprompted = std::get_if<entry::Unprompted>(&live.entries[i])) {
                    woken_turn = unprompted->checkin;
                    break;
                }
        // In a turn begun by a check-in, the reply is released by a wakeup decision of real work,
        // a card tool, or a completed call with file changes. Other new calls just leave a mark.
        // In any other turn, the first update of a new call releases it at once.
        if (woken_turn) {
            if (snapshot.tool_name == "ScheduleWakeup") {
                auto const decision = wakeup_decision(snapshot);
                if (decision == WakeupDecision::NoOp)
                    live.wakeup_was_noop = true;
                else if (decision == WakeupDecision::RealWork)
                    release_held_reply(live);
            } else if (snapshot.tool_name && own_card_tool_kind(*snapshot.tool_name)) {
                release_held_reply(live);
            } else if (snapshot.status == ToolStatus::Completed && !tool_call_changes(snapshot).empty()) {
                release_held_reply(live);
            } else if (!known) {
                live.wakeup_did_other_work = true;
            }
        } else if (!known) {
            release_held_reply(live);
        }
    }

    follow_scheduled_check_ins(live, call_id, snapshot, before);
    // Only success stops the command: a failed TaskStop, or a repeat of a Completed update, leaves
    // the task alone.
    if (snapshot.tool_name == "TaskStop" && snapshot.status == ToolStatus::Completed &&
        completes(before, snapshot.status, false))
        if (auto const task_id = string_at(snapshot.raw_input, "task_id")) stop_task_command(live, std::string(*task_id));
    // This sync can set the monitor's background mark in the live record, which is why snapshot
    // was copied for monitors.
    if (snapshot.tool_name == "Monitor")
        for (auto const& task_id : tasks_of_tool_call(live, call_id)) sync_background_command(live, task_id);
    {
        auto const* claude = claude_meta(update);
        apply_artifact_call(live, snapshot, claude != nullptr ? member(*claude, "toolResponse") : nullptr);
    }

    // The call comes after the text so far in its transcript, so that transcript's open message is
    // dropped.
    live.open_messages.erase(snapshot.parent);
    // Failure counts as finishing here, so a failed call also marks the prompts as taken; a
    // repeated final status does not.
    if (!snapshot.parent && !live.replay_update && live.runner_names_steers &&
        completes(before, snapshot.status, true))
        for (auto& mark : live.prompt_marks) mark.taken = true;
    if (parent_learned) {
        auto const index = subagent_index(live, *snapshot.parent);
        ++live.session.subagents[index].tool_calls;
        live.dirty = true;
    }
    if (snapshot.tool_name == "Agent" || snapshot.tool_name == "Task") update_subagent_from_call(live, call_id, snapshot);
    record_card_writes(live, call_id, snapshot);
    // Decided once, at completion, from the parent's background flag at that moment. While the
    // answer is not Unknown, later updates keep it even if the subagent's flag changes.
    if (snapshot.status == ToolStatus::Completed && snapshot.in_background_subagent == InBackground::Unknown &&
        snapshot.parent && *snapshot.parent != call_id) {
        bool const background = std::ranges::any_of(live.session.subagents, [&](Subagent const& s) {
            return s.id == *snapshot.parent && s.background;
        });
        // Takes a fresh node just before the background mark changes, so this second change to the
        // tree is reported on its own.
        CallTreeNode const node = call_tree_node(live, live.tool_calls[call_id]);
        live.tool_calls[call_id].in_background_subagent = background ? InBackground::Yes : InBackground::No;
        note_call_tree_change(live, call_id, node);
    }

    apply_tool_call_effects(live, call_id, snapshot.parent, snapshot);

    // Reads the mark from the live record, because a monitor's snapshot is a copy made before the
    // mark was set. Changes made in a background subagent are not carried up to the enclosing
    // calls.
    if (live.tool_calls[call_id].in_background_subagent != InBackground::Yes &&
        snapshot.status == ToolStatus::Completed && !tool_call_changes(snapshot).empty()) {
        std::string id = call_id;
        // Climbs from the finished call outwards. If c sits in b and b in a, finishing c rebuilds
        // b's entry in a's transcript, then a's in the main one. The limit and the self-parent
        // test keep a loop of parents from running forever.
        for (int level = 0; level < enclosing_call_limit; ++level) {
            auto const self = live.tool_calls.find(id);
            if (self == live.tool_calls.end() || !self->second.parent || *self->second.parent == id) break;
            std::string const parent_id = *self->second.parent;
            auto const enclosing = live.tool_calls.find(parent_id);
            if (enclosing == live.tool_calls.end()) break;
            ToolCallState const& enclosing_call = enclosing->second;
            std::optional<std::string> grand = enclosing_call.parent;
            // An enclosing call that names itself as parent is treated as top-level.
            if (grand == parent_id) grand.reset();
            apply_tool_call_effects(live, parent_id, grand, enclosing_call);
            id = parent_id;
        }
    }

    for (auto const& [task_id, task] : live.beside_work)
        if (task.tool_call_id == call_id) {
            // The id is copied and the loop left straight after the sync, so neither relies on
            // this element if beside_work changes during the call.
            std::string const key = task_id;
            sync_background_command(live, key);
            break;
        }
}

// --- Entries from tool calls ------------------------------------------------------------------------

void apply_tool_call_effects(LiveSession& live, std::string const& call_id, std::optional<std::string> const& key,
                             ToolCallState const& call) {
    // When no peer message could be recorded, for example because the send failed, the call falls
    // through and is shown as an ordinary tool entry.
    if (call.tool_name == "SendMessage" || call.tool_name == "SubagentHandback")
        if (record_peer_message(live, call_id, key, call)) return;
    if (call.tool_name)
        if (auto const act = own_card_tool_kind(*call.tool_name)) return make_card_entries(live, call_id, key, call, *act);
    upsert_entry(live, key, tool_entry(live, call_id, call));
}

void note_card_act(LiveSession& live, std::string const& project_id, std::string const& card_id, CorvaneAct act,
                   std::string const& at, std::optional<std::string> const& claim_note) {
    auto& cards = live.session.cards;
    // A card is identified by project and card id together, as the same card id may occur in two
    // projects.
    auto it = std::ranges::find_if(
        cards, [&](SessionCard const& card) { return card.project_id == project_id && card.card_id == card_id; });
    if (it == cards.end()) {
        cards.push_back(SessionCard{.project_id = project_id, .card_id = card_id});
        it = cards.end() - 1;
    }
    it->last_act = act;
    it->at = at;
    // Updates and comments leave the claim as it was. A new claim replaces the old note, even with
    // none, while filed stays set once true.
    if (act == CorvaneAct::Claimed) {
        it->holding = true;
        it->claim_note = claim_note;
    } else if (act == CorvaneAct::Released) {
        it->holding = false;
        it->claim_note.reset();
    } else if (act == CorvaneAct::Filed) {
        it->filed = true;
    }
    live.dirty = true;
}

std::optional<std::vector<std::string>> card_fields_set(Json const& input) {
    // These keys are not reported as changed fields. An input of id, status, title and body gives
    // body and title, in sorted order.
    static constexpr std::string_view left_out[] = {"id",        "cardId",    "status",    "version",
                                                    "projectId", "readProof", "actorKind", "statusReason"};
    if (!input.is_object()) return std::nullopt;
    std::vector<std::string> keys;
    for (auto const& item : input.items())
        if (std::ranges::find(left_out, item.key()) == std::end(left_out)) keys.push_back(item.key());
    // An input with nothing but left-out keys gives nullopt, never an empty list.
    if (keys.empty()) return std::nullopt;
    std::ranges::sort(keys);
    return keys;
}

TranscriptEntry corvane_card_entry(LiveSession const& live, std::string id, CorvaneAct act, Json const& input,
                                   ToolCallState const& call) {
    Json const result = parsed(call.output).value_or(Json());
    // The output may wrap the card in a "card" object or be the card itself; both forms are read
    // through the same pointer.
    Json const* card = object_at(result, "card");
    if (card == nullptr) card = &result;
    entry::Corvane entry;
    entry.id = std::move(id);
    entry.act = act;
    entry.project_id = nonempty_string_at(input, "projectId").value_or(live.session.project_id);
    // True for calls still pending or running too, so make_card_entries also requires completion
    // before it notes an act.
    entry.ok = call.status != ToolStatus::Failed;
    entry.at = call.at;
    // A card being filed has no id in the input, so it is known only once the output arrives.
    // Other acts name the card in the input, under either key.
    if (act == CorvaneAct::Filed) {
        entry.card_id = nonempty_string_at(*card, "id");
    } else {
        entry.card_id = nonempty_string_at(input, "id");
        if (!entry.card_id) entry.card_id = nonempty_string_at(input, "cardId");
    }
    entry.status = nonempty_string_at(input, "status");
    if (!entry.status && act == CorvaneAct::Filed) entry.status = nonempty_string_at(*card, "status");
    if (act == CorvaneAct::Filed) entry.title = nonempty_string_at(input, "title");
    if (act == CorvaneAct::Updated) {
        entry.status_reason = nonempty_string_at(input, "statusReason");
        entry.fields_set = card_fields_set(input);
    }
    if (act == CorvaneAct::Claimed) entry.note = nonempty_string_at(input, "note");
    if (act == CorvaneAct::Commented) entry.comment = nonempty_string_at(input, "body");
    return entry;
}

bool release_session_card(LiveSession& live, std::optional<std::string> const& project_id, std::string const& card_id) {
    for (auto& card : live.session.cards) {
        // Without a project id, the first held card with this id matches, whatever its project.
        // Cards that are not held are passed over.
        if (!card.holding || card.card_id != card_id || (project_id && card.project_id != *project_id)) continue;
        card.holding = false;
        card.claim_note.reset();
        card.watching = false;
        card.watched_to.reset();
        live.dirty = true;
        return true;
    }
    // Tells the caller that no held card matched and nothing changed.
    return false;
}

// --- Messages between peers -------------------------------------------------------------------------

TranscriptEntry const* last_entry_in(LiveSession const& live, std::optional<std::string> const& key,
                                     std::string_view id) {
    // Searches from the newest entry back. The pointer refers into the live list, so use it before
    // entries are added or removed.
    auto const last = [&](auto const& list) -> TranscriptEntry const* {
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (it->id() == id) return &*it;
        return nullptr;
    };
    if (!key) return last(live.entries);
    auto const it = live.keyed_transcripts.find(*key);
    return it == live.keyed_transcripts.end() ? nullptr : last(it->second);
}

void upsert_entry_closing_message(LiveSession& live, std::optional<std::string> const& key, TranscriptEntry entry) {
    live.open_messages.erase(key);
    upsert_entry(live, key, std::move(entry));
}

// Names are matched after dropping a bracketed tag, and "main" is tested first, so a subagent
// called main cannot be reached by that name.
Peer peer_for_name(LiveSession const& live, std::string_view name) {
    name = without_tag(name);
    if (name == "main") return peer::Main{};
    auto const& subagents = live.session.subagents;
    // Newest first, skipping those that are gone. If two share a name and the newer is gone, the
    // older one still present is chosen; the next loop accepts a gone one only when none is
    // present.
    for (auto it = subagents.rbegin(); it != subagents.rend(); ++it)
        if (it->name == name && !it->gone) return peer::Subagent{it->id};
    for (auto it = subagents.rbegin(); it != subagents.rend(); ++it)
        if (it->name == name) return peer::Subagent{it->id};
    // Names come before ids, so a task id or call id is tried only when no subagent has that name.
    for (auto const& subagent : subagents) {
        auto const task = live.agent_task_of_call.find(subagent.id);
        if ((task != live.agent_task_of_call.end() && task->second == name) || subagent.id == name)
            return peer::Subagent{subagent.id};
    }
    return peer::Other{std::string(name)};
}

// True means a Sent entry now stands for the call; false tells apply_tool_call_effects to show it
// as a plain tool entry.
bool record_peer_message(LiveSession& live, std::string const& call_id, std::optional<std::string> const& key,
                         ToolCallState const& call) {
    if (call.tool_name != "SendMessage" && call.tool_name != "SubagentHandback") return false;
    // A handback in the main transcript has no subagent to report from, so it is handled like a
    // normal send and needs a recipient.
    bool const handback = call.tool_name == "SubagentHandback" && key.has_value();
    Json const& input = call.raw_input;
    auto const to = string_at(input, "to");
    auto const message = trimmed_string_at(input, "message");

    if (live.peer_link && !key && !handback && to && *to == live.peer_link->name) {
        std::string const check = side_chat_deny_reason(live.peer_link->name);
        // A send to the linked peer is denied with a known reason and relayed from here instead. A
        // failed status together with that text therefore marks delivery, not an error.
        bool const delivered_by_us =
            call.status == ToolStatus::Failed &&
            ((call.result_text && call.result_text->find(check) != std::string::npos) ||
             (call.output && call.output->find(check) != std::string::npos));
        if (!delivered_by_us) return false;
        bool relayed = false;
        // The insert succeeds once per call id, so repeated updates do not send the message twice.
        // Replayed updates rebuild the entry but relay nothing.
        if (!live.replay_update) relayed = live.relayed_call_ids.insert(call_id).second;
        if (message) {
            upsert_entry(live, std::nullopt, entry::Sent{call_id, live.peer_link->peer, *message, call.at});
            if (relayed) live.peer_outbox.push_back(*message);
            return true;
        }
        if (relayed) add_error_entry(live, "Not delivered: the message was empty.");
        return false;
    }

    if (!message || call.status == ToolStatus::Failed) return false;
    // A handback goes to the main agent and does not need a "to" field.
    Peer recipient = peer::Main{};
    if (!handback) {
        auto const name = to ? trim_white_space(*to) : std::string_view();
        if (name.empty()) return false;
        recipient = peer_for_name(live, name);
    }
    upsert_entry(live, key, entry::Sent{call_id, recipient, *message, call.at});
    bool const to_main = std::holds_alternative<peer::Main>(recipient);
    auto const* to_subagent = std::get_if<peer::Subagent>(&recipient);
    // The Sent entry appears while the call is still open, but the recipient's copy waits for
    // completion. Recipients outside this session get no copy here.
    if (call.status == ToolStatus::Completed && (to_main || to_subagent != nullptr)) {
        std::string const id2 = (handback ? "report-" : "received-") + call_id;
        // The key of the transcript holding the call is also the id of the sending subagent; no
        // key means the main agent sent it.
        Peer const sender = key ? Peer{peer::Subagent{*key}} : Peer{peer::Main{}};
        std::optional<std::string> const target =
            to_main ? std::nullopt : std::optional<std::string>(to_subagent->subagent_id);
        if (handback) {
            // A repeated Completed update finds this id and adds nothing, which also keeps the
            // arrival time first recorded.
            if (!transcript_holds(live, std::nullopt, id2))
                upsert_entry_closing_message(live, std::nullopt,
                                             entry::Report{id2, sender, *message, now_timestamp(*live.clock)});
        } else if (!transcript_holds(live, target, id2)) {
            upsert_entry_closing_message(live, target,
                                         entry::Received{id2, sender, *message, now_timestamp(*live.clock)});
        }
    }
    return true;
}

void note_peer_message(LiveSession& live, Json const& message) {
    auto const* origin = object_at(message, "origin");
    if (origin == nullptr) return;
    // A JSON null counts as absent, so a message with parent_tool_use_id set to null is still
    // accepted.
    auto const present = [](Json const* value) { return value != nullptr && !value->is_null(); };
    // Messages tied to a tool call or sent by a task are left out; what remains is recorded as
    // coming from another session.
    if (present(member(message, "parent_tool_use_id")) || present(member(*origin, "senderTaskId"))) return;
    auto const body = trimmed_string_at(*origin, "body");
    if (!body) return;
    auto const name = trimmed_string_at(*origin, "name");
    std::optional<std::string_view> source = string_at(*origin, "msg_id");
    // The entry id needs a stable source to recognise a message seen before, so one with neither
    // msg_id nor uuid is dropped. A msg_id of m1 gives received-peer-m1.
    if (!source) source = string_at(message, "uuid");
    if (!source) return;
    std::string const id = "received-peer-" + std::string(*source);
    if (transcript_holds(live, std::nullopt, id)) return;
    upsert_entry_closing_message(live, std::nullopt,
                                 entry::Received{id, peer::Session{name}, *body, now_timestamp(*live.clock)});
}

}  // namespace corvane
