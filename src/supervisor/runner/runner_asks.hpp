#pragma once
// An agent's requests to the person: a permission request or a question becomes a pending ask of
// the session; a URL-mode question is declined at once, and any other method is refused as not
// supported. Runs under the supervisor's lock; answers only go on the connection's queue.
//
//   changed |= handle_runner_ask(slot.live, slot.ask_ids, slot.runner.get(), id, method, params);

#include <map>
#include <string>
#include <string_view>

#include "acp/connection.hpp"
#include "supervisor/runner/agent_asks.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

// The reason an agent gives for asking, as one line of at most 500 characters; none when blank.
[[nodiscard]] std::optional<std::string> clean_ask_reason(std::string_view text);

}  // namespace corvane
