#pragma once
// The slash commands a session's agent advertised, as the page offers them while the person types.

#include <expected>
#include <string>
#include <vector>

#include "model/cards.hpp"
#include "model/commands.hpp"

namespace corvane {

class Supervisor;

// A copy of the session's list, in the order held (an archived session still in the table answers
// its list); "not-found" for an unknown session.
[[nodiscard]] std::expected<std::vector<SlashCommand>, CommandError> session_commands(Supervisor& supervisor,
                                                                                      std::string const& session_id);

}  // namespace corvane
