#pragma once
// Show me's runs: at most one per supervisor, session and renderer, each from its registration to
// its reply, in one table of this process with a lock of its own.
//
//   bool const stopped = redraw_table().with_locked([&](RedrawTable& runs) {
//       auto run = runs.find(redraw_key(supervisor, id, Renderer::Page));
//       return run != runs.end() && redraw_stopped(supervisor, run->second);
//   });
//
// Lock order: the supervisor's lock first, then the table's. The registration of a run and its end
// take the table's lock inside the supervisor's, so that the session's check and its Show me mark
// go with the table's change in one step; everything else takes the table's lock alone. Nothing
// takes the supervisor's lock while it holds the table's. Neither lock is held while a fork runs,
// a process is killed or a message is sent.
//
// A run counts as stopped once the person asks (`stop`) or the supervisor shuts down: the exit needs
// no list of the runs, and a run registered while it runs is stopped as well.

#include <compare>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>

#include "acp/connection.hpp"
#include "model/enums.hpp"
#include "util/guarded.hpp"

namespace corvane {

class Supervisor;

// Where a Show me run is.
enum class RedrawPhase : std::uint8_t { Registered, Forking, Drawing, Checking, Fixing, TakingIn };

// One Show me run: plain values only, the run's logic lives in show_me.cpp.
struct RedrawEntry {
    bool stop = false;                 // set when the person asks to stop; never cleared
    std::optional<std::string> fork;   // the fork's own session id once its conversation is open
    std::shared_ptr<acp::AcpConnection> process;  // the fork's runner link once its process started
    RedrawPhase phase = RedrawPhase::Registered;
};

// The supervisor is only compared: every run ends (and leaves the table) before its supervisor goes.
struct RedrawKey {
    Supervisor const* supervisor = nullptr;
    std::string session_id;
    Renderer renderer = Renderer::Views;
    auto operator<=>(RedrawKey const&) const = default;
};

using RedrawTable = std::map<RedrawKey, RedrawEntry>;

[[nodiscard]] Guarded<RedrawTable>& redraw_table();
[[nodiscard]] RedrawKey redraw_key(Supervisor const& supervisor, std::string session_id, Renderer renderer);
// Whether the run was asked to stop or its supervisor shuts down.
[[nodiscard]] bool redraw_stopped(Supervisor const& supervisor, RedrawEntry const& run);
// Whether the table holds another run of the key's session than the key's own. Under the table's lock.
[[nodiscard]] bool other_session_runs(RedrawTable const& runs, RedrawKey const& key);

}  // namespace corvane
