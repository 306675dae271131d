#pragma once
// Lookups of the main transcript that its id counts answer without a scan of the entries.

#include <string_view>

#include "transcript/live_session.hpp"

namespace corvane {

// Whether the main transcript holds an entry with the id.
[[nodiscard]] bool main_transcript_holds(LiveSession& live, std::string_view id);

}  // namespace corvane
