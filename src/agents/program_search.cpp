#include "agents/program_search.hpp"

#include "util/programs.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool passes(fs::path const& candidate, CandidateTest const& test) {
    return is_runnable_file(candidate) && (!test || test(candidate));
}

}  // namespace

std::optional<fs::path> find_executable_if(Environment const& environment, std::string_view name,
                                           CandidateTest const& test) {
    std::string_view path = environment_value(environment, "PATH").value_or("");
    while (!path.empty()) {
        auto const colon = path.find(':');
        std::string_view const folder = path.substr(0, colon);
        path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
        if (folder.empty()) continue;
        fs::path candidate = fs::path(folder) / name;
        if (passes(candidate, test)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_program(Environment const& environment, ProgramSearch const& search) {
    if (auto found = find_executable_if(environment, search.name, search.test)) return found;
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
