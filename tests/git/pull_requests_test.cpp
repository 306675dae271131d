#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "git/pull_requests.hpp"
#include "git/worktrees.hpp"
#include "git_test_support.hpp"

namespace corvane {
namespace {

using namespace git_testing;

[[nodiscard]] std::string gh_path() {
    for (auto it = environment().rbegin(); it != environment().rend(); ++it)
        if (it->first == "PATH") return std::string(FAKE_GH_DIR) + ":" + it->second;
    return FAKE_GH_DIR;
}

nlohmann::json row(std::uint64_t number, char const* state, std::optional<std::string> updated,
                   std::string repository = "me/tool") {
    nlohmann::json value{{"number", number},
                         {"title", "PR " + std::to_string(number)},
                         {"state", state},
                         {"isDraft", false},
                         {"url", "https://github.com/" + repository + "/pull/" + std::to_string(number)},
                         {"baseRefName", "main"},
                         {"mergeCommit", {{"oid", std::string(40, 'a')}}},
                         {"headRefOid", std::string(40, 'b')}};
    if (updated) value["updatedAt"] = *updated;
    return value;
}

// A clone whose origin is GitHub's "me/tool", and gh's fake answering for it.
struct PullRequestFixture {
    TempFolder temp;
    fs::path clone = temp.path() / "tool";
    fs::path log = temp.path() / "gh.log";

    PullRequestFixture() {
        make_repository(clone);
        git(clone, {"remote", "add", "origin", "git@github.com:me/tool.git"});
    }
    [[nodiscard]] Environment env(std::vector<std::pair<std::string, std::string>> const& more = {}) const {
        Environment e = with_path(gh_path());
        e.emplace_back("FAKE_GH_LOG", log.string());
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    [[nodiscard]] std::string gh_log() const { return read_file(log); }
};

TEST(PullRequests, RowStatesAndFields) {
    struct Case {
        char const* state;
        nlohmann::json draft;
        std::optional<PullRequestState> expected;
    };
    Case const cases[] = {
        {"OPEN", true, PullRequestState::Draft},   {"OPEN", false, PullRequestState::Open},
        {"OPEN", "yes", PullRequestState::Open},   {"MERGED", false, PullRequestState::Merged},
        {"CLOSED", false, PullRequestState::Closed}, {"open", false, std::nullopt},
    };
    for (auto const& c : cases) {
        auto value = row(4, c.state, "2026-01-01T00:00:00Z");
        value["isDraft"] = c.draft;
        auto const got = pull_request_row(value);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.state;
        if (got) {
            EXPECT_EQ(got->pull_request.state, *c.expected) << c.state;
        }
    }
    auto const full = pull_request_row(row(12, "MERGED", "2026-02-02T00:00:00Z"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pull_request.id, "me/tool#12");
    EXPECT_EQ(full->pull_request.base, "main");
    EXPECT_EQ(full->pull_request.merge_commit, std::string(40, 'a'));
    EXPECT_EQ(full->pull_request.head_commit, std::string(40, 'b'));
    EXPECT_EQ(full->updated_at, "2026-02-02T00:00:00Z");

    auto other_host = row(1, "OPEN", std::nullopt);
    other_host["url"] = "https://gitlab.com/me/tool/pull/1";
    EXPECT_FALSE(pull_request_row(other_host));
    auto bad_owner = row(1, "OPEN", std::nullopt, "-me/tool");
    EXPECT_FALSE(pull_request_row(bad_owner));
    auto no_title = row(1, "OPEN", std::nullopt);
    no_title.erase("title");
    EXPECT_FALSE(pull_request_row(no_title));
}

TEST(PullRequests, ListMergesBranchAndAddressesOnceAndOrdersNewestFirst) {
    PullRequestFixture f;
    nlohmann::json const listed = nlohmann::json::array(
        {row(3, "OPEN", "2026-01-01T00:00:00Z"), row(9, "MERGED", "2026-03-01T00:00:00Z"),
         row(5, "CLOSED", "2026-03-01T00:00:00Z"), row(6, "open", "2026-04-01T00:00:00Z")});
    auto viewed = row(20, "OPEN", "2026-05-01T00:00:00Z");
    PullRequest stored_address;
    stored_address.url = "https://github.com/me/tool/pull/30";
    stored_address.number = 30;
    auto const env = f.env({{"FAKE_GH_PR_LIST", listed.dump()},
                            {"FAKE_GH_PR_URL", viewed.dump()},
                            {"FAKE_GH_PARENT", "{}"}});
    // #3 is named in a message and found through the branch: listed once, from the branch.
    auto const list = list_pull_requests({f.clone}, std::string("fix-it"),
                                         {"https://github.com/me/tool/pull/3", "https://github.com/me/tool/pull/20",
                                          "https://github.com/else/where/pull/8"},
                                         {}, env);
    std::vector<std::uint64_t> numbers;
    for (auto const& pr : list) numbers.push_back(pr.number);
    // #20 is newest; equal moments put the larger number first; lower-case "open" is dropped.
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{20, 9, 5, 3}));
    auto const three = std::ranges::find(list, 3u, &PullRequest::number);
    ASSERT_NE(three, list.end());
    EXPECT_EQ(three->base, "main");
    EXPECT_TRUE(three->head_commit);
    // A pull request found by its address alone keeps no base or commits.
    EXPECT_FALSE(list.front().base);
    EXPECT_FALSE(list.front().merge_commit);
    // Only the address of the folder's own repository is asked about.
    EXPECT_EQ(f.gh_log().find("else/where"), std::string::npos);
    (void)stored_address;
}

TEST(PullRequests, GhFailingKeepsWhatWasStoredAndStoredRowsComeLast) {
    PullRequestFixture f;
    PullRequest branch_pr = pull_request_row(row(4, "OPEN", std::nullopt))->pull_request;
    PullRequest address_pr = pull_request_row(row(7, "OPEN", std::nullopt))->pull_request;
    address_pr.base.reset();
    PullRequest other_repo = pull_request_row(row(8, "OPEN", std::nullopt, "me/else"))->pull_request;
    // No list answer, no view answer: the stored ones stay, the other repository's does not.
    auto const env = f.env({{"FAKE_GH_PARENT", "{}"}});
    auto const list = list_pull_requests({f.clone}, std::string("fix-it"), {address_pr.url},
                                         {branch_pr, address_pr, other_repo}, env);
    std::vector<std::uint64_t> numbers;
    for (auto const& pr : list) numbers.push_back(pr.number);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{7, 4}));
}

