/*
 * Builds the text a session's agent is given about its surroundings: the fixed rules first, then a
 * paragraph chosen from the session's folder. where_you_work_text joins the two halves and returns
 * the fixed half alone when where_paragraph has nothing to say. The worktree paragraphs also name
 * the refs the work was made from; these come from start_base_ref, directly for a single
 * repository and through made_from_list otherwise. The only lasting state is the fixed text, built
 * on first use.
 */
#include "git/instructions.hpp"

#include <fmt/format.h>

#include "util/turn_ending.hpp"

namespace corvane {

namespace {

constexpr std::string_view reading_note =
    "The person reads this session in the corvane app: prose wraps to its column, but a code block shows about "
    "80 characters a line and scrolls sideways past that, so a wider diagram is read in pieces.";

// "a, b and c" of the names; one name alone.
[[nodiscard]] std::string joined_with_and(std::vector<std::string> const& pieces) {
    // Needs at least two pieces, which both callers check first. With "a", "b" and "c" the loop
    // builds "a, b" and the last piece follows as " and c".
    std::string head;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i > 0) head += ", ";
        head += pieces[i];
    }
    return fmt::format("{} and {}", head, pieces.back());
}

[[nodiscard]] std::optional<std::string> where_paragraph(std::vector<RepositoryStart> const& starts,
                                                         SessionFolder const& folder) {
    auto const& repositories = folder.repositories;
    // The checkout case is decided first and reads neither the starts nor the folder's name and
    // branch, so those may be unset here.
    if (folder.in_checkout) {
        if (repositories.size() > 1) {
            std::vector<std::string> names;
            for (auto const& repository : repositories) names.push_back(repository.name);
            return fmt::format(
                "You work right in the person's own checkouts, in {}: {}, each on the branch they have checked out. "
                "Changes there that you did not make are the person's: leave them as they are, and stay on those "
                "branches unless they ask. Anything they have running sees your edits as you make them.",
                folder.display_path, joined_with_and(names));
        }
        return fmt::format(
            "You work right in the person's own checkout, {}, on the branch they have checked out. Changes there "
            "that you did not make are the person's: leave them as they are, and stay on that branch unless they "
            "ask. Anything they have running sees your edits as you make them.",
            folder.display_path);
    }
    // Both worktree paragraphs dereference the branch, so they are reached only once it is known
    // to be set.
    if (!folder.name || !folder.branch) return std::nullopt;
    if (repositories.size() == 1) {
        RepositoryStart const* start = nullptr;
        for (auto const& s : starts)
            if (s.repository == repositories.front().name) {
                start = &s;
                break;
            }
        // When no start carries the repository's name, the first one stands in. With no starts at
        // all the pointer stays null and both additions stay empty.
        if (start == nullptr && !starts.empty()) start = &starts.front();
        std::string made_from;
        std::string pull_request;
        if (start != nullptr) {
            // A base exists only when the start has a branch, so dereferencing start->branch below
            // is valid. For branch "dev" with an origin the text says "made from origin/dev", yet
            // the pull request is to go against plain "dev", because a pull request's base is a
            // branch name, not a remote-tracking ref.
            if (auto const base = start_base_ref(*start)) {
                made_from = fmt::format(", made from {}", base->second);
                pull_request = fmt::format(
                    " If you open a pull request, open it against {} unless you are told otherwise.", *start->branch);
            }
        }
        return fmt::format(
            "You work in a git worktree of your own, {}/{}, on branch {}{}. Your changes are in this worktree, not "
            "in the person's own checkout, so nothing running from their checkout shows them. When the person is to "
            "try something, run it from this worktree and say so.{}",
            folder.display_path, repositories.front().name, *folder.branch, made_from, pull_request);
    }
    // Starts without a branch give no piece, so this list can be shorter than the repositories;
    // when it is empty, both additions are left out.
    auto const pieces = made_from_list(starts);
    std::string made_from;
    std::string pull_request;
    if (!pieces.empty()) {
        // A single piece is formatted here because joined_with_and needs two.
        made_from = pieces.size() == 1 ? fmt::format(": {}", pieces.front()) : ": " + joined_with_and(pieces);
        pull_request = " If you open a pull request, open each against the branch its repository was made from "
                       "unless you are told otherwise.";
    }
    return fmt::format(
        "You work in a folder of your own, {}, holding a git worktree of each repository on branch {}{}. Your "
        "changes are in these worktrees, not in the person's own checkouts, so nothing running from their checkouts "
        "shows them. When the person is to try something, run it from here and say so.{}",
        folder.display_path, *folder.branch, made_from, pull_request);
}

}  // namespace

std::string const& turn_ending_instructions() {
    static std::string const text = fmt::format("{}\n\n{}", turn_ending_rules, reading_note);
    return text;
}

std::optional<std::pair<std::string, std::string>> start_base_ref(RepositoryStart const& start) {
    if (!start.branch) return std::nullopt;
    // A local start takes the bare branch name even when the repository has a remote.
    bool const bare = start.remote == RemoteKind::None || start.local;
    return std::pair{start.repository, bare ? *start.branch : fmt::format("origin/{}", *start.branch)};
}

std::vector<std::string> made_from_list(std::vector<RepositoryStart> const& starts) {
    std::vector<std::string> pieces;
    for (auto const& start : starts) {
        auto const base = start_base_ref(start);
        if (!base) continue;
        // Tests the list and not the position in the starts, so "made from" still comes first when
        // earlier starts were skipped for want of a branch.
        if (pieces.empty()) pieces.push_back(fmt::format("{} made from {}", base->first, base->second));
        else pieces.push_back(fmt::format("{} from {}", base->first, base->second));
    }
    return pieces;
}

std::string where_you_work_text(std::vector<RepositoryStart> const& starts, SessionFolder const& folder) {
    auto const paragraph = where_paragraph(starts, folder);
    if (!paragraph) return turn_ending_instructions();
    return fmt::format("{}\n\n{}", turn_ending_instructions(), *paragraph);
}

}  // namespace corvane
