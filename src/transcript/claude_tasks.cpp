// Claude Code's tasks that outlive their tool call: shell commands and monitors (kept in
// `beside_work`, shown as the session's background commands, ended with a Command entry), the links
// between those tasks and later tool calls, and the tasks of subagents.

#include <algorithm>
#include <filesystem>

#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "transcript/status.hpp"
#include "transcript/updates.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

// A monitor stopped this close to its time limit ran out rather than being stopped.
constexpr auto ran_out_slack = std::chrono::seconds(2);

// Null for an unknown call. The pointer goes into live.tool_calls, so do not hold it across an
// erase of that call.
[[nodiscard]] ToolCallState const* find_call(LiveSession const& live, std::string const& call_id) {
    auto const it = live.tool_calls.find(call_id);
    return it == live.tool_calls.end() ? nullptr : &it->second;
}

[[nodiscard]] std::optional<std::string_view> status_at(Json const& message, std::string_view key) {
    return string_at(message, key);
}

// An update carries its status inside `patch`, while a notification has it at the top level, where
// status_at reads it.
[[nodiscard]] std::optional<std::string_view> patch_status(Json const& message) {
    auto const* patch = object_at(message, "patch");
    return patch == nullptr ? std::nullopt : string_at(*patch, "status");
}

[[nodiscard]] bool patch_backgrounds(Json const& message) {
    auto const* patch = object_at(message, "patch");
    return patch != nullptr && is_true_at(*patch, "is_backgrounded");
}

// A missing count gives nothing rather than 0, so callers keep the number they had.
[[nodiscard]] std::optional<std::uint64_t> total_tokens(Json const& message) {
    auto const* usage = object_at(message, "usage");
    return usage == nullptr ? std::nullopt : unsigned_at(*usage, "total_tokens");
}

