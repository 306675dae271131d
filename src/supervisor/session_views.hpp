#pragma once
// The names the page and the notices show for a session.
//
//   auto name = session_short_name(slot.live.session);   // "Fix the build"

#include <string>

#include "model/session.hpp"

namespace corvane {

// A session's name when it has no title: the card's "{id} {title}" when it came from a card with a
// title, else its first prompt, as `short_first_line` gives it.
[[nodiscard]] std::string untitled_session_name(Session const& session);
// The session's short name: `short_first_line` of its title, else `untitled_session_name`.
[[nodiscard]] std::string session_short_name(Session const& session);

}  // namespace corvane
