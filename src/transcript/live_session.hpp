#pragma once
// The live state of one session that transcript building keeps beside its stored record: the main
// transcript, the transcripts of subagents and side runs, the bookkeeping of the turn under way,
// and the two queues of changes that the supervisor hands to the windows and the store. The
// operations on it are declared a header per unit: entries.hpp, status.hpp, changes.hpp,
// rebuild.hpp, and turns.hpp, updates.hpp, choices.hpp.
//
//   LiveSession live = rebuild_from_transcript(std::move(session), std::move(entries), {}, clock);
//   upsert_entry(live, std::nullopt, TranscriptEntry{entry::Message{...}});      // entries.hpp
//   refresh_status(live);                                                        // status.hpp
//   for (auto& event : drain_session_changes(live)) host.publish_session_event(std::move(event));
//
// Every operation runs under the supervisor's one lock; none blocks or calls out of the process.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/cards.hpp"
#include "model/entry_parts.hpp"
#include "model/events.hpp"
#include "model/readiness.hpp"
#include "model/session.hpp"
#include "model/transcript_entry.hpp"
#include "store/named_images.hpp"
#include "store/session_store.hpp"
#include "transcript/entry_list.hpp"
#include "util/clock.hpp"
#include "util/rate_limits.hpp"
#include "util/turn_ending.hpp"

