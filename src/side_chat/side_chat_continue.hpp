#pragma once
// A side chat going on as a session of its own: the new session belongs to the same project and
// agent, works in worktrees made from the session's branches as they are committed now, begins
// with a `continued` entry followed by the side chat's transcript, and its agent forks the side
// chat's conversation when it first starts.
//
//   auto new_id = TRY(side_continue(*side_chats, session_id));   // the side chat renews once it is through
//
// The registry lock and the state mutex are each taken for their own steps only; git runs and the
// new session is started with neither held. While the hand-over runs the side chat takes no
// messages.

#include <expected>
#include <string>

#include "model/commands.hpp"
#include "side_chat/side_chat_registry.hpp"

namespace corvane {

// The new session's id.
[[nodiscard]] std::expected<std::string, CommandError> side_continue(SideChats& chats, std::string const& session_id);

}  // namespace corvane
