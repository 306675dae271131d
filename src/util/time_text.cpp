/*
 * Formats an instant as UTC text with integer arithmetic alone, so no time zone data is consulted.
 * The instant is split into whole days and the second of the day; `civil_from_days` turns the days
 * into a date.
 */
#include "util/time_text.hpp"

#include <cstdint>
#include <cstdio>

namespace corvane {

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (400-year eras of 146,097 days).
CivilDate civil_from_days(std::int64_t days) {
    // Counts from 0000-03-01, so a leap day ends its year. Day 0 becomes 719468: era 4, day of era
    // 135080, year of era 369, day of year 306, shifted month 10, hence 1 January, and 369 + 1600
    // + 1 = 1970.
    days += 719468;
    // Division truncates toward zero; the shift makes it round down, so -1 falls in era -1.
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const day_of_era = static_cast<std::uint64_t>(days - era * 146097);
    std::uint64_t const year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::uint64_t const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::uint64_t const shifted_month = (5 * day_of_year + 2) / 153;
    auto const day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    auto const month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    std::int64_t const year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

std::string timestamp_text(std::chrono::system_clock::time_point instant) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch());
    // Also keeps the remainders below from going negative.
    if (since.count() < 0) since = std::chrono::nanoseconds::zero();
    std::int64_t const total_seconds = since.count() / 1'000'000'000;
    std::int64_t const nanos = since.count() % 1'000'000'000;
    std::int64_t const days = total_seconds / 86400;
    std::int64_t const second_of_day = total_seconds % 86400;
    CivilDate const date = civil_from_days(days);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(second_of_day / 3600),
                  static_cast<long long>(second_of_day % 3600 / 60), static_cast<long long>(second_of_day % 60),
                  static_cast<long long>(nanos / 1'000'000));
    return buffer;
}

std::string now_timestamp(Clock const& clock) { return timestamp_text(clock.wall_now()); }

}  // namespace corvane
