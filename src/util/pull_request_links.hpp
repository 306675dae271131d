#pragma once
// GitHub pull-request addresses: reading one, writing it in GitHub's standard form, and finding
// every one an agent's message mentions.
//   parse_pull_request_url("https://github.com/o/r/pull/12/files") -> {"o", "r", 12}
//   pull_request_url("https://github.com/o/r/pull/12#issuecomment-1") == "https://github.com/o/r/pull/12"
//   github_pull_request_link("see https://github.com/o/r/pull/3.") == {"https://github.com/o/r/pull/3"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/ascii.hpp"

namespace corvane {

// GitHub's web address, with the scheme, as every standard pull-request address begins.
inline constexpr std::string_view github_web_prefix = "https://github.com/";

struct PullRequestAddress {
    std::string owner;
    std::string name;
    std::uint64_t number = 0;
    bool operator==(PullRequestAddress const&) const = default;
};

// GitHub's rule for an owner or repository name: 1 to 100 ASCII letters, digits, "-", "." or "_",
// not beginning with "-" or ".".
[[nodiscard]] bool is_github_name_part(std::string_view part);

// Owner and name must follow GitHub's rule, so nothing else read from an address reaches gh.
[[nodiscard]] std::optional<PullRequestAddress> parse_pull_request_url(std::string_view text);
// "https://github.com/{owner}/{name}/pull/{number}" for a text that reads as a pull-request address.
[[nodiscard]] std::optional<std::string> pull_request_url(std::string_view text);
// A byte that may continue an address after GitHub's web address (a letter, digit, "-", ".", "/", "_").
[[nodiscard]] constexpr bool is_link_run_char(char c) {
    return json::is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
}
// The standard addresses of every pull request the text mentions, in order, each once.
[[nodiscard]] std::vector<std::string> github_pull_request_link(std::string_view text);

}  // namespace corvane
