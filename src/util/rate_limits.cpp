/*
 * Turns a rate-limit message into a report, then folds that report into a longer-lived record.
 * Reading touches no shared state, so it can happen apart from the merge, which changes the
 * caller's record in place. Windows accumulate across reports, while the rejection always mirrors
 * the latest report merged.
 */
#include "util/rate_limits.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "util/time_text.hpp"

namespace corvane {

using Json = nlohmann::json;

namespace {

constexpr std::string_view five_hour = "five_hour";
constexpr std::string_view seven_day = "seven_day";

// An integer above zero that fits a signed 64-bit number.
std::optional<std::int64_t> positive_i64(Json const& value) {
    // The unsigned case comes first because the library's integer check is true for unsigned
    // values too, and a value above the signed maximum would not survive the signed read.
    // Fractions such as 1.5 match neither case and give nothing.
    if (value.is_number_unsigned()) {
        auto const v = value.get<std::uint64_t>();
        if (v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto const v = value.get<std::int64_t>();
        if (v > 0) return v;
    }
    return std::nullopt;
}

using json_read::member;

// The member pointer lets one function order both the report's readings and the record's windows.
// The partition is stable, so the other items keep their order.
template <typename Item>
void five_hour_first(std::vector<Item>& items, std::string const Item::*name) {
    std::stable_partition(items.begin(), items.end(), [&](Item const& item) { return item.*name == five_hour; });
}

}  // namespace

std::optional<RateLimitReport> read_rate_limit_event(Json const& message) {
    Json const* type = member(message, "type");
    Json const* info = member(message, "rate_limit_info");
    // Comparing a JSON value that is not a string with text is simply unequal, so an odd "type" is
    // turned away without throwing.
    if (type == nullptr || *type != "rate_limit_event" || info == nullptr || !info->is_object()) return std::nullopt;

    std::optional<std::string> limit_type;
    if (Json const* found = member(*info, "rateLimitType"); found != nullptr && found->is_string())
        limit_type = found->get<std::string>();

    RateLimitReport report;
    if (Json const* windows = member(*info, "unifiedWindows"); windows != nullptr && windows->is_object()) {
        for (auto const& [name, value] : windows->items()) {  // in the order of the names
            if (name == five_hour || name == seven_day) {
                // A known window that cannot be read is dropped; its name does not go to the other
                // windows.
                if (auto reading = read_limit_window(name, value)) report.windows.push_back(std::move(*reading));
            } else {
                report.other_windows.push_back(name);
            }
        }
    }
    five_hour_first(report.windows, &LimitWindowReading::key);

    if (Json const* status = member(*info, "status"); status != nullptr && *status == "rejected") {
        ReportedRejection rejection;
        // The rejection names a window only if this same report holds a reading for it. Otherwise
        // the rejection is still kept, with no window named.
        if (limit_type && std::any_of(report.windows.begin(), report.windows.end(),
                                      [&](auto const& window) { return window.key == *limit_type; }))
            rejection.window = limit_type;
        if (Json const* resets = member(*info, "resetsAt")) rejection.resets_at = positive_i64(*resets);
        report.rejection = std::move(rejection);
    }
    // Names of other windows alone do not make a report: a message with just an unknown window
    // gives nothing, and that name is lost.
    if (report.windows.empty() && !report.rejection) return std::nullopt;
    return report;
}

void merge_rate_limits(RateLimits& limits, std::vector<std::string>& other_windows, RateLimitReport report,
                       std::string const& session_id, Clock const& clock) {
    // Taken once, so that all readings and the rejection of one merge carry the same time.
    std::string const now = now_timestamp(clock);
    for (auto& window : report.windows) {
        LimitReading reading{window.utilization, window.resets_at, now, session_id};
        auto const held = std::find_if(limits.windows.begin(), limits.windows.end(),
                                       [&](LimitWindow const& w) { return w.key == window.key; });
        // Recorded windows that the report does not mention keep their earlier reading, time and
        // session.
        if (held != limits.windows.end()) {
            held->newest = std::move(reading);
        } else {
            limits.windows.push_back(LimitWindow{std::move(window.key), std::move(reading)});
        }
    }
    // New windows are appended, so a "five_hour" first seen after "seven_day" has to be moved to
    // the front.
    five_hour_first(limits.windows, &LimitWindow::key);
    for (auto& name : report.other_windows) {
        if (std::find(other_windows.begin(), other_windows.end(), name) == other_windows.end())
            other_windows.push_back(std::move(name));
    }
    // A report that carries just a "seven_day" reading still clears a rejection recorded for
    // "five_hour".
    if (report.rejection) {
        limits.rejected = LimitRejection{std::move(report.rejection->window), report.rejection->resets_at, now, session_id};
    } else {
        limits.rejected.reset();
    }
}

}  // namespace corvane
