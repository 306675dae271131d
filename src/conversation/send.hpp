#pragma once
// The person's message to a running session: "/restart", the side chat's pending note, and the
// delivery itself, which sends the message at once, steers it into the running turn, keeps it
// waiting, brings the let-go process back first, or lets the process go and starts it again.
//
//   TRY(send_message(supervisor, "s-1", "Add a test", {}, std::nullopt));
//
// Each operation takes the supervisor's lock itself, twice at most, and holds it neither across a
// runner lookup nor while a process is killed or a thread starts.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/commands.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"
#include "supervisor/queued_message.hpp"
#include "util/thread_set.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;

// The page's `sessions_send`. A text whose first word is "/restart" (no images, no `via`) restarts
// the session; otherwise a message the person typed that is no slash command carries the side
// chat's pending note in front of it, which goes back when the delivery fails.
[[nodiscard]] std::expected<void, CommandError> send_message(Supervisor& supervisor, std::string const& session_id,
                                                             std::string const& text,
                                                             std::vector<MessageImage> const& images,
                                                             std::optional<Via> via);

// Records `text` in the session's transcript and hands `agent_text` to the agent by the road the
// session's state gives. Succeeds once the images are kept and the message recorded, whatever
// road it took.
[[nodiscard]] std::expected<void, CommandError> deliver_message(Supervisor& supervisor, std::string const& session_id,
                                                                std::string const& text,
                                                                std::string const& agent_text,
                                                                std::vector<MessageImage> const& images,
                                                                std::optional<Via> via);

// Under the lock: sends the message into the running turn as "_session/steering" and leaves the
// reply to a waiter on `threads`, which posts it to the session's inbox. Without a process, inbox,
// conversation or steering behaviour the message waits in the queue instead.
void steer_message(ThreadSet& threads, SessionSlot& slot, QueuedMessage message);

// Under the lock: a message now would have to wait (the process is being brought back for one, a
// turn runs that has not been answered, or the turn still has work open).
[[nodiscard]] bool session_is_busy(SessionSlot const& slot);

}  // namespace corvane
