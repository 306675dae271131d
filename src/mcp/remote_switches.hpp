#pragma once
// The page's switches for what only Claude Code offers: a session's remote control (and the
// default for new sessions) and its use of Chrome.
//
//   TRY(set_remote(*supervisor, "s-1", true));    // "turning-on"; the agent's answer moves it on
//   TRY(open_remote(*supervisor, "s-1"));         // its address, in the browser
//   TRY(set_chrome(*supervisor, "s-1", false));   // an idle process starts again with the setting
//
// A switch only starts the change: the request to the agent goes out without waiting, and its
// answer, its time-out and the process's events settle the state. Programs, threads and the opener
// run with the supervisor's lock released; the session is looked up anew after every release.
// Archived sessions count as missing here.

#include <expected>
#include <string>
#include <vector>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "model/session.hpp"

namespace corvane {

class Supervisor;

// Switches the session's remote control; switching on a session whose process was let go starts it.
[[nodiscard]] std::expected<void, CommandError> set_remote(Supervisor& supervisor, std::string const& session_id,
                                                           bool on);

// Opens the address of a remote control that is on (or turning off) in the browser.
[[nodiscard]] std::expected<void, CommandError> open_remote(Supervisor& supervisor, std::string const& session_id);

// Whether new sessions of the agent start with remote control.
[[nodiscard]] std::expected<void, CommandError> set_remote_default(Supervisor& supervisor, AgentId agent, bool on);

// Switches the session's Chrome record; an idle process started with the other setting is let go
// and started again.
[[nodiscard]] std::expected<void, CommandError> set_chrome(Supervisor& supervisor, std::string const& session_id,
                                                           bool on);

// The sessions (not archived) whose Chrome switch is on, in the table's order.
[[nodiscard]] std::vector<SessionReference> chrome_default(Supervisor& supervisor);

}  // namespace corvane
