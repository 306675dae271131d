// A project's workspace on this PC: made with a free folder the first time, its name kept up to
// date, settled under its organisation; each change goes whole to the store writer. A session
// start in a project new to this PC makes its workspace.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "git/git_test_support.hpp"
#include "start_support.hpp"
#include "supervisor/projects/workspaces.hpp"
#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::drain;
using testing_support::only;
using testing_support::SupervisorFixture;

// The home folder is one of the test's own, and nothing is made in it.
struct Workspaces : SupervisorFixture {
    // The base fixture is built before its derived members, so data.path() can be used here. The
    // folder is not created, so workspace folders named under it are absent from disk unless a
    // test makes them.
    fs::path home = data.path() / "home";

    // The expected folders in the tests start from this HOME: a project named "Shop" gets home /
    // "Corvane" / "Shop", and a view shortens the home part to "~".
    Workspaces() { supervisor->set_environment(Environment{{"HOME", home.string()}}); }

    // The workspace tables queued since the last look.
    std::vector<std::vector<WorkspaceRecord>> queued() {
        std::vector<std::vector<WorkspaceRecord>> tables;
        // Draining empties the channel, so a second call returns just what was queued in between.
        // Tests therefore call this and drop the result before the step whose writes they count.
        // Writes of other kinds are drained too and lost.
        for (auto& write : only<StoreWrite::Workspaces>(drain(writes))) tables.push_back(std::move(write.records));
        return tables;
    }
};

TEST(EnsureWorkspace, OnlyAPlainProjectIdOfAtMost128BytesIsAProject) {
    Workspaces f;
    struct Case {
        std::string id;
        bool accepted;
    };
    // The length limit is tested on both sides, 128 bytes accepted and 129 refused. The refused
    // characters are a space, a slash, a dot, a letter outside ASCII and a trailing newline, so an
    // id that merely starts well is still refused.
    Case const cases[] = {
        {"p1", true},          {"Proj-9_x", true},   {std::string(128, 'a'), true}, {"", false},
        {std::string(129, 'a'), false}, {"p 1", false}, {"p/1", false}, {"../p", false}, {"p.1", false},
        {"pé", false},         {"p1\n", false},
    };
    // All cases run against one supervisor, so the accepted ids pile up in its table for the count
    // after the loop.
    for (auto const& c : cases) {
        auto answer = ensure_workspace(*f.supervisor, c.id, "Shop", std::nullopt);
        EXPECT_EQ(answer.has_value(), c.accepted) << c.id;
        // An accepted answer holds no error, and calling error() on it would be undefined, so the
        // loop moves on first.
        if (answer) continue;
        EXPECT_EQ(answer.error().code, ErrorCode::NotFound) << c.id;
        EXPECT_EQ(answer.error().message, "No such project") << c.id;
    }
    // Three is the number of accepted rows above: "p1", "Proj-9_x" and the 128-byte id. A new
    // accepted row needs this count raised.
    EXPECT_EQ(f.supervisor->lock()->workspaces.size(), 3u) << "refused ids make nothing";
}

