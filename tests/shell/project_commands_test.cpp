// The page's commands over a project's workspace, called through the dispatcher as a window calls
// them, against real git repositories in a temporary folder and a fake gh that logs its argv.
#include "shell/commands/project_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../git/git_test_support.hpp"
#include "page_calls.hpp"
#include "supervisor/projects/workspaces.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using enum platform::Reply::Outcome;
using testing_support::drain;
using testing_support::only;

// A supervisor whose home is a folder of the test's own, running real git and the fake gh; the
// project "p1" has its workspace there.
class ProjectCommandsTest : public testing_support::SupervisorCommandsTest {
protected:
    // Settings are appended to the environment that the git helpers use, and the finished list
    // goes to the supervisor in one piece. The member temp is already built when this body runs,
    // so home() and the other paths under it can be used here.
    ProjectCommandsTest() : SupervisorCommandsTest(register_project_commands) {
        Environment env = git_testing::environment();
        // The walk goes from the back, so the last PATH entry is the one extended if there are
        // several.
        for (auto it = env.rbegin(); it != env.rend(); ++it)
            if (it->first == "PATH") {
                // The fake gh's folder goes in front, so it is found before an installed gh, while
                // git is still found through the rest of the path. The new string is complete
                // before the list grows. The break that follows is needed, because growing the
                // list can invalidate the iterator.
                env.emplace_back("PATH", std::string(FAKE_GH_DIR) + ":" + it->second);
                break;
            }
        env.emplace_back("HOME", home().string());
        env.emplace_back("FAKE_GH_LOG", gh_log().string());
        env.emplace_back("FAKE_GH_CLONE_ROOT", (temp.path() / "gh-root").string());
        env.emplace_back("FAKE_GH_PAGES", (temp.path() / "pages").string());
        fixture.supervisor->set_environment(env);
        // The second entry leaves out description, private and pushed_at on purpose: the listing
        // test expects null, false and null in their place.
        git_testing::write_file(temp.path() / "pages" / "page-1.json",
                                R"([{"owner":{"login":"me"},"name":"tool","description":null,"private":true,)"
                                R"("pushed_at":"2026-03-01T10:00:00Z"},{"owner":{"login":"me"},"name":"old"}])");
    }

    // Paths below this folder are answered with a leading tilde, so home() / "code" / "web" shows
    // as ~/code/web.
    [[nodiscard]] fs::path home() const { return temp.path() / "home"; }
    // The file does not exist until the fake gh has run once, which lets a test prove that gh was
    // not started.
    [[nodiscard]] fs::path gh_log() const { return temp.path() / "gh.log"; }

    // The workspace tables written since the last look.
    std::size_t saved() { return only<StoreWrite::Workspaces>(drain(fixture.writes)).size(); }

    // Compares the whole answer, not a part of it. The json object writes its keys sorted, so code
    // comes before message, and an extra key in the answer would fail the check.
    void expect_error(testing_support::Answered const& answered, std::string_view code, std::string const& message) {
        EXPECT_EQ(answered.outcome, Rejected) << answered.text;
        EXPECT_EQ(answered.text, nlohmann::json({{"code", code}, {"message", message}}).dump()) << message;
    }

    // The first call makes the workspace and later ones answer the stored one, so tests also use
    // it as their setup step.
    testing_support::Answered workspace() { return call("sessions_workspace", R"({"projectId":"p1","projectName":"Shop"})"); }

    // Holds the home, the repositories, the gh log and the listing page, so tests do not see one
    // another's files.
    git_testing::TempFolder temp;
};