namespace corvane {

// One message of the person sent to the agent in the current turn.
struct PromptMark {
    std::string entry_id;
    bool taken = false;
};

// The message that further chunks of one key and role join.
struct OpenMessage {
    Role role = Role::Claude;
    std::string message_id;
};

// Whether a call runs inside a subagent that runs in the background; unknown until it completes.
enum class InBackground : std::uint8_t { No, Yes, Unknown };

// What a scheduling call scheduled.
struct ToolCheckIn {
    std::optional<std::uint64_t> delay_seconds;
    std::optional<std::string> id;
    Clock::WallTime fire_at{};
    bool recurring = false;
    bool durable = false;
};

// One tool call the agent reported: the working memory of the call from its first update on.
struct ToolCallState {
    std::optional<std::string> tool_name;  // "Bash", "Agent", "mcp__{server}__{tool}", ...
    ToolStatus status = ToolStatus::Pending;
    std::optional<std::string> parent;  // the call that runs it, for calls inside a subagent; set once
    bool ended = false;
    std::optional<std::uint64_t> monitor_timeout;
    std::optional<ToolCheckIn> check_in;
    std::string title;
    std::vector<std::string> locations;
    std::string at;
    std::vector<FileChange> changes;
    std::optional<std::string> output;
    std::optional<std::string> skill;
    std::optional<std::string> result_text;
    std::optional<std::string> terminal_output;  // at most its last 65,536 bytes
    std::optional<std::vector<CallDetailItem>> input_fields;  // the input already made into display fields
    nlohmann::json raw_input;
    nlohmann::json input_order;  // the key order of the input as the agent sent it
    bool is_mcp = false;
    bool background = false;
    bool result_has_image = false;
    bool output_cut = false;
    bool output_settled = false;  // `result_text` holds the final shown output; `output` is dropped
    bool cards_recorded = false;
    bool changes_incomplete = false;
    bool card_acts_noted = false;
    InBackground in_background_subagent = InBackground::Unknown;
    std::optional<ToolKind> kind;
};

// Who the session's agent talks to through its linked side chat, and the name it uses for it.
struct PeerLink {
    Peer peer;
    std::string name;
};

// A command or monitor task running beside the turn, by its task id.
struct BesideTask {
    std::string tool_call_id;  // the call that started it
    bool owned_by_subagent = false;
    bool backgrounded = false;
    bool running = false;
    std::string description{};  // trimmed; empty when the agent gave none
    Clock::WallTime started{};
    bool socket = false;  // a socket monitor
};

// The Command entry of an ended command task: its id (none when no entry was written) and the
// transcript it went to (a subagent's key, none for the main transcript).
struct EndedCommand {
    std::optional<std::string> entry_id;
    std::optional<std::string> key;
    bool socket = false;
};

// A task that announced a run id, kept until the result of the turn it woke.
struct StartedTask {
    std::string task_id;
    std::string task_type;
    std::string purpose;
    std::optional<std::string> label;
    std::optional<std::string> report;
};

// A workflow task that has not ended: the workflow it shows and when it started.
struct RunningWorkflowTask {
    std::string workflow_id;
    Clock::WallTime started{};
};

// A check-in the agent scheduled, with the moment it fires.
struct ScheduledCheckIn {
    std::string id;  // the agent's id of the check-in; empty for a wakeup
    Clock::WallTime fire_at{};
    bool recurring = false;
    bool durable = false;
    std::string call_id{};  // the scheduling call
};

// A model or mode switch sent to the agent and not yet answered.
struct PendingSwitch {
    std::uint64_t change_no = 0;  // the switch's serial
    SwitchLine what = SwitchLine::Model;
    std::string to;
    Choice choice;  // what was asked for
    std::optional<std::string> reported_model;  // what the agent reported meanwhile
    std::optional<std::string> reported_mode;
    bool record_switch = false;  // add a Switch entry when it takes effect
};

// The models and modes an agent offers and uses, with a planning option for agents that express
// planning as a config option of category "collaboration_mode" rather than as a mode.
struct AgentChoices {
    std::vector<Choice> models;
    std::vector<Choice> modes;
    std::optional<std::string> default_model;
    std::optional<std::string> default_mode;  // "plan" while the plan option is on
    std::optional<std::string> plan_option_id;
    std::string plan_off_value;
    Choice plan_choice;
    // Absent while not planning; while planning, the mode that was current when it began.
    std::optional<std::optional<std::string>> mode_before_plan;
    bool operator==(AgentChoices const&) const = default;
};

// A mode the person asked for, and when.
struct ModeRequest {
    std::string mode_id;
    Clock::Instant at{};
};

// The length of a transcript when its list's index of ids was last known to hold (each `EntryList`
// keeps its own index). The operations below keep it; code that changes a list otherwise must
// change its length too (or call `reindex_main_entries`), so that the next lookup rebuilds it.
struct EntryIds {
    std::size_t synced_size = static_cast<std::size_t>(-1);
};

// The transcripts of subagents and side runs by their key, each held in pieces as the main one is:
// an entry added to a long one, or put at its front, moves one piece, not the transcript. Taken
// from, and given back as, the store's plain lists.
struct KeyedEntryLists : std::map<std::string, EntryList> {
    using map::map;
    KeyedEntryLists() = default;
    KeyedEntryLists(KeyedTranscripts transcripts) {
        for (auto& [key, entries] : transcripts) emplace(key, EntryList(std::move(entries)));
    }
    KeyedEntryLists& operator=(KeyedTranscripts transcripts) { return *this = KeyedEntryLists(std::move(transcripts)); }
    // A copy of every entry, as the store holds them.
    [[nodiscard]] operator KeyedTranscripts() const {
        KeyedTranscripts values;
        for (auto const& [key, list] : *this) values.emplace(key, list.to_vector());
        return values;
    }
};

// One insertion or removal at a position of a transcript (an append is an insertion at its end).
struct LayoutStep {
    enum class Kind : std::uint8_t { Insert, Remove };
    Kind kind = Kind::Insert;
    std::size_t at = 0;
};

// The insertions and removals of one transcript since whoever mirrors it last took them, so that a
// mirror follows an entry moved or removed without a walk of the whole list. A change the steps do
// not describe (entries rewritten by other means, or more steps than are kept) starts a new
// `generation`: a mirror of another generation starts again from the whole list.
struct LayoutLog {
    static constexpr std::size_t kept_steps = 1u << 16;
    std::vector<LayoutStep> steps;
    std::uint64_t generation = next_generation();

    void note(LayoutStep::Kind kind, std::size_t at) {
        if (steps.size() >= kept_steps) return lose();
        steps.push_back({kind, at});
    }
    void lose() {
        steps.clear();
        generation = next_generation();
    }
    // Unique across every log of the program, so a mirror never takes one transcript's steps for another's.
    [[nodiscard]] static std::uint64_t next_generation();
};

// The changes of an Agent call's tree, merged as `collect_call_tree_changes` merges them, kept as
// the calls inside it complete, so that offering the Agent call again costs the new changes only.
// A call is placed in the tree by its key: the (at, id) of each call from below the Agent call
// down to it; the walk meets calls in the order of their keys. A file's place in the merged list
// is that of the first call that named it, and its "deleted" is the last one's.
struct CallTreeChanges {
    using Key = std::vector<std::pair<std::string, std::string>>;
    struct Merged {
        FileChange change;
        Key first;  // the first and the last call whose changes named the file
        Key last;
    };
    std::vector<Merged> merged;                             // in the order the files were first kept
    std::vector<std::uint32_t> order;                       // indexes into `merged`, in the walk's order
    std::unordered_map<std::string, std::size_t> position;  // path -> its index in `merged`
    std::size_t background_mark = 0;  // the subagents running in the background when it was built
    // The merged changes in the walk's order (`order`), as the entry holds them.
    FileChangeList built;
};

struct LiveSession {
    Session session;
    EntryList entries;
    EntryIds main_ids;
    // Counts the changes to the order of `entries` other than an entry added at the end: an entry
    // inserted, removed or moved. Whoever mirrors the transcript by position checks it instead of
    // walking every entry.
    std::uint64_t layout_changes = 0;
    LayoutLog main_layout;
    KeyedEntryLists keyed_transcripts;
    std::map<std::string, EntryIds> keyed_ids;  // kept for each keyed transcript as `main_ids` is
    std::map<std::string, LayoutLog> keyed_layouts;  // and so are their layout logs
    // While set (and `replaying`), entries new to the main transcript go here instead of the end;
    // never beyond the end of `entries`.
    std::optional<std::size_t> insert_cursor;
    bool replaying = false;     // one replayed update is being applied with the cursor set
    bool replay_update = false;  // the last update's `replayed` value