// Whether `path` lies inside `folder`, compared whole component by whole component.
[[nodiscard]] bool lies_inside(std::filesystem::path const& path, std::filesystem::path const& folder) {
    // Whole components are needed because a text prefix is not enough: "/work/app2/x" starts with
    // "/work/app", but "app2" differs from "app". A path equal to the folder counts as inside, and
    // an empty folder would match every path, so callers rule that out first.
    auto p = path.begin();
    for (auto const& part : folder) {
        if (part.empty()) continue;  // a trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// The running task of a subagent, by the message's "task_id".
[[nodiscard]] std::optional<std::size_t> subagent_of_task(LiveSession const& live, Json const& message) {
    // Goes from the task to its call through agent_task_of_call, then from the call to the
    // subagent with that id. The index holds only until the list of subagents changes.
    auto const task_id = string_at(message, "task_id");
    if (!task_id) return std::nullopt;
    for (auto const& [call_id, task] : live.agent_task_of_call) {
        if (task != *task_id) continue;
        auto const& subagents = live.session.subagents;
        for (std::size_t i = 0; i < subagents.size(); ++i)
            if (subagents[i].id == call_id) return i;
        // The task can be linked to a call before that call has a subagent in the list; this
        // counts as not found.
        return std::nullopt;
    }
    return std::nullopt;
}

// Records the end even if no subagent is listed for the call, so that background_subagent does not
// set an ended task running again. The record lasts until subagent_task_started sees the same task
// id.
void note_ended_task_state(LiveSession& live, Json const& message, std::optional<SubagentState> state) {
    auto const task_id = string_at(message, "task_id");
    if (!task_id || !state) return;
    for (auto const& [call_id, task] : live.agent_task_of_call)
        if (task == *task_id) {
            live.ended_task_states[std::string(*task_id)] = *state;
            // The call's task has ended: it is no longer one to stop with an interrupt.
            if (auto const call = live.tool_calls.find(call_id); call != live.tool_calls.end())
                call->second.ended = true;
            return;
        }
}

// Only a running subagent can end, so when an update and a notification both report the end, the
// first one's state and time stay.
void end_subagent(LiveSession& live, std::size_t index, SubagentState state) {
    auto& subagent = live.session.subagents[index];
    if (subagent.state != SubagentState::Running) return;
    subagent.state = state;
    subagent.ended_at = now_timestamp(*live.clock);
    live.dirty = true;
}

// Marks the subagent as background and, if it no longer counts as running, sets it running again,
// because a call that moved to the background goes on working. A failed call or a task already
// known to have ended prevents this.
void background_subagent(LiveSession& live, std::size_t index, Json const& message) {
    auto& subagent = live.session.subagents[index];
    if (!subagent.background) {
        subagent.background = true;
        live.dirty = true;
    }
    auto const call = find_call(live, subagent.id);
    if (call != nullptr && call->status == ToolStatus::Failed) return;
    if (auto const task_id = string_at(message, "task_id");
        task_id && live.ended_task_states.contains(std::string(*task_id)))
        return;
    if (subagent.state == SubagentState::Running) return;
    subagent.state = SubagentState::Running;
    // The end time and `gone` go together with the state, so a subagent set running again keeps no
    // trace of its earlier end.
    subagent.ended_at.reset();
    subagent.gone = false;
    live.dirty = true;
}

// A listed subagent is enough, even when its tool call is not known.
[[nodiscard]] bool is_agent_call(LiveSession const& live, std::string const& id) {
    if (std::ranges::any_of(live.session.subagents, [&](Subagent const& s) { return s.id == id; })) return true;
    auto const* call = find_call(live, id);
    return call != nullptr && (call->tool_name == "Agent" || call->tool_name == "Task");
}

// True only for an explicit run_in_background of false. A missing flag or an unknown call gives
// false, so a false answer does not mean the call runs in the background.
[[nodiscard]] bool is_foreground_call(LiveSession const& live, std::string const& id) {
    auto const* call = find_call(live, id);
    if (call == nullptr) return false;
    auto const* flag = member(call->raw_input, "run_in_background");
    return flag != nullptr && flag->is_boolean() && !flag->get<bool>();
}

}  // namespace

// --- Shared queries ------------------------------------------------------------------------------------

std::optional<std::string> tool_call_command(LiveSession const& live, std::string const& call_id) {
    // For a Monitor call without a command, the url of its web socket stands in. The trimmed text
    // can be empty, which is not the same as nothing: nothing means that the call is unknown or
    // has no such text.
    auto const* call = find_call(live, call_id);
    if (call == nullptr) return std::nullopt;
    std::optional<std::string_view> text = string_at(call->raw_input, "command");
    if (!text && call->tool_name == "Monitor")
        if (auto const* ws = object_at(call->raw_input, "ws")) text = string_at(*ws, "url");
    if (!text) return std::nullopt;
    return std::string(trim_white_space(*text));
}

// Tells whether the call still occupies the main agent: it has no parent, has neither completed
// nor failed, and is not a subagent sent to the background.
bool is_running_top_call(LiveSession const& live, std::string const& call_id) {
    auto const* call = find_call(live, call_id);
    if (call == nullptr || call->parent) return false;
    if (call->status == ToolStatus::Completed || call->status == ToolStatus::Failed) return false;
    return std::ranges::none_of(live.session.subagents,
                                [&](Subagent const& s) { return s.background && s.id == call_id; });
}

// Ended tasks count as well, so that a notification arriving after the update that ended the task
// is still routed to the command handler and can add the output file.
bool is_command_task(LiveSession const& live, std::string const& task_id) {
    return live.beside_work.contains(task_id) || live.ended_command_tasks.contains(task_id);
}

bool is_command_monitor_task(LiveSession const& live, Json const& message) {
    if (string_at(message, "task_type") != "monitor_ws" || is_true_at(message, "ambient")) return false;
    auto const call_id = string_at(message, "tool_use_id");
    return call_id && is_monitor_call(live, std::string(*call_id));
}

// With a turn in flight that is still unanswered nothing changes, since the task's end is then
// part of that turn.
void note_woken_by_task(LiveSession& live) {
    if (live.turn_answered) {
        live.turn_answered = false;
        live.resumed_after_answer = true;
    } else if (live.turns_in_flight == 0) {
        live.working_unprompted = true;
        live.woken_by_task = true;
    }
}

bool output_file_trusted(LiveSession const& live, std::string const& file) {
    // The disk is not read here (this runs under the supervisor's lock): the folders are kept as
    // real paths, and the file's own path is only made normal, so ".." cannot leave a folder.
    std::filesystem::path const path = std::filesystem::path(file).lexically_normal();
    // After normalising, "/work/a/../../etc/x" is "/etc/x" and so not inside "/work/a". A relative
    // path cannot be compared with the folders and is refused.
    if (!path.is_absolute()) return false;
    auto const inside = [&](std::string const& folder) {
        return !folder.empty() && lies_inside(path, std::filesystem::path(folder).lexically_normal());
    };
    for (auto const* folder : {&live.folder_path, &live.task_output_folder})
        if (*folder && inside(**folder)) return true;
    return std::ranges::any_of(live.agent_folders_as_given, inside);
}

bool output_file_readable(std::string const& file, std::optional<std::string> const& working_folder,
                          std::optional<std::string> const& task_output_folder) {
    // Unlike output_file_trusted this reads the disk, so it does not belong under the supervisor's
    // lock. It compares real paths and knows only the two folders given, not the agent's other
    // folders.
    auto const real = canonical_path(file);
    if (!real) return false;
    std::error_code error;
    // With the error argument a failing look-up gives false instead of throwing.
    if (!std::filesystem::is_regular_file(*real, error)) return false;
    for (auto const* folder : {&working_folder, &task_output_folder}) {
        if (!*folder || (*folder)->empty()) continue;
        auto const real_folder = canonical_path(**folder);
        if (real_folder && lies_inside(*real, *real_folder)) return true;
    }
    return false;
}

std::optional<std::chrono::milliseconds> monitor_timeout_of(LiveSession const& live, std::string const& call_id) {
    auto const* call = find_call(live, call_id);
    // A time limit recorded on the call wins over the raw input, and `persistent` is looked at
    // only when none is recorded. A limit of 0 means the same as no limit.
    if (call == nullptr) return std::nullopt;
    std::optional<std::uint64_t> ms = call->monitor_timeout;
    if (!ms) {
        if (is_true_at(call->raw_input, "persistent")) return std::nullopt;
        ms = unsigned_at(call->raw_input, "timeout_ms");
    }
    if (!ms || *ms == 0) return std::nullopt;
    // Capped before the cast, because a larger unsigned value would turn negative as a signed
    // count.
    constexpr auto limit = std::uint64_t(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, limit)));
}

