#pragma once
// The jobs that follow a change of the session for its side chat: the session agent's texts
// delivered to the side chat, the side chat's texts the session's turn dropped reported in the
// side chat, and the side chat's first note armed again for the session. Each runs on a worker of
// the supervisor with no lock held on entry and takes the registry lock or the state lock, never
// both at once.

#include <string>
#include <string_view>
#include <vector>

#include "side_chat/side_chat_registry.hpp"

namespace corvane {

// The text in quotation marks, cut to its first 80 characters (trailing white space removed, an
// ellipsis added) when it is longer.
[[nodiscard]] std::string quoted_excerpt(std::string_view text);

// One text the session's agent sent its side chat: a turn of the side chat, or an error entry on
// the session when the side chat cannot take it.
void deliver_to_side_chat(SideChats& chats, std::string const& session_id, std::string const& text);
// The side chat's texts that never reached the session's agent, as error entries of the side chat.
void report_undelivered_to_session(SideChats& chats, std::string const& session_id,
                                   std::vector<std::string> const& texts);
// After a rewind of the session: a note it was given is to be given again.
void rearm_side_chat_note(SideChats& chats, std::string const& session_id);

}  // namespace corvane
