#pragma once
// The page's JavaScript API for commands and events, and the framework's relay that carries
// its calls to native code.
//
// Two scripts, both top frame only, at document start:
// - `page_api_script` runs in the page's own world and defines `window.__CORVANE__` with
//   `invoke(name, args)` and `listen(event, handler)`.
// - `bridge_relay_script` runs in the framework's own script world (`bridge_world`), the only
//   world that holds the native message handler. It takes the page's calls from DOM events
//   (string payloads only), stamps each with `location.origin` read in its own world, calls
//   the handler and hands the answer back as a DOM event. Frames and the page's own scripts
//   never see the handler.
//
// JSON crosses as text both ways: the page's arguments reach native code as the page wrote
// them, and the answer is one JSON text that reaches the page as native code wrote it, behind a
// short head ("{id} {1|0} "), and that the page parses once (never evaluates).

#include <string_view>

namespace corvane::platform {

inline constexpr std::string_view bridge_world = "corvane";
inline constexpr std::string_view bridge_handler = "corvane";

[[nodiscard]] std::string_view page_api_script();
[[nodiscard]] std::string_view bridge_relay_script();

// The name of the relay's function that delivers an event text (see `event_message`) to the
// page; native code calls it in `bridge_world`.
inline constexpr std::string_view deliver_function = "__corvaneDeliver";

// A long answer may reach the relay in pieces, each given to this function of the relay's (in
// `bridge_world`, with the arguments `number` and `text`), before the call's reply, which is then
// "2{number} {count}": the answer is the `count` pieces of that number, joined in order.
inline constexpr std::string_view piece_function = "__corvanePiece";

} // namespace corvane::platform
