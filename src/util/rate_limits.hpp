#pragma once
// Rate limits that Claude Code reports, kept in one record for the whole machine:
//   if (auto report = read_rate_limit_event(message)) slot.pending_limits = std::move(*report);
//   ...later, under the supervisor's lock:
//   merge_rate_limits(state.limits, state.other_limit_windows, std::move(report), session_id);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/page_records.hpp"
#include "util/clock.hpp"

namespace corvane {

struct ReportedRejection {
    std::optional<std::string> window;
    std::optional<std::int64_t> resets_at;

    bool operator==(ReportedRejection const&) const = default;
};

// One message's report.
struct RateLimitReport {
    std::vector<LimitWindowReading> windows;  // "five_hour" and "seven_day" as read, "five_hour" first
    std::vector<std::string> other_windows;   // names of the other windows, in name order
    std::optional<ReportedRejection> rejection;

    bool operator==(RateLimitReport const&) const = default;
};

// A "rate_limit_event" stream message's report; nothing when it carries no readable window and no
// rejection.
[[nodiscard]] std::optional<RateLimitReport> read_rate_limit_event(nlohmann::json const& message);

// Merges a report into the record, stamped with the time of the merge and the session: each
// window's newest reading is replaced, "five_hour" stays first, and the report's rejection (or its
// absence) replaces the recorded one. `other_windows` keeps the names of other windows, each once.
void merge_rate_limits(RateLimits& limits, std::vector<std::string>& other_windows, RateLimitReport report,
                       std::string const& session_id, Clock const& clock = real_clock());

}  // namespace corvane
