/*
 * Checks whether an agent can run here and builds the environment its process gets. Both functions
 * look up the agent's adapter and pass the caller's environment through env_for_agent before an
 * agent program sees it. The probe is a chain of early returns whose later steps use earlier
 * results: the program found is asked for its version, and that version goes into the sign-in
 * check.
 */
#include "agents/agent_checks.hpp"

#include "agents/agent_adapter.hpp"
#include "agents/environment_filters.hpp"
#include "util/paths.hpp"
#include "util/version.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

AgentProbe unready(AgentId agent, AgentAdapter const& adapter, std::optional<VersionTriple> const& version,
                     NotReady reason) {
    std::optional<std::string> text;
    if (version) text = version_text(*version);
    return {new_agent_check(agent, std::string(adapter.display_name()), std::move(text), std::move(reason)),
            std::nullopt};
}

}  // namespace

AgentProbe probe_agent(AgentId agent, Environment const& environment, std::optional<fs::path> const& adapter_path) {
    AgentAdapter const& adapter = adapter_for(agent);
    if (adapter.adapter_command() && !adapter_path) return unready(agent, adapter, std::nullopt, NotReady::NoRunner{});
    // The search gets the unfiltered environment; the filtered copy made below is for the version
    // and sign-in probes.
    auto program = adapter.locate_binary(environment);
    if (!program) return unready(agent, adapter, std::nullopt, NotReady::Missing{});
    Environment const probe_environment = env_for_agent(adapter, environment);
    auto const version = adapter.probe_version(*program, probe_environment);
    if (!version) return unready(agent, adapter, std::nullopt, NotReady::NoVersion{display_path(*program)});
    // The comparison is strict, so a version equal to the floor passes. From here on a refusal
    // also carries the version found.
    if (VersionTriple const floor = adapter.min_version(); *version < floor)
        return unready(agent, adapter, version, NotReady::TooOld{version_text(floor)});
    if (!adapter.probe_sign_in(*program, probe_environment, *version))
        return unready(agent, adapter, version, NotReady::SignedOut{});
    AgentStatus status;
    status.id = agent;
    status.name = std::string(adapter.display_name());
    status.ready = true;
    status.version = version_text(*version);
    return {std::move(status), std::move(program)};
}

Environment agent_process_environment(fs::path const& program, RunnerSpec const& spec, fs::path const& working_folder,
                                      std::string_view instructions, std::span<std::string const> switched_off,
                                      Environment const& environment) {
    AgentAdapter const& adapter = adapter_for(spec.agent);
    Environment result = env_for_agent(adapter, environment);
    Environment const extra =
        adapter.runner_environment(program, spec, working_folder, instructions, switched_off, result);
    // Appending replaces nothing: a name in both lists is then there twice, the adapter's pair
    // last.
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

}  // namespace corvane
