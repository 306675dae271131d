#pragma once
// The instruction text every agent gets besides the person's prompt: the fixed rules on ending a
// turn and on how the page shows its text, then a paragraph on where it works (its own worktree,
// a folder of worktrees, or the person's checkout), with the branches the worktrees were made from
// and the base for pull requests.
//
//   std::string text = where_you_work_text(session.starts, session.folder);
//   std::string_view fixed = turn_ending_instructions();   // for starts that work nowhere in particular

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/cards.hpp"

namespace corvane {

// The fixed half: the turn-ending rules and the reading note; made once, shared.
[[nodiscard]] std::string const& turn_ending_instructions();

// The repository's name and the ref its worktree was made from ("origin/{}", or the bare branch
// for a local start or a repository without origin); nothing without a branch.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> start_base_ref(RepositoryStart const& start);

// "{} made from {}" for the first start with a branch, "{} from {}" for every later one.
[[nodiscard]] std::vector<std::string> made_from_list(std::vector<RepositoryStart> const& starts);

// The fixed half, and the paragraph on where the session works when there is one.
[[nodiscard]] std::string where_you_work_text(std::vector<RepositoryStart> const& starts, SessionFolder const& folder);

}  // namespace corvane