// The steps build on one another: "p1" becomes record 0 and "p2" record 1, and each look at the
// queue sets the starting point for the next count.
TEST(EnsureWorkspace, MakesAWorkspaceOnceKeepsItsNameAndSettlesItUnderTheOrganisation) {
    Workspaces f;
    auto made = ensure_workspace(*f.supervisor, "p1", "  Shop\t", std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    fs::path const home = f.home;
    // The blanks around "  Shop\t" are trimmed from both the name and the folder. No organisation
    // was passed, so the record is flagged as still waiting for one, which is what lets its folder
    // move later.
    WorkspaceRecord const expected{.project_id = "p1", .folder = home / "Corvane" / "Shop", .repositories = {},
                                   .sessions_in = std::nullopt, .without_organisation = true, .project_name = "Shop"};
    EXPECT_EQ(*made, expected);
    EXPECT_EQ(f.queued(), (std::vector<std::vector<WorkspaceRecord>>{{expected}}));

    // The same name, or none, changes nothing and writes nothing.
    EXPECT_EQ(ensure_workspace(*f.supervisor, "p1", "Shop", std::nullopt), expected);
    // A name made only of blanks counts as no name, so the stored "Shop" is kept instead of being
    // overwritten.
    EXPECT_EQ(ensure_workspace(*f.supervisor, "p1", "  ", std::nullopt), expected);
    EXPECT_TRUE(f.queued().empty());

    // A second project takes the next free folder; a new name is kept.
    auto other = ensure_workspace(*f.supervisor, "p2", "shop", std::nullopt);
    ASSERT_TRUE(other);
    // "shop" collides with "Shop" although the case differs, so it gets the suffix 2. Neither
    // folder is on disk, so the clash is found in the workspace table.
    EXPECT_EQ(other->folder, home / "Corvane" / "shop 2");
    auto renamed = ensure_workspace(*f.supervisor, "p1", "Store", std::nullopt);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->project_name, "Store");
    // A rename updates the name alone. The folder stays put here because no organisation came with
    // the call.
    EXPECT_EQ(renamed->folder, expected.folder);
    // One table for making "p2" and one for renaming "p1".
    EXPECT_EQ(f.queued().size(), 2u);

    // The organisation comes: a folder that is not there yet moves under it, one that is stays.
    auto settled = ensure_workspace(*f.supervisor, "p1", "Store", "Acme");
    ASSERT_TRUE(settled);
    // Home / "Corvane" / "Shop" does not exist on disk, so the folder is worked out afresh from
    // the organisation and the present name, giving Acme / Store and not Acme / Shop.
    EXPECT_EQ(settled->folder, home / "Corvane" / "Acme" / "Store");
    EXPECT_FALSE(settled->without_organisation);
    {
        // The inner block gives the lock back before ensure_workspace is called on the same
        // supervisor.
        auto state = f.supervisor->lock();
        // Record 1 is "p2". Its folder is pointed at one that really exists, as if work had
        // already been done there. Editing the state directly queues no write.
        state->workspaces[1].folder = f.data.path();
    }
    auto kept = ensure_workspace(*f.supervisor, "p2", "shop", "Acme");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->folder, f.data.path());
    // The flag is cleared even though the folder stays, so this call still changes the record and
    // queues a table.
    EXPECT_FALSE(kept->without_organisation);
    auto const tables = f.queued();
    // One table for settling "p1" and one for settling "p2"; the hand edit in between added none.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables.back(), f.supervisor->lock()->workspaces) << "the whole table, as it is now";
    EXPECT_FALSE(fs::exists(home / "Corvane")) << "nothing is made on disk";
}

// The byte 0xff cannot occur in UTF-8. The id and the name are both fine here, so the refusal
// comes from the folder built out of HOME.
TEST(EnsureWorkspace, AFolderThatIsNotUtf8IsRefusedAndTheTableStaysWritable) {
    SupervisorFixture f(Environment{{"HOME", "/home/caf\xff"}});
    auto answer = ensure_workspace(*f.supervisor, "p1", "Shop", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::Invalid);
    EXPECT_EQ(answer.error().message, "path contains invalid UTF-8 characters");
    // The refused record must not stay behind: every write carries the whole table, so one path
    // that cannot be written would spoil the later writes for other projects as well.
    EXPECT_TRUE(f.supervisor->lock()->workspaces.empty());
    EXPECT_TRUE(only<StoreWrite::Workspaces>(drain(f.writes)).empty());
}

TEST(EnsureWorkspace, AStartInAProjectNewToThisPcMakesItsWorkspace) {
    testing_support::StartFixture f;
    // The agent itself does not matter here: it ends at once.
    f.fake_agent_program("claude-agent-acp", "{\"exit\": 3}\n", f.log);
    // The request is the fixture's usual one with its project swapped for "p9", which has no
    // record yet.
    StartSession request = f.request("Look around");
    request.project_id = "p9";
    request.project_name = "Notes";
    request.organisation = "Acme";
    (void)drain(f.ends.second);

    // Earlier writes were drained just before, so the first table found below was queued by this
    // start.
    auto id = start_session(*f.supervisor, request, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    auto const tables = only<StoreWrite::Workspaces>(drain(f.ends.second));
    ASSERT_FALSE(tables.empty());
    auto const& records = tables.front().records;
    // The fixture's table already holds one record, and the new workspace is added after it, hence
    // the look at back().
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().project_id, "p9");
    // The organisation is known from the start, so the folder is placed under it at once and the
    // record is settled from its first write.
    EXPECT_EQ(records.back().folder, f.home / "Corvane" / "Acme" / "Notes");
    EXPECT_EQ(records.back().project_name, "Notes");
    EXPECT_FALSE(records.back().without_organisation);
}

