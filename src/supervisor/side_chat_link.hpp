#pragma once
// What the supervisor layer asks of side chats, which live in a higher layer (src/side_chat). The
// supervisor keeps one link, installed before any session runs; without one every side-chat step
// does nothing.
//
//   if (auto link = supervisor.side_chats())
//       if (auto note = link->take_note(session_id)) text = *note + "\n\n" + text;

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"

namespace corvane {

class SideChatLink {
public:
    virtual ~SideChatLink() = default;

    // The exit: every side chat's thread is told to stop and its process taken out; the caller
    // stops the processes (never under a lock).
    [[nodiscard]] virtual std::vector<std::shared_ptr<acp::AcpConnection>> release_all() = 0;

    // The side chat's pending note for the session's agent, taken out (and `told` set) so that it is
    // delivered once; none when there is none or the side chat cannot be read.
    [[nodiscard]] virtual std::optional<std::string> take_note(std::string const& session_id) = 0;
    // A taken note whose delivery failed: it becomes the note again (and `told` false) unless a
    // newer note arrived meanwhile.
    virtual void put_note_back(std::string const& session_id, std::string note) = 0;
    // Archiving: the session's side chat is removed (unregistered, its folder and transcript
    // deleted) and its agent process handed back for the caller to stop after its locks are
    // released. Side chats that cannot drop yet keep theirs and hand back nothing.
    [[nodiscard]] virtual std::shared_ptr<acp::AcpConnection> drop_side_chat(std::string const& /*session_id*/) {
        return nullptr;
    }

    // What a change of the session left for its side chat: called under the state lock, it only
    // starts the jobs that deliver them (each takes the locks it needs itself). A link that has no
    // side chats to give them to drops them.
    struct Deliveries {
        bool note_due = false;                  // the side chat's first note is to be given again
        std::vector<std::string> taken_back;    // side chat texts the session's turn dropped unread
        std::vector<std::string> outbox;        // texts the session's agent addressed to the side chat
    };
    // A session started from a side chat's hand-over is up: with `renew` the side chat starts over,
    // else only its hand-over mark comes off. Does nothing by default.
    virtual void renew(std::string const& session_id, bool renew) {
        (void)session_id;
        (void)renew;
    }

    virtual void start_deliveries(std::string const& session_id, Deliveries deliveries) {
        (void)session_id;
        (void)deliveries;
    }
};

}  // namespace corvane
