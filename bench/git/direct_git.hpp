#pragma once
// The direct side of the git benchmarks: the command line our runners give git (the same options,
// the same environment), started with posix_spawn, its output read to the end, nothing else done.

#include <stdexcept>
#include <string>
#include <vector>

#include "../direct_run.hpp"
#include "git/git_runner.hpp"

namespace corvane::bench {

// Standard output of `command` (its program is git's bare name, as the runners prepare it).
inline std::string direct(Command const& command) {
    auto const program = find_tool(command.environment, "git");
    if (!program) throw std::runtime_error("no git on PATH");
    auto ran = run_direct(program->string(), command.args, command.environment);
    if (ran.exit_code != 0) throw std::runtime_error("direct git failed: " + ran.err);
    return std::move(ran.out);
}

// What `run_git` runs, or `run_git_background` with `GitPass::Background`.
inline std::string direct_git(std::filesystem::path const& folder, Environment const& environment,
                              std::vector<std::string> const& args, GitPass pass = GitPass::Asked) {
    Command command{.program = "git", .args = {"-C", folder.string()}};
    if (pass == GitPass::Background)
        command.args.insert(command.args.end(), {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"});
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.environment = with_fixed_values(environment, {{"GIT_TERMINAL_PROMPT", "0"}});
    return direct(command);
}

// What `run_git_bytes` runs for background work.
inline std::string direct_reader(std::filesystem::path const& folder, Environment const& environment,
                                 std::vector<std::string> const& args) {
    return direct(git_command(folder, environment, args, GitPass::Background));
}

}  // namespace corvane::bench