TEST(ProjectWorkspace, SettlesTheFolderAndOnlyTheFirstCallWrites) {
    Workspaces f;
    {
        auto state = f.supervisor->lock();
        // project_workspace works on state the caller has already locked, and it reports a missing
        // workspace instead of making one.
        auto missing = project_workspace(*f.supervisor, *state, "p1");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, ErrorCode::NoWorkspace);
        EXPECT_EQ(missing.error().message, "This project has no workspace on this PC yet.");
    }
    ASSERT_TRUE(ensure_workspace(*f.supervisor, "p1", "Shop", std::nullopt));
    (void)f.queued();
    // The first pass finds the flag set, clears it and queues a table. The second finds it clear
    // and queues nothing. The lock is taken inside the loop body, so it is released after each
    // pass.
    for (int call = 0; call < 2; ++call) {
        auto state = f.supervisor->lock();
        auto settled = project_workspace(*f.supervisor, *state, "p1");
        ASSERT_TRUE(settled);
        EXPECT_FALSE(settled->without_organisation);
    }
    EXPECT_EQ(f.queued().size(), 1u);
    // Settled: an organisation no longer moves the folder.
    auto later = ensure_workspace(*f.supervisor, "p1", "Shop", "Acme");
    ASSERT_TRUE(later);
    // The folder is not on disk, so with the flag still set it would have moved to Acme / Shop.
    // The cleared flag alone holds it in place.
    EXPECT_EQ(later->folder, f.home / "Corvane" / "Shop");
    // An empty organisation is one: the folder is not left to move.
    auto empty = ensure_workspace(*f.supervisor, "p2", "Tools", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->folder, f.home / "Corvane" / "Tools");
    EXPECT_FALSE(empty->without_organisation);
}

TEST(WorkspaceChanges, EachChangeQueuesTheWholeTableAndFailuresChangeNothing) {
    Workspaces f;
    ASSERT_TRUE(ensure_workspace(*f.supervisor, "p1", "Shop", std::nullopt));
    {
        auto state = f.supervisor->lock();
        // The repository is put straight into the record, without the checks made when one is
        // added, so its path need not be a git checkout.
        state->workspaces[0].repositories.push_back(
            RepositoryRecord{.id = "repo-1", .name = "web", .source = RepositorySource::Local, .path = f.home / "web"});
    }
    (void)f.queued();

    auto placed = set_sessions_in(*f.supervisor, "p1", SessionsIn::Copy);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->sessions_in, SessionsIn::Copy);
    // The view's name is the last part of the folder, not the stored project name: after the
    // folder is moved further down, the same view reads "mine".
    EXPECT_EQ(placed->name, "Shop");
    EXPECT_EQ(placed->display_path, "~/Corvane/Shop");
    ASSERT_EQ(placed->repositories.size(), 1u);
    EXPECT_EQ(placed->repositories[0].remote, RemoteKind::None) << "not a repository: no origin";
    EXPECT_EQ(placed->repositories[0].display_path, "~/web");

    // Each answer is the result of a real call, made while the list below is built. All three
    // calls have run before the first one is checked.
    struct Refusal {
        std::string label;
        std::expected<WorkspaceView, CommandError> answer;
        ErrorCode code;
        std::string message;
    };
    for (auto const& c : std::vector<Refusal>{
             {"place, no workspace", set_sessions_in(*f.supervisor, "p9", SessionsIn::Checkout), ErrorCode::NoWorkspace,
              "This project has no workspace on this PC yet."},
             {"remove, no workspace", remove_repository(*f.supervisor, "p9", "repo-1"), ErrorCode::NoWorkspace,
              "This project has no workspace on this PC yet."},
             {"remove, unknown", remove_repository(*f.supervisor, "p1", "repo-9"), ErrorCode::NotFound,
              "That repository is not in this project."},
         }) {
        ASSERT_FALSE(c.answer) << c.label;
        EXPECT_EQ(c.answer.error().code, c.code) << c.label;
        EXPECT_EQ(c.answer.error().message, c.message) << c.label;
    }
    auto removed = remove_repository(*f.supervisor, "p1", "repo-1");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->repositories.empty());

    // The dialog: cancelled changes nothing; a chosen folder moves an existing workspace or makes one.
    f.host.script({std::nullopt, (f.data.path() / "mine").string(), (f.data.path() / "new").string()});
    auto cancelled = choose_working_folder(*f.supervisor, "p1");
    ASSERT_TRUE(cancelled);
    // The answer has two layers. A cancelled dialog is a success holding an empty optional, while
    // a refusal is an error, so callers must test both before reading a view.
    EXPECT_EQ(*cancelled, std::nullopt);
    auto moved = choose_working_folder(*f.supervisor, "p1");
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ((*moved)->name, "mine");
    auto made = choose_working_folder(*f.supervisor, "p2");
    ASSERT_TRUE(made && *made);
    EXPECT_EQ((*made)->sessions_in, std::nullopt);
    {
        auto state = f.supervisor->lock();
        ASSERT_EQ(state->workspaces.size(), 2u);
        EXPECT_EQ(state->workspaces[0].folder, f.data.path() / "mine");
        // Choosing a folder settles it, so a later organisation does not move it away from the
        // user's choice. The place for sessions set earlier survives the move.
        EXPECT_FALSE(state->workspaces[0].without_organisation);
        EXPECT_EQ(state->workspaces[0].sessions_in, SessionsIn::Copy);
        // Fields left out take their defaults, so the comparison also shows that no project name,
        // repositories or session place were stored.
        EXPECT_EQ(state->workspaces[1], (WorkspaceRecord{.project_id = "p2", .folder = f.data.path() / "new"}));
    }
    auto const tables = f.queued();
    // The three refusals and the cancelled dialog queued nothing.
    EXPECT_EQ(tables.size(), 4u) << "place, remove, two folders";
    EXPECT_EQ(tables.back(), f.supervisor->lock()->workspaces);

    // A folder that is not UTF-8 is refused, nothing is recorded, and later changes still go out.
    f.host.script({(f.data.path() / "caf\xff").string()});
    auto refused = choose_working_folder(*f.supervisor, "p3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Invalid);
    EXPECT_EQ(refused.error().message, "path contains invalid UTF-8 characters");
    EXPECT_TRUE(f.queued().empty());
    // Had the refused "p3" record stayed in the table, it would be part of this write too.
    ASSERT_TRUE(set_sessions_in(*f.supervisor, "p2", SessionsIn::Checkout));
    EXPECT_EQ(f.queued().size(), 1u);
}

