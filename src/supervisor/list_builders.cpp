#include "supervisor/list_builders.hpp"

namespace corvane {

platform::Environment agent_environment_list(platform::Environment built, platform::Environment const& runner_pairs) {
    built.insert(built.end(), runner_pairs.begin(), runner_pairs.end());
    return built;
}

}  // namespace corvane
