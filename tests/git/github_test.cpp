// The person's GitHub repositories, relatives and gh's state, with the fake gh.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "git/git_test_support.hpp"
#include "git/github.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::git_testing;

// A clock that moves on by a step each time it is read: the listing's budget runs out after a few
// pages however fast the fake gh answers.
class SteppingClock final : public Clock {
public:
    // The step is added per read and not per elapsed second, so how long a run takes has no effect
    // on what the code under test sees as time.
    explicit SteppingClock(std::chrono::nanoseconds step) : m_step(step) {}
    // The counter goes up before it is used, so the first read is one step past zero: with a step
    // of 12 s the reads give 12 s, 24 s, 36 s. Every extra read in the code under test therefore
    // uses up budget.
    Instant now() const override { return Instant{} + m_step * ++m_reads; }
    WallTime wall_now() const override { return WallTime{}; }
    void sleep_for(std::chrono::nanoseconds) override {}

private:
    std::chrono::nanoseconds m_step;
    // Mutable because now() is const; atomic so that reads from several threads each take a step
    // of their own.
    mutable std::atomic<int> m_reads{0};
};

// The members are built in the order they are declared: the log's path needs the temporary folder,
// which is also destroyed last. Each value has its own folder, so its count of runs starts at
// zero.
struct FakeGh {
    TempFolder temp;
    fs::path log = temp.path() / "gh.log";
    // The fake's folder stands first on PATH, so its gh is found before an installed one, while
    // git and the shell still come from the rest.
    Environment env = with_path(std::string(FAKE_GH_DIR) + ":" + std::string(*exact_path()));

    // Searches from the end because the last PATH pair is the one a child gets; an earlier pair
    // may hold a value that was replaced.
    static std::optional<std::string> exact_path() {
        for (auto it = environment().rbegin(); it != environment().rend(); ++it)
            if (it->first == "PATH") return it->second;
        return std::nullopt;
    }
    FakeGh() { env.emplace_back("FAKE_GH_LOG", log.string()); }
    // Adds the pairs to a copy, behind those already there, so one test can use several setups
    // without one leaking into the next.
    Environment with(std::vector<std::pair<std::string, std::string>> const& more) const {
        Environment e = env;
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    // Relies on the fake writing one line to its log for each run, failed runs included. A log not
    // written yet reads as empty text and counts as 0.
    std::size_t runs() const {
        std::string const text = read_file(log);
        return static_cast<std::size_t>(std::ranges::count(text, '\n'));
    }
};

TEST(GitHubRepositories, PagesOfAHundredWithinTheBudget) {
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> env;
        std::size_t rows;
        std::size_t runs;
    };
    // 250 repositories take pages of 100, 100 and 50, so three runs. Of 1100 only ten pages are
    // asked for, which gives 1000 rows. When page 3 fails, the 200 rows of the first two pages are
    // kept, and the failed run still counts as the third.
    for (auto const& c : std::vector<Case>{
             {"250", {{"FAKE_GH_REPOS", "250"}}, 250, 3},
             {"1000", {{"FAKE_GH_REPOS", "1100"}}, 1000, 10},
             {"page 3 fails", {{"FAKE_GH_REPOS", "250"}, {"FAKE_GH_FAIL_PAGE", "3"}}, 200, 3},
         }) {
        FakeGh gh;
        auto rows = list_user_repositories(gh.with(c.env));
        ASSERT_TRUE(rows) << c.label << ": " << rows.error();
        EXPECT_EQ(rows->size(), c.rows) << c.label;
        EXPECT_EQ(gh.runs(), c.runs) << c.label;
        EXPECT_EQ(rows->front().name, "r1") << c.label << ": latest push first";
    }

