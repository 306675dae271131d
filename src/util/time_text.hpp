#pragma once
// Time as text: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters), milliseconds truncated.
//   entry.at = now_timestamp();                      // "2026-12-17T09:41:07.123Z"
//   timestamp_text(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(ms));

#include <chrono>
#include <string>

#include "util/clock.hpp"

namespace corvane {

// An instant before 1970 is written as 1970-01-01T00:00:00.000Z.
[[nodiscard]] std::string timestamp_text(std::chrono::system_clock::time_point instant);

[[nodiscard]] std::string now_timestamp(Clock const& clock = real_clock());

}  // namespace corvane
