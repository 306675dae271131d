#pragma once
// An agent's requests to the person, for any conversation with an agent: a permission request or
// a question becomes a pending ask of the live session; a URL-mode question is declined at once,
// and any other method is refused as not supported. Runs under the lock of the live session's
// owner; answers only go on the connection's queue.
//
//   changed |= handle_runner_ask(live, ask_ids, connection.get(), id, method, params);

#include <map>
#include <string>
#include <string_view>

#include "acp/connection.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

// True when an ask was stored (its JSON-RPC id kept in `ask_ids` under the ask's "r-" id); false
// when the request was answered at once, or dropped for want of a connection.
bool handle_runner_ask(LiveSession& live, std::map<std::string, acp::Json>& ask_ids, acp::AcpConnection* connection,
                       acp::Json id, std::string_view method, acp::Json const& params);

}  // namespace corvane
