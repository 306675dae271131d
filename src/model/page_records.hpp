#pragma once

// Small records only the page sees: rate limits, find hits, local servers, the Show me result
// and a redraw's usage, and what a look window's measuring script reports.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "model/enums.hpp"

namespace corvane {

// ---- Rate limits ----

struct LimitReading {
    double utilization = 0.0;  // 0 to 1
    std::int64_t resets_at = 0;
    std::string read_at;
    std::string session_id;

    static constexpr std::string_view json_name = "LimitReading";
    static constexpr auto json_fields = std::tuple{
        json::field("utilization", &LimitReading::utilization),
        json::field("resetsAt", &LimitReading::resets_at),
        json::field("readAt", &LimitReading::read_at),
        json::field("sessionId", &LimitReading::session_id),
    };

    bool operator==(LimitReading const&) const = default;
};

struct LimitWindow {
    std::string key;  // the window's name as the agent reports it
    LimitReading newest;

    static constexpr std::string_view json_name = "LimitWindow";
    static constexpr auto json_fields = std::tuple{
        json::field("key", &LimitWindow::key),
        json::field("newest", &LimitWindow::newest),
    };

    bool operator==(LimitWindow const&) const = default;
};

// The last time a limit refused work.
struct LimitRejection {
    std::optional<std::string> window;
    std::optional<std::int64_t> resets_at;
    std::string read_at;
    std::string session_id;

    static constexpr std::string_view json_name = "LimitRejection";
    static constexpr auto json_fields = std::tuple{
        json::field("window", &LimitRejection::window, json::Presence::OmitWhenAbsent),
        json::field("resetsAt", &LimitRejection::resets_at, json::Presence::OmitWhenAbsent),
        json::field("readAt", &LimitRejection::read_at),
        json::field("sessionId", &LimitRejection::session_id),
    };

    bool operator==(LimitRejection const&) const = default;
};

struct RateLimits {
    std::vector<LimitWindow> windows;
    std::optional<LimitRejection> rejected;

    static constexpr std::string_view json_name = "RateLimits";
    static constexpr auto json_fields = std::tuple{
        json::field("windows", &RateLimits::windows),
        json::field("rejected", &RateLimits::rejected, json::Presence::OmitWhenAbsent),
    };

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

    static constexpr std::string_view json_name = "FindHit";
    static constexpr auto json_fields = std::tuple{
        json::field("sessionId", &FindHit::session_id),
        json::field("role", &FindHit::role),
        json::field("at", &FindHit::at),
        json::field("line", &FindHit::line),
    };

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

    static constexpr std::string_view json_name = "Listener";
    static constexpr auto json_fields = std::tuple{
        json::field("port", &Listener::port),
        json::field("command", &Listener::command),
        json::field("commandId", &Listener::command_id, json::Presence::OmitWhenAbsent),
        json::field("ours", &Listener::ours),
        json::field("kind", &Listener::kind),
        json::field("secure", &Listener::secure, json::Presence::OmitWhenFalse),
        json::field("container", &Listener::container, json::Presence::OmitWhenFalse),
    };

    bool operator==(Listener const&) const = default;
};

// The value under each renderer of the `results` map in the answer of `show_me`.
struct ShowMeResult {
    std::string drawing;
    std::string after_turn;

    static constexpr std::string_view json_name = "ShowMeResult";
    static constexpr auto json_fields = std::tuple{
        json::field("drawing", &ShowMeResult::drawing),
        json::field("afterTurn", &ShowMeResult::after_turn),
    };

    bool operator==(ShowMeResult const&) const = default;
};

// The usage a finished redraw reports, in the agent's own key spelling.
struct RedrawUsage {
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<double> total_cost_usd;

    static constexpr std::string_view json_name = "RedrawUsage";
    static constexpr auto json_fields = std::tuple{
        json::field("output_tokens", &RedrawUsage::output_tokens, json::Presence::NullWhenAbsent),
        json::field("cache_read_input_tokens", &RedrawUsage::cache_read_input_tokens, json::Presence::NullWhenAbsent),
        json::field("cache_creation_input_tokens", &RedrawUsage::cache_creation_input_tokens,
                    json::Presence::NullWhenAbsent),
        json::field("total_cost_usd", &RedrawUsage::total_cost_usd, json::Presence::NullWhenAbsent),
    };

    bool operator==(RedrawUsage const&) const = default;
};

// The answer of `show_me`: the chosen renderer, each renderer's stored view, and the scratch
// file each renderer's fork would edit.
struct ShowMeView {
    std::optional<Renderer> renderer;
    std::map<Renderer, ShowMeResult> results;
    std::map<Renderer, std::string> files;

    static constexpr std::string_view json_name = "ShowMeView";
    static constexpr auto json_fields = std::tuple{
        json::field("renderer", &ShowMeView::renderer, json::Presence::NullWhenAbsent),
        json::field("results", &ShowMeView::results),
        json::field("files", &ShowMeView::files),
    };