TEST(WorkspaceView, RepositoriesShowTheirOriginAndWhereANewSessionStarts) {
    struct Case {
        std::string label;
        RepositoryRecord record;
        std::optional<std::string> default_branch;
        bool last_gone;
        std::optional<std::string> start_branch;
    };
    // Only the two fields that decide the start branch vary between the rows. The kind of remote
    // and the default branch are passed to repository_view directly.
    auto record = [](std::optional<std::string> last, bool gone) {
        return RepositoryRecord{.id = "repo-1", .name = "web", .path = "/w", .last_branch = std::move(last),
                                .last_gone = gone};
    };
    // A new session starts on the last branch unless that branch is gone, then on the default, and
    // on none when neither is known. The gone flag means nothing without a branch, so the third
    // row reports it as false.
    for (auto const& c : std::vector<Case>{
             {"last branch", record("dev", false), "main", false, "dev"},
             {"last branch gone", record("dev", true), "main", true, "main"},
             {"gone without a branch", record(std::nullopt, true), "main", false, "main"},
             {"nothing known", record(std::nullopt, false), std::nullopt, false, std::nullopt},
         }) {
        auto const view = repository_view(c.record, RemoteKind::Github, c.default_branch);
        EXPECT_EQ(view.last_gone, c.last_gone) << c.label;
        EXPECT_EQ(view.start_branch, c.start_branch) << c.label;
        EXPECT_EQ(view.default_branch, c.default_branch) << c.label;
    }

    // Real repositories: without origin the current branch (none when detached); with one the
    // record's default wins over origin's HEAD as last fetched.
    git_testing::TempFolder temp;
    Workspaces f;
    Environment env = git_testing::environment();
    env.emplace_back("HOME", f.home.string());
    f.supervisor->set_environment(env);
    git_testing::make_repository(temp.path() / "plain");
    git_testing::make_repository(temp.path() / "detached");
    // A detached HEAD points at a commit and not at a branch, so this repository has no current
    // branch to show.
    git_testing::git(temp.path() / "detached", {"checkout", "-q", "--detach"});
    git_testing::make_origin_and_clone(temp.path() / "origin.git", temp.path() / "clone");
    WorkspaceRecord workspace{.project_id = "p1", .folder = temp.path()};
    // "stale" is ignored because "plain" has no origin, so its current branch "main" is shown. The
    // last two records share one folder: without a recorded default it shows "main", with one it
    // shows "trunk". Their origin is a local path, hence the kind Other.
    workspace.repositories = {
        RepositoryRecord{.id = "a", .name = "plain", .path = temp.path() / "plain", .default_branch = "stale"},
        RepositoryRecord{.id = "b", .name = "detached", .path = temp.path() / "detached"},
        RepositoryRecord{.id = "c", .name = "clone", .path = temp.path() / "clone"},
        RepositoryRecord{.id = "d", .name = "clone2", .path = temp.path() / "clone", .default_branch = "trunk"},
    };
    // The record is passed in directly and is not in the supervisor's table; the environment set
    // above is what the git runs use.
    auto const view = workspace_view(*f.supervisor, workspace);
    ASSERT_EQ(view.repositories.size(), 4u);
    std::vector<std::pair<RemoteKind, std::optional<std::string>>> got;
    for (auto const& r : view.repositories) got.emplace_back(r.remote, r.default_branch);
    EXPECT_EQ(got, (std::vector<std::pair<RemoteKind, std::optional<std::string>>>{
                       {RemoteKind::None, "main"},
                       {RemoteKind::None, std::nullopt},
                       {RemoteKind::Other, "main"},
                       {RemoteKind::Other, "trunk"}}));
}