    // Repeated rows, missing push times and empty descriptions.
    FakeGh gh;
    fs::path const pages = gh.temp.path() / "pages";
    std::string page1 = "[";
    // A hundred rows make the page full, so the listing goes on to page 2. The days run from 01 to
    // 28 and start over; p5 gets 2026-02-06, the same row that page 2 repeats.
    for (int i = 0; i < 100; ++i)
        page1 += (i ? "," : "") + fmt::format(R"({{"owner":{{"login":"me"}},"name":"p{}","pushed_at":"2026-02-{:02}"}})", i, 1 + i % 28);
    write_file(pages / "page-1.json", page1 + "]");
    write_file(pages / "page-2.json",
               R"([{"owner":{"login":"me"},"name":"p5","pushed_at":"2026-02-06"},)"
               R"({"owner":{"login":"me"},"name":"late","description":"","private":true},)"
               R"({"owner":{"login":"you"},"name":"p5","description":"x","pushed_at":"2027-01-01"},)"
               R"({"name":"no owner"}])");
    auto rows = list_user_repositories(gh.with({{"FAKE_GH_PAGES", pages.string()}}));
    ASSERT_TRUE(rows) << rows.error();
    // 100 rows from page 1 and two from page 2: "late" and you/p5. The repeated me/p5 and the row
    // without an owner are dropped.
    ASSERT_EQ(rows->size(), 102u);
    // The same name under another owner is another repository, and its 2027 push puts it ahead of
    // page 1, whose latest is 2026-02-28.
    EXPECT_EQ(rows->front(), (GitHubRepository{.owner = "you", .name = "p5", .description = "x", .pushed_at = "2027-01-01"}));
    // A row with no push time sorts last, and its empty description compares equal to one that was
    // never set.
    EXPECT_EQ(rows->back(), (GitHubRepository{.owner = "me", .name = "late", .is_private = true}));

    // The budget: 12 s a read of the clock leaves room for two pages.
    FakeGh budget;
    SteppingClock clock(std::chrono::seconds(12));
    auto cut = list_user_repositories(budget.with({{"FAKE_GH_REPOS", "500"}}), clock);
    ASSERT_TRUE(cut);
    // 500 repositories would fill five pages. Running out of budget is no error: the rows read so
    // far are the answer.
    EXPECT_EQ(cut->size(), 200u);
    EXPECT_EQ(budget.runs(), 2u);

    // The first page failing is the answer.
    FakeGh failing;
    // With no rows to fall back on, gh's own message is returned, unlike a failure on page 3,
    // which still gives a list.
    EXPECT_EQ(list_user_repositories(failing.with({{"FAKE_GH_FAIL_PAGE", "1"}})),
              std::unexpected("HTTP 502: Bad Gateway"));
    EXPECT_EQ(list_user_repositories(Environment{{"PATH", "/nowhere"}}),
              std::unexpected("The GitHub CLI (gh) is not installed on this PC, or did not answer."));
}

