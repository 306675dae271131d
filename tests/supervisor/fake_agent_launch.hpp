#pragma once
// The scripted fake agent started the way the supervisor starts an agent, for tests that hand its
// connection to a session themselves.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "supervisor/runner/agent_start.hpp"
#include "supervisor_test_support.hpp"

namespace corvane::testing_support {

// Writes `script` to `script_path` and starts the fake agent on it in the fixture's data folder,
// each line it receives appended to `log`. None, with the test failed, when it cannot start.
inline std::optional<RunnerSpawn> launch_fake_agent(SupervisorFixture& f, std::filesystem::path const& script_path,
                                                    std::string const& script, std::filesystem::path const& log,
                                                    std::uint64_t generation = 1) {
    std::ofstream(script_path, std::ios::binary) << script;
    auto spawned = launch_agent(f.supervisor->store().root(),
                                AgentLaunch{.program = FAKE_AGENT_PATH,
                                            .args = {script_path.string(), log.string()},
                                            .folder = f.data.path(),
                                            .generation = generation});
    if (!spawned) {
        ADD_FAILURE() << spawned.error().message;
        return std::nullopt;
    }
    return std::move(*spawned);
}

}  // namespace corvane::testing_support
