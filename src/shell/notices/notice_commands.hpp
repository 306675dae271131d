#pragma once
// What the page's notice commands ask of the notices: the interface the notice book implements
// and the quick commands call.

#include <string>

namespace corvane::shell {

// The notice book's side of the notice commands; held only once the shell
// keeps notices. Without it the notice commands read their arguments and do
// nothing.
class NoticeCommands {
public:
    virtual ~NoticeCommands() = default;
    // Sends the unseen asks to the windows (as an event, not as the answer).
    virtual void unseen_asks() = 0;
    // Opens the session's notice on a thread of its own; returns at once.
    virtual void open_notice(std::string session_id, bool side) = 0;
    virtual void dismiss(std::string const& session_id, std::string const& at) = 0;
    virtual void clear(std::string const& session_id, std::string const& at) = 0;
};

}  // namespace corvane::shell
