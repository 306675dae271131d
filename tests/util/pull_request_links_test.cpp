/*
 * Pins down which pull request addresses are recognised, first one at a time and then inside
 * running text. Parsing splits an address into owner, name and number, and the short form is built
 * from those parts, which is why different spellings of one pull request compare equal in the
 * search.
 */
#include <gtest/gtest.h>

#include "util/pull_request_links.hpp"

namespace corvane {
namespace {

TEST(PullRequestLinks, ParsesOwnerNameAndLeadingDigits) {
    struct Case {
        char const* text;
        std::optional<PullRequestAddress> address;
    };
    // The number ends at the first character that is not a digit, so "7." gives 7, but at least
    // one digit is needed. 18446744073709551615 is the largest 64-bit value; one more is refused,
    // not wrapped round. The scheme and host must match exactly, including case.
    Case const cases[] = {
        {"https://github.com/o/r/pull/12", PullRequestAddress{"o", "r", 12}},
        {"https://github.com/o/r/pull/12/files", PullRequestAddress{"o", "r", 12}},
        {"https://github.com/o/r/pull/12#issuecomment-1", PullRequestAddress{"o", "r", 12}},
        {"https://github.com/o/r/pull/7.", PullRequestAddress{"o", "r", 7}},
        {"https://github.com/o/r/pull/18446744073709551615", PullRequestAddress{"o", "r", 18446744073709551615ull}},
        {"https://github.com/o/r/pull/18446744073709551616", std::nullopt},  // beyond 64 bits
        {"https://github.com/o/r/pull/", std::nullopt},
        {"https://github.com/o/r/pull/x1", std::nullopt},
        {"https://github.com/o/r/pulls/1", std::nullopt},
        {"https://github.com/o/r", std::nullopt},
        {"https://github.com/", std::nullopt},
        {"http://github.com/o/r/pull/1", std::nullopt},
        {"https://GitHub.com/o/r/pull/1", std::nullopt},
        // Owner and name follow GitHub's rule.
        {"https://github.com/-o/r/pull/1", std::nullopt},
        {"https://github.com/.o/r/pull/1", std::nullopt},
        {"https://github.com/o/.r/pull/1", std::nullopt},
        {"https://github.com//r/pull/1", std::nullopt},
        {"https://github.com/o.k/r_2-x/pull/5", PullRequestAddress{"o.k", "r_2-x", 5}},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_pull_request_url(c.text), c.address) << c.text;
    // The address is rebuilt from the parsed number, so 0012 loses its zeros and the trailing
    // /files goes.
    EXPECT_EQ(pull_request_url("https://github.com/o/r/pull/0012/files"), "https://github.com/o/r/pull/12");
    EXPECT_EQ(pull_request_url("https://github.com/o/r/issues/1"), std::nullopt);
}

TEST(PullRequestLinks, FindsEveryAddressOnceInOrder) {
    // The second address reduces to the same short form as the first and is dropped as a repeat.
    // The full stop, the fragment and the bracket around the others are not part of the result.
    auto const links = github_pull_request_link(
        "Opened https://github.com/a/b/pull/3. See also https://github.com/a/b/pull/3/files and "
        "(https://github.com/c/d/pull/9#top); the repo https://github.com/a/b is not one.");
    EXPECT_EQ(links, (std::vector<std::string>{"https://github.com/a/b/pull/3", "https://github.com/c/d/pull/9"}));
    EXPECT_TRUE(github_pull_request_link("no link here").empty());
    // A prefix inside a longer run starts a search of its own.
    EXPECT_EQ(github_pull_request_link("https://github.com/https://github.com/x/y/pull/1"),
              (std::vector<std::string>{"https://github.com/x/y/pull/1"}));
}

}  // namespace
}  // namespace corvane