TEST_F(ProjectCommandsTest, TheWorkspaceIsMadeOnceAndAnsweredWithEveryKeyInOrder) {
    auto const made = workspace();
    ASSERT_EQ(made.outcome, Resolved) << made.text;
    std::string const empty =
        R"({"projectId":"p1","name":"Shop","displayPath":"~/Corvane/Shop","repositories":[],"sessionsIn":null})";
    EXPECT_EQ(made.text, empty);
    // saved() drains the queue of writes, so each check counts from the previous one and the order
    // of these checks matters.
    EXPECT_EQ(saved(), 1u);
    // Absent and null organisations are one and the same; a blank name keeps the stored one.
    EXPECT_EQ(call("sessions_workspace", R"({"projectId":"p1","projectName":" ","organisation":null})").text, empty);
    // Answering an unchanged workspace writes nothing.
    EXPECT_EQ(saved(), 0u);
    EXPECT_EQ(fixture.supervisor->lock()->workspaces.at(0).project_name, "Shop");

    // 129 letters are refused although the letter itself is fine in an id such as p1, so length
    // counts too. The next call shows that a dot is refused in a short id.
    expect_error(call("sessions_workspace", fmt::format(R"({{"projectId":"{}","projectName":"x"}})", std::string(129, 'a'))),
                 "not-found", "No such project");
    expect_error(call("sessions_workspace", R"({"projectId":"p.1","projectName":"x"})"), "not-found", "No such project");

    // The place is sent here as an object with one key and comes back as the plain string
    // checkout. The next call sends a plain string, which is read as well: it fails for the
    // missing workspace and not for its argument.
    auto const placed = call("sessions_set_sessions_in", R"({"projectId":"p1","place":{"checkout":null}})");
    EXPECT_EQ(placed.text,
              R"({"projectId":"p1","name":"Shop","displayPath":"~/Corvane/Shop","repositories":[],"sessionsIn":"checkout"})");
    expect_error(call("sessions_set_sessions_in", R"({"projectId":"p9","place":"copy"})"), "no-workspace",
                 "This project has no workspace on this PC yet.");
    expect_error(call("sessions_remove_repository", R"({"projectId":"p1","repositoryId":"repo-x"})"), "not-found",
                 "That repository is not in this project.");
    // Covers everything since the last count: two refused ids, one accepted place and two refused
    // changes, which makes one write.
    EXPECT_EQ(saved(), 1u) << "only the choice of place";
}

TEST_F(ProjectCommandsTest, AChosenWorkingFolderMakesTheWorkspaceAndACancelChangesNothing) {
    fs::path const chosen = home() / "work" / "site";
    fs::create_directories(chosen);
    // The dialog answers are taken in order: the empty one stands for a cancelled dialog, the path
    // for the second call.
    fixture.host.script({std::nullopt, chosen.string()});
    auto const cancelled = call("sessions_choose_working_folder", R"({"projectId":"p2"})");
    EXPECT_EQ(cancelled.outcome, Resolved);
    EXPECT_EQ(cancelled.text, "null");
    EXPECT_TRUE(fixture.supervisor->lock()->workspaces.empty());
    auto const picked = call("sessions_choose_working_folder", R"({"projectId":"p2"})");
    // No name was sent, so the workspace takes the last part of the chosen path, site.
    EXPECT_EQ(picked.text,
              R"({"projectId":"p2","name":"site","displayPath":"~/work/site","repositories":[],"sessionsIn":null})");
    // A malformed id shows no dialog: the scripted answer is still there for the next one.
    fixture.host.script({chosen.string()});
    expect_error(call("sessions_choose_working_folder", R"({"projectId":"a/b"})"), "not-found", "No such project");
    EXPECT_EQ(call("sessions_choose_working_folder", R"({"projectId":"p3"})").outcome, Resolved);
    // The workspaces are those of p2 and p3, both on the same folder: two projects may share one
    // working folder. The refused id added none.
    EXPECT_EQ(fixture.supervisor->lock()->workspaces.size(), 2u);
}