// --- Command tasks -----------------------------------------------------------------------------------------

void apply_command_task_message(LiveSession& live, Json const& message) {
    // A start files the task in `beside_work`, and an update changes or ends it. A notification
    // ends it too, or, when an update already did, only adds the output file. Messages without a
    // task id are ignored.
    auto const task_text = string_at(message, "task_id");
    if (!task_text) return;
    std::string const task_id(*task_text);
    auto const subtype = string_at(message, "subtype");
    if (subtype == "task_started") {
        auto const call_id = string_at(message, "tool_use_id");
        if (!call_id) return;
        BesideTask task;
        task.tool_call_id = std::string(*call_id);
        // A socket monitor counts as backgrounded from its start, whatever the message says; other
        // tasks must say so themselves.
        if (string_at(message, "task_type") == "monitor_ws") {
            task.backgrounded = true;
            task.socket = true;
        } else {
            task.backgrounded = is_true_at(message, "is_backgrounded");
            // During a stand-down only a task that still occupies a running top-level call is
            // queued to be stopped; backgrounded ones are left alone.
            if (!task.backgrounded && live.session.standing_down && is_running_top_call(live, task.tool_call_id))
                live.tasks_to_stop.push_back(task_id);
        }
        task.description = std::string(trim_white_space(string_at(message, "description").value_or("")));
        task.started = live.clock->wall_now();
        if (auto const* owned = member(message, "owned_by_subagent"); owned != nullptr && owned->is_boolean())
            task.owned_by_subagent = owned->get<bool>();
        task.running = true;
        // Stored before the sync, which looks the task up again by its id.
        live.beside_work[task_id] = std::move(task);
        sync_background_command(live, task_id);
    } else if (subtype == "task_updated") {
        if (auto const end = task_status_to_command_end(patch_status(message))) {
            // The ended command is kept because the notification with its output file may still
            // come. A task that was never backgrounded gives nothing to keep.
            if (auto ended = end_command_task(live, task_id, *end, std::nullopt))
                live.ended_command_tasks[task_id] = std::move(*ended);
            return;
        }
        auto const task = live.beside_work.find(task_id);
        if (task == live.beside_work.end()) return;
        // An update can only turn this on; a patch without the flag leaves the task where it is.
        if (patch_backgrounds(message)) task->second.backgrounded = true;
        auto const status = patch_status(message);
        // A paused task keeps its record but leaves the session's list at the sync below, and
        // returns there once it runs again. Other statuses change nothing.
        if (status == "paused")
            task->second.running = false;
        else if (status == "pending" || status == "running")
            task->second.running = true;
        sync_background_command(live, task_id);
    } else if (subtype == "task_notification") {
        std::optional<std::string> file;
        if (auto const text = string_at(message, "output_file"); text && text->starts_with('/'))
            file = std::string(*text);
        // A file outside the places the agent may write its output to is treated as absent.
        if (file && !output_file_trusted(live, *file)) file.reset();
        if (auto const ended = live.ended_command_tasks.find(task_id); ended != live.ended_command_tasks.end()) {
            // Moved out before the erase destroys it. Taking the record away also means that the
            // file is added only once.
            EndedCommand const command = std::move(ended->second);
            live.ended_command_tasks.erase(ended);
            if (file && !command.socket) set_command_output_file(live, command, *file);
            return;
        }
        // No update ended the task before, so the file goes straight into the new entry and the
        // result need not be kept.
        if (auto const end = task_status_to_command_end(status_at(message, "status")))
            static_cast<void>(end_command_task(live, task_id, *end, std::move(file)));
    }
}

