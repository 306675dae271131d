#pragma once
// Version numbers and the not-ready agent status:
//   auto found = parse_version("2.1.328");                  // VersionTriple{2, 1, 328}
//   if (found && *found < minimum) reason = NotReady{NotReady::TooOld{version_text(minimum)}};
//   AgentStatus status = new_agent_check(AgentId::Kiro, "Kiro", std::nullopt, NotReady{NotReady::Missing{}});

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/readiness.hpp"

namespace corvane {

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    // Field by field: major, then minor, then patch.
    friend auto operator<=>(VersionTriple const&, VersionTriple const&) = default;
};

// Exactly three parts split at '.', each an optional '+' and decimal digits that fit in 64 bits
// (leading zeros allowed). Nothing is trimmed: callers cut prefixes and suffixes first.
[[nodiscard]] std::optional<VersionTriple> parse_version(std::string_view text);

// "major.minor.patch" in plain decimal.
[[nodiscard]] std::string version_text(VersionTriple const& version);

// An agent's status in its not-ready form: not ready, the given version and reason, no choices,
// every switch off. The display name comes from the agent's adapter.
[[nodiscard]] AgentStatus new_agent_check(AgentId id, std::string display_name, std::optional<std::string> version,
                                          NotReady reason);

}  // namespace corvane
