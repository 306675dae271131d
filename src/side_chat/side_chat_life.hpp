#pragma once
// A side chat as the page sees and steers it outside its turns: the stored form with its open
// asks, its whole transcript, stopping its turn, and dropping it with its session. Each takes the
// registry lock for its own step only; waits and the host are told after it is released.
//
//   auto view = TRY(side_chat(*side_chats, id));            // never null: a fresh side chat at first
//   TRY(side_stop(*side_chats, id));                        // never waits for the agent
//   if (auto runner = drop_side_chat(*side_chats, id)) runner->kill();   // with no lock held

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "model/commands.hpp"
#include "model/side_chat_state.hpp"
#include "model/transcript_entry.hpp"
#include "side_chat/side_chat_registry.hpp"

namespace corvane {

// The stored form, with `pending` (the open asks), `continues` and `working` as held in memory.
[[nodiscard]] std::expected<SideChat, CommandError> side_chat(SideChats& chats, std::string const& session_id);
// The side chat's entries as they are, read from its files when it is not loaded yet.
[[nodiscard]] std::expected<std::vector<TranscriptEntry>, CommandError> side_transcript(SideChats& chats,
                                                                                      std::string const& session_id);

// Throws the side chat away and leaves a fresh, unforked one (keeping only `told`): its thread is
// let go, its process stopped, its transcript emptied.
[[nodiscard]] std::expected<void, CommandError> side_new(SideChats& chats, std::string const& session_id);
// With `renew`, `side_new` with its errors dropped; without, only the hand-over mark comes off.
void renew_side_chat(SideChats& chats, std::string const& session_id, bool renew);

// Cancels the side chat's turn (`session/cancel`) and answers its open asks as cancelled; a process
// that is still starting is stopped and the start told so.
[[nodiscard]] std::expected<void, CommandError> side_stop(SideChats& chats, std::string const& session_id);

// Takes the side chat away with its session: record, thread, waits, folder and side transcript.
// Gives the process link for the caller to stop once its locks are released.
[[nodiscard]] std::shared_ptr<acp::AcpConnection> drop_side_chat(SideChats& chats, std::string const& session_id);

}  // namespace corvane