// Brings the session's list into line with one task: it is listed exactly while it is
// backgrounded, running and has a command text. This can be repeated freely, since the list and
// `dirty` change only when something differs.
void sync_background_command(LiveSession& live, std::string const& task_id) {
    auto const found = live.beside_work.find(task_id);
    if (found == live.beside_work.end()) return;
    // A copy, so that `task` and `call_id` stay valid whatever the calls below do to the session.
    BesideTask const task = found->second;
    std::string const& call_id = task.tool_call_id;

    // The call's own flag makes this happen once: the Tool entry is rewritten when the task first
    // turns to the background and not at each sync.
    if (auto const call = live.tool_calls.find(call_id);
        task.backgrounded && call != live.tool_calls.end() && !call->second.background) {
        call->second.background = true;
        auto const key = call->second.parent;
        if (auto const* found = last_entry_in(live, key, call_id))
            if (auto const* tool = std::get_if<entry::Tool>(found)) {
                entry::Tool copy = *tool;
                copy.background = true;
                upsert_entry(live, key, std::move(copy));
            }
    }

    std::optional<std::string> command;
    if (task.backgrounded && task.running) command = tool_call_command(live, call_id);
    auto const* call = find_call(live, call_id);
    std::optional<Monitor> monitor;
    if (is_monitor_call(live, call_id)) {
        // `until` stays empty without a limit. A monitor started at 10:00:00 with a timeout_ms of
        // 300000 gets 10:05:00.
        monitor = Monitor{task.socket, std::nullopt};
        if (auto const limit = monitor_timeout_of(live, call_id))
            monitor->until = timestamp_text(task.started + *limit);
    }
    std::string const started_at = call != nullptr ? call->at : now_timestamp(*live.clock);
    std::string purpose;
    // A monitor shows its description as given; for a command, command_purpose decides with the
    // command text at hand.
    if (monitor)
        purpose = task.description;
    else if (command)
        purpose = command_purpose(task.description, *command).value_or("");

    auto& commands = live.session.background_commands;
    auto const existing = std::ranges::find_if(commands, [&](BackgroundCommand const& c) { return c.id == call_id; });
    if (!command) {
        if (existing != commands.end()) {
            commands.erase(existing);
            live.dirty = true;
        }
        return;
    }
    if (existing == commands.end()) {
        commands.push_back(BackgroundCommand{call_id, *command, std::move(purpose), started_at,
                                             call != nullptr ? call->parent : std::nullopt, monitor});
        live.dirty = true;
        return;
    }
    // The start time and the parent are not compared: they are set when the command is first
    // listed and stay.
    if (existing->command != *command || existing->purpose != purpose || existing->monitor != monitor) {
        existing->command = *command;
        existing->purpose = std::move(purpose);
        existing->monitor = std::move(monitor);
        live.dirty = true;
    }
}

