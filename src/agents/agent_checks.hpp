#pragma once
// Whether an agent can run here, and the environment its process starts with:
//   auto adapter = adapter_program(agent, program_dir);                 // the runner beside us
//   AgentProbe probe = probe_agent(agent, env, adapter ? *adapter : std::nullopt);
//   if (probe.status.ready) start(*probe.program);
// Both run the agent's programs or write its files: call them off the supervisor's lock.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/runner_spec.hpp"
#include "model/readiness.hpp"
#include "util/run_captured.hpp"

namespace corvane {

struct AgentProbe {
    AgentStatus status;
    std::optional<std::filesystem::path> program;  // only when ready
};

// The checks in order, the first that fails giving the reason: an adapter program the agent needs
// but was not passed ("no-runner"), its program ("missing"), its version ("no-version"), the
// oldest version it accepts ("too-old"), its own sign-in ("signed-out"). Never fails.
[[nodiscard]] AgentProbe probe_agent(AgentId agent, Environment const& environment,
                                     std::optional<std::filesystem::path> const& adapter_path);

// The environment of an agent's process: the given one through the agent's filter, then the
// pairs of its adapter's `runner_environment` (which may write instruction files).
[[nodiscard]] Environment agent_process_environment(std::filesystem::path const& program, RunnerSpec const& spec,
                                                    std::filesystem::path const& working_folder,
                                                    std::string_view instructions,
                                                    std::span<std::string const> switched_off,
                                                    Environment const& environment);

}  // namespace corvane
