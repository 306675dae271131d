#pragma once
// Switching an agent's remote control on or off. The request goes out without waiting; its answer
// and, `remote_wait` later, a notice that the wait is over both come back through the session's
// inbox tagged with the process generation, where the dispatch settles the session's state.
//
//   set_remote_control(slot->live, RemoteControl::TurningOn{});   // the caller moves the state first
//   request_remote_control(*supervisor, *slot, true);              // under the lock; returns at once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/methods.hpp"
#include "acp/rpc.hpp"
#include "model/session.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;

// The agent's extension request that switches remote control.
inline constexpr std::string_view remote_control_method = acp::method::corvane_remote_control;

// Asks the session's agent to switch remote control. Nothing is sent (and no request number is used)
// when the slot has no process, no inbox or no agent session id. The reply is posted to the inbox as
// `RemoteControlAnswer`, and `slot.remote_wait` later `RemoteControlUnanswered` follows. Runs under
// the supervisor's lock and never waits: the write only goes on the connection's queue.
void request_remote_control(Supervisor& supervisor, SessionSlot& slot, bool enabled);

// What an answer to the request says, before the session's state is looked at.
namespace remote_outcome {
struct Ignore {};  // the connection's own failure: the wait decides
struct Refusal {
    std::optional<std::string> words;
    bool without_words = false;  // no usable address came back; remote control may be on all the same
};
struct Address {
    std::string url;
    std::string bridge_session_id;
};
struct TurnedOff {};
struct Nothing {};
}  // namespace remote_outcome
using RemoteOutcome = std::variant<remote_outcome::Ignore, remote_outcome::Refusal, remote_outcome::Address,
                                   remote_outcome::TurnedOff, remote_outcome::Nothing>;

// An address counts only when its text begins with `prefix` (the web application's address) and a
// bridge session id comes with it.
[[nodiscard]] RemoteOutcome read_remote_outcome(acp::RpcReply const& reply, bool enabling, std::string_view prefix);

}  // namespace corvane