    bool operator==(ShowMeView const&) const = default;
};

// The answer of `redraw_session`: an object whose first key tells the case.
namespace redraw_reply {
// The fork's drawing was stored; `drawing` is the whole text.
struct Drawing {
    std::string drawing;
    std::string after_turn;
    std::optional<RedrawUsage> usage;

    static constexpr std::string_view json_name = "Drawing";
    static constexpr auto json_fields = std::tuple{
        json::field("drawing", &Drawing::drawing),
        json::field("afterTurn", &Drawing::after_turn),
        json::field("usage", &Drawing::usage, json::Presence::NullWhenAbsent),
    };
    bool operator==(Drawing const&) const = default;
};
// The fork left the view as it was; only `afterTurn` moved.
struct Unchanged {
    bool unchanged = true;
    std::string after_turn;

    static constexpr std::string_view json_name = "Unchanged";
    static constexpr auto json_fields = std::tuple{
        json::field("unchanged", &Unchanged::unchanged),
        json::field("afterTurn", &Unchanged::after_turn),
    };
    bool operator==(Unchanged const&) const = default;
};
// A run of the same session and renderer is already going.
struct Busy {
    bool busy = true;
    static constexpr std::string_view json_name = "Busy";
    static constexpr auto json_fields = std::tuple{json::field("busy", &Busy::busy)};
    bool operator==(Busy const&) const = default;
};
// Nothing usable was drawn, or it could not be stored.
struct None {
    bool none = true;
    static constexpr std::string_view json_name = "None";
    static constexpr auto json_fields = std::tuple{json::field("none", &None::none)};
    bool operator==(None const&) const = default;
};
struct Stopped {
    bool stopped = true;
    static constexpr std::string_view json_name = "Stopped";
    static constexpr auto json_fields = std::tuple{json::field("stopped", &Stopped::stopped)};
    bool operator==(Stopped const&) const = default;
};
}  // namespace redraw_reply

struct RedrawReply : std::variant<redraw_reply::Drawing, redraw_reply::Unchanged, redraw_reply::Busy,
                                  redraw_reply::None, redraw_reply::Stopped> {
    using variant::variant;
    static constexpr std::string_view json_untagged = "RedrawReply";
};

// ---- What a look window measured (read only) ----

// An element reaching past the window.
struct Wide {
    std::string el;
    std::uint32_t right = 0;

    static constexpr std::string_view json_name = "Wide";
    static constexpr auto json_fields = std::tuple{
        json::field("el", &Wide::el, json::ReadAs::Defaulted),
        json::field("right", &Wide::right, json::ReadAs::Defaulted),
    };

    bool operator==(Wide const&) const = default;
};

// Text set in a column too narrow to read comfortably.
struct Narrow {
    std::string el;
    std::uint32_t width = 0;
    std::uint32_t lines = 0;
    std::uint32_t chars = 0;
    std::string text;

    static constexpr std::string_view json_name = "Narrow";
    static constexpr auto json_fields = std::tuple{
        json::field("el", &Narrow::el, json::ReadAs::Defaulted),
        json::field("width", &Narrow::width, json::ReadAs::Defaulted),
        json::field("lines", &Narrow::lines, json::ReadAs::Defaulted),
        json::field("chars", &Narrow::chars, json::ReadAs::Defaulted),
        json::field("text", &Narrow::text, json::ReadAs::Defaulted),
    };

    bool operator==(Narrow const&) const = default;
};

// Text with too little contrast against its ground.
struct Faint {
    std::string el;
    double ratio = 0.0;
    std::string fg;
    std::string bg;
    std::string text;

    static constexpr std::string_view json_name = "Faint";
    static constexpr auto json_fields = std::tuple{
        json::field("el", &Faint::el, json::ReadAs::Defaulted),
        json::field("ratio", &Faint::ratio, json::ReadAs::Defaulted),
        json::field("fg", &Faint::fg, json::ReadAs::Defaulted),
        json::field("bg", &Faint::bg, json::ReadAs::Defaulted),
        json::field("text", &Faint::text, json::ReadAs::Defaulted),
    };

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

    // Every key may be missing and then takes its empty value.
    static constexpr std::string_view json_name = "Report";
    static constexpr auto json_fields = std::tuple{
        json::field("dark", &Report::dark, json::ReadAs::Defaulted),
        json::field("width", &Report::width, json::ReadAs::Defaulted),
        json::field("scroll", &Report::scroll, json::ReadAs::Defaulted),
        json::field("wide", &Report::wide, json::ReadAs::Defaulted),
        json::field("narrow", &Report::narrow, json::ReadAs::Defaulted),
        json::field("faint", &Report::faint, json::ReadAs::Defaulted),
        json::field("blocked", &Report::blocked, json::ReadAs::Defaulted),
        json::field("failed", &Report::failed, json::ReadAs::Defaulted),
        json::field("errors", &Report::errors, json::ReadAs::Defaulted),
        json::field("lookFailed", &Report::look_failed, json::Presence::OmitWhenAbsent),
    };

    bool operator==(Report const&) const = default;
};

}  // namespace corvane
