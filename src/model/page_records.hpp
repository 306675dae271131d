#pragma once

// Small records only the page sees: rate limits, find hits, local servers, the Show me result
// and a redraw's usage, and what a look window's measuring script reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/enums.hpp"

namespace corvane {

// ---- Rate limits ----

struct LimitReading {
    double utilization = 0.0;  // 0 to 1
    std::int64_t resets_at = 0;
    std::string read_at;
    std::string session_id;

    bool operator==(LimitReading const&) const = default;
};

struct LimitWindow {
    std::string key;  // the window's name as the agent reports it
    LimitReading newest;

    bool operator==(LimitWindow const&) const = default;
};

// The last time a limit refused work.
struct LimitRejection {
    std::optional<std::string> window;
    std::optional<std::int64_t> resets_at;
    std::string read_at;
    std::string session_id;

    bool operator==(LimitRejection const&) const = default;
};

struct RateLimits {
    std::vector<LimitWindow> windows;
    std::optional<LimitRejection> rejected;

    bool operator==(RateLimits const&) const = default;
};

// One window of an agent's usage answer, before it is stamped with when and by whom it was read.
struct LimitWindowReading {
    std::string key;
    double utilization = 0.0;  // at most 1.0
    std::int64_t resets_at = 0;

    bool operator==(LimitWindowReading const&) const = default;
};

// Takes one window out of an agent's usage answer; a window whose utilization or reset time is
// missing or out of range is dropped (nothing), silently.
[[nodiscard]] std::optional<LimitWindowReading> read_limit_window(std::string_view key, nlohmann::json const& window);

// ---- Page lists ----

// One element of the answer of `sessions_find`.
struct FindHit {
    std::string session_id;
    Role role = Role::Person;
    std::string at;
    std::string line;  // the matching line

    bool operator==(FindHit const&) const = default;
};

// One local server of a session.
struct Listener {
    std::uint16_t port = 0;
    std::string command;
    std::optional<std::string> command_id;
    bool ours = false;
    ListenerKind kind = ListenerKind::Web;
    bool secure = false;
    bool container = false;

    bool operator==(Listener const&) const = default;
};

// The value under each renderer of the `results` map in the answer of `show_me`.
struct ShowMeResult {
    std::string drawing;
    std::string after_turn;

    bool operator==(ShowMeResult const&) const = default;
};

// The usage a finished redraw reports, in the agent's own key spelling.
struct RedrawUsage {
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<double> total_cost_usd;

    bool operator==(RedrawUsage const&) const = default;
};

// ---- What a look window measured (read only) ----

// An element reaching past the window.
struct Wide {
    std::string el;
    std::uint32_t right = 0;

    bool operator==(Wide const&) const = default;
};

// Text set in a column too narrow to read comfortably.
struct Narrow {
    std::string el;
    std::uint32_t width = 0;
    std::uint32_t lines = 0;
    std::uint32_t chars = 0;
    std::string text;

    bool operator==(Narrow const&) const = default;
};

// Text with too little contrast against its ground.
struct Faint {
    std::string el;
    double ratio = 0.0;
    std::string fg;
    std::string bg;
    std::string text;

    bool operator==(Faint const&) const = default;
};

struct Report {
    bool dark = false;
    std::uint32_t width = 0;
    std::uint32_t scroll = 0;
    std::vector<Wide> wide;
    std::vector<Narrow> narrow;
    std::vector<Faint> faint;
    std::vector<std::string> blocked;
    std::vector<std::string> failed;
    std::vector<std::string> errors;
    std::optional<std::string> look_failed;

    bool operator==(Report const&) const = default;
};

}  // namespace corvane