TEST_F(ProjectCommandsTest, ALocalRepositoryIsAddedFromTheFolderDialogAndRefusalsSaveNothing) {
    ASSERT_EQ(workspace().outcome, Resolved);
    (void)saved();
    fs::path const repo = home() / "code" / "web";
    git_testing::make_repository(repo);
    // This subfolder is picked first, to show that a choice inside a repository adds the
    // repository's root.
    fs::create_directories(repo / "src");
    fs::create_directories(home() / "plain");
    // The byte 0xff cannot occur in UTF-8. The folder is a proper git repository, so what gets it
    // refused is its path, which cannot be written as JSON.
    git_testing::make_repository(temp.path() / "caf\xff" / "bad");
    // One answer for each of the next five calls for p1, in this order: cancel, a subfolder, a
    // folder without git, the root of the repository already added, and the path that is not
    // UTF-8. Moving a call below means moving its answer here.
    fixture.host.script({std::nullopt, (repo / "src").string(), (home() / "plain").string(), repo.string(),
                         (temp.path() / "caf\xff" / "bad").string()});

    auto const cancelled = call("sessions_add_local_repository", R"({"projectId":"p1"})");
    EXPECT_EQ(cancelled.outcome, Resolved);
    EXPECT_EQ(cancelled.text, "null");
    EXPECT_EQ(saved(), 0u);

    auto const added = call("sessions_add_local_repository", R"({"projectId":"p1"})");
    ASSERT_EQ(added.outcome, Resolved) << added.text;
    auto const view = nlohmann::json::parse(added.text);
    ASSERT_EQ(view["repositories"].size(), 1u);
    auto const& repository = view["repositories"][0];
    // The id is made at run time, so its prefix is checked and the value read back is put into the
    // expected text below.
    EXPECT_TRUE(repository["id"].get<std::string>().starts_with("repo-")) << repository;
    // Every key written, in the view's order.
    EXPECT_NE(added.text.find(fmt::format(
                  R"("repositories":[{{"id":"{}","name":"web","source":"local","github":null,"displayPath":"~/code/web",)"
                  R"("remote":"none","defaultBranch":"main","lastBranch":null,"lastGone":false,"startBranch":"main"}}])",
                  repository["id"].get<std::string>())),
              std::string::npos)
        << added.text;
    // The cancelled call before was already counted as zero, so this write belongs to the added
    // repository.
    EXPECT_EQ(saved(), 1u);

    expect_error(call("sessions_add_local_repository", R"({"projectId":"p1"})"), "git", "~/plain is not a git repository.");
    // The first pick was the src folder and this one is the root, yet they count as the same
    // repository, since the root is what was stored.
    expect_error(call("sessions_add_local_repository", R"({"projectId":"p1"})"), "git", "web is already in this project.");
    expect_error(call("sessions_add_local_repository", R"({"projectId":"p1"})"), "invalid",
                 "path contains invalid UTF-8 characters");
    expect_error(call("sessions_add_local_repository", R"({"projectId":"p9"})"), "no-workspace",
                 "This project has no workspace on this PC yet.");
    // Four refusals in a row, among them the path that failed only when it had to be written out,
    // and no table was saved.
    EXPECT_EQ(saved(), 0u);
    EXPECT_EQ(fixture.supervisor->lock()->workspaces.at(0).repositories.size(), 1u);

    auto const removed = call("sessions_remove_repository",
                              fmt::format(R"({{"projectId":"p1","repositoryId":"{}"}})", repository["id"].get<std::string>()));
    EXPECT_EQ(removed.text,
              R"({"projectId":"p1","name":"Shop","displayPath":"~/Corvane/Shop","repositories":[],"sessionsIn":null})");
    EXPECT_TRUE(fs::exists(repo)) << "the folder on disk stays";
}

