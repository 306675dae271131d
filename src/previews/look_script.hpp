#pragma once
// The look script: one JavaScript text every look window runs at document start in its top
// frame. It listens while the page loads (refused loads, failed loads, script errors), measures
// what a person would see wrong once the page has loaded and its fonts are in (sideways
// scrolling, columns too narrow to read, text too faint), and hands the result back once through
// the document title: "__LOOK__" followed by the report's JSON (`Report`, model/page_records.hpp).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/page_records.hpp"

namespace corvane {

inline constexpr std::string_view look_prefix = "__LOOK__";

// The script as every look window gets it.
[[nodiscard]] std::string_view look_script();

// The same script with other waits: after the fonts are ready, and from document start at the
// latest. For tests that must not wait five seconds.
[[nodiscard]] std::string look_script_with_waits(std::chrono::milliseconds settle, std::chrono::milliseconds limit);

// The report of a title that begins with exactly "__LOOK__" followed by one JSON value and
// nothing but JSON white space; none for any other title.
[[nodiscard]] std::optional<Report> read_look_title(std::string_view title);

}  // namespace corvane