// A workspace "p1" whose supervisor runs real git and the fake gh.
struct Repositories : Workspaces {
    git_testing::TempFolder temp;
    fs::path gh_log = temp.path() / "gh.log";

    Repositories() {
        // This environment takes the place of the one set by the base fixture, so HOME has to be
        // added again below.
        Environment env = git_testing::environment();
        // The search runs from the back, so the last PATH entry is the one extended. The fake's
        // folder goes in front of it, so its gh is found before a real one.
        for (auto it = env.rbegin(); it != env.rend(); ++it)
            if (it->first == "PATH") {
                // The new value is complete before the append, and the loop must end right after
                // it, because appending can invalidate the iterator.
                env.emplace_back("PATH", std::string(FAKE_GH_DIR) + ":" + it->second);
                break;
            }
        env.emplace_back("HOME", home.string());
        env.emplace_back("FAKE_GH_LOG", gh_log.string());
        env.emplace_back("FAKE_GH_CLONE_ROOT", (temp.path() / "gh-root").string());
        env.emplace_back("FAKE_GH_PAGES", (temp.path() / "pages").string());
        supervisor->set_environment(env);
        // The fake's listing holds me/tool and me/other. Tests that need a repository missing from
        // the list use another name, such as me/nope.
        git_testing::write_file(temp.path() / "pages" / "page-1.json",
                                R"([{"owner":{"login":"me"},"name":"tool"},{"owner":{"login":"me"},"name":"other"}])");
        // ASSERT macros return from the function on failure, which a constructor does not allow,
        // so this is an EXPECT. The table it queues is dropped, so tests count their own writes
        // from zero.
        EXPECT_TRUE(ensure_workspace(*supervisor, "p1", "Shop", std::nullopt));
        (void)queued();
    }
    std::vector<std::string> names() {
        std::vector<std::string> names;
        for (auto const& r : supervisor->lock()->workspaces.front().repositories) names.push_back(r.name);
        return names;
    }
};