// Ends a task at most once, because its record leaves `beside_work` first and a second call finds
// nothing. A task that was never backgrounded is cleared away but gives no result and no Command
// entry. For the others the entry is written, and an end that the main agent has yet to hear of
// also releases the held reply and marks the agent as woken.
std::optional<EndedCommand> end_command_task(LiveSession& live, std::string const& task_id, CommandEnd end,
                                             std::optional<std::string> output_file) {
    auto const found = live.beside_work.find(task_id);
    if (found == live.beside_work.end()) return std::nullopt;
    BesideTask const task = std::move(found->second);
    live.beside_work.erase(found);
    std::string const& call_id = task.tool_call_id;

    auto const* call = find_call(live, call_id);
    if (call != nullptr) live.tool_calls[call_id].ended = true;
    // Without its call the task has no parent key and would look like the main agent's own; this
    // flag keeps it from waking that agent below.
    bool const subagent_call_unknown = task.owned_by_subagent && call == nullptr;
    // Erasing answers whether the person asked for the stop and uses the request up in one step.
    // Requests are kept by call id, not by task id.
    bool const stopped_by_person = live.stop_requested.erase(call_id) > 0;
    auto& commands = live.session.background_commands;
    if (std::erase_if(commands, [&](BackgroundCommand const& c) { return c.id == call_id; }) > 0) live.dirty = true;
    // Comes after the clearing above, so that foreground tasks leave no stop request or list item
    // behind.
    if (!task.backgrounded) return std::nullopt;

    auto const key = call != nullptr ? call->parent : std::nullopt;
    bool const stopped = end == CommandEnd::Stopped;
    bool const by_person = stopped && stopped_by_person;
    bool const monitor = is_monitor_call(live, call_id);
    bool by_claude = false;
    std::optional<MonitorEnd> monitor_end;
    std::string const started_at = call != nullptr ? call->at : now_timestamp(*live.clock);
    if (monitor) {
        // Claude is named only if a completed TaskStop call carries this task's id. When that call
        // completes later, stop_task_command corrects the entry.
        by_claude = stopped && !stopped_by_person && std::ranges::any_of(live.tool_calls, [&](auto const& item) {
                        auto const& other = item.second;
                        return other.tool_name == "TaskStop" && other.status == ToolStatus::Completed &&
                               string_at(other.raw_input, "task_id") == task_id;
                    });
        bool ran_out = false;
        // Judged only when nobody is known to have stopped the monitor. Started at 10:00:00 with a
        // limit of 60 seconds, a stop at 10:00:58 counts as run out and one at 10:00:57 does not.
        if (stopped && !stopped_by_person && !by_claude)
            if (auto const limit = monitor_timeout_of(live, call_id))
                ran_out = live.clock->wall_now() + ran_out_slack >= task.started + *limit;
        monitor_end = MonitorEnd{task.description, started_at, task.socket, by_claude, ran_out};
    }
    if (task.socket) output_file.reset();

    EndedCommand ended{std::nullopt, key, task.socket};
    // Without a command text no entry is made, and `entry_id` stays empty for the later steps to
    // test.
    if (auto const command = tool_call_command(live, call_id)) {
        entry::Command entry;
        entry.id = "command-" + new_random_id(*live.clock);
        entry.command = *command;
        entry.end = end;
        entry.at = now_timestamp(*live.clock);
        if (monitor) {
            if (!task.description.empty()) entry.purpose = task.description;
        } else {
            entry.purpose = command_purpose(task.description, *command);
        }
        entry.output_file = std::move(output_file);
        entry.monitor = monitor_end;
        entry.by_person = by_person;
        // Taken before the entry is moved away in the next call.
        ended.entry_id = entry.id;
        upsert_entry_closing_message(live, key, std::move(entry));
        // The stop has no known author yet, so the place of the entry is kept for
        // stop_task_command.
        if (monitor && stopped && !stopped_by_person && !by_claude) live.command_tasks[task_id] = ended;
        if (!key) live.task_reports[task_id] = *ended.entry_id;
    }

    // A stopped command counts as ended from the person's side whoever stopped it, a monitor only
    // if the person asked. So a monitor that ran out wakes the agent, while a stopped shell
    // command does not. Tasks below a parent call never wake it.
    bool const ended_by_person_side = monitor ? by_person : stopped;
    if (key || subagent_call_unknown || ended_by_person_side) return ended;
    release_held_reply(live);
    note_woken_by_task(live);
    return ended;
}

// Rewrites the entry under its own id in the transcript it was put in; if it is no longer there,
// nothing happens.
void set_command_output_file(LiveSession& live, EndedCommand const& ended, std::string const& file) {
    if (!ended.entry_id) return;
    if (auto const* found = last_entry_in(live, ended.key, *ended.entry_id))
        if (auto const* command = std::get_if<entry::Command>(found)) {
            entry::Command copy = *command;
            copy.output_file = file;
            upsert_entry(live, ended.key, std::move(copy));
        }
}

