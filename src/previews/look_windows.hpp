#pragma once
// Looking at a page as a person would see it: hidden windows, two per width (light, then dark),
// each `width × 800`, load the page from the look page registry, run the look script and hand
// back one `Report` each through their title. One deadline, taken once all windows are told to
// navigate, is shared by all of them.
//
//   auto reports = open_look_window(framework, html, widths);   // never on the main thread
//   auto outcome = look_outcome(*reports);                       // for the shell's `run_look`

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/page_records.hpp"
#include "platform/window/framework.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace corvane {

inline constexpr std::chrono::seconds look_limit{8};
inline constexpr int look_window_height = 800;
inline constexpr std::string_view look_label_prefix = "look-";

struct LookSettings {
    Clock* clock = nullptr;  // none: the real clock
    std::chrono::nanoseconds limit = look_limit;
    std::string script;      // empty: the look script
};

// One look window to open.
struct LookEntry {
    std::uint32_t width = 0;
    platform::ColorScheme scheme = platform::ColorScheme::Light;
};

// Two entries per width, in the order given: light, then dark. Nothing sorted or dropped.
[[nodiscard]] std::vector<LookEntry> look_window_list(std::span<std::uint32_t const> widths);

// "look-{id}-{n}".
[[nodiscard]] std::string look_window_label(std::string_view id, std::size_t n);

// The reports in the order they arrived (possibly fewer than windows), or the error text
// "a look window did not open: {}". Blocks for the windows' creation and up to the limit;
// must not run on the framework's main thread.
[[nodiscard]] std::expected<std::vector<Report>, std::string> open_look_window(
    platform::WindowFramework& framework, std::string const& page, std::span<std::uint32_t const> widths,
    LookSettings const& settings = {});

// A look window's title handler: a "__LOOK__" title that reads as a report is sent; anything
// else is ignored. Never blocks.
void on_look_title(Sender<Report> const& sender, std::string const& title);

// A look window's navigation rule: only the look page itself (as its address is written out)
// and "about:blank".
[[nodiscard]] bool look_navigation_allowed(std::string const& look_address, std::string const& target);

}  // namespace corvane