TEST(AddRepositories, LocalCheckoutsByTheirTopFolder) {
    Repositories f;
    fs::path const t = f.temp.path();
    // Two checkouts share the name "proj one" under different parents, which separates a clash of
    // names from adding the same folder twice.
    for (auto const* name : {"proj one", "elsewhere/proj one", ".hidden", "bang!", "caf\xc3\xa9"})
        git_testing::make_repository(t / name);
    fs::create_directories(t / "proj one" / "sub");
    fs::create_directories(t / "plain");
    fs::create_directories(t / "caf\xff");
    git_testing::make_repository(t / "caf\xff" / "bad");
    // The order matters: one cancel, one addition, then seven folders that match the rows of the
    // refusal table further down, one by one.
    f.host.script({std::nullopt, (t / "proj one" / "sub").string(), (t / "proj one").string(),
                   (t / "elsewhere" / "proj one").string(), (t / ".hidden").string(), (t / "bang!").string(),
                   (t / "caf\xc3\xa9").string(), (t / "plain").string(), (t / "caf\xff" / "bad").string()});
    auto cancelled = add_local_repository(*f.supervisor, "p1");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, std::nullopt);
    auto added = add_local_repository(*f.supervisor, "p1");
    ASSERT_TRUE(added && *added) << (added ? "" : added.error().message);
    ASSERT_EQ((*added)->repositories.size(), 1u);
    EXPECT_EQ((*added)->repositories[0].name, "proj one");
    // The folder picked was "proj one/sub", but the record holds the top folder of the checkout.
    EXPECT_EQ(f.supervisor->lock()->workspaces[0].repositories[0].path, t / "proj one");
    EXPECT_TRUE(f.supervisor->lock()->workspaces[0].without_organisation) << "a local repository settles nothing";

    struct Refusal {
        ErrorCode code;
        std::string message;
    };
    // "caf\xc3\xa9" is valid UTF-8 and is refused for its name. In the last row the repository's
    // own name, "bad", is fine; the broken byte sits in its parent folder, so the whole path is
    // refused with another code.
    for (auto const& c : std::vector<Refusal>{
             {ErrorCode::Git, "proj one is already in this project."},
             {ErrorCode::Git, "A repository named proj one is already in this project."},
             {ErrorCode::Git, (t / ".hidden").string() + " has a folder name corvane cannot use."},
             {ErrorCode::Git, (t / "bang!").string() + " has a folder name corvane cannot use."},
             {ErrorCode::Git, (t / "caf\xc3\xa9").string() + " has a folder name corvane cannot use."},
             {ErrorCode::Git, (t / "plain").string() + " is not a git repository."},
             {ErrorCode::Invalid, "path contains invalid UTF-8 characters"},
         }) {
        auto refused = add_local_repository(*f.supervisor, "p1");
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().code, c.code) << c.message;
        EXPECT_EQ(refused.error().message, c.message);
    }
    EXPECT_EQ(f.queued().size(), 1u) << "only the one addition";
    EXPECT_EQ(f.names(), std::vector<std::string>{"proj one"});
    auto none = add_local_repository(*f.supervisor, "p9");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::NoWorkspace);
}

TEST(AddRepositories, GitHubClonesListTheRepositoriesFirstAndRefuseBadNamesBeforeGh) {
    Repositories f;
    // An owner starting with a hyphen, a name of 101 characters and a name with a slash. All are
    // refused from the text alone.
    for (auto const& [owner, name] : std::vector<std::pair<std::string, std::string>>{
             {"-me", "tool"}, {"me", std::string(101, 'n')}, {"me", "a/b"}}) {
        auto refused = add_github_repository(*f.supervisor, "p1", owner, name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::NotFound);
        EXPECT_EQ(refused.error().message, fmt::format("{}/{} is not a GitHub repository name.", owner, name));
    }
    // The fake gh writes this log when it runs, so a missing file shows that the names were
    // checked first.
    EXPECT_FALSE(fs::exists(f.gh_log)) << "no gh run";

    // This is the repository the fake gh clones from. The helper makes a clone as well, which this
    // test does not use.
    git_testing::make_origin_and_clone(f.temp.path() / "gh-root" / "me" / "tool.git", f.temp.path() / "unused");
    auto added = add_github_repository(*f.supervisor, "p1", "me", "tool");
    ASSERT_TRUE(added) << added.error().message;
    std::string const log = git_testing::read_file(f.gh_log);
    EXPECT_NE(log.find(": api user/repos"), std::string::npos) << log;
    EXPECT_LT(log.find(": api user/repos"), log.find(": repo clone me/tool")) << log;
    // A clone goes into the workspace folder under the repository's name, and the README fetched
    // with it shows that the files really arrived.
    fs::path const destination = f.home / "Corvane" / "Shop" / "tool";
    EXPECT_TRUE(fs::exists(destination / "README"));
    {
        auto state = f.supervisor->lock();
        // The clone now lives inside the workspace folder, so an organisation that comes later
        // must not move that folder. A local repository lies elsewhere and leaves the flag as it
        // was.
        EXPECT_FALSE(state->workspaces[0].without_organisation) << "a clone settles the folder";
        EXPECT_EQ(state->workspaces[0].repositories[0].github, (GitHubName{"me", "tool"}));
        EXPECT_EQ(state->workspaces[0].repositories[0].source, RepositorySource::Github);
    }

    auto again = add_github_repository(*f.supervisor, "p1", "me", "tool");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "A repository named tool is already in this project.");
    auto unlisted = add_github_repository(*f.supervisor, "p1", "me", "nope");
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message, "me/nope is not one of your GitHub repositories.");

    // The place is taken by another repository: refused, nothing recorded.
    git_testing::make_repository(f.home / "Corvane" / "Shop" / "other");
    // me/other is in the listing, so this call gets past that check and is stopped by the
    // unrelated repository already in its place.
    auto taken = add_github_repository(*f.supervisor, "p1", "me", "other");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, ErrorCode::Git);
    EXPECT_EQ(taken.error().message,
              (f.home / "Corvane" / "Shop" / "other").string() + " already exists and is not me/other.");
    EXPECT_EQ(f.names(), std::vector<std::string>{"tool"});

    // Without gh the listing itself is unavailable.
    Environment no_gh{{"PATH", git_testing::only_programs_path(f.home / "no-gh", {"git", "sh"})},
                      {"HOME", f.home.string()}};
    f.supervisor->set_environment(no_gh);
    // The supervisor remembers the listing. Left in place, it would still name me/other and the
    // call could get past the listing without gh.
    f.supervisor->lock()->listed_github_repositories.clear();
    auto missing = add_github_repository(*f.supervisor, "p1", "me", "other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::GithubUnavailable);
    EXPECT_EQ(missing.error().message, "The GitHub CLI (gh) is not installed on this PC, or did not answer.");
}

