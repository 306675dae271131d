#pragma once
// A message of the person waiting in its session for the agent to take it.

#include <string>
#include <vector>

#include "model/entry_parts.hpp"

namespace corvane {

// A message of the person waiting to be sent to the agent.
struct QueuedMessage {
    std::string entry_id;
    std::string text;
    std::vector<MessageImage> images;
};

}  // namespace corvane