TEST(GitHubRepositories, RelativesStateAndClones) {
    FakeGh gh;
    fs::path const repo = gh.temp.path() / "fork";
    make_repository(repo);
    git(repo, {"remote", "add", "origin", "git@github.com:me/tool.git"});
    git(repo, {"remote", "add", "upstream", "https://github.com/acme/tool"});
    auto const parent = gh.with({{"FAKE_GH_PARENT", R"({"parent":{"owner":{"login":"acme"},"name":"tool"}})"}});
    // The parent gh reports and the upstream remote name the same repository, and both entries
    // stay: the list is not freed of duplicates. Origin comes last.
    EXPECT_EQ(github_repository_view(repo, parent),
              (std::vector<GitHubName>{{"acme", "tool"}, {"acme", "tool"}, {"me", "tool"}}));
    EXPECT_EQ(github_repository_view(repo, gh.env), (std::vector<GitHubName>{{"acme", "tool"}, {"me", "tool"}}));
    git(repo, {"remote", "set-url", "origin", "https://example.com/me/tool"});
    // With origin away from GitHub, me/tool goes and just one acme/tool is left, although the
    // environment still holds the parent answer.
    EXPECT_EQ(github_repository_view(repo, parent), (std::vector<GitHubName>{{"acme", "tool"}}));

    EXPECT_EQ(github_cli_state(gh.env), GitHubToolState::Ready);
    EXPECT_EQ(github_cli_state(gh.with({{"FAKE_GH_SIGNED_OUT", "1"}})), GitHubToolState::SignedOut);
    EXPECT_EQ(github_cli_state(with_path(only_programs_path(gh.temp.path() / "no-gh", {"git", "sh"}))),
              GitHubToolState::Missing)
        << "gh exists on disk, but not on this PATH";

    // Clones: into a new folder with gh; an existing clone of the same repository in other letter
    // case is taken as it is; another repository in the place is refused.
    fs::path const root = gh.temp.path() / "gh-root";
    // Making the seed repository also creates root/me, so the folder needs no step of its own.
    // Only the bare origin matters here; the clone is a by-product.
    make_origin_and_clone(root / "me" / "tool.git", gh.temp.path() / "unused");
    Environment const cloning = gh.with({{"FAKE_GH_CLONE_ROOT", root.string()}});
    fs::path const destination = gh.temp.path() / "ws" / "tool";
    ASSERT_TRUE(clone_github_repository({"me", "tool"}, destination, cloning));
    EXPECT_TRUE(fs::exists(destination / "README"));
    // The address now differs from me/tool in letter case, in form and by the .git ending, and
    // must still count as the same repository.
    git(destination, {"remote", "set-url", "origin", "https://github.com/ME/Tool.git"});
    // Taken after the first clone, so that an unchanged count shows the second call answered from
    // the folder alone.
    std::size_t const runs = gh.runs();
    EXPECT_TRUE(clone_github_repository({"me", "tool"}, destination, cloning));
    EXPECT_EQ(gh.runs(), runs) << "no gh for an existing clone";
    EXPECT_EQ(clone_github_repository({"me", "other"}, destination, cloning),
              std::unexpected(destination.string() + " already exists and is not me/other."));

    // The token gh prints is in no answer, log or sentence.
    std::string const token = "gho_fakeTokenForTests0123456789";
    EXPECT_EQ(read_file(gh.log).find(token), std::string::npos);
    // The clone root leads nowhere, so this clone fails and gives an error text to search for the
    // token.
    auto const signed_out = clone_github_repository({"me", "x"}, gh.temp.path() / "ws" / "x",
                                                    gh.with({{"FAKE_GH_CLONE_ROOT", "/nowhere"}}));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().find(token), std::string::npos);
}

TEST(GitHubClone, ACloneCutShortTakesTheFolderItMadeWithIt) {
    TempFolder temp;
    // A gh whose clone has written part of the repository when the quit comes.
    fs::path const held = temp.path() / "held-pid";
    // The script takes its fourth argument as the destination. The pid goes to a .part file that
    // is then renamed, so the awaited file appears only once it is complete, and after the partial
    // clone is on disk. With exec, sleep takes over the shell's process, so stopping that process
    // leaves no sleep behind.
    write_script(temp.path() / "bin" / "gh", "mkdir -p \"$4/.git\" && echo partial > \"$4/.git/config\"\n"
                                                "echo $$ > '" + held.string() + ".part'; mv '" + held.string() +
                                                ".part' '" + held.string() + "'\nexec sleep 600\n");
    Environment const env = with_path((temp.path() / "bin").string() + ":" + *FakeGh::exact_path());
    fs::path const destination = temp.path() / "ws" / "tool";

    // Set up before the clone starts, so its run can see the stop. It is also declared before the
    // future, whose destructor waits for the task, so the stop stays in place until the task has
    // ended.
    RunsStop runs;
    auto clone = std::async(std::launch::async, [&] { return clone_github_repository({"me", "tool"}, destination, env); });
    // Stopping any earlier could come before the folder exists, and the check that it was removed
    // would then prove nothing.
    ASSERT_TRUE(wait_for_file(held)) << "the clone never started";
    runs.quit.request_stop();
    // The script sleeps for 600 seconds, so a result within 20 means the stop ended it.
    ASSERT_EQ(clone.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the clone went on to its limit";
    EXPECT_FALSE(clone.get());
    EXPECT_FALSE(fs::exists(destination)) << "a later attempt would take the partial clone for one";
    // Only the destination is removed. Its parent stays, though it too was missing before the
    // clone.
    EXPECT_TRUE(fs::exists(destination.parent_path()));
}

}  // namespace
}  // namespace corvane