TEST(RepositoryBranches, ListingKeepsTheRecordsDefaultAndLastGone) {
    Repositories f;
    fs::path const clone = f.temp.path() / "clone";
    git_testing::make_origin_and_clone(f.temp.path() / "origin.git", clone);
    // The branch is added to origin after the clone was made, so the clone does not know it until
    // the listing fetches.
    git_testing::git(f.temp.path() / "origin.git", {"branch", "topic", "main"});
    {
        auto state = f.supervisor->lock();
        // The record starts with an outdated default, "old", and a last branch that exists at
        // origin.
        state->workspaces[0].repositories.push_back(RepositoryRecord{
            .id = "r1", .name = "clone", .path = clone, .last_branch = "topic", .default_branch = "old"});
    }
    auto listed = repository_branches(*f.supervisor, "p1", "r1");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(listed->reached);
    // Listing asks origin, so "old" gives way to "main". The last branch is still there and stays
    // the start branch.
    EXPECT_EQ(listed->repository.default_branch, "main");
    EXPECT_EQ(listed->repository.start_branch, "topic");
    git_testing::git(f.temp.path() / "origin.git", {"branch", "-D", "topic"});
    auto gone = repository_branches(*f.supervisor, "p1", "r1");
    ASSERT_TRUE(gone);
    // With "topic" deleted at origin the record keeps its name but marks it gone, and a new
    // session falls back to "main".
    EXPECT_TRUE(gone->repository.last_gone);
    EXPECT_EQ(gone->repository.start_branch, "main");
    git_testing::git(f.temp.path() / "origin.git", {"branch", "topic", "main"});
    // The branch is back at origin, so this listing must clear the mark again; the check below
    // reads the stored record and not just the answer.
    ASSERT_TRUE(repository_branches(*f.supervisor, "p1", "r1"));
    {
        auto state = f.supervisor->lock();
        EXPECT_FALSE(state->workspaces[0].repositories[0].last_gone);
        EXPECT_EQ(state->workspaces[0].repositories[0].default_branch, "main");
    }
    // Each of the three listings changed the record: the default went from "old" to "main", then
    // the gone mark was set, then it was cleared.
    EXPECT_EQ(f.queued().size(), 3u);
    // An unknown repository and an unknown project get the same answer here, unlike
    // set_sessions_in and remove_repository, which report a missing workspace with its own code.
    for (auto const& [project, repository] : std::vector<std::pair<std::string, std::string>>{{"p1", "r9"}, {"p9", "r1"}}) {
        auto missing = repository_branches(*f.supervisor, project, repository);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
        EXPECT_EQ(missing.error().message, "That repository is not in this project.");
    }
}

}  // namespace
}  // namespace corvane