TEST_F(ProjectCommandsTest, BranchesWithoutARemoteAndWithAnOriginThatIsGone) {
    ASSERT_EQ(workspace().outcome, Resolved);
    fs::path const plain = temp.path() / "plain";
    git_testing::make_repository(plain);
    // Leaves two branches, main and work, with work checked out. Without a remote to name a
    // default, the answer gives the current branch.
    git_testing::git(plain, {"checkout", "-q", "-b", "work"});
    fs::path const origin = temp.path() / "origin.git";
    fs::path const clone = temp.path() / "clone";
    git_testing::make_origin_and_clone(origin, clone);
    {
        // The records are put straight into the state, past the add command. The block ends the
        // lock before the next command runs. The branch gone-one does not exist in the clone, so a
        // successful look at the origin has to mark it as gone.
        auto state = fixture.supervisor->lock();
        state->workspaces[0].repositories = {
            RepositoryRecord{.id = "r1", .name = "plain", .path = plain},
            RepositoryRecord{.id = "r2", .name = "clone", .path = clone, .last_branch = "gone-one"},
        };
    }
    (void)saved();

    auto const local = call("sessions_branches", R"({"projectId":"p1","repositoryId":"r1"})");
    ASSERT_EQ(local.outcome, Resolved) << local.text;
    auto const listed = nlohmann::json::parse(local.text);
    EXPECT_EQ(listed["reached"], true);
    EXPECT_EQ(listed["repository"]["defaultBranch"], "work") << "the current branch";
    std::vector<std::string> names;
    for (auto const& branch : listed["branches"]) names.push_back(branch["name"]);
    // Sorted because this check is about which branches are listed, not about their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"main", "work"}));
    // Key order is checked on the raw text, since the parsed object sorts its keys and would hide
    // a change.
    EXPECT_TRUE(local.text.starts_with(R"({"branches":[{"name":")")) << local.text;
    EXPECT_NE(local.text.find(R"(],"reached":true,"repository":{"id":"r1","name":"plain",)"), std::string::npos)
        << local.text;

    auto const reached = call("sessions_branches", R"({"projectId":"p1","repositoryId":"r2"})");
    ASSERT_EQ(reached.outcome, Resolved) << reached.text;
    EXPECT_EQ(nlohmann::json::parse(reached.text)["repository"]["lastGone"], true);
    // Copied into a value of its own, because the lock taken in this expression ends with the
    // statement.
    RepositoryRecord const stored = fixture.supervisor->lock()->workspaces[0].repositories[1];
    EXPECT_EQ(stored.default_branch, "main");
    EXPECT_TRUE(stored.last_gone);

    // The origin is gone: what was fetched before is answered, and the record stays as it was.
    fs::remove_all(origin);
    {
        auto state = fixture.supervisor->lock();
        // Reset by hand so that a wrong update would show: gone-one is still missing, and a
        // command that wrote the record without reaching the origin would set this to true again.
        state->workspaces[0].repositories[1].last_gone = false;
    }
    auto const unreached = call("sessions_branches", R"({"projectId":"p1","repositoryId":"r2"})");
    ASSERT_EQ(unreached.outcome, Resolved) << unreached.text;
    auto const answer = nlohmann::json::parse(unreached.text);
    EXPECT_EQ(answer["reached"], false);
    // The one branch is main, known from the earlier fetch.
    EXPECT_EQ(answer["branches"].size(), 1u) << unreached.text;
    RepositoryRecord const kept = fixture.supervisor->lock()->workspaces[0].repositories[1];
    EXPECT_EQ(kept.default_branch, "main");
    EXPECT_FALSE(kept.last_gone);

    // An unknown project is answered here as a missing repository, while the commands that add or
    // place something answer no-workspace.
    expect_error(call("sessions_branches", R"({"projectId":"p9","repositoryId":"r1"})"), "not-found",
                 "That repository is not in this project.");
}

TEST_F(ProjectCommandsTest, GitHubRepositoriesAreListedAndOnlyListedNamesAreCloned) {
    ASSERT_EQ(workspace().outcome, Resolved);
    // Counts over the whole log, so the numbers below add up across the test: one after the
    // listing, two after the name that was not found, and still two after the clone.
    auto const count_listings = [&] {
        std::string const log = git_testing::read_file(gh_log());
        std::size_t count = 0;
        for (auto at = log.find(": api user/repos"); at != std::string::npos; at = log.find(": api user/repos", at + 1))
            ++count;
        return count;
    };
    // A leading dash, a leading dot, a slash inside the name and an owner of 101 letters. The
    // first could be taken for an option on a command line.
    for (auto const& [owner, name] : std::vector<std::pair<std::string, std::string>>{
             {"-x", "tool"}, {"me", ".y"}, {"me", "a/b"}, {std::string(101, 'o'), "tool"}}) {
        expect_error(call("sessions_add_github_repository",
                          nlohmann::json({{"projectId", "p1"}, {"owner", owner}, {"name", name}}).dump()),
                     "not-found", fmt::format("{}/{} is not a GitHub repository name.", owner, name));
    }
    EXPECT_FALSE(fs::exists(gh_log())) << "gh never ran";

    auto const listed = call("sessions_github_repositories", "{}");
    ASSERT_EQ(listed.outcome, Resolved) << listed.text;
    EXPECT_EQ(listed.text,
              R"([{"owner":"me","name":"tool","description":null,"private":true,"pushedAt":"2026-03-01T10:00:00Z"},)"
              R"({"owner":"me","name":"old","description":null,"private":false,"pushedAt":null}])");
    EXPECT_EQ(count_listings(), 1u);

    // A pair missing from the list is looked for in one more listing, then refused.
    expect_error(call("sessions_add_github_repository", R"({"projectId":"p1","owner":"me","name":"nope"})"), "not-found",
                 "me/nope is not one of your GitHub repositories.");
    EXPECT_EQ(count_listings(), 2u);

    // The fake gh is told to clone from gh-root, so the origin must sit there as owner/name.git
    // before the call. The helper also makes a clone, which this test does not need.
    git_testing::make_origin_and_clone(temp.path() / "gh-root" / "me" / "tool.git", temp.path() / "unused");
    auto const cloned = call("sessions_add_github_repository", R"({"projectId":"p1","owner":"me","name":"tool"})");
    ASSERT_EQ(cloned.outcome, Resolved) << cloned.text;
    // The clone came from a folder on disk, so its remote is other even though its source is
    // github. It lands in the workspace folder under the repository's name.
    EXPECT_NE(cloned.text.find(R"("name":"tool","source":"github","github":{"owner":"me","name":"tool"},)"
                               R"("displayPath":"~/Corvane/Shop/tool","remote":"other",)"),
              std::string::npos)
        << cloned.text;
    EXPECT_EQ(count_listings(), 2u) << "a listed pair is cloned without listing again";
    // A file from the origin proves that a real clone was made, not just a record.
    EXPECT_TRUE(fs::exists(home() / "Corvane" / "Shop" / "tool" / "README"));
}

}  // namespace
}  // namespace corvane::shell