// --- Tool calls and their tasks ------------------------------------------------------------------------------

std::vector<std::string> tasks_of_tool_call(LiveSession const& live, std::string const& call_id) {
    // Only tasks that have not ended are found, since ended ones have left `beside_work`. One call
    // can have several.
    std::vector<std::string> keys;
    for (auto const& [task_id, task] : live.beside_work)
        if (task.tool_call_id == call_id) keys.push_back(task_id);
    return keys;
}

// Puts a monitor's end down to Claude when this becomes known only after the Command entry was
// written. The record is taken out first, so the correction is made at most once.
void stop_task_command(LiveSession& live, std::string const& task_id) {
    auto const found = live.command_tasks.find(task_id);
    if (found == live.command_tasks.end()) return;
    EndedCommand const ended = std::move(found->second);
    live.command_tasks.erase(found);
    // The transcript the entry was written to may have been dropped in the meantime.
    if (ended.key && !live.keyed_transcripts.contains(*ended.key)) return;
    if (!ended.entry_id) return;
    if (auto const* found = last_entry_in(live, ended.key, *ended.entry_id))
        if (auto const* command = std::get_if<entry::Command>(found); command != nullptr && command->monitor) {
            entry::Command copy = *command;
            copy.monitor->by_claude = true;
            // Being stopped by Claude rules out having run out, which end_command_task may have
            // assumed from the time.
            copy.monitor->ran_out = false;
            upsert_entry(live, ended.key, std::move(copy));
        }
}

// Turns an id the session shows, a workflow's id or a command's call id, into the task's id. A
// command must be in the list of background commands, so one that is paused or still in the
// foreground is not found.
std::optional<std::string> find_tracked_call(LiveSession const& live, std::string const& command_id) {
    for (auto const& [task_id, running] : live.workflow_tasks)
        if (running.workflow_id == command_id) return task_id;
    auto const& commands = live.session.background_commands;
    if (std::ranges::none_of(commands, [&](BackgroundCommand const& c) { return c.id == command_id; }))
        return std::nullopt;
    for (auto const& [task_id, task] : live.beside_work)
        if (task.tool_call_id == command_id) return task_id;
    return std::nullopt;
}

// Has to come before the task's end is handled, as end_command_task looks for the mark to tell who
// stopped it. An id that is not tracked leaves no mark.
bool mark_stop_requested(LiveSession& live, std::string const& command_id) {
    if (!find_tracked_call(live, command_id)) return false;
    live.stop_requested.insert(command_id);
    return true;
}

// --- Subagent tasks ---------------------------------------------------------------------------------------------

void subagent_task_started(LiveSession& live, Json const& message) {
    // Handles two cases: a task already tied to a listed subagent is starting again, or a new task
    // is tied to its call here. Either way the subagent ends up running.
    auto const task_text = string_at(message, "task_id");
    auto const call_text = string_at(message, "tool_use_id");
    if (!task_text || !call_text) return;
    std::string const task_id(*task_text);
    std::string const call_id(*call_text);
    // A new start cancels the remembered end, which would otherwise keep background_subagent from
    // setting it running again.
    live.ended_task_states.erase(task_id);
    bool const backgrounded = is_true_at(message, "is_backgrounded");

    bool waking = true;
    auto index = subagent_of_task(live, message);
    if (!index) {
        if (string_at(message, "task_type") != "local_agent") return;
        // A call keeps the first task it was given; a start that names another task for the same
        // call is ignored.
        if (auto const known = live.agent_task_of_call.find(call_id);
            known != live.agent_task_of_call.end() && known->second != task_id)
            return;
        live.agent_task_of_call[call_id] = task_id;
        // Noted before the check that follows, so the link and the background flag are kept even
        // if the call is not yet known to be an agent's.
        if (backgrounded) live.background_agent_calls.insert(call_id);
        if (!is_agent_call(live, call_id)) return;
        index = subagent_index(live, call_id);
        auto& subagent = live.session.subagents[*index];
        // Only an explicit run_in_background of false keeps an idle subagent in the foreground; a
        // missing flag makes it a background one.
        if (subagent.state == SubagentState::Idle && !is_foreground_call(live, call_id)) subagent.background = true;
        waking = false;
    }
    auto& subagent = live.session.subagents[*index];
    if (backgrounded && !subagent.background) {
        subagent.background = true;
        live.dirty = true;
    }
    if (subagent.task_id != task_id) {
        subagent.task_id = task_id;
        live.dirty = true;
    }
    if (subagent.state != SubagentState::Running || subagent.gone) {
        // A first start is no waking, so the time is set only when a known subagent starts again.
        if (waking) subagent.woken_at = now_timestamp(*live.clock);
        subagent.state = SubagentState::Running;
        subagent.ended_at.reset();
        subagent.gone = false;
        live.dirty = true;
    }
    // Here the call itself must have asked for the foreground, so an agent call without the flag
    // is not queued to be stopped.
    if (live.session.standing_down && is_foreground_call(live, call_id) && is_running_top_call(live, call_id))
        live.tasks_to_stop.push_back(task_id);
    refresh_status(live);
}

