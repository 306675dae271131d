#pragma once
// Opening what a session shows in the person's browser — its artifacts, its pull requests and the
// local servers its programs listen on — and listing those servers.
//
//   TRY(open_artifact(*supervisor, "s-1", "a-1"));              // only "https://" addresses
//   std::vector<Listener> found = TRY(session_listeners(*supervisor, "s-1"));
//   TRY(open_listener(*supervisor, "s-1", 5173));               // "http://localhost:5173"
//
// The supervisor's lock is held only while the session table is copied from; the scan and the
// opener run after it is released. Nothing here changes a session.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "model/commands.hpp"
#include "model/page_records.hpp"
#include "previews/listeners.hpp"

namespace corvane {

class Supervisor;

// The listener scan over every gathered session at once (`previews::scan_listeners` with the
// system's tools); tests give their own.
using ListenerScanner = std::function<previews::ListenerScan(Environment const&, std::vector<previews::ScanSession> const&)>;
[[nodiscard]] ListenerScanner system_listener_scanner();

// Opens the session's first artifact with that id (an archived session's too).
[[nodiscard]] std::expected<void, CommandError> open_artifact(Supervisor& supervisor, std::string const& session_id,
                                                              std::string const& artifact_id);
// Opens the session's pull request with that id (an archived session's too).
[[nodiscard]] std::expected<void, CommandError> open_pull_request(Supervisor& supervisor,
                                                                  std::string const& session_id,
                                                                  std::string const& pull_request_id);

// The servers the scan found for the session, scanning every session that is not archived and
// whose folder resolves; an empty list when none was found for it.
[[nodiscard]] std::expected<std::vector<Listener>, CommandError> session_listeners(
    Supervisor& supervisor, std::string const& session_id, ListenerScanner const& scan = system_listener_scanner());

// Opens "http(s)://localhost:{port}" for the session's first listener on the port.
[[nodiscard]] std::expected<void, CommandError> open_listener(Supervisor& supervisor, std::string const& session_id,
                                                              std::uint16_t port,
                                                              ListenerScanner const& scan = system_listener_scanner());

}  // namespace corvane
