#pragma once
// The page's commands over a session's reach beyond its conversation, each run on the blocking
// pool: a terminal in the folder the session works in (`sessions_open_in_terminal`), Remote
// Control (`sessions_set_remote`, `sessions_open_remote`, `sessions_set_remote_default`) and
// Chrome (`sessions_chrome_on`, `sessions_set_chrome`), and the MCP servers the session's agent
// reports (`sessions_mcp_servers`, `sessions_mcp_toggle`, `sessions_mcp_reconnect`, each answering
// the fresh list).
//
//   register_remote_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_remote_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