    std::vector<PromptMark> prompt_marks;
    std::vector<std::string> pull_request_links;
    std::vector<SessionEvent> events;       // entry-level changes, in order
    std::vector<SessionEvent> late_events;  // published after the record (notices)
    std::vector<SlashCommand> agent_commands;
    bool dirty = false;             // `session` changed and must be published again
    bool commands_changed = false;  // `agent_commands` changed

    std::optional<std::string> named_message_id;
    std::optional<std::string> turn_message_id;
    std::optional<std::string> turn_message_follows;
    std::map<std::optional<std::string>, OpenMessage> open_messages;  // no key: the main transcript
    std::map<std::string, ToolCallState> tool_calls;
    // By Agent call id. `handle_tool_call_update` keeps it; code that changes `tool_calls` otherwise
    // in a way that changes a call tree's changes (removing records) clears it.
    std::map<std::string, CallTreeChanges> call_trees;
    std::map<std::string, ToolCallState> replayed_tool_calls;
    std::set<std::string> injected_prompt_uuids;

    // Turns and their flags.
    std::uint32_t turns_in_flight = 0;
    bool turn_answered = false;
    bool working_unprompted = false;
    bool resumed_after_answer = false;
    bool steers_at_stand_down = false;
    bool stood_down = false;
    bool hold_reply = false;
    bool woken_by_wakeup = false;
    bool woken_by_task = false;
    bool unprompted_begun = false;
    bool interrupt_requested = false;
    bool interrupt_named_steers = false;
    bool question_at_interrupt = false;
    bool without_process = false;  // the process was taken away to be replaced
    bool review_not_needed = false;
    bool idle_reported = false;
    bool idle_noted = false;
    bool outcome_pending = false;
    bool cleared_this_turn = false;
    std::optional<std::string> pending_clear_prompt;
    std::optional<std::string> background_call_id;
    // Calls the agent answered without sending them to the background, and the mark that sending
    // calls there failed for good: neither is offered again while the program runs (not stored).
    std::set<std::string> not_backgroundable;
    bool background_off = false;
    std::optional<std::string> held_reply;

    // What the running agent can do, set when its process starts.
    bool runner_names_steers = true;
    bool runner_can_take_back = false;
    bool runner_interrupts_main = false;

    // Work beside the turn.
    std::map<std::string, BesideTask> beside_work;
    // Command tasks ended by a task_updated whose task_notification is still to come.
    std::map<std::string, EndedCommand> ended_command_tasks;
    // Monitors that stopped for no known reason, until the agent's own TaskStop call names them.
    std::map<std::string, EndedCommand> command_tasks;
    std::map<std::string, RunningWorkflowTask> workflow_tasks;  // workflow tasks that have not ended
    // Workflow tasks ended by a task_updated whose notification is still to come -> their entry id.
    std::map<std::string, std::string> ended_workflow_tasks;
    std::map<std::string, std::string> agent_task_of_call;  // subagent id -> the agent's task id
    std::map<std::string, StartedTask> started_tasks;        // by run id
    std::map<std::string, std::string> task_reports;         // task id -> the entry that reported its end
    std::set<std::string> stop_requested;
    std::vector<PendingSwitch> pending_switches;
    std::vector<ScheduledCheckIn> scheduled_check_ins;

