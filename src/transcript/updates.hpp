#pragma once
// Turning what an agent sends in `session/update` notifications into transcript entries, keyed
// transcripts, `Session` fields and change events: message chunks, the command list, plans and
// usage, notices, tool calls with their file changes, card acts and messages between peers.
//
//   apply_session_update(live, params["update"], replayed);   // under the supervisor's lock
//   auto events = drain_session_changes(live);
//
// Agents' JSON is read leniently: a member of the wrong type counts as absent, nothing fails and
// nothing is logged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "transcript/live_session.hpp"

namespace corvane {

// --- The dispatch ----------------------------------------------------------------------------

// The slash-command names agents offer that are never listed.
[[nodiscard]] std::vector<std::string_view> const& hidden_agent_commands();

// Applies one `update` object of a `session/update` notification. `replayed` is true while the
// agent replays its history after a load.
void apply_session_update(LiveSession& live, nlohmann::json const& update, bool replayed);

// Applies an "agent_message_chunk" update from the members it is read by: the subagent call it
// comes from (`_meta.claudeCode.parentToolUseId`), its "messageId", and `content.text` when the
// content is text (none otherwise). `apply_session_update` reads a chunk's tree into this; a reader
// that takes the members straight from the agent's line calls it alike.
void apply_reply_chunk(LiveSession& live, std::optional<std::string> const& parent_key,
                       std::optional<std::string> const& message_id, std::optional<std::string_view> text,
                       bool replayed);

// The name of an MCP server whose start the update reports as failed, or none.
[[nodiscard]] std::optional<std::string> failed_mcp_startup_server(nlohmann::json const& update);

// The update's text content: `content.text` when `content.type` is "text".
[[nodiscard]] std::optional<std::string> content_text(nlohmann::json const& update);

// --- Messages ----------------------------------------------------------------------------------

// The Message without its text: what an event of a grown message, or a shared entry of one, carries
// beside the text's pieces.
[[nodiscard]] entry::Message message_without_text(entry::Message const& message);

// Adds one chunk of a message to the transcript of `key` (none: the main transcript), growing the
// open message in place.
void add_message_chunk(LiveSession& live, std::optional<std::string> const& key, Role role,
                       std::optional<std::string> const& message_id, std::string_view text);
// The index of the subagent record `id`, appended first when missing.
std::size_t subagent_index(LiveSession& live, std::string const& id);
enum class Amend : std::uint8_t { No, Yes, Unchanged };
void amend_unprompted_entry(LiveSession& live, std::optional<std::string> const& origin, Amend event, Amend checkin);
void release_held_reply(LiveSession& live);
// The names reading of the message named by `named_message_id`, marked final (it becomes unset).
void finish_named_message_reading(LiveSession& live);
// The turn is over: the messages of the main transcript that grew as pieces are held by their
// entries' text alone (their ids go to `settled_texts`, for the views that shared the pieces to
// share the entry instead), and `lastMessage` shares the text of the message it is the text of.
void settle_grown_texts(LiveSession& live);

// --- Compaction ----------------------------------------------------------------------------------

void apply_compaction_update(LiveSession& live, nlohmann::json const& update,
                             std::optional<std::string> const& parent_key);
[[nodiscard]] std::optional<std::string> finish_compaction_summary(std::optional<std::string> collected,
                                                                  nlohmann::json const& update);
[[nodiscard]] std::string join_text_blocks(nlohmann::json const& blocks);
[[nodiscard]] bool agent_acted_since(EntryList const& entries, std::size_t from);

// --- Tool calls ------------------------------------------------------------------------------------

// The most output text a call keeps or shows, in bytes.
inline constexpr std::size_t output_limit = 65536;

void handle_tool_call_update(LiveSession& live, nlohmann::json const& update);
// A fresh record with its defaults, first seen now.
[[nodiscard]] ToolCallState new_tool_call(LiveSession const& live);
// Merges one "tool_call" or "tool_call_update" object into the call's record.
void apply_tool_call_update(ToolCallState& call, nlohmann::json const& update);

struct ShownOutput {
    std::string text;
    bool cut = false;
};
[[nodiscard]] std::optional<ShownOutput> tool_call_output(ToolCallState const& call);
[[nodiscard]] std::string strip_code_fence(std::string const& text);
[[nodiscard]] std::vector<FileChange> tool_call_changes(ToolCallState const& call);
void merge_file_change(std::vector<FileChange>& changes, FileChange change);
void collect_call_tree_changes(LiveSession const& live, std::string const& call_id, ToolCallState const& call,
                               std::vector<FileChange>& into, int depth);
// What `collect_call_tree_changes` gives for the call from depth 0, from the call's kept tree when it
// is an Agent or Task call.
[[nodiscard]] FileChangeList call_tree_changes(LiveSession& live, std::string const& call_id,
                                               ToolCallState const& call);
// What a call contributes to the trees of the calls it runs in, before and after an update.
struct CallTreeNode {
    std::optional<std::string> parent;
    bool agent = false;     // an Agent or Task call: its own tree is walked
    bool included = false;  // walked by its parent (not inside a subagent running in the background)
    std::vector<FileChange> changes;
    bool operator==(CallTreeNode const&) const = default;
};
[[nodiscard]] CallTreeNode call_tree_node(LiveSession const& live, ToolCallState const& call);
// Brings the kept trees up to the call's new state: changes that appear on a call keeping its place
// (a new child, or one that completes) go in at the call's place in each tree's order; a call
// without changes before or after touches nothing; anything else lets the trees that hold it go.
void note_call_tree_change(LiveSession& live, std::string const& call_id, CallTreeNode const& before);

[[nodiscard]] std::vector<std::pair<std::string, ToolCallState const*>> child_tool_calls(LiveSession const& live,
                                                                                        std::string const& call_id,
                                                                                        bool background);
[[nodiscard]] std::vector<std::string> content_block_texts(nlohmann::json const& blocks);
[[nodiscard]] std::vector<std::string> text_block_texts(nlohmann::json const& blocks);

// File changes and locations of a call.
void apply_file_changes(ToolCallState& call, nlohmann::json const& content, std::optional<std::string> const& folder,
                        bool replay_update);
[[nodiscard]] std::vector<std::string> location_paths(nlohmann::json const& locations,
                                                      std::optional<std::string> const& folder);
// The path shown for `path` inside `folder`: the part after the folder (compared component by
// component, letter case and both separators as on Windows), else the path itself.
[[nodiscard]] std::string display_path_within(std::string const& path, std::optional<std::string> const& folder);
struct LineCounts {
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
};
// Lines added and removed between two lists of lines; middles of more than 4,000,000 cells count
// as all changed.
[[nodiscard]] LineCounts count_line_changes(std::vector<std::string_view> const& before,
                                            std::vector<std::string_view> const& after);

// --- Entries from tool calls ------------------------------------------------------------------------

void apply_tool_call_effects(LiveSession& live, std::string const& call_id, std::optional<std::string> const& key,
                             ToolCallState const& call);
void note_card_act(LiveSession& live, std::string const& project_id, std::string const& card_id, CorvaneAct act,
                   std::string const& at, std::optional<std::string> const& claim_note);
[[nodiscard]] TranscriptEntry corvane_card_entry(LiveSession const& live, std::string id, CorvaneAct act,
                                                 nlohmann::json const& input, ToolCallState const& call);
[[nodiscard]] std::optional<std::vector<std::string>> card_fields_set(nlohmann::json const& input);
bool release_session_card(LiveSession& live, std::optional<std::string> const& project_id, std::string const& card_id);

// Messages between peers.
bool record_peer_message(LiveSession& live, std::string const& call_id, std::optional<std::string> const& key,
                         ToolCallState const& call);
[[nodiscard]] Peer peer_for_name(LiveSession const& live, std::string_view name);
// The last entry with the id in the main transcript (no key) or the keyed one `key`.
[[nodiscard]] TranscriptEntry const* last_entry_in(LiveSession const& live, std::optional<std::string> const& key,
                                                   std::string_view id);
void upsert_entry_closing_message(LiveSession& live, std::optional<std::string> const& key, TranscriptEntry entry);
void note_peer_message(LiveSession& live, nlohmann::json const& message);

// --- Readers of tool inputs ---------------------------------------------------------------------------

[[nodiscard]] std::optional<std::string> command_purpose(std::string_view description, std::string_view command);
[[nodiscard]] std::optional<std::string> background_command_text(std::optional<std::string> const& tool_name,
                                                                 nlohmann::json const& input);
[[nodiscard]] std::optional<std::string> monitor_target(std::optional<std::string> const& tool_name,
                                                        nlohmann::json const& input);
// The person's message uuids a Claude Code stream message names.
[[nodiscard]] std::vector<std::string> user_message_uuids(nlohmann::json const& message);
// A Claude Code task's end status as a command's end and as a subagent's state.
[[nodiscard]] std::optional<CommandEnd> task_status_to_command_end(std::optional<std::string_view> status);
[[nodiscard]] std::optional<SubagentState> task_status_to_subagent_state(std::optional<std::string_view> status);

// --- Check-ins, artifacts, subagents and card writes from tool calls --------------------------------

// Reads what a CronCreate or ScheduleWakeup call scheduled from its `toolResponse`.
void read_tool_check_in(ToolCallState& call, nlohmann::json const& response, Clock const& clock);
// Brings the session's check-ins up to date with a top-level call that completed in this update.
void follow_scheduled_check_ins(LiveSession& live, std::string const& call_id, ToolCallState const& call,
                                ToolStatus before);
// Rebuilds the session's `checkins` from the scheduled check-ins that are not durable.
void publish_check_ins(LiveSession& live);
enum class WakeupDecision : std::uint8_t { Undecided, NoOp, RealWork };
[[nodiscard]] WakeupDecision wakeup_decision(ToolCallState const& call);
// When the session must be looked at again for a one-shot check-in that lives only in the agent's
// process: a minute after the earliest such check-in that is not yet a minute past.
[[nodiscard]] std::optional<Clock::WallTime> next_check_in_wake(LiveSession const& live);

// The site every kept artifact address begins with: the build setting CORVANE_ARTIFACT_SITE_PREFIX,
// an https address ending in "/".
extern std::string_view const artifact_site_prefix;
// The value's "url" trimmed of white space, when it is at least as long as `prefix` and begins with
// it byte for byte.
[[nodiscard]] std::optional<std::string> artifact_url(nlohmann::json const& value, std::string_view prefix);
[[nodiscard]] std::optional<SessionArtifact> artifact_from_result(nlohmann::json const& value, std::string_view id_key);
[[nodiscard]] std::optional<nlohmann::json> json_object_in_text_content(nlohmann::json const& value);
void note_unprompted_artifact(LiveSession& live, std::string const& title);
void apply_artifact_call(LiveSession& live, ToolCallState const& call, nlohmann::json const* response);
void update_subagent_from_call(LiveSession& live, std::string const& call_id, ToolCallState const& call);
void record_card_writes(LiveSession& live, std::string const& call_id, ToolCallState const& call);

// --- Background commands, monitors and stop targets -------------------------------------------------

[[nodiscard]] std::vector<std::string> tasks_of_tool_call(LiveSession const& live, std::string const& call_id);
// Marks the monitor of an ended task as stopped by the agent.
void stop_task_command(LiveSession& live, std::string const& task_id);
// The task to stop or read for a command id the page names.
[[nodiscard]] std::optional<std::string> find_tracked_call(LiveSession const& live, std::string const& command_id);
bool mark_stop_requested(LiveSession& live, std::string const& command_id);

// --- Claude Code's stream -------------------------------------------------------------------------------

// Command and monitor tasks.
void apply_command_task_message(LiveSession& live, nlohmann::json const& message);
void sync_background_command(LiveSession& live, std::string const& task_id);
std::optional<EndedCommand> end_command_task(LiveSession& live, std::string const& task_id, CommandEnd end,
                                             std::optional<std::string> output_file);
void set_command_output_file(LiveSession& live, EndedCommand const& ended, std::string const& file);
[[nodiscard]] std::optional<std::chrono::milliseconds> monitor_timeout_of(LiveSession const& live,
                                                                          std::string const& call_id);
// The trimmed command text of a call: its input's "command", else a Monitor's socket address.
[[nodiscard]] std::optional<std::string> tool_call_command(LiveSession const& live, std::string const& call_id);
// Whether an output file the agent names may be recorded: its absolute path, made normal without
// reading the disk, lies inside the working folder or the agent's own task-output folder (kept as
// real paths); any other file is treated as absent. Runs under the supervisor's lock, so a link
// is not followed here: whoever reads the file checks it again with `output_file_readable`.
[[nodiscard]] bool output_file_trusted(LiveSession const& live, std::string const& file);
// Reads the disk (call it without the lock, as the file is read): whether the file, its links
// resolved, is a regular file inside one of the two folders.
[[nodiscard]] bool output_file_readable(std::string const& file, std::optional<std::string> const& working_folder,
                                        std::optional<std::string> const& task_output_folder);

// Subagent tasks.
void subagent_task_started(LiveSession& live, nlohmann::json const& message);
void subagent_task_updated(LiveSession& live, nlohmann::json const& message);
void subagent_task_progress(LiveSession& live, nlohmann::json const& message);
void subagent_task_ended(LiveSession& live, nlohmann::json const& message);
[[nodiscard]] std::optional<std::string> last_agent_text(LiveSession const& live, std::string const& subagent_id);

// Results.
void apply_stream_result(LiveSession& live, nlohmann::json const& message, bool cleared);

// Workflows.
void start_workflow_task(LiveSession& live, nlohmann::json const& message);
void apply_workflow_task_message(LiveSession& live, nlohmann::json const& message);
void end_workflow_task(LiveSession& live, std::string const& task_id, CommandEnd end, bool wakes,
                       nlohmann::json const* usage);
[[nodiscard]] std::vector<WorkflowPhaseEnd> workflow_phase_ends(Workflow const& workflow);

// Queries the stream's handlers share.
[[nodiscard]] bool is_workflow_task(LiveSession const& live, std::string const& task_id);
[[nodiscard]] bool is_command_task(LiveSession const& live, std::string const& task_id);
[[nodiscard]] bool is_command_monitor_task(LiveSession const& live, nlohmann::json const& message);
[[nodiscard]] bool is_running_top_call(LiveSession const& live, std::string const& call_id);
[[nodiscard]] bool wakeup_due_soon(LiveSession const& live);
// Wakes the agent for background work that ended: resumes an answered turn, or starts working
// without a prompt.
void note_woken_by_task(LiveSession& live);

// --- Call details ------------------------------------------------------------------------------------

[[nodiscard]] std::optional<std::vector<CallDetailItem>> input_fields(nlohmann::json const& value,
                                                                      nlohmann::json const& order);
[[nodiscard]] CallDetailItem leaf_input_field(std::string name, nlohmann::json const& value);
[[nodiscard]] std::optional<CallDetail> call_detail_view(LiveSession const& live, std::string_view call_id);
void note_replayed_tool_call(LiveSession& live, nlohmann::json const& update);

}  // namespace corvane