void subagent_task_updated(LiveSession& live, Json const& message) {
    // The order matters for a patch that both backgrounds and ends the task: the end is recorded
    // first, so background_subagent sets only the flag, and a subagent still running is then
    // ended.
    auto const state = task_status_to_subagent_state(patch_status(message));
    note_ended_task_state(live, message, state);
    auto const index = subagent_of_task(live, message);
    if (!index) return;
    if (patch_backgrounds(message)) background_subagent(live, *index, message);
    if (state) end_subagent(live, *index, *state);
    refresh_status(live);
}

void subagent_task_progress(LiveSession& live, Json const& message) {
    auto const index = subagent_of_task(live, message);
    if (!index) return;
    auto& subagent = live.session.subagents[*index];
    // A message without a count keeps the last one, and an equal count does not mark the session
    // as changed.
    if (auto const tokens = total_tokens(message); tokens && subagent.tokens != tokens) {
        subagent.tokens = tokens;
        live.dirty = true;
    }
    refresh_status(live);
}

void subagent_task_ended(LiveSession& live, Json const& message) {
    // Ends the subagent, reports a background one in the main transcript, and then works out
    // whether the main agent is woken by it.
    auto const state = task_status_to_subagent_state(status_at(message, "status"));
    note_ended_task_state(live, message, state);
    auto const index = subagent_of_task(live, message);
    if (!index || !state) return;
    // Does nothing when an update already ended the subagent, but the report and the waking below
    // still follow from this message.
    end_subagent(live, *index, *state);
    std::string const subagent_id = live.session.subagents[*index].id;
    auto const text = last_agent_text(live, subagent_id);
    bool const background = live.session.subagents[*index].background;
    // A background agent that ends Idle without having said anything gets no entry; any other end
    // state is reported even with empty text.
    if (background && (text || *state != SubagentState::Idle)) {
        entry::Teammate teammate{"teammate-" + new_random_id(*live.clock), subagent_id, *state, text.value_or(""),
                                 now_timestamp(*live.clock)};
        if (auto const task_id = string_at(message, "task_id")) live.task_reports[std::string(*task_id)] = teammate.id;
        upsert_entry_closing_message(live, std::nullopt, std::move(teammate));
    }
    // Looked up again by index, so that no reference is held across the entry calls above.
    auto& subagent = live.session.subagents[*index];
    if (auto const tokens = total_tokens(message)) {
        subagent.tokens = tokens;
        live.dirty = true;
    }
    // A subagent of another subagent reports to its parent, so its end does not wake the main
    // agent.
    if (!subagent.parent && subagent.background) {
        // The same rule as in note_woken_by_task, except that a held reply is released only when
        // no turn is in flight.
        if (live.turn_answered) {
            live.turn_answered = false;
            live.resumed_after_answer = true;
        } else if (live.turns_in_flight == 0) {
            release_held_reply(live);
            live.working_unprompted = true;
            live.woken_by_task = true;
        }
    }
    refresh_status(live);
}

std::optional<std::string> last_agent_text(LiveSession const& live, std::string const& subagent_id) {
    // Goes back from the newest entry and skips other roles and blank messages: after "done" and
    // then "  " the answer is "done". Nothing is given when the subagent has no transcript.
    auto const keyed = live.keyed_transcripts.find(subagent_id);
    if (keyed == live.keyed_transcripts.end()) return std::nullopt;
    for (auto it = keyed->second.rbegin(); it != keyed->second.rend(); ++it) {
        auto const* message = std::get_if<entry::Message>(&*it);
        if (message == nullptr || message->role != Role::Claude) continue;
        auto const trimmed = trim_white_space(message->text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace corvane
