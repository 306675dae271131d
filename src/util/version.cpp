/*
 * Splits dotted version text into three numbers, writes them back as text, and fills in the status
 * of an agent that is not ready. parse_version cuts at the dots and hands the pieces to
 * parse_part, where one refused piece fails the whole text.
 */
#include "util/version.hpp"

#include <charconv>

#include <fmt/format.h>

namespace corvane {

namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
    // Drops a single '+': "+7" gives 7, "+" is then empty and refused, and "++7" fails the digit
    // check below.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Digits alone can still overflow: 18446744073709551616 is one past the largest 64-bit value
    // and ends here.
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    std::uint64_t parts[3];
    std::size_t count = 0;
    for (;;) {
        auto const dot = text.find('.');
        if (count == 3) return std::nullopt;  // a fourth part
        auto const value = parse_part(text.substr(0, dot));
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        // Steps past the dot, so "1.2." leaves an empty third piece, which parse_part refuses.
        text.remove_prefix(dot + 1);
    }
    if (count != 3) return std::nullopt;
    return VersionTriple{parts[0], parts[1], parts[2]};
}

std::string version_text(VersionTriple const& version) {
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

AgentStatus new_agent_check(AgentId id, std::string display_name, std::optional<std::string> version, NotReady reason) {
    AgentStatus status;
    status.id = id;
    status.name = std::move(display_name);
    status.ready = false;
    status.version = std::move(version);
    status.reason = std::move(reason);
    status.choices = std::nullopt;
    status.chosen = std::nullopt;
    status.remote_control = std::nullopt;
    status.chrome = false;
    status.mcp = false;
    status.choices_failed = false;
    status.corvane_account = std::nullopt;
    return status;
}

}  // namespace corvane