TEST(PullRequests, NamesThatReadAsOptionsOrNumbersNeverReachGh) {
    PullRequestFixture f;
    auto const env = f.env({{"FAKE_GH_PR_BRANCH", R"({"number":5,"isDraft":true,"state":"OPEN","baseRefName":"main"})"}});
    EXPECT_TRUE(list_pull_requests({f.clone}, std::string("--repo=x"), {}, {}, env).empty());
    // gh reads each of these as a pull request's number, not as a branch.
    for (char const* number : {"123", "#123", "+123", "#+123", "#-1", "#0042"}) {
        ASSERT_TRUE(is_valid_branch_name(number)) << number;
        EXPECT_FALSE(pull_request_view(f.clone, number, env)) << number;
    }
    EXPECT_FALSE(pull_request_view(f.clone, "--repo=x", env));
    std::string const log = f.gh_log();
    EXPECT_EQ(log.find("--repo=x"), std::string::npos) << log;
    EXPECT_EQ(log.find("123"), std::string::npos) << log;
    EXPECT_EQ(log.find("0042"), std::string::npos) << log;
    // Names that only hold a number somewhere are branches to gh.
    for (char const* branch : {"#12a", "v123", "12-fix"}) EXPECT_TRUE(pull_request_view(f.clone, branch, env)) << branch;

    auto const open = pull_request_view(f.clone, "fix-it", env);
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, (OpenPullRequest{5, true, std::string("main")}));
    auto const merged = f.env({{"FAKE_GH_PR_BRANCH", R"({"number":5,"isDraft":false,"state":"MERGED"})"}});
    EXPECT_FALSE(pull_request_view(f.clone, "fix-it", merged));
    auto const negative = f.env({{"FAKE_GH_PR_BRANCH", R"({"number":-5,"state":"OPEN"})"}});
    EXPECT_FALSE(pull_request_view(f.clone, "fix-it", negative));
}

}  // namespace
}  // namespace corvane
