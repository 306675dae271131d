// The instruction text agents get: the fixed half exactly as written, and where the agent works.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "git/instructions.hpp"

namespace corvane {
namespace {

// The words and limits are spelled out here instead of being taken from the code under test, so a
// change to either in the instructions fails this test until the text here is changed as well.
TEST(Instructions, TheFixedHalfIsTheTemplateFilledIn) {
    // The arguments fill the braces strictly in order, so moving a sentence means moving its words
    // too. The two numbers are the limits for suggested steps: up to 2 lines, each at most 60
    // characters.
    std::string const rules = fmt::format(
        "The person follows this session in a list ordered by whose move it is, read from the last line of your "
        "last message when a turn ends. End every turn with one of these, on a line of its own, last:\n\n{}: <what "
        "you delivered and where it is, in one line>\n{}: <exactly what you need from the person, in one line>\n{}: "
        "<why the task cannot be done as asked, in one line>\n\n`{}:` means what was asked is delivered; an answer "
        "to a question is a delivery. If you stop with part of it undone, it is `{}:`, saying what you need to go "
        "on. `{}:` means you cannot go on until the person answers, decides or gives permission. `{}:` means the "
        "task is impossible as framed, not that a step went wrong and can be tried again. One of them, never two: a "
        "turn that delivered something and then stops for the person is `{}:`, and what was delivered goes in the "
        "prose above it.\n\nWhen the turn ends in `{}:` or `{}:`, you may put up to {} lines directly above it. "
        "When it is `{}:`, steps the person might ask for next; when it is `{}:`, answers they might give. Each in a "
        "few words, at most {} characters, written as they would send it to you:\n\n{}: <a short step or "
        "answer>\n\nWrite `{}:`, `{}:`, `{}:` and `{}:` in lowercase, exactly as shown.",
        "result", "needs input", "failed", "result", "needs input", "needs input", "failed", "needs input", "result",
        "needs input", 2, "result", "needs input", 60, "next", "result", "needs input", "failed", "next");
    std::string const note =
        "The person reads this session in the corvane app: prose wraps to its column, but a code block shows about "
        "80 characters a line and scrolls sideways past that, so a wider diagram is read in pieces.";
    // The rules come first, then the note about the app, with one blank line between them and
    // nothing after.
    EXPECT_EQ(turn_ending_instructions(), rules + "\n\n" + note);
    // Equal addresses show that both calls return a reference to one object, not text built anew
    // each time.
    EXPECT_EQ(&turn_ending_instructions(), &turn_ending_instructions()) << "made once";
}

TEST(Instructions, WhereTheAgentWorks) {
    // The remote has no default, because it decides how the branch is written. The commit is a
    // fixed "c" that appears in none of the expected texts.
    auto start = [](std::string repository, std::optional<std::string> branch, RemoteKind remote, bool local = false) {
        // Designated initialisers must follow the order in which the struct declares its fields,
        // which is why remote stands before branch here but after it in the parameters.
        return RepositoryStart{.repository = std::move(repository), .remote = remote, .branch = std::move(branch),
                               .commit = "c", .local = local};
    };
    // The defaults describe a session with a name and a branch of its own; a case passes
    // std::nullopt for one of them to take it away.
    auto folder = [](std::vector<std::string> names, bool in_checkout = false,
                     std::optional<std::string> name = "fix-3f2a", std::optional<std::string> branch = "claude/fix-3f2a") {
        // The path is that of the session's folder. The text for a single worktree adds the
        // repository's name, giving ~/Corvane/Shop/web, while the text for a single checkout shows
        // the folder as it is.
        SessionFolder f{.name = std::move(name), .branch = std::move(branch), .display_path = "~/Corvane/Shop",
                        .in_checkout = in_checkout};
        // The id differs from the name, "id-web" against "web", so a text that showed the id by
        // mistake would not match.
        for (auto& n : names) f.repositories.push_back({"id-" + n, n});
        return f;
    };
    // The first pair of braces takes where the worktree was made from, the second the pull request
    // advice. Each filling brings its own leading comma or space, so two empty ones still leave a
    // well-formed paragraph.
    std::string const own_single =
        "You work in a git worktree of your own, ~/Corvane/Shop/web, on branch claude/fix-3f2a{}. Your changes are in "
        "this worktree, not in the person's own checkout, so nothing running from their checkout shows them. When "
        "the person is to try something, run it from this worktree and say so.{}";
    // The same two gaps, but the first takes a list that starts with a colon, since each
    // repository may come from a different branch.
    std::string const several =
        "You work in a folder of your own, ~/Corvane/Shop, holding a git worktree of each repository on branch "
        "claude/fix-3f2a{}. Your changes are in these worktrees, not in the person's own checkouts, so nothing "
        "running from their checkouts shows them. When the person is to try something, run it from here and say "
        "so.{}";
    struct Case {
        std::string label;
        std::vector<RepositoryStart> starts;
        SessionFolder folder;
        // Without a value, the session gets the turn-ending instructions and no paragraph about
        // its folder.
        std::optional<std::string> paragraph;
    };
    // A branch is written as origin/main when it was taken from a remote, and bare when the start
    // is local or there is no remote: dev with local set, trunk with RemoteKind::None. A
    // repository without a branch is left out of the list, so of web, api and docs only web and
    // docs are named. In a checkout the session's own branch is not mentioned, even though the
    // folder has one. A missing name or a missing branch is each enough to drop the paragraph.
    // fmt::runtime is needed because the templates are not compile-time constants.
    for (auto const& c : std::vector<Case>{
             {"single from origin's default", {start("web", "main", RemoteKind::Github)}, folder({"web"}),
              fmt::format(fmt::runtime(own_single), ", made from origin/main",
                          " If you open a pull request, open it against main unless you are told otherwise.")},
             {"local start", {start("web", "dev", RemoteKind::Github, true)}, folder({"web"}),
              fmt::format(fmt::runtime(own_single), ", made from dev",
                          " If you open a pull request, open it against dev unless you are told otherwise.")},
             {"single without a start", {}, folder({"web"}), fmt::format(fmt::runtime(own_single), "", "")},
             {"three, one branchless",
              {start("web", "main", RemoteKind::Github), start("api", std::nullopt, RemoteKind::Other),
               start("docs", "trunk", RemoteKind::None)},
              folder({"web", "api", "docs"}),
              fmt::format(fmt::runtime(several), ": web made from origin/main and docs from trunk",
                          " If you open a pull request, open each against the branch its repository was made from "
                          "unless you are told otherwise.")},
             {"checkout of two", {}, folder({"web", "api"}, true),
              "You work right in the person's own checkouts, in ~/Corvane/Shop: web and api, each on the branch they "
              "have checked out. Changes there that you did not make are the person's: leave them as they are, and "
              "stay on those branches unless they ask. Anything they have running sees your edits as you make them."},
             {"checkout of one", {}, folder({"web"}, true),
              "You work right in the person's own checkout, ~/Corvane/Shop, on the branch they have checked out. "
              "Changes there that you did not make are the person's: leave them as they are, and stay on that branch "
              "unless they ask. Anything they have running sees your edits as you make them."},
             {"no name", {}, folder({"web"}, false, std::nullopt), std::nullopt},
             {"no branch", {}, folder({"web"}, false, "x", std::nullopt), std::nullopt},
         }) {
        // The turn-ending instructions lead in every case, and the blank line is added only when a
        // paragraph follows, so a session without one gets them with nothing trailing.
        std::string const expected =
            c.paragraph ? turn_ending_instructions() + "\n\n" + *c.paragraph : turn_ending_instructions();
        // The whole text is compared, so a stray space or a changed word fails the case; the label
        // tells which one.
        EXPECT_EQ(where_you_work_text(c.starts, c.folder), expected) << c.label;
    }
}

}  // namespace
}  // namespace corvane
