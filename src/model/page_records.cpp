/*
 * Turns one entry of a usage answer into a reading, checking the utilization first and the reset
 * time second, and gives nothing at the first check that fails.
 */
#include "model/page_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

std::optional<LimitWindowReading> read_limit_window(std::string_view key, nlohmann::json const& window) {
    if (!window.is_object())
        return std::nullopt;

    auto const utilization = window.find("utilization");
    if (utilization == window.end() || !utilization->is_number())
        return std::nullopt;
    double const used = utilization->get<double>();
    // Zero of either sign is a reading; anything negative or not finite is not.
    if (!std::isfinite(used) || used < 0.0)
        return std::nullopt;

    auto const resets = window.find("resetsAt");
    if (resets == window.end())
        return std::nullopt;
    std::int64_t resets_at = 0;
    if (resets->is_number_unsigned()) {
        auto const value = resets->get<std::uint64_t>();
        // Compared before the cast, because 2^63 and above do not fit the signed type and would
        // come out negative.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        resets_at = static_cast<std::int64_t>(value);
    } else if (resets->is_number_integer()) {
        resets_at = resets->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    // Zero is refused too, so the smallest reset time returned is 1.
    if (resets_at < 1)
        return std::nullopt;

    // Overuse is capped, not refused: 1.07 comes back as 1.0.
    return LimitWindowReading{std::string(key), std::min(used, 1.0), resets_at};
}

}  // namespace corvane
