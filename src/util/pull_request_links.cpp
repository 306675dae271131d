/*
 * Reads pull-request addresses strictly up to the number and loosely after it, then rebuilds them
 * from the parsed parts. The text scan cuts out a run of characters at each web prefix and passes
 * it through the same parser, so both ways in accept the same addresses. Nothing of the original
 * tail survives into a rebuilt address.
 */
#include "util/pull_request_links.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "json/ascii.hpp"

namespace corvane {

bool is_github_name_part(std::string_view part) {
    if (part.empty() || part.size() > 100 || part.front() == '-' || part.front() == '.') return false;
    return std::ranges::all_of(part, [](char c) {
        return json::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    });
}

std::optional<PullRequestAddress> parse_pull_request_url(std::string_view text) {
    if (!text.starts_with(github_web_prefix) || text.size() == github_web_prefix.size()) return std::nullopt;
    std::string_view rest = text.substr(github_web_prefix.size());
    std::vector<std::string_view> parts;
    // Empty pieces are kept, so "o//pull/1" splits into "o", "", "pull", "1" and fails on the
    // empty name.
    for (;;) {
        auto const slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.size() < 4 || parts[2] != "pull") return std::nullopt;
    if (!is_github_name_part(parts[0]) || !is_github_name_part(parts[1])) return std::nullopt;
    std::string_view const fourth = parts[3];
    // Just the leading digits count: "12#issuecomment-1" gives 12 and "3." gives 3.
    std::size_t digits = 0;
    while (digits < fourth.size() && fourth[digits] >= '0' && fourth[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t number = 0;
    auto const [end, error] = std::from_chars(fourth.data(), fourth.data() + digits, number);
    // A number too large for 64 bits is refused here, not wrapped.
    if (error != std::errc{} || end != fourth.data() + digits) return std::nullopt;
    return PullRequestAddress{std::string(parts[0]), std::string(parts[1]), number};
}

std::optional<std::string> pull_request_url(std::string_view text) {
    auto const address = parse_pull_request_url(text);
    if (!address) return std::nullopt;
    return fmt::format("{}{}/{}/pull/{}", github_web_prefix, address->owner, address->name, address->number);
}

std::vector<std::string> github_pull_request_link(std::string_view text) {
    std::vector<std::string> found;
    std::size_t from = 0;
    while ((from = text.find(github_web_prefix, from)) != std::string_view::npos) {
        std::size_t end = from + github_web_prefix.size();
        while (end < text.size() && is_link_run_char(text[end])) ++end;
        // Duplicates are compared after rebuilding, so ".../pull/3/files" and ".../pull/3." count
        // as one.
        if (auto url = pull_request_url(text.substr(from, end - from));
            url && std::ranges::find(found, *url) == found.end())
            found.push_back(std::move(*url));
        from += github_web_prefix.size();
    }
    return found;
}

}  // namespace corvane
