// Workflows Claude Code runs in the background of a session: started from a task_started message,
// kept up to date by progress messages, ended into a Workflow entry and completed with the run's
// final duration and tokens.

#include <algorithm>

#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "transcript/status.hpp"
#include "transcript/updates.hpp"
#include "util/ids.hpp"
#include "util/time_text.hpp"
#include "util/workflow.hpp"

namespace corvane {

using namespace json_read;

namespace {

// A total of zero counts as not reported. Callers then keep the figure they already hold instead
// of replacing it with 0.
[[nodiscard]] std::optional<std::uint64_t> positive_tokens(Json const* usage) {
    if (usage == nullptr) return std::nullopt;
    auto const tokens = unsigned_at(*usage, "total_tokens");
    if (!tokens || *tokens == 0) return std::nullopt;
    return tokens;
}

// Unlike the token total, a reported duration of 0 is kept as a real value.
[[nodiscard]] std::optional<std::uint64_t> duration_ms(Json const* usage) {
    return usage == nullptr ? std::nullopt : unsigned_at(*usage, "duration_ms");
}

// A notification after the task_updated that ended the workflow: the entry gets the final numbers.
void complete_workflow_entry(LiveSession& live, std::string const& entry_id, Json const* usage) {
    // The index is tested before it is decremented, so the unsigned counter stops at 0 and an
    // empty list is never read.
    for (std::size_t i = live.entries.size(); i-- > 0;) {
        if (live.entries[i].id() != entry_id) continue;
        auto const* found = std::get_if<entry::Workflow>(&live.entries[i]);
        if (found == nullptr) return;
        std::uint64_t const ran_ms = duration_ms(usage).value_or(found->ran_ms);
        auto tokens = positive_tokens(usage);
        if (!tokens) tokens = found->tokens;
        // Numbers that match the entry cause no update at all.
        if (ran_ms == found->ran_ms && tokens == found->tokens) return;
        // `found` is a const pointer into live.entries, so the new numbers go on a copy, which
        // keeps the id and every other field and is handed to upsert_entry.
        entry::Workflow copy = *found;
        copy.ran_ms = ran_ms;
        copy.tokens = tokens;
        upsert_entry(live, std::nullopt, std::move(copy));
        return;
    }
}

}  // namespace

// A task still counts between the task_updated that ended it and the task_notification that brings
// its final numbers. Once that notification is handled, the id is in neither map.
bool is_workflow_task(LiveSession const& live, std::string const& task_id) {
    return live.workflow_tasks.contains(task_id) || live.ended_workflow_tasks.contains(task_id);
}

// Adds two records that belong together: the task id mapped to the workflow id and start time, and
// the workflow itself in the session. end_workflow_task needs both to write an entry. A start for
// a running task or an already listed workflow changes nothing.
void start_workflow_task(LiveSession& live, Json const& message) {
    auto workflow = read_workflow_start(message, now_timestamp(*live.clock));
    auto const task_id = string_at(message, "task_id");
    if (!workflow || !task_id || live.workflow_tasks.contains(std::string(*task_id))) return;
    auto& workflows = live.session.workflows;
    if (std::ranges::any_of(workflows, [&](Workflow const& w) { return w.id == workflow->id; })) return;
    // The workflow's id is read here, before the next line moves the workflow away.
    live.workflow_tasks[std::string(*task_id)] = RunningWorkflowTask{workflow->id, live.clock->wall_now()};
    workflows.push_back(std::move(*workflow));
    live.dirty = true;
}

// A run can end in two ways. A task_updated with a final status ends it without usage, and the
// later task_notification only corrects the entry's numbers. A task_notification for a task still
// running ends it and supplies the numbers at once.
void apply_workflow_task_message(LiveSession& live, Json const& message) {
    auto const task_text = string_at(message, "task_id");
    auto const subtype = string_at(message, "subtype");
    if (!task_text || !subtype) return;
    std::string const task_id(*task_text);
    if (*subtype == "task_updated") {
        auto const* patch = object_at(message, "patch");
        // A missing patch, or a status that maps to no end, leaves the workflow running.
        auto const end = task_status_to_command_end(patch == nullptr ? std::nullopt : string_at(*patch, "status"));
        if (!end) return;
        end_workflow_task(live, task_id, *end, true, nullptr);
    } else if (*subtype == "task_progress") {
        auto const running = live.workflow_tasks.find(task_id);
        if (running == live.workflow_tasks.end()) return;
        auto& workflows = live.session.workflows;
        auto const workflow =
            std::ranges::find_if(workflows, [&](Workflow const& w) { return w.id == running->second.workflow_id; });
        if (workflow != workflows.end() && read_workflow_progress(*workflow, message)) live.dirty = true;
    } else if (*subtype == "task_notification") {
        Json const* usage = member(message, "usage");
        // A JSON null is treated like an absent member, because the usage helpers test only the
        // pointer.
        if (usage != nullptr && usage->is_null()) usage = nullptr;
        if (auto const ended = live.ended_workflow_tasks.find(task_id); ended != live.ended_workflow_tasks.end()) {
            // The entry id is taken out first, as erasing invalidates the iterator.
            std::string const entry_id = std::move(ended->second);
            live.ended_workflow_tasks.erase(ended);
            complete_workflow_entry(live, entry_id, usage);
            return;
        }
        // The notification ends the task even when its status is not recognised. It then counts as
        // Finished, but does not wake the session.
        auto const end = task_status_to_command_end(string_at(message, "status"));
        end_workflow_task(live, task_id, end.value_or(CommandEnd::Finished), end.has_value(), usage);
        // end_workflow_task has just stored this id to await a notification, but this message was
        // that notification.
        live.ended_workflow_tasks.erase(task_id);
    }
}

// Moves a run out of the live records and into one entry. A task that is not running returns at
// once, so a repeated end adds no second entry.
void end_workflow_task(LiveSession& live, std::string const& task_id, CommandEnd end, bool wakes, Json const* usage) {
    auto const running = live.workflow_tasks.find(task_id);
    if (running == live.workflow_tasks.end()) return;
    RunningWorkflowTask const task = std::move(running->second);
    live.workflow_tasks.erase(running);
    auto& workflows = live.session.workflows;
    auto const found = std::ranges::find_if(workflows, [&](Workflow const& w) { return w.id == task.workflow_id; });
    if (found == workflows.end()) return;
    Workflow const workflow = std::move(*found);
    workflows.erase(found);
    live.dirty = true;
    // The stop request is dropped however the run ended. by_person also needs the Stopped end, so
    // a run that finished despite a request is not marked as stopped by a person.
    bool const asked_to_stop = live.stop_requested.erase(workflow.id) > 0;

    entry::Workflow entry;
    entry.id = "workflow-" + new_random_id(*live.clock);
    entry.name = workflow.name;
    entry.description = workflow.description;
    entry.end = end;
    entry.by_person = end == CommandEnd::Stopped && asked_to_stop;
    entry.agents = static_cast<std::uint32_t>(workflow.agents.size());
    entry.phases = workflow_phase_ends(workflow);
    WorkflowPhaseEnd unphased;
    // Separates agents without a phase that are neither done nor failed, which give counts of 0
    // and 0, from having no such agents.
    bool any_unphased = false;
    for (auto const& agent : workflow.agents) {
        if (agent.phase) continue;
        any_unphased = true;
        if (agent.state == WorkflowAgentState::Done) ++unphased.done;
        if (agent.state == WorkflowAgentState::Failed) ++unphased.failed;
    }
    if (any_unphased) entry.unphased = unphased;
    if (auto const ms = duration_ms(usage)) {
        entry.ran_ms = *ms;
    } else {
        // Without a reported duration the wall clock decides. If it was set back during the run
        // the difference is negative, and 0 is stored rather than a huge unsigned number.
        auto const elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(live.clock->wall_now() - task.started).count();
        entry.ran_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    }
    entry.tokens = positive_tokens(usage);
    if (!entry.tokens) entry.tokens = workflow.tokens;
    entry.at = now_timestamp(*live.clock);
    // Copied before the entry is moved into upsert_entry, since both maps below need it.
    std::string const entry_id = entry.id;

    live.open_messages.erase(std::nullopt);
    upsert_entry(live, std::nullopt, std::move(entry));
    live.task_reports[task_id] = entry_id;
    live.ended_workflow_tasks[task_id] = entry_id;

    if (end != CommandEnd::Stopped && wakes) {
        release_held_reply(live);
        note_woken_by_task(live);
    }
    refresh_status(live);
}

// Gives one result per phase, in the workflow's order, matching agents by phase title. Agents in
// other states are not counted: one done, one failed and one running give done 1 and failed 1. An
// agent without a phase matches no title here and is counted by end_workflow_task.
std::vector<WorkflowPhaseEnd> workflow_phase_ends(Workflow const& workflow) {
    std::vector<WorkflowPhaseEnd> ends;
    ends.reserve(workflow.phases.size());
    for (auto const& phase : workflow.phases) {
        WorkflowPhaseEnd end{phase.title, phase.detail, 0, 0};
        for (auto const& agent : workflow.agents) {
            if (agent.phase != phase.title) continue;
            if (agent.state == WorkflowAgentState::Done) ++end.done;
            if (agent.state == WorkflowAgentState::Failed) ++end.failed;
        }
        ends.push_back(std::move(end));
    }
    return ends;
}

}  // namespace corvane
