#pragma once
// A session's inbox thread: it takes what reaches the session's inbox — the agent's messages, the
// replies the program waited for — in arrival order, hands it to the runner-message dispatch under
// the supervisor's lock, and runs the dispatch's follow-up after releasing it.
//
//   auto spawned = TRY(spawn_session_runner(...));
//   slot.inbox = spawned.inbox_sender;                                      // under the lock
//   start_inbox_thread(supervisor, id, std::move(spawned.inbox_receiver));  // after it
//
// The thread ends when every sender of the inbox is gone (the reader thread ended, the slot let
// its sender go, no reply forwarder holds one), or when the supervisor closes its threads.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "supervisor/inbox.hpp"
#include "util/channel.hpp"

namespace corvane {

class Supervisor;

// At most this many waiting messages go to the dispatch in one call.
inline constexpr std::size_t inbox_batch_limit = 256;

// What the inbox thread takes at each turn: what waits, up to `inbox_batch_limit` messages, a batch
// of the agent's lines read a slice at a time (the rest kept for the next turn), so that one read
// of a flood never holds thousands of parsed values at once.
class InboxTaker {
public:
    explicit InboxTaker(Receiver<InboxMessage>& inbox) : m_inbox(inbox) {}
    // Waits for the first message; empty once the inbox is closed or `stop` is asked.
    [[nodiscard]] std::vector<InboxMessage> take(std::stop_token const& stop);

private:
    Receiver<InboxMessage>& m_inbox;
    std::optional<InboxMessage> m_rest;  // taken from the inbox, not all of it read yet
};

// Starts the session's inbox thread, owned and joined by the supervisor. False when it could not start.
[[nodiscard]] bool start_inbox_thread(Supervisor& supervisor, std::string session_id, Receiver<InboxMessage> inbox);

// One step of the inbox thread: the dispatch under the lock, then its follow-up without it.
void handle_inbox_message(Supervisor& supervisor, std::string const& session_id, std::vector<InboxMessage> messages);

// The dispatch's work for after the lock, in this order: the named images kept and attached to
// their messages, the "runner" event, the sign-in recheck, the pull-request refresh, the rewind of
// an empty turn, the let-go of the process (its asks closed on screen, a new process started for
// the queued messages), and last the connections the batch let go of.
void run_runner_follow_up(Supervisor& supervisor, std::string const& session_id, RunnerFollowUp follow_up);

}  // namespace corvane
