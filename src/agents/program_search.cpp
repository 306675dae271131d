/*
 * Takes the PATH's answer from `find_executable_if` when there is one, otherwise checks the home
 * and then the fixed candidates in their listed order with `passes`.
 */
#include "agents/program_search.hpp"

#include "util/programs.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The test is called only for a runnable file.
bool passes(fs::path const& candidate, CandidateTest const& test) {
    return is_runnable_file(candidate) && (!test || test(candidate));
}

}  // namespace

std::optional<fs::path> locate_program(Environment const& environment, ProgramSearch const& search) {
    if (auto found = find_executable_if(environment, search.name, search.test)) return found;
    // With an empty HOME, ".local/bin/codex" would be looked up in the current folder.
    if (auto const home = environment_value(environment, "HOME"); home && !home->empty()) {
        for (std::string_view const relative : search.home_candidates) {
            fs::path candidate = fs::path(*home) / relative;
            if (passes(candidate, search.test)) return candidate;
        }
    }
    for (std::string_view const fixed : search.fixed_candidates) {
        fs::path candidate{fixed};
        if (passes(candidate, search.test)) return candidate;
    }
    return std::nullopt;
}

}  // namespace corvane
