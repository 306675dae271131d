#pragma once
// How much text one message of the agent may hold.

#include <cstddef>

namespace corvane {

// The most text one message holds, as long as the longest line an agent may send: past it the rest
// is left out, with an error entry that says so, and the turn goes on.
inline constexpr std::size_t message_text_limit = std::size_t{64} << 20;

}  // namespace corvane
