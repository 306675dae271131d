#pragma once
// The life of a turn as the transcript sees it: its end, the asks it raised and their answers, the
// state that lasts only while the agent's process runs, the person's messages sent into it, and
// the rewinds and take-backs that cut the transcript back.
//
//   add_prompt_entry(live, text, images, false, false, std::nullopt);   // the person sends
//   answer_pending_request(live, request_id, answer);                   // the person answers
//   finish_turn(live, StopReason::EndTurn, std::nullopt, std::nullopt);  // the reply came
//
// Every operation runs under the supervisor's one lock and never blocks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/asks.hpp"
#include "model/background_work.hpp"
#include "model/cards.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

// --- Turn ending ---------------------------------------------------------------------------------

// Closes the turn, whatever stopped it. `not_ready` rides on the Error entry of `error_text`, and
// is dropped when no error text came.
void finish_turn(LiveSession& live, StopReason stop_reason, std::optional<std::string> error_text,
                 std::optional<AgentStatus> not_ready);
// Removes the person's joined messages with these ids and offers their texts back.
void take_back_messages(LiveSession& live, std::vector<std::string> const& ids);
// Reads the turn's outcome from the agent's last message when it changed.
void settle_turn_outcome(LiveSession& live);
void cancel_open_compactions(LiveSession& live);
// A prompt's reply came: with an error text, or when at most one turn is in flight, the turn ends
// (true); otherwise only the count of turns in flight goes down (false).
bool turn_done(LiveSession& live, StopReason stop_reason, std::optional<std::string> error_text,
               std::optional<AgentStatus> not_ready);
// Compactions in progress will not finish, and a replay under way ends: `loaded` keeps what it
// inserted, otherwise only its own entries are taken back.
void clear_compactions(LiveSession& live, bool loaded);
// After the agent's output ended: what lived with the process goes, the status follows.
void apply_runner_state(LiveSession& live);
// Fails every open tool call (pending or in progress) and applies its effects, in byte order of
// the ids: what is left running when the process goes.
void fail_all_open_tool_calls(LiveSession& live);
// Marks failed every Tool entry still shown pending or in progress, in every transcript: calls whose
// record is gone (a restored session, a replayed history) can never finish either.
void fail_open_tool_entries(LiveSession& live);

// --- Asks and answers ----------------------------------------------------------------------------

// Records the answer of the first pending request with this id; the caller sends it to the agent.
std::optional<PendingRequest> answer_pending_request(LiveSession& live, std::string_view request_id,
                                                     AnswerResponse answer);
// Withdraws the first pending request with this id, without an Answer entry.
std::optional<PendingRequest> take_pending_request(LiveSession& live, std::string_view request_id);
[[nodiscard]] std::optional<std::string> tool_call_title(LiveSession const& live, std::string const& call_id);
[[nodiscard]] std::optional<std::string> tool_call_parent(LiveSession const& live, std::string const& call_id);
[[nodiscard]] std::optional<std::string> tool_call_name(LiveSession const& live, std::string const& call_id);

// --- Runner state ----------------------------------------------------------------------------------

void set_remote_control(LiveSession& live, RemoteControl state);
// Drops what only makes sense while the agent's process runs; the transcript, cards, pull
// requests and artifacts stay.
// Forgets what woke the agent outside a turn and the reply held back meanwhile.
void clear_wake_marks(LiveSession& live);
void reset_runner_state(LiveSession& live);
void add_restarted_entry(LiveSession& live, std::optional<std::string> const& before);
void add_restart_cancelled_entry(LiveSession& live, std::vector<BesideWork> work);
// Marks an interruption of a session standing down; gives the wait to start when it still stands
// down.
std::optional<std::uint64_t> add_interrupted_entry(LiveSession& live);

// --- The person's messages -------------------------------------------------------------------------

std::string add_prompt_entry(LiveSession& live, std::string text, std::vector<MessageImage> const& images, bool queued,
                             bool taken, std::optional<Via> via);
// A message sent into the running turn.
std::string add_prompt_entry_plain(LiveSession& live, std::string text, std::vector<MessageImage> const& images,
                                   std::optional<Via> via);
void note_steer_taken(LiveSession& live, std::string const& message_id, std::optional<std::string> const& agent_id);
void note_clear_command(LiveSession& live, std::string const& prompt_id, std::string_view text);
void drop_queued_messages(LiveSession& live, std::vector<std::string> const& ids);
void note_side_waits(LiveSession& live, std::optional<std::string> time);
// None: no Command entry has the id; otherwise its output file, which may be none.
[[nodiscard]] std::optional<std::optional<std::string>> command_output_file(LiveSession const& live,
                                                                            std::string const& entry_id);

// --- Rewinds -------------------------------------------------------------------------------------------

struct RewindPoint {
    std::size_t index = 0;
    std::optional<std::string> uuid;  // the agent message the person's message follows
    bool operator==(RewindPoint const&) const = default;
};

struct RewindTarget {
    Rewound prompt;
    std::optional<std::string> uuid;
    std::optional<std::string> agent_id;
    bool operator==(RewindTarget const&) const = default;
};

enum class ChromeAt : std::uint8_t { Unknown, On, Off };

struct PromptText {
    std::string text;
    std::vector<MessageImage> images;
};

[[nodiscard]] std::vector<RewindPoint> rewind_points(LiveSession const& live);
void refresh_rewind_points(LiveSession& live);
[[nodiscard]] std::optional<RewindPoint> find_rewind_point(std::vector<RewindPoint> const& points,
                                                           LiveSession const& live, std::string const& entry_id);
[[nodiscard]] std::optional<RewindTarget> rewind_targets(LiveSession const& live, std::string const& entry_id);
[[nodiscard]] ChromeAt chrome_at_entry(LiveSession const& live, std::string const& entry_id);
[[nodiscard]] Rewound rewound_prompt(EntryList const& entries, std::size_t index);
[[nodiscard]] PromptText merge_prompts(std::vector<PromptText> const& prompts);
void rewind_entries(LiveSession& live, std::string const& entry_id);
[[nodiscard]] std::optional<std::string> empty_turn_rewind_target(LiveSession& live);
// Starts a history replay that inserts at `index` of the main transcript.
void begin_replay(LiveSession& live, std::size_t index);
// Ends the replay: with `keep` every entry stays; otherwise the entries this replay inserted are
// removed and the next replay starts where this one did.
void settle_replay(LiveSession& live, bool keep);

}  // namespace corvane
