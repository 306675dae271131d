#pragma once
// An agent's browser sign-in to the service's MCP server: the program's lines as it writes them,
// then its outcome, on a channel the caller reads.
//
//   auto events = TRY(open_corvane_sign_in(*supervisor, AgentId::Kiro, request));
//   while (auto event = events.recv()) ...lines, then one outcome...

#include <chrono>
#include <expected>
#include <string>
#include <variant>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "platform/process/spawn.hpp"
#include "supervisor/readiness/sign_in.hpp"
#include "util/channel.hpp"

namespace corvane {

class Supervisor;

struct SignInWaitTimes {
    // The whole sign-in, its output included, may take this long.
    std::chrono::nanoseconds limit = std::chrono::seconds(300);
    std::chrono::nanoseconds poll = std::chrono::milliseconds(100);
};

// What a browser sign-in reports: each line its program writes (standard output, then standard
// error, in the order read), and last the outcome (true when it exited with code 0 in time).
struct SignInLine {
    std::string text;
};
using SignInEvent = std::variant<SignInLine, bool>;

// Starts the sign-in program for the agent with its standard input closed and its output read on
// threads of their own, and a waiter that ends it after `times.limit` — together with whatever it
// started that still holds its output — then releases the agent's slot and sends the outcome.
// Refused ("not-pending") while a sign-in of that agent is open. A program that cannot start
// fails with its reason ("internal"), its slot released at once.
[[nodiscard]] std::expected<Receiver<SignInEvent>, CommandError> open_corvane_sign_in(
    Supervisor& supervisor, AgentId agent, platform::SpawnRequest request, SignInWaitTimes times = {});
// The same with the agent's place already taken.
[[nodiscard]] std::expected<Receiver<SignInEvent>, CommandError> open_corvane_sign_in(
    SignInSlot slot, platform::SpawnRequest request, SignInWaitTimes times = {});

}  // namespace corvane
