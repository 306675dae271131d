#include "transcript/claude_stream.hpp"

namespace corvane {

void apply_claude_stream_message(LiveSession& /*live*/, nlohmann::json const& /*message*/, bool /*new_conversation*/) {}

}  // namespace corvane
