/*
 * Applies the agent's JSON updates to a live session, one at a time. The dispatcher picks a
 * handler by `sessionUpdate`, while reply text has its own route that can also be called directly.
 * A parent key separates a subagent's updates from those of the main transcript, and usage, plan
 * and compaction changes are taken from the latter alone. Main activity is noted before the update
 * is applied, so an unprompted turn's entry stands ahead of what the turn brings. `replaying`,
 * `replay_update` and the interrupt marks carry the replay's state between the handlers.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "agents/agent_adapter.hpp"
#include "json/ascii.hpp"
#include "transcript/choices.hpp"
#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "transcript/status.hpp"
#include "transcript/updates.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

// Has to be the whole text of a chunk; a message that merely contains it is an ordinary one.
constexpr std::string_view interrupt_marker = "[corvane: interrupt]";
// A check-in due within this much counts as due when an unprompted turn begins.
constexpr auto due_slack = std::chrono::seconds(5);

// Clears `replaying` on every way out of one update.
struct ReplayingScope {
    // The handlers return early in many places, so the reset sits in the destructor.
    // `replay_update` is not covered and keeps its value until a later update sets it.
    LiveSession& live;
    ~ReplayingScope() { live.replaying = false; }
};

// Builds the list in order of precedence: the agent's commands, then the adapter's own, then
// "restart". The first holder of a name wins, and an update without a list still yields the other
// two groups.
void apply_command_list(LiveSession& live, Json const& update) {
    std::vector<SlashCommand> commands;
    auto const holds = [&](std::string_view name) {
        return std::ranges::any_of(commands, [&](SlashCommand const& c) { return c.name == name; });
    };
    auto const& hidden = hidden_agent_commands();
    if (auto const* offered = array_at(update, "availableCommands")) {
        for (auto const& element : *offered) {
            auto const name = nonempty_string_at(element, "name");
            // An offered "restart" is refused here so that the name stays free for the entries
            // added below.
            if (!name || std::ranges::find(hidden, *name) != hidden.end() || *name == "restart" || holds(*name))
                continue;
            SlashCommand command{*name, std::string(string_at(element, "description").value_or("")), std::nullopt};
            if (auto const* input = object_at(element, "input")) command.hint = nonempty_string_at(*input, "hint");
            commands.push_back(std::move(command));
        }
    }
    for (auto const& own : adapter_for(live.session.agent).slash_commands())
        if (!holds(own.name)) commands.push_back(SlashCommand{own.name, own.description, std::nullopt});
    if (!holds("restart"))
        commands.push_back(SlashCommand{"restart", "Restart the agent and keep this conversation", std::nullopt});
    // An equal list, order included, raises no change. Commands have their own flag and do not
    // touch `dirty`.
    if (commands == live.agent_commands) return;
    live.agent_commands = std::move(commands);
    live.commands_changed = true;
}

// A subagent's figures must not overwrite those of the main conversation, and a size of zero is
// not a usable measure.
void apply_usage(LiveSession& live, Json const& update, bool has_parent) {
    auto const used = unsigned_at(update, "used");
    auto const size = unsigned_at(update, "size");
    if (!used || !size || *size == 0 || has_parent) return;
    ContextUse const context{*used, *size};
    if (live.session.context == context) return;
    live.session.context = context;
    live.dirty = true;
}

// Gives nothing for a missing field, blank content or a status that is no `TaskStatus`.
std::optional<SessionTask> next_plan_task(Json const& element) {
    auto const content = string_at(element, "content");
    auto const status = string_at(element, "status");
    if (!content || !status) return std::nullopt;
    auto const trimmed = trim_white_space(*content);
    auto const task_status = enum_from_string<TaskStatus>(*status);
    if (trimmed.empty() || !task_status) return std::nullopt;
    return SessionTask{std::string(trimmed), *task_status};
}

// A plan replaces the stored tasks as a whole or not at all.
void apply_plan(LiveSession& live, Json const& update, bool has_parent) {
    auto const* entries = array_at(update, "entries");
    if (entries == nullptr || has_parent) return;
    std::vector<SessionTask> tasks;
    for (auto const& element : *entries) {
        auto task = next_plan_task(element);
        // One unreadable element drops the update: if the second of three has an unknown status,
        // the old tasks stay. An empty array is valid and clears them.
        if (!task) return;
        tasks.push_back(std::move(*task));
    }
    if (tasks == live.session.tasks) return;
    live.session.tasks = std::move(tasks);
    live.dirty = true;
}

std::vector<MarkedMonitor> collect_running_monitors(Session const& session) {
    std::vector<MarkedMonitor> monitors;
    for (auto const& command : session.background_commands)
        if (command.monitor && !command.subagent)
            monitors.push_back(MarkedMonitor{command.id, command.command, command.purpose});
    return monitors;
}

// Records a turn that no message of the person's began, with what may have caused it: a monitor, a
// scheduled check-in or other work in the background.
void begin_unprompted_turn(LiveSession& live) {
    Session& session = live.session;
    // Set at once, because `note_main_activity` tests it and would otherwise add another entry at
    // the next activity.
    live.unprompted_begun = true;
    live.open_messages.erase(std::nullopt);
    if (live.results_seen && live.turns_in_flight == 0 && !session.standing_down && !live.working_unprompted) {
        live.working_unprompted = true;
        live.dirty = true;
    }
    std::vector<MarkedMonitor> monitors;
    // A turn woken by a task already has its cause, so monitors are not put forward for it.
    if (!live.woken_by_task) monitors = collect_running_monitors(session);
    // The test on commands is the exact opposite of the one in `collect_running_monitors`, so each
    // command falls under one of the two.
    bool const beside =
        std::ranges::any_of(session.background_commands,
                            [](BackgroundCommand const& c) { return !c.monitor || c.subagent; }) ||
        std::ranges::any_of(session.subagents, [](Subagent const& s) { return s.background && !s.gone; }) ||
        !session.workflows.empty();
    // Read once, so all check-ins are measured against the same moment. One due in 4 seconds is
    // within the slack of 5 and counts; one due in 6 does not.
    auto const now = live.clock->wall_now();
    auto const is_due = [&](ScheduledCheckIn const& check_in) { return check_in.fire_at <= now + due_slack; };
    bool const checkin = !live.woken_by_task && !live.idle_person_message &&
                         std::ranges::any_of(live.scheduled_check_ins, is_due);
    // Emptied even when no check-in is due, so that ids from an earlier turn do not linger.
    live.due_checkin_ids.clear();
    bool wakeup_due = false;
    if (checkin)
        for (auto const& check_in : live.scheduled_check_ins)
            if (is_due(check_in)) {
                live.due_checkin_ids.push_back(check_in.call_id);
                if (check_in.id.empty()) wakeup_due = true;
            }
    bool event = false;
    // A due wakeup takes precedence over monitors: the reply is held, but the entry is not marked
    // as an event.
    if (checkin && wakeup_due) {
        live.woken_by_wakeup = true;
        live.hold_reply = true;
    } else {
        live.woken_by_wakeup = false;
        if (!monitors.empty()) {
            live.hold_reply = true;
            event = true;
        } else {
            // With no monitor to name, a hold that was already on still marks the entry as an
            // event; `hold_reply` itself is left as it was.
            event = live.hold_reply;
        }
    }
    entry::Unprompted unprompted;
    unprompted.id = "u-" + new_random_id(*live.clock);
    unprompted.at = now_timestamp(*live.clock);
    unprompted.monitors = std::move(monitors);
    unprompted.beside = beside;
    unprompted.event = event;
    unprompted.checkin = checkin;
    upsert_entry(live, std::nullopt, std::move(unprompted));
}

// A notice without a usable title is dropped, while a blank description is merely left out. The
// key lets a subagent's notice go to its own transcript.
void apply_notice(LiveSession& live, Json const& update, std::optional<std::string> const& key) {
    auto const title = string_at(update, "title");
    if (!title) return;
    auto const trimmed = trim_white_space(*title);
    if (trimmed.empty()) return;
    std::optional<std::string> description;
    if (auto const text = string_at(update, "description")) {
        auto const d = trim_white_space(*text);
        if (!d.empty()) description = std::string(d);
    }
    upsert_entry(live, key,
                 entry::Notice{"n-" + new_random_id(*live.clock), std::string(trimmed), std::move(description),
                               now_timestamp(*live.clock)});
}

// Turns the interrupt marker in a replayed conversation back into an `Interrupted` entry, and
// drops the chunks that belong to the marker's message.
void apply_replayed_person_chunk(LiveSession& live, Json const& update, bool was_after_marker) {
    auto const text = content_text(update);
    auto const message_id = string_at(update, "messageId");
    if (text && *text == interrupt_marker) {
        // A marker without an id clears the old one, so a later message is not matched against an
        // earlier interruption.
        live.interrupt_message_id = message_id ? std::optional<std::string>(*message_id) : std::nullopt;
        live.after_interrupt_marker = true;
        live.open_messages.erase(std::nullopt);
        entry::Interrupted interrupted;
        interrupted.id = "int-" + new_random_id(*live.clock);
        interrupted.at = now_timestamp(*live.clock);
        upsert_entry(live, std::nullopt, std::move(interrupted));
        return;
    }
    // Further chunks of the marker's own message carry its id and are not the person's words.
    if (live.interrupt_message_id && message_id && *message_id == *live.interrupt_message_id) return;
    // Without an id, a chunk is taken as part of the marker only if it comes in the very next
    // update that clears the mark. The raw member is read because a missing id and a JSON null
    // count alike here.
    auto const* raw_id = member(update, "messageId");
    if (was_after_marker && (raw_id == nullptr || raw_id->is_null())) return;
    if (!text) return;
    add_message_chunk(live, std::nullopt, Role::Person,
                      message_id ? std::optional<std::string>(*message_id) : std::nullopt, *text);
}

// A title equal to `origin_title` is ignored, as is an empty one or the one already set.
void apply_session_info(LiveSession& live, Json const& update) {
    auto const title = nonempty_string_at(update, "title");
    if (!title || (live.origin_title && *title == *live.origin_title) || live.session.title == title) return;
    live.session.title = *title;
    live.dirty = true;
}

}  // namespace

// Names are matched exactly, including case. The list is built on first use and lives until the
// program ends, so the reference stays valid.
std::vector<std::string_view> const& hidden_agent_commands() {
    static std::vector<std::string_view> const names{
        "model", "effort", "config", "remote-control", "plugin", "advisor", "autocompact", "output-style",
        "import", "mcp", "reload-skills", "schedule", "debug", "fewer-permission-prompts", "skill-doctor",
        "insights", "recap", "usage-credits", "design-sync", "list-agents", "team-onboarding",
        "run-skill-generator", "allow-all", "permissions", "autopilot", "remote", "cwd", "every", "after",
    };
    return names;
}

// Gives the server's name from a failed startup call: the title "mcp__files__startup" has 19
// characters, and without the prefix of 5 and the suffix of 9 it leaves "files".
std::optional<std::string> failed_mcp_startup_server(Json const& update) {
    constexpr std::string_view id_prefix = "mcp_startup.";
    constexpr std::string_view title_prefix = "mcp__";
    constexpr std::string_view title_suffix = "__startup";
    if (string_at(update, "sessionUpdate") != "tool_call" || string_at(update, "status") != "failed")
        return std::nullopt;
    auto const id = string_at(update, "toolCallId");
    auto const title = string_at(update, "title");
    if (!id || id->size() <= id_prefix.size() || !id->starts_with(id_prefix)) return std::nullopt;
    // Requiring more than both lengths together keeps the name from being empty and the prefix and
    // suffix from overlapping.
    if (!title || title->size() <= title_prefix.size() + title_suffix.size() || !title->starts_with(title_prefix) ||
        !title->ends_with(title_suffix))
        return std::nullopt;
    return std::string(title->substr(title_prefix.size(), title->size() - title_prefix.size() - title_suffix.size()));
}

namespace {

// `content.text` when `content.type` is "text", as a view into the update.
[[nodiscard]] std::optional<std::string_view> content_text_view(Json const& update) {
    auto const* content = object_at(update, "content");
    if (content == nullptr || string_at(*content, "type") != "text") return std::nullopt;
    return string_at(*content, "text");
}

// A main-transcript update with or without the agent's own activity (a tool call, reply text): a
// turn stood down for steering comes back, and activity with no turn of the person's begins an
// unprompted one.
void note_main_activity(LiveSession& live, bool activity) {
    // Taking this branch also means that no unprompted turn begins for the same activity.
    if (activity && live.steers_at_stand_down && live.turn_answered) {
        live.turn_answered = false;
        live.stood_down = false;
        live.dirty = true;
        refresh_status(live);
    } else if (live.without_process) {
        // The process is being replaced: its activity belongs to no turn of its own.
    } else {
        // With no turn in flight, activity is enough. With one in flight it must already be
        // answered, or the activity is simply that turn's work. Replayed activity never begins a
        // turn.
        bool const turn_test = live.turns_in_flight == 0 ? activity : activity && live.turn_answered;
        if (turn_test && !live.replay_update && !live.unprompted_begun) begin_unprompted_turn(live);
    }
}

}  // namespace

// Copies the text, so the result may outlive the update.
std::optional<std::string> content_text(Json const& update) {
    auto const text = content_text_view(update);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Does the same setup as `apply_session_update`, because callers can come here without passing
// through it.
void apply_reply_chunk(LiveSession& live, std::optional<std::string> const& parent_key,
                       std::optional<std::string> const& message_id, std::optional<std::string_view> text,
                       bool replayed) {
    ReplayingScope const scope{live};
    // `replaying` also needs an open insertion point, while `replay_update` records the replay
    // alone.
    live.replaying = replayed && live.insert_cursor.has_value();
    live.replay_update = replayed;
    live.after_interrupt_marker = false;
    // Empty text is not activity and begins no turn, though it is still passed on as a chunk
    // below.
    if (!parent_key) note_main_activity(live, text && !text->empty());
    if (!text) return;
    add_message_chunk(live, parent_key, Role::Claude, message_id, *text);
}

void apply_session_update(LiveSession& live, Json const& update, bool replayed) {
    auto const kind_text = string_at(update, "sessionUpdate");
    // Handed over before the scope below exists, as the reply route sets up its own.
    if (kind_text == "agent_message_chunk") {
        auto const message_id = string_at(update, "messageId");
        return apply_reply_chunk(live, parent_key(update),
                                 message_id ? std::optional<std::string>(*message_id) : std::nullopt,
                                 content_text_view(update), replayed);
    }
    ReplayingScope const scope{live};
    // A failed server startup is exempt: it reports on the present process, not on the
    // conversation being replayed.
    live.replaying = replayed && live.insert_cursor.has_value() && !failed_mcp_startup_server(update);
    auto const key = parent_key(update);
    if (!kind_text) return;
    std::string_view const kind = *kind_text;

    // These three kinds return before the interrupt mark is taken, so one arriving between the
    // marker and its next chunk does not use the mark up.
    if (kind == "available_commands_update") return apply_command_list(live, update);
    if (kind == "usage_update") return apply_usage(live, update, key.has_value());
    if (kind == "plan") return apply_plan(live, update, key.has_value());

    live.replay_update = replayed;
    // The mark lasts for one update; the old value is kept for the chunk handler, which may still
    // need it.
    bool const was_after_marker = std::exchange(live.after_interrupt_marker, false);
    if (!key) {
        // Only a new tool call counts as activity here; an update to a call already known does not
        // begin a turn.
        note_main_activity(live, kind == "tool_call");
        if (kind == "notice" || kind == "tool_call" || kind == "tool_call_update" || kind == "compaction_update" ||
            kind == "user_message_chunk")
            finish_named_message_reading(live);
    }

    if (kind == "notice") {
        apply_notice(live, update, key);
    } else if (kind == "tool_call" || kind == "tool_call_update") {
        handle_tool_call_update(live, update);
        refresh_backgroundable(live);
    } else if (kind == "compaction_update" || kind == "compaction_summary_chunk") {
        apply_compaction_update(live, update, key);
    } else if (kind == "user_message_chunk") {
        // The person's chunks are read from a replay alone and only for the main transcript; live
        // ones are ignored.
        if (!key && replayed) apply_replayed_person_chunk(live, update, was_after_marker);
    } else if (kind == "session_info_update") {
        apply_session_info(live, update);
    } else if (kind == "current_mode_update") {
        auto const id = string_at(update, "currentModeId");
        // A mode reported during a replay into the transcript belongs to the past and must not
        // change the present choice.
        if (live.replaying || !id) return;
        set_current_mode_id(live.choices, std::string(*id));
        if (live.choices.default_mode) note_agent_choice(live, SwitchLine::Mode, *live.choices.default_mode);
    } else if (kind == "config_option_update") {
        if (live.replaying) return;
        // The options must be read first, since the two notes below report the defaults held in
        // `live.choices`.
        if (auto const* options = member(update, "configOptions")) read_config_options(live.choices, *options);
        if (live.choices.default_model) note_agent_choice(live, SwitchLine::Model, *live.choices.default_model);
        if (live.choices.default_mode) note_agent_choice(live, SwitchLine::Mode, *live.choices.default_mode);
    }
    // Any other kind ("agent_thought_chunk" among them) is ignored.
}

// --- Compaction ------------------------------------------------------------------------------------

std::string join_text_blocks(Json const& blocks) {
    // Parts are joined with nothing between them, and blocks that are not text are skipped.
    // Anything but an array gives empty text.
    std::string text;
    if (!blocks.is_array()) return text;
    for (auto const& block : blocks)
        if (string_at(block, "type") == "text")
            if (auto const part = string_at(block, "text")) text += *part;
    return text;
}

// `from` may equal the size of the list, which gives false. Messages from the person, notices and
// errors do not count as the agent acting.
bool agent_acted_since(EntryList const& entries, std::size_t from) {
    for (std::size_t i = from; i < entries.size(); ++i) {
        auto const& entry = entries[i];
        if (auto const* message = std::get_if<entry::Message>(&entry); message && message->role == Role::Claude)
            return true;
        if (std::holds_alternative<entry::Tool>(entry) || std::holds_alternative<entry::Corvane>(entry) ||
            std::holds_alternative<entry::Sent>(entry))
            return true;
    }
    return false;
}

// Prefers the summary in the closing update to the chunks collected before, then strips the tags
// around it. Gives nothing if no text remains.
std::optional<std::string> finish_compaction_summary(std::optional<std::string> collected, Json const& update) {
    std::string text;
    bool from_update = false;
    if (auto const* summary = array_at(update, "summary")) {
        text = join_text_blocks(*summary);
        from_update = !text.empty();
    }
    if (from_update) {
        // White space alone ends the matter here without falling back on the collected chunks;
        // only a wholly empty summary does that.
        if (trim_white_space(text).empty()) return std::nullopt;
    } else {
        if (!collected) return std::nullopt;
        text = std::move(*collected);
    }
    // Lowering ASCII letters keeps the length, so positions found in this copy hold for `text`.
    // Both must be cut together for that to stay true.
    std::string lowered = json::to_ascii_lower(text);
    auto const open = lowered.find("<analysis>");
    auto const close = lowered.find("</analysis>");
    if (open != std::string::npos && close != std::string::npos && open < close &&
        trim_white_space(std::string_view(text).substr(0, open)).empty()) {
        // In "<analysis>x</analysis><summary>Done</summary>" the closing tag starts at 11 and is
        // 11 long, so 22 characters go. In the rest, the summary runs from 9 to 13, which is
        // "Done".
        std::size_t const cut = close + std::string_view("</analysis>").size();
        text.erase(0, cut);
        lowered.erase(0, cut);
    }
    auto const start = lowered.find("<summary>");
    // Looks for the last closing tag, so a summary that quotes the tag is not cut short. Without a
    // proper pair the whole text is kept.
    auto const end = lowered.rfind("</summary>");
    if (start != std::string::npos && end != std::string::npos && end > start) {
        std::size_t const from = start + std::string_view("<summary>").size();
        text = end >= from ? text.substr(from, end - from) : std::string();
    }
    auto const trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Chunks are gathered under their compaction's id until a status update ends it; each accepted
// status update then replaces the one entry with that id.
void apply_compaction_update(LiveSession& live, Json const& update, std::optional<std::string> const& parent_key) {
    auto const kind = string_at(update, "sessionUpdate");
    if (kind == "compaction_summary_chunk") {
        auto const id = string_at(update, "compactionId");
        if (parent_key || !id) return;
        auto const text = content_text(update);
        if (!text) return;
        live.compaction_summaries[std::string(*id)] += *text;
        return;
    }
    auto const id = nonempty_string_at(update, "compactionId");
    auto const status_text = string_at(update, "status");
    auto const status = status_text ? enum_from_string<CompactionStatus>(*status_text) : std::nullopt;
    if (!id || !status) return;
    std::optional<std::string> collected;
    // Taken out at any ending, before the checks below can drop the update, so that collected text
    // does not pile up.
    if (*status != CompactionStatus::InProgress) {
        if (auto const it = live.compaction_summaries.find(*id); it != live.compaction_summaries.end()) {
            collected = std::move(it->second);
            live.compaction_summaries.erase(it);
        }
    }
    if (parent_key) return;
    std::optional<std::size_t> found;
    // Searches from the end, so the latest entry with the id is the one found.
    for (std::size_t i = live.entries.size(); i-- > 0;)
        if (live.entries[i].id() == *id) {
            found = i;
            break;
        }
    // A compaction is accepted when a replay or some running work can account for it. Failing
    // that, one already in the transcript may still be updated while a turn is in flight, even an
    // answered one.
    bool const active = live.replay_update || live.without_process || live.steers_at_stand_down ||
                        live.working_unprompted || live.resumed_after_answer ||
                        (live.turns_in_flight > 0 && !live.turn_answered);
    if (!active && !(found && live.turns_in_flight > 0)) return;
    entry::Compaction compaction{*id, *status, now_timestamp(*live.clock), std::nullopt};
    if (found) {
        auto const* existing = std::get_if<entry::Compaction>(&live.entries[*found]);
        // An entry that has already ended is not reopened or changed by a late update, nor is an
        // entry of another kind with the same id.
        if (existing == nullptr || existing->status != CompactionStatus::InProgress) return;
        // Keeps the time at which the compaction began.
        compaction.at = existing->at;
        // If the agent has since written or used a tool, the compaction did not stop its work, and
        // the entry shows `Cancelled` instead of `Failed`.
        if (*status == CompactionStatus::Failed && agent_acted_since(live.entries, *found + 1))
            compaction.status = CompactionStatus::Cancelled;
    }
    if (*status == CompactionStatus::Completed) compaction.summary = finish_compaction_summary(std::move(collected), update);
    // Closes the main transcript's open message before the entry is put in.
    live.open_messages.erase(std::nullopt);
    upsert_entry(live, std::nullopt, std::move(compaction));
}

}  // namespace corvane
