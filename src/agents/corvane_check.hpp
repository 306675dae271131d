#pragma once
// What is known of the service's MCP server for one agent and one server entry, and how an
// adapter answers when asked about it.
//   CorvaneServerState state = adapter.corvane_server_state(program, env, scratch, name, address);
//   if (auto const* check = std::get_if<CorvaneCheck>(&state)) ...;          // read directly
//   else if (auto const* ask = std::get_if<AskRunner>(&state)) ...;          // probe runner with ask->meta

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "model/readiness.hpp"

namespace corvane {

namespace corvane_check {
// The server is connected for the agent; no account is known.
struct Connected {
    bool operator==(Connected const&) const = default;
};
// Connected and signed in as this account.
struct SignedIn {
    std::string account;
    std::string organisation;
    std::optional<std::string> person;
    bool operator==(SignedIn const&) const = default;
};
// Not usable, with the reason ("corvane-missing", "corvane-signed-out", "corvane-off", ...).
struct NotReady {
    corvane::NotReady reason;
    bool operator==(NotReady const&) const = default;
};
// Nothing could be learned.
struct NoAnswer {
    bool operator==(NoAnswer const&) const = default;
};
}  // namespace corvane_check

struct CorvaneCheck : std::variant<corvane_check::Connected, corvane_check::SignedIn, corvane_check::NotReady,
                                   corvane_check::NoAnswer> {
    using variant::variant;
    using Connected = corvane_check::Connected;
    using SignedIn = corvane_check::SignedIn;
    using NotReady = corvane_check::NotReady;
    using NoAnswer = corvane_check::NoAnswer;
};

// Ask a probe runner whose "session/new" carries this `_meta`.
struct AskRunner {
    nlohmann::json meta;
    bool operator==(AskRunner const& other) const { return meta == other.meta; }
};
// Ask through the agent's extension (the adapters' default answer).
struct AskExtension {
    bool operator==(AskExtension const&) const = default;
};

using CorvaneServerState = std::variant<CorvaneCheck, AskRunner, AskExtension>;

}  // namespace corvane