    // Left for the supervisor's dispatch to act on after the change.
    std::optional<RateLimitReport> rate_limits;  // the newest report not yet merged
    std::vector<std::string> tasks_to_stop;      // each gets "_corvane/stopTask", then the list empties
    // A result named the agent's own conversation (a 36-character "session_id"): a slot that forks
    // its next start from another conversation stops doing so. The dispatch clears both marks.
    bool conversation_confirmed = false;
    bool follow_up_due = false;
    std::vector<std::string> peer_outbox;
    std::vector<std::string> side_chat_taken_back;
    bool pr_refresh_due = false;
    std::optional<std::uint64_t> stand_down_token;
    std::optional<std::string> remote_last_url;
    bool remote_policy_blocked = false;
    NamedImages named_images;
    std::optional<Rewound> rewound_texts;
    bool read_names = false;
    std::optional<std::string> origin_title;

    // Transcript building from the agent's updates.
    std::optional<std::string> interrupt_message_id;  // agent-side id of the last replayed interrupt marker
    bool after_interrupt_marker = false;
    std::vector<std::string> due_checkin_ids;
    std::optional<std::string> folder_path;  // the session's working folder, for shown paths
    bool wakeup_did_other_work = false;      // the two hold marks of a held reply
    bool wakeup_was_noop = false;
    bool results_seen = false;
    bool origin_result_seen = false;  // a result with an "origin" since the tracking was last reset
    // The folder where the agent writes its tasks' output, besides the working folder the one place
    // an output file it names is trusted from.
    std::optional<std::string> task_output_folder;
    // Those two folders as the agent was given them, where that differs from their real paths: a
    // file it names may be under either form.
    std::vector<std::string> agent_folders_as_given;
    bool idle_person_message = false;
    std::map<std::string, std::string> compaction_summaries;
    std::optional<PeerLink> peer_link;
    std::set<std::string> relayed_call_ids;
    // What is known of the text of each growing message, so that a chunk reads only itself: valid
    // while the text has `size` bytes.
    struct MessageScan {
        std::size_t size = 0;
        std::uint64_t utf16 = 0;               // its length in UTF-16 code units
        std::size_t last_white_space = 0;      // byte position of its last white-space character, 0 when none
        std::size_t links_from = 0;            // where the search for pull-request addresses goes on
        std::size_t links_open_at = 0;         // an address running to the end of the text starts here
        std::size_t links_run_end = 0;         // and was read up to here (0: none runs to the end)
    };
    std::map<std::string, MessageScan> message_scans;
    std::optional<std::string> last_message_of;  // the message whose text `lastMessage` holds
    // The pieces of each message that grows, shared with the events of its chunks: one chain per
    // message, so that messages growing in turn each continue their own. The most recently grown
    // last; the oldest is let go past `growing_text_limit`.
    struct GrowingText {
        std::optional<std::string> key;
        std::string message_id;
        std::shared_ptr<SessionEvent::TextPiece const> last;
    };
    static constexpr std::size_t growing_text_limit = 16;
    std::vector<GrowingText> growing_texts;
    // Messages of the main transcript whose pieces were let go since the shared view last looked:
    // it shares them anew, from their entries.
    std::vector<std::string> settled_texts;
    // The reading of the turn ending of the held reply, fed only what each chunk adds.
    std::optional<std::string> held_reply_of;  // the message whose text `held_reply` holds
    TurnEndingReader held_ending;
    // Modes and models.
    AgentChoices choices;
    std::vector<ModeRequest> recent_mode_requests;
    std::uint64_t switch_serial = 0;
    bool mode_switch_by_person = false;  // the next mode switch the agent reports is the person's
    // Where the names reading of the open agent message stopped.
    NamedImagesProgress named_progress;

    // The person's messages the agent took, read or handed back during the turn, and the marks
    // that decide what the end of the turn does with them.
    std::vector<std::optional<std::string>> taken_steer_ids;  // the agent's id of each taken message
    std::vector<std::string> unnamed_taken_steers;  // entry ids, from a runner that gives no ids
    std::map<std::string, std::optional<std::string>> read_steers;  // agent id -> the entry it follows
    bool runner_takes_back = false;
    bool rejected_in_turn = false;
    bool seen = false;
    // Agent calls running in the background and the last states of ended tasks, by the agent's ids.
    std::set<std::string> background_agent_calls;
    std::map<std::string, SubagentState> ended_task_states;
    // Where the running history replay began inserting; kept beside `insert_cursor` so that a
    // failed replay takes back only its own entries.
    std::optional<std::size_t> replay_start;

    // Where times come from: the real clock in the program, a manual one in tests.
    Clock const* clock = &real_clock();
};

}  // namespace corvane
