#pragma once
// A side chat at work: the person's message recorded and handed to the side chat's thread, the
// thread that holds the side chat's agent between turns, one turn of that agent (its process
// started as a fork of the session when none runs), what the agent sends, and how turns and runs
// end. Every record change happens under the registry lock, which is never held while a request
// waits, a process starts or stops, or the supervisor's own lock is taken.
//
//   TRY(side_ask(*side_chats, session_id, text, images));   // answers at once; the reply streams in

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "model/commands.hpp"
#include "model/entry_parts.hpp"
#include "side_chat/side_chat_channel.hpp"
#include "side_chat/side_chat_registry.hpp"

namespace corvane {

// How long a side chat's thread keeps its agent once nothing happens and the side chat is at rest,
// how long one of its mode requests may take, and how often its waits look around.
inline constexpr std::chrono::seconds side_chat_idle_limit{600};
inline constexpr std::chrono::seconds side_chat_mode_limit{120};

// Everything one side chat thread holds: its record is reached through the registry under the
// session id and counts only while it carries `token`.
struct SideChatRun {
    SideChats& chats;
    std::string session_id;
    AgentId agent = AgentId::ClaudeCode;
    RunToken token;
    std::stop_token stop;
    SideChatAgent slot;
    SideChatInbox inbox;

    // The record was handed to another thread, dropped, or the supervisor goes away.
    [[nodiscard]] bool cleared() const { return token->load() || stop.stop_requested(); }
};

// What the agent's one message asks of the run.
struct SideChatEventOutcome {
    std::optional<std::string> end;     // the run must end with this text
    std::optional<acp::Json> result;    // a copy of a Claude Code "result" stream message
};

// --- Asking the side chat ---------------------------------------------------------------------------

[[nodiscard]] std::expected<void, CommandError> side_ask(SideChats& chats, std::string const& session_id,
                                                         std::string const& text,
                                                         std::vector<MessageImage> const& images);
// Under the registry lock: the message goes to the running thread, or to a new one.
void spawn_side_chat_thread(SideChats& chats, std::string const& session_id, AgentId agent, SideChatRecord& record,
                            SideChatMessage message);
// The thread's body; returns once its token or `stop` is set, or after letting its agent go.
void side_chat_events(SideChats& chats, std::string const& session_id, AgentId agent, SideChatInbox inbox,
                      RunToken token, std::stop_token stop);

// --- One turn ---------------------------------------------------------------------------------------

// Nothing when the turn was carried through and recorded; else the text that ends the run.
[[nodiscard]] std::optional<std::string> start_side_chat(SideChatRun& run, SideChatMessage const& message);
// Fills `run.slot`, or answers why it could not.
[[nodiscard]] std::optional<std::string> start_side_chat_agent(SideChatRun& run, RunnerSpec const& start,
                                                               SideChat const& side_chat);

// --- What the agent sends ---------------------------------------------------------------------------

[[nodiscard]] SideChatEventOutcome handle_side_chat_event(SideChats& chats, std::string const& session_id,
                                                          RunToken const& token, std::string const& name,
                                                          acp::AcpConnection& connection,
                                                          acp::AgentMessage const& message);
// Applies the update of a "session/update" notification's params; the texts the side chat addressed
// to its session, none when the record is not the caller's. An update for another agent session
// than the side chat's is dropped with one line (and gives no texts).
[[nodiscard]] std::optional<std::vector<std::string>> apply_side_chat_update(SideChats& chats,
                                                                            std::string const& session_id,
                                                                            RunToken const& token,
                                                                            acp::Json const& params);
[[nodiscard]] std::optional<std::vector<std::string>> apply_side_chat_stream_message(SideChats& chats,
                                                                                    std::string const& session_id,
                                                                                    RunToken const& token,
                                                                                    acp::Json const& message);
// Each text goes to the session framed as coming from the side chat; a refusal is noted in the
// side chat's transcript.
void deliver_side_chat_texts(SideChats& chats, std::string const& session_id, RunToken const& token,
                             std::string const& name, std::vector<std::string> const& texts);

// A turn under way: sent and not answered, or the agent working on its own.
[[nodiscard]] bool side_chat_busy(LiveSession const& state);
[[nodiscard]] std::expected<void, acp::SendError> cancel_side_chat_turn(OpenedFork const& agent);
[[nodiscard]] std::optional<std::string> claude_session_id(acp::Json const& message);
[[nodiscard]] std::optional<std::string> claude_user_message_uuid(acp::Json const& message);
[[nodiscard]] Clock::Instant deadline_after(Clock const& clock, std::chrono::seconds seconds,
                                            std::chrono::nanoseconds nanoseconds);

// --- Ends -------------------------------------------------------------------------------------------

// Stops the agent and records the end text when the record is still the run's.
void end_side_chat_run(SideChatRun& run, std::string const& text);
struct SideChatTurnEnd {
    std::optional<std::string> error;
    StopReason stop_reason = StopReason::EndTurn;
    std::optional<std::string> conversation;
    std::optional<std::string> first_prompt;
    std::string start_time;
    std::filesystem::path projects;  // where the agent keeps its conversations
};
// False when the record is no longer the caller's.
[[nodiscard]] bool record_side_chat_turn_end(SideChats& chats, std::string const& session_id, RunToken const& token,
                                             SideChatTurnEnd end);
void record_side_chat_cancelled(SideChats& chats, std::string const& session_id, RunToken const& token,
                                std::vector<std::string> const& message_ids);
// Whether a dropped ask was on screen; none when the record is not the caller's.
[[nodiscard]] std::optional<bool> release_side_chat_turn(SideChats& chats, std::string const& session_id,
                                                         RunToken const& token);

}  // namespace corvane
