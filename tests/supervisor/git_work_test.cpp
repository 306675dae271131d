// A session's work in git, through the supervisor: archiving and removal, landed checks and
// clears, the changes commands, the pull-request refresh and the idle pass, over real
// repositories with a fake-ssh GitHub origin and the fake gh.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "../git/git_test_support.hpp"
#include "supervisor/at_rest.hpp"
#include "supervisor/projects/changes.hpp"
#include "supervisor/projects/landed_sessions.hpp"
#include "supervisor/projects/pull_request_refresh.hpp"
#include "supervisor/supervisor_test_support.hpp"
#include "supervisor/readiness/agent_rechecks.hpp"
#include "util/time_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using git_testing::git;
using testing_support::drain;
using testing_support::SupervisorFixture;

// Waits (at most 30 s) until `done` holds.
template <typename F>
void wait_for(F done, char const* what) {
    // The deadline runs on the real steady clock, because the fixture's manual clock moves only
    // when a test advances it and would never reach a timeout.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        // A fatal assertion returns from this helper alone, so after a timeout the calling test
        // goes on to its next check with the failure recorded.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Until every worker started so far has ended: a new one joins the finished ones first.
void wait_for_workers(Supervisor& supervisor) {
    wait_for(
        [&] {
            // The empty worker is a probe. If it cannot be started there is nothing more to wait
            // for; if it starts, it may itself still be counted, which is why a size of 1 passes
            // as done.
            if (!supervisor.start_owned_thread([](std::stop_token) {})) return true;
            return supervisor.threads().size() <= 1;
        },
        "the supervisor's workers");
}

[[nodiscard]] std::size_t count_of(std::string const& text, std::string const& what) {
    std::size_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

[[nodiscard]] std::string gh_path() {
    // The search runs from the back, so the last PATH entry is the one used when there are
    // several. The fake's folder is put in front of it, so that `gh` resolves to the fake while
    // git and other tools are still found.
    for (auto it = git_testing::environment().rbegin(); it != git_testing::environment().rend(); ++it)
        if (it->first == "PATH") return std::string(FAKE_GH_DIR) + ":" + it->second;
    return FAKE_GH_DIR;
}

// A project workspace with the clone "tool" of GitHub's "me/tool", and sessions with worktrees.
struct GitWork {
    // The order of these members matters. The paths and the origin are built from the folder above
    // them, and since members are destroyed in reverse, the fixture with its supervisor goes
    // before the folder its workers use.
    git_testing::TempFolder temp;
    fs::path workspace = temp.path() / "ws";
    fs::path clone = workspace / "tool";
    git_testing::GitHubOrigin origin{temp.path(), clone};
    fs::path gh_log = temp.path() / "gh.log";
    std::unique_ptr<SupervisorFixture> fixture;

    using Extra = std::vector<std::pair<std::string, std::string>>;
    GitWork() : GitWork(Extra{}) {}
    // The fixture is made in the body, not in an initializer, because its environment has to be
    // assembled first: the origin's settings, then the fake gh, then the test's own entries at the
    // end.
    explicit GitWork(Extra const& more) {
        Environment env = origin.env;
        env.emplace_back("PATH", gh_path());
        env.emplace_back("FAKE_GH_LOG", gh_log.string());
        env.insert(env.end(), more.begin(), more.end());
        fixture = std::make_unique<SupervisorFixture>(env);
    }
    Supervisor& supervisor() { return *fixture->supervisor; }
    ManualClock& clock() { return fixture->clock; }

    [[nodiscard]] fs::path session_folder(std::string const& id) const { return workspace / ".sessions" / id; }

    // A finished session of the project with a worktree of "tool" on its own branch.
    void add(std::string const& id, std::string const& project = "p1", std::optional<std::string> since = {}) {
        // The branch starts exactly at origin/main, so a fresh session has no work of its own
        // until a test commits or writes something. For "s1" this gives branch "b-s1" checked out
        // in ws/.sessions/s1/tool.
        git(clone, {"worktree", "add", "-q", "-b", "b-" + id, (session_folder(id) / "tool").string(), "origin/main"});
        Session session = testing_support::session_record(id, project, since.value_or(now_text()));
        session.folder.name = id;
        session.folder.branch = "b-" + id;
        // The name must equal the folder made under the session folder above, as the tests address
        // the repository by it.
        session.folder.repositories = {FolderRepository{"r1", "tool"}};
        insert(std::move(session), workspace);
    }
    // A session that works in the person's own checkout.
    void add_checkout(std::string const& id) {
        Session session = testing_support::session_record(id, "p1", now_text());
        session.folder.in_checkout = true;
        // The session's root is the clone itself and no worktree is created, so there is nothing
        // here that a removal may delete.
        insert(std::move(session), clone);
    }
    void insert(Session session, fs::path const& root) {
        // The id is copied first because the session is moved away in the next statement, and the
        // slot is then looked up by it.
        std::string const id = session.id;
        (void)fixture->add(std::move(session));
        auto state = supervisor().lock();
        find_slot(*state, id)->working_folder = root;
    }
    [[nodiscard]] std::string now_text() { return timestamp_text(clock().wall_now()); }
    // Runs `f` on the slot while the state is locked and returns its result by value, so callers
    // can compare it after the lock is released. The id must already have been inserted, since the
    // slot is dereferenced unchecked.
    template <typename F>
    auto with_slot(std::string const& id, F f) {
        auto state = supervisor().lock();
        return f(*find_slot(*state, id));
    }
    // None means that no check has stored a result yet, which the tests tell apart from false, the
    // result for a session with work that has not landed.
    [[nodiscard]] std::optional<bool> landed(std::string const& id) {
        return with_slot(id, [](SessionSlot& slot) { return slot.live.session.landed; });
    }
    [[nodiscard]] std::string gh_calls() const { return git_testing::read_file(gh_log); }
};

TEST(Archive, ArchivesOnceStopsNothingTwiceAndRemovesLandedWorktrees) {
    GitWork w;
    auto const missing = archive_session(w.supervisor(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    EXPECT_EQ(missing.error().message, "No session nope on this PC");

    w.add("s1");
    w.with_slot("s1", [](SessionSlot& slot) {
        // A queued change that archiving drops, and a watched card that it lets go.
        slot.live.events.emplace_back(SessionEvent::EntryRemoved{"s1", "e1", std::nullopt});
        SessionCard card;
        card.watching = true;
        card.watched_to = 3;
        slot.live.session.cards.push_back(card);
        return 0;
    });
    (void)w.fixture->host.take_events();
    (void)drain(w.fixture->writes);
    ASSERT_TRUE(archive_session(w.supervisor(), "s1"));
    auto const events = w.fixture->host.take_events();
    // The events were taken just before archiving, so this one belongs to the archive. The removal
    // is the only event: the EntryRemoved queued above never reaches the host.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<session_event::Removed>(events.front()).session_id, "s1");
    EXPECT_FALSE(testing_support::only<StoreWrite::Index>(drain(w.fixture->writes)).empty());
    EXPECT_TRUE(w.with_slot("s1", [](SessionSlot& slot) {
        return slot.archived && !slot.live.session.cards.front().watching && !slot.live.session.cards.front().watched_to;
    }));
    // The folder is removed by a worker after the archive call has returned, so the test has to
    // poll for it.
    wait_for([&] { return !fs::exists(w.session_folder("s1")); }, "the landed worktree's removal");
    // The local branch goes together with the worktree. It never moved from origin/main, so no
    // commit is lost with it.
    EXPECT_FALSE(resolve_commit(w.clone, git_testing::environment(), "refs/heads/b-s1"));

    // Archiving an archived session succeeds again but tells the host nothing.
    ASSERT_TRUE(archive_session(w.supervisor(), "s1"));
    EXPECT_TRUE(w.fixture->host.take_events().empty());

    w.add_checkout("s2");
    ASSERT_TRUE(archive_session(w.supervisor(), "s2"));
    // The check that follows is for something that must not happen, so it means something only
    // after every worker has had its chance to do it.
    wait_for_workers(w.supervisor());
    EXPECT_TRUE(fs::exists(w.clone / "README"));
}

TEST(Archive, UnpushedWorkStaysUntilItReachesOriginThenTheStartUpPassRemovesIt) {
    GitWork w;
    w.add("s1");
    // This commit exists only on the local branch, so removing the worktree and the branch would
    // lose it.
    git_testing::commit_file(w.session_folder("s1") / "tool", "work.txt", "work\n");
    ASSERT_TRUE(archive_session(w.supervisor(), "s1"));
    wait_for_workers(w.supervisor());
    EXPECT_TRUE(fs::exists(w.session_folder("s1") / "tool" / "work.txt"));
    // The start-up pass tries the kept folder again. It has to reach the same decision while
    // origin still lacks the commit.
    startup_git_pass(w.supervisor(), {});
    EXPECT_TRUE(fs::exists(w.session_folder("s1") / "tool" / "work.txt"));

    // The commit is pushed on its own branch and not merged into main; being on origin at all is
    // enough for the removal.
    w.origin.run(w.session_folder("s1") / "tool", {"push", "-q", "origin", "b-s1"});
    startup_git_pass(w.supervisor(), {});
    // Checked without waiting, so the pass must have finished its removals by the time it returns.
    EXPECT_FALSE(fs::exists(w.session_folder("s1")));
}

TEST(Archive, ASquashMergedPullRequestWhoseBranchOriginDeletedLetsTheRemovalGo) {
    GitWork w;
    w.add("s1");
    fs::path const worktree = w.session_folder("s1") / "tool";
    // The commit's id is kept because gh's answer below has to name it as the head of the merged
    // pull request.
    std::string const head = git_testing::commit_file(worktree, "work.txt", "work\n");
    w.origin.run(worktree, {"push", "-q", "origin", "b-s1"});
    // The session knew its pull request while it was open.
    w.with_slot("s1", [](SessionSlot& slot) {
        slot.live.session.pull_requests = {PullRequest{.id = "me/tool#7",
                                                       .repository = GitHubName{"me", "tool"},
                                                       .number = 7,
                                                       .title = "t",
                                                       .state = PullRequestState::Open,
                                                       .url = "https://github.com/me/tool/pull/7",
                                                       .base = "main"}};
        return 0;
    });
    // GitHub squashes the branch into one new commit on main and deletes the branch.
    git(w.origin.writer, {"fetch", "-q", "origin"});
    git(w.origin.writer, {"checkout", "-q", "-B", "main", "origin/main"});
    // A squash merge only stages the combined changes; the commit after it has a single parent.
    // The session's commit therefore never becomes an ancestor of main, and ancestry alone cannot
    // show that the work has landed.
    git(w.origin.writer, {"merge", "-q", "--squash", "origin/b-s1"});
    git(w.origin.writer, {"commit", "-q", "-m", "Work (#7)"});
    std::string const squashed = git(w.origin.writer, {"rev-parse", "HEAD"});
    // The refspec with nothing before the colon deletes b-s1 on origin in the same push, so
    // neither main nor a remote branch contains the session's commit any more.
    git(w.origin.writer, {"push", "-q", "origin", "main", ":b-s1"});
    Environment env = *w.supervisor().environment();
    // Doubled braces are literal braces to fmt. The two single pairs take the squash commit as the
    // merge commit and the session's commit as the head, which ties the merged pull request to
    // exactly the work in the worktree.
    env.emplace_back("FAKE_GH_PR_LIST",
                     fmt::format(R"([{{"number":7,"title":"t","state":"MERGED","isDraft":false,)"
                                 R"("url":"https://github.com/me/tool/pull/7","baseRefName":"main",)"
                                 R"("mergeCommit":{{"oid":"{}"}},"headRefOid":"{}",)"
                                 R"("updatedAt":"2026-01-02T00:00:00Z"}}])",
                                 squashed, head));
    w.supervisor().set_environment(env);

    ASSERT_TRUE(archive_session(w.supervisor(), "s1"));
    wait_for_workers(w.supervisor());
    EXPECT_FALSE(fs::exists(w.session_folder("s1")));
    EXPECT_FALSE(resolve_commit(w.clone, git_testing::environment(), "refs/heads/b-s1"));
    // One lookup is enough to decide the removal, and its answer also replaces the stored state,
    // which was Open.
    EXPECT_EQ(count_of(w.gh_calls(), "pr list"), 1u);
    EXPECT_EQ(w.with_slot("s1", [](SessionSlot& slot) { return slot.live.session.pull_requests.at(0).state; }),
              PullRequestState::Merged);
}

TEST(LandedChecks, OneThreadPerProjectThrottledUntilANewFinishedSessionAppears) {
    GitWork w;
    w.add("s1");
    w.add("s2", "p1");
    // An untracked file is enough to keep s2 from counting as landed, so the two sessions get
    // different results from one check.
    git_testing::write_file(w.session_folder("s2") / "tool" / "dirty.txt", "x\n");
    std::string const ssh = (w.temp.path() / "ssh.log").string();
    // Each fetch over ssh runs upload-pack on the far side, so its mentions in the ssh log count
    // the fetches.
    auto const fetches = [&] { return count_of(git_testing::read_file(ssh), "upload-pack"); };
    // Setting up the clone may already have fetched, so the test compares with this starting count
    // and not with zero.
    std::size_t const before = fetches();

    check_landed(w.supervisor(), "p1");
    check_landed(w.supervisor(), "p1");  // one runs already
    wait_for([&] { return w.landed("s1").has_value() && w.landed("s2").has_value(); }, "the check's results");
    wait_for_workers(w.supervisor());
    EXPECT_EQ(w.landed("s1"), true);
    EXPECT_EQ(w.landed("s2"), false);
    // Two requests and two sessions cost a single fetch, because the sessions share the repository
    // and the second request found a check running.
    EXPECT_EQ(fetches(), before + 1);

    // Every result known: no second check within 120 s.
    w.clock().advance(std::chrono::seconds(119));
    check_landed(w.supervisor(), "p1");
    wait_for_workers(w.supervisor());
    EXPECT_EQ(fetches(), before + 1);
    // A new finished session without a result is checked at once.
    w.add("s3");
    // The clock still stands at 119 s, so it is the missing result of s3 that lets this check
    // through and not the passing of time.
    check_landed(w.supervisor(), "p1");
    wait_for([&] { return w.landed("s3").has_value(); }, "the new session's result");
    wait_for_workers(w.supervisor());
    EXPECT_EQ(fetches(), before + 2);
    // The 120 s count from the latest check. The checks that fetch fall at 0 s, at 119 s for s3
    // and now at 239 s, which makes three.
    w.clock().advance(std::chrono::seconds(120));
    check_landed(w.supervisor(), "p1");
    wait_for_workers(w.supervisor());
    EXPECT_EQ(fetches(), before + 3);
}

TEST(LandedChecks, ClearArchivesLandedSessionsAndNamesUnreachedFolders) {
    GitWork w;
    auto const nothing = clear_landed(w.supervisor(), "p1");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->cleared, 0u);
    EXPECT_TRUE(nothing->unreached.empty());
    EXPECT_EQ(w.supervisor().threads().size(), 0u) << "no thread for nothing to clear";

    w.add("s1");
    w.add("s2");
    // The marks are set by hand, so the clear starts from stored results without a check having
    // run.
    w.with_slot("s1", [](SessionSlot& slot) { return slot.live.session.landed = true; });
    w.with_slot("s2", [](SessionSlot& slot) { return slot.live.session.landed = true; });
    // This makes the mark of s2 out of date. The clear must look at the worktree again before
    // archiving: it clears s1 alone, and the result of s2 turns to false.
    git_testing::write_file(w.session_folder("s2") / "tool" / "dirty.txt", "x\n");
    auto const cleared = clear_landed(w.supervisor(), "p1");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->cleared, 1u);
    EXPECT_TRUE(cleared->unreached.empty());
    EXPECT_TRUE(w.with_slot("s1", [](SessionSlot& slot) { return slot.archived; }));
    EXPECT_EQ(w.landed("s2"), false);
    wait_for([&] { return !fs::exists(w.session_folder("s1")); }, "the cleared session's removal");

    fs::remove(w.session_folder("s2") / "tool" / "dirty.txt");
    w.with_slot("s2", [](SessionSlot& slot) { return slot.live.session.landed = true; });
    // With the worktree clean and the mark set again, the unreachable origin is the only thing
    // left that can stop the clear.
    w.supervisor().set_environment(w.origin.unreachable());
    auto const unreached = clear_landed(w.supervisor(), "p1");
    ASSERT_TRUE(unreached);
    EXPECT_EQ(unreached->cleared, 0u);
    // The folder is named by its repository, not by the session's id, and the session stays
    // unarchived because its state could not be confirmed.
    EXPECT_EQ(unreached->unreached, std::vector<std::string>{"tool"});
    EXPECT_FALSE(w.with_slot("s2", [](SessionSlot& slot) { return slot.archived; }));
}

TEST(LandedChecks, ThreadsThatCannotStartPutTheirMarksBack) {
    GitWork w;
    w.add("s1");
    install_session_life_hooks(w.supervisor());
    // Closing the threads up front makes each later start fail, which is the path under test.
    w.supervisor().threads().close();
    check_landed(w.supervisor(), "p1");
    // A mark left behind would look like a check still running, and later requests for the project
    // would be taken as already served.
    EXPECT_TRUE(w.supervisor().lock()->landed_checks_running.empty());
    request_pull_request_refresh(w.supervisor(), "s1");
    // This is the same value that the test of held runs waits for as the end of a refresh, so a
    // later request can start a new one.
    EXPECT_EQ(w.with_slot("s1", [](SessionSlot& slot) { return slot.pr_refresh; }), 2);
}

// Builds gh's answer with one pull request. {0} is used twice, so number 7 also ends the url in 7;
// the doubled braces come out as single ones.
[[nodiscard]] std::string pr_list(std::uint64_t number, char const* state) {
    return fmt::format(
        R"([{{"number":{0},"title":"t","state":"{1}","isDraft":false,"url":"https://github.com/me/tool/pull/{0}",)"
        R"("baseRefName":"main","updatedAt":"2026-01-01T00:00:00Z"}}])",
        number, state);
}

TEST(PullRequestRefresh, StoresChangesOnlyAndFoldsRequestsDuringARunIntoOne) {
    GitWork w(GitWork::Extra{{"FAKE_GH_PR_LIST", pr_list(7, "OPEN")}});
    w.add("s1");
    auto const first = refresh_pull_requests(w.supervisor(), "s1");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(w.with_slot("s1", [](SessionSlot& slot) { return slot.live.session.pull_requests.size(); }), 1u);
    (void)w.fixture->host.take_events();
    (void)drain(w.fixture->writes);
    // gh gives the same answer again, so there must be neither an event for the host nor a write
    // to the store.
    auto const again = refresh_pull_requests(w.supervisor(), "s1");
    ASSERT_TRUE(again);
    EXPECT_TRUE(w.fixture->host.take_events().empty());
    EXPECT_TRUE(drain(w.fixture->writes).empty());
    EXPECT_FALSE(refresh_pull_requests(w.supervisor(), "gone"));

    // Held runs: gh waits for the latch file.
    GitWork held(GitWork::Extra{{"FAKE_GH_PR_LIST", pr_list(7, "OPEN")}});
    fs::path const latch = held.temp.path() / "latch";
    Environment env = *held.supervisor().environment();
    env.emplace_back("FAKE_GH_LATCH", latch.string());
    held.supervisor().set_environment(env);
    held.add("s1");
    install_session_life_hooks(held.supervisor());
    request_pull_request_refresh(held.supervisor(), "s1");
    // Seeing the call in the log proves that the first run is inside gh, so the three requests
    // below surely arrive during it.
    wait_for([&] { return count_of(held.gh_calls(), "pr list") == 1; }, "the first run in gh");
    for (int i = 0; i < 3; ++i) request_pull_request_refresh(held.supervisor(), "s1");
    // The latch file stays in place, so the follow-up run passes gh without being held.
    git_testing::write_file(latch, "");
    wait_for([&] { return held.with_slot("s1", [](SessionSlot& slot) { return slot.pr_refresh; }) == 2; },
             "the refresh to end");
    // The held run plus one for all three requests gives 2 calls, not 4.
    EXPECT_EQ(count_of(held.gh_calls(), "pr list"), 2u);
}

TEST(Changes, SummaryAsksGhOncePerTwoMinutesAndNamesRepositoriesExactly) {
    GitWork w(GitWork::Extra{{"FAKE_GH_PR_BRANCH", R"({"number":3,"isDraft":true,"state":"OPEN","baseRefName":"main"})"}});
    w.add("s1");
    git_testing::write_file(w.session_folder("s1") / "tool" / "new.txt", "new\n");
    auto const summary = session_change(w.supervisor(), "s1");
    ASSERT_TRUE(summary);
    ASSERT_TRUE(*summary);
    EXPECT_EQ((*summary)->branch, "b-s1");
    EXPECT_EQ((*summary)->base, "main");
    ASSERT_TRUE((*summary)->pr);
    EXPECT_EQ((*summary)->pr->number, 3u);
    EXPECT_EQ((*summary)->untracked, std::vector<std::string>{"new.txt"});
    w.clock().advance(std::chrono::seconds(119));
    ASSERT_TRUE(session_change(w.supervisor(), "s1"));
    // At 119 s the stored answer is still used; one second later, at exactly 120 s, gh is asked a
    // second time.
    EXPECT_EQ(count_of(w.gh_calls(), "pr view"), 1u);
    w.clock().advance(std::chrono::seconds(1));
    ASSERT_TRUE(session_change(w.supervisor(), "s1"));
    EXPECT_EQ(count_of(w.gh_calls(), "pr view"), 2u);

    auto const uncommitted = session_changes(w.supervisor(), "s1", ChangeScope::Uncommitted);
    ASSERT_TRUE(uncommitted);
    ASSERT_EQ(uncommitted->repositories.size(), 1u);
    EXPECT_FALSE(uncommitted->repositories.front().base);
    ASSERT_EQ(uncommitted->repositories.front().files.size(), 1u);
    EXPECT_TRUE(uncommitted->repositories.front().files.front().modified);
    // The count takes in every "pr" command, not just "pr view". It is still 2, so listing
    // uncommitted changes asks gh nothing.
    EXPECT_EQ(count_of(w.gh_calls(), "pr "), 2u);

    // The result holds an optional patch, so both the call's success and the patch's presence are
    // checked before its text is read.
    auto const patch = change_patch(w.supervisor(), "s1", ChangeScope::Branch, "tool", "new.txt");
    ASSERT_TRUE(patch && *patch);
    EXPECT_NE((*patch)->find("+new"), std::string::npos);
    // The repository name is compared with its case, even where the file system would open the
    // same folder for both spellings.
    auto const wrong_case = change_patch(w.supervisor(), "s1", ChangeScope::Branch, "Tool", "new.txt");
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error().message, "This session has no repository Tool");
    // README exists in the repository but is unchanged. A patch is given only for files in the
    // session's own list of changes.
    auto const not_changed = change_patch(w.supervisor(), "s1", ChangeScope::Branch, "tool", "README");
    ASSERT_FALSE(not_changed);
    EXPECT_EQ(not_changed.error().message, "README is not among this session's changes");
    EXPECT_EQ(session_changes(w.supervisor(), "nope", ChangeScope::Branch).error().code, ErrorCode::NotFound);
}

TEST(Changes, FoldersThatAreOrAreNotRepositoriesAndStoredStartsThatAreNotIds) {
    GitWork w;
    // A folder of its own that is the repository's top level, and one inside a repository.
    Session top = testing_support::session_record("top", "p1", w.now_text());
    w.insert(top, w.clone);
    auto const top_changes = session_changes(w.supervisor(), "top", ChangeScope::Uncommitted);
    ASSERT_TRUE(top_changes);
    ASSERT_EQ(top_changes->repositories.size(), 1u);
    // The session lists no repositories, so the name comes from the folder, here the clone "tool".
    EXPECT_EQ(top_changes->repositories.front().repository, "tool");
    git_testing::write_file(w.clone / "sub" / "f", "x\n");
    Session inner = testing_support::session_record("inner", "p1", w.now_text());
    w.insert(inner, w.clone / "sub");
    // A folder below the top level does not count as a repository. The call succeeds with an empty
    // list, and the summary is likewise an empty value and not an error.
    EXPECT_TRUE(session_changes(w.supervisor(), "inner", ChangeScope::Branch).value().repositories.empty());
    EXPECT_FALSE(session_change(w.supervisor(), "inner").value());

    // Names the rule refuses are skipped; a start commit that reads as an option is absent.
    w.add("s1");
    fs::path const marker = w.temp.path() / "x";
    w.with_slot("s1", [&](SessionSlot& slot) {
        slot.live.session.folder.repositories.push_back(FolderRepository{"r2", ".git"});
        slot.live.session.folder.repositories.push_back(FolderRepository{"r3", ""});
        slot.live.session.folder.repositories.push_back(FolderRepository{"r4", std::string(129, 'a')});
        // If this text reached git as an argument, git would take it as an option and write its
        // output to the marker file. The missing marker at the end of the test shows that it was
        // not passed on.
        slot.bases["tool"] = Base{"refs/remotes/origin/main", "--output=" + marker.string()};
        return 0;
    });
    auto const changes = session_changes(w.supervisor(), "s1", ChangeScope::Branch);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->repositories.size(), 1u);
    EXPECT_EQ(changes->repositories.front().base, "main");
    EXPECT_FALSE(changes->repositories.front().error);
    // The summary takes its own path through the stored start commit, so it has to run before the
    // marker is checked.
    ASSERT_TRUE(session_change(w.supervisor(), "s1"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(Changes, DetachedHeadWithoutAnyBaseBranchFallsBackToHead) {
    // The fake has a pull request ready to return, so its absence from the summary shows that gh
    // was not asked.
    GitWork w(GitWork::Extra{{"FAKE_GH_PR_BRANCH", R"({"number":3,"isDraft":false,"state":"OPEN"})"}});
    // A repository on "trunk" alone: no origin, no "main", no "master".
    fs::path const lonely = w.temp.path() / "lonely";
    fs::create_directories(lonely);
    git(lonely, {"init", "-q", "-b", "trunk"});
    // The configured default names a branch that does not exist here, so a default set elsewhere
    // on the machine cannot lead to trunk.
    git(lonely, {"config", "init.defaultBranch", "trunk-not-here"});
    git_testing::commit_file(lonely, "f.txt", "one\n");
    git(lonely, {"checkout", "-q", "--detach"});
    git_testing::write_file(lonely / "f.txt", "two\n");
    w.insert(testing_support::session_record("s1", "p1", w.now_text()), lonely);
    // Forty zeros have the form of a commit id but name no commit, so the start passes as an id
    // and fails only when it is looked up.
    w.with_slot("s1", [](SessionSlot& slot) { return slot.bases["lonely"] = Base{std::nullopt, std::string(40, '0')}; });

    auto const changes = session_changes(w.supervisor(), "s1", ChangeScope::Branch);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->repositories.size(), 1u);
    // The error belongs to the one repository. The call itself succeeds, so other repositories
    // could still be listed beside it.
    EXPECT_EQ(changes->repositories.front().error, missing_start_text);
    EXPECT_TRUE(changes->repositories.front().files.empty());

    auto const summary = session_change(w.supervisor(), "s1");
    ASSERT_TRUE(summary && *summary);
    EXPECT_FALSE((*summary)->branch);
    EXPECT_FALSE((*summary)->pr);
    EXPECT_FALSE((*summary)->base);
    EXPECT_EQ((*summary)->ahead, 0u);
    // With no base to compare against, the diff is taken from HEAD: nothing is ahead, and only the
    // edit from "one" to "two" shows.
    EXPECT_NE((*summary)->diff.find("+two"), std::string::npos);
    EXPECT_EQ(count_of(w.gh_calls(), "pr view"), 0u) << "no branch, no pull request lookup";
}

TEST(IdleFolders, FreesCacheFoldersOfSessionsFinishedMoreThanAWeekAgoOnce) {
    GitWork w;
    // The exclude file in the clone's .git applies to its worktrees too, so node_modules counts as
    // ignored and not as the session's work.
    git_testing::write_file(w.clone / ".git" / "info" / "exclude", "node_modules/\n");
    auto const days_ago = [&](int days) { return timestamp_text(w.clock().wall_now() - std::chrono::hours(24 * days)); };
    w.add("six", "p1", days_ago(6));
    w.add("eight", "p1", days_ago(8));
    for (char const* id : {"six", "eight"})
        git_testing::write_file(w.session_folder(id) / "tool" / "node_modules" / "x.js", "x\n");
    // The limit is seven days: the session finished 6 days ago keeps its folder and the one
    // finished 8 days ago loses it. The checks follow at once, so the pass has to do its work
    // before it returns.
    free_idle_folders(w.supervisor());
    EXPECT_TRUE(fs::exists(w.session_folder("six") / "tool" / "node_modules"));
    EXPECT_FALSE(fs::exists(w.session_folder("eight") / "tool" / "node_modules"));
    // The slot remembers the finish time it was freed for, not a plain flag. The clock has not
    // moved, so the helper gives the same text again.
    EXPECT_EQ(w.with_slot("eight", [](SessionSlot& slot) { return slot.freed_idle; }), days_ago(8));
    EXPECT_FALSE(w.with_slot("six", [](SessionSlot& slot) { return slot.freed_idle; }));

    // The cache folder is back but the finish time is unchanged, so the second pass must leave it
    // alone.
    git_testing::write_file(w.session_folder("eight") / "tool" / "node_modules" / "x.js", "x\n");
    free_idle_folders(w.supervisor());
    EXPECT_TRUE(fs::exists(w.session_folder("eight") / "tool" / "node_modules")) << "freed once per finish";
}

}  // namespace
}  // namespace corvane
