#pragma once
// What a look found, told in sentences a person or an agent can act on, and the fix prompt that
// carries them:
//
//   auto findings = look_findings_text(reports);            // at most 12, in a fixed order
//   auto prompt = fill_findings_prompt(look.fix, findings);  // "- …" lines at the first "{findings}"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/page_records.hpp"

namespace corvane {

inline constexpr std::size_t findings_limit = 12;
inline constexpr std::string_view findings_mark = "{findings}";

// Refused loads, failed loads, script errors, sideways scrolling, narrow text, faint text; one
// finding seen in several windows is told once where the kinds merge. Never fails.
[[nodiscard]] std::vector<std::string> look_findings_text(std::span<Report const> reports);

// The prompt with its first "{findings}" replaced by the findings, one "- {}" line each.
[[nodiscard]] std::string fill_findings_prompt(std::string_view prompt, std::span<std::string const> findings);

// The text with the first `count` occurrences of `pattern` (from the left, not overlapping)
// replaced.
[[nodiscard]] std::string replace_first_n(std::string_view text, std::string_view pattern,
                                          std::string_view replacement, std::size_t count);

}  // namespace corvane
