#pragma once
// Finding an agent's program: the PATH folders first, then the places the agent's own installer
// uses in the home folder, then a few fixed install folders; the first candidate that passes the
// agent's test wins and later candidates are not looked at.
//   ProgramSearch const search{.name = "codex", .home_candidates = {".local/bin/codex"},
//                              .fixed_candidates = {"/opt/homebrew/bin/codex"}};
//   std::optional<std::filesystem::path> program = locate_program(env, search);

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "util/programs.hpp"

namespace corvane {

struct ProgramSearch {
    std::string_view name;                               // the name looked for on the PATH
    std::vector<std::string_view> home_candidates;       // relative to the environment's HOME
    std::vector<std::string_view> fixed_candidates;      // absolute
    CandidateTest test{};                                // none: any runnable file
};

[[nodiscard]] std::optional<std::filesystem::path> locate_program(Environment const& environment,
                                                                  ProgramSearch const& search);

}  // namespace corvane
