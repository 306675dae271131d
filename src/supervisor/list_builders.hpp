#pragma once
// Small lists the supervisor builds from what it is given: each is a pure step of its caller and
// keeps no state.

#include "platform/process/spawn.hpp"

namespace corvane {

// The whole environment of an agent process: the pairs built for the agent, then the runner
// record's own pairs in order. Nothing is merged: the spawn sets them in order, so a later pair
// of the same name wins.
[[nodiscard]] platform::Environment agent_environment_list(platform::Environment built,
                                                           platform::Environment const& runner_pairs);

}  // namespace corvane
