/*
 * Opens one hidden window per width and colour scheme on a single registered page and collects the
 * reports that come back through the window titles. open_look_window runs on the calling thread,
 * hands window creation and closing to the main thread, and waits on a channel whose senders sit
 * in the title handlers. The page stays registered until the function returns, and the windows are
 * closed before that on both success and failure.
 */
#include "previews/look_windows.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/window/uri_scheme.hpp"
#include "previews/look_pages.hpp"
#include "previews/look_script.hpp"
#include "url/url.hpp"
#include "util/scope_exit.hpp"

namespace corvane {

namespace {

// How often the wait looks at the clock: a test's clock moves without waking the channel.
constexpr std::chrono::milliseconds look_poll{50};

// Where a window stands between its creation and its navigation to the look page;
// look_navigation_allowed lets this address through as it is, without parsing.
constexpr std::string_view blank_address = "about:blank";

// The address as the one URL parser writes it out; none when it does not parse.
std::optional<std::string> written_out(std::string const& address) {
    auto url = Url::parse(address);
    if (!url) return std::nullopt;
    return url->href();
}

// Takes labels rather than window pointers, and looks each one up on the main thread at the moment
// of closing, so a window that has gone in the meantime is skipped. The caller waits for one close
// before asking for the next.
void close_windows(platform::WindowFramework& framework, std::vector<std::string> const& labels) {
    for (auto const& label : labels) {
        // A close that cannot be delivered (the loop has ended) is ignored.
        (void)framework.on_main_and_wait<bool>([&framework, &label] {
            if (auto* window = framework.window(label)) window->close();
            return true;
        });
    }
}

}  // namespace

std::vector<LookEntry> look_window_list(std::span<std::uint32_t const> widths) {
    std::vector<LookEntry> entries;
    entries.reserve(widths.size() * 2);
    for (auto const width : widths) {
        entries.push_back({width, platform::ColorScheme::Light});
        entries.push_back({width, platform::ColorScheme::Dark});
    }
    return entries;
}

// The number is the index into look_window_list, so it tells width and scheme: for widths 400 and
// 900, n = 3 is 900 dark.
std::string look_window_label(std::string_view id, std::size_t n) {
    return fmt::format("{}{}-{}", look_label_prefix, id, n);
}

// The two addresses are compared as plain text, so the look address must already be in the
// parser's written-out form. A target that does not parse is refused.
bool look_navigation_allowed(std::string const& look_address, std::string const& target) {
    if (target == blank_address) return true;
    auto const written = written_out(target);
    return written && *written == look_address;
}

// The result of the send is dropped on purpose: a report that arrives after the wait has ended
// interests nobody.
void on_look_title(Sender<Report> const& sender, std::string const& title) {
    if (auto report = read_look_title(title)) (void)sender.send(std::move(*report));
}

std::expected<std::vector<Report>, std::string> open_look_window(platform::WindowFramework& framework,
                                                                 std::string const& page,
                                                                 std::span<std::uint32_t const> widths,
                                                                 LookSettings const& settings) {
    Clock& clock = settings.clock != nullptr ? *settings.clock : real_clock();
    std::string const page_id = register_look_page(page);
    // Runs on every way out of the function. Registration has to outlast the navigations, so this
    // comes after close_windows at the end.
    ScopeExit const remove_page([&] { look_pages().remove(page_id); });
    std::string const look_address =
        written_out(platform::scheme_address(platform::page_scheme, "look/" + page_id))
            .value_or(platform::scheme_address(platform::page_scheme, "look/" + page_id));
    std::string const script = settings.script.empty() ? std::string(look_script()) : settings.script;

    auto [sender, receiver] = channel<Report>();
    // Held in an optional so that it can be dropped after the loop. From then on only the copies
    // in the title handlers count as senders.
    std::optional<Sender<Report>> own_sender(std::move(sender));
    std::vector<std::string> opened;
    std::optional<std::string> error;
    auto const entries = look_window_list(widths);
    for (std::size_t n = 0; n < entries.size(); ++n) {
        platform::WindowOptions options;
        options.label = look_window_label(page_id, n);
        options.address = std::string(blank_address);
        // Capped before the cast so that a huge width cannot turn negative as an int: 4294967295
        // becomes 1073741824.
        options.width = static_cast<int>(std::min<std::uint32_t>(entries[n].width, 1u << 30));
        options.height = look_window_height;
        options.init_script = script;
        options.hidden = platform::HiddenPage{.scheme = entries[n].scheme};
        // The handler keeps its own copy of the address and so does not depend on this function's
        // locals.
        options.on_navigation = [look_address](platform::Window&, std::string const& target, platform::FrameScope,
                                               platform::NavigationStart const&) {
            // Frames included: a drawing's frames load only the look page or a blank one.
            return look_navigation_allowed(look_address, target) ? platform::NavigationDecision::Proceed
                                                                 : platform::NavigationDecision::Cancel;
        };
        options.on_new_window = [](platform::Window&, std::string const&, platform::NavigationStart const&) {};
        options.on_document_title = [title_sender = *own_sender](platform::Window&, std::string const& title) {
            on_look_title(title_sender, title);
        };
        // Two layers of failure: the outer one is empty when the call could not be delivered to
        // the main thread, the inner one carries the reason the window was not created. Capturing
        // locals by reference relies on the call waiting for the lambda to finish.
        auto created = framework.on_main_and_wait<std::expected<void, std::string>>(
            [&framework, &options, &look_address]() -> std::expected<void, std::string> {
                auto window = framework.create_window(std::move(options));
                if (!window) return std::unexpected(window.error().message);
                // A navigation that does not start leaves a window that never reports.
                (*window)->navigate(look_address);
                return {};
            });
        // The first failure ends the loop, and the wait for reports is skipped; windows opened so
        // far are still closed below.
        if (!created) {
            error = "a look window did not open: the window loop has ended";
            break;
        }
        if (!*created) {
            error = "a look window did not open: " + created->error();
            break;
        }
        // Built again from page_id and n because options was moved into create_window. Only
        // windows that did open are listed, which also sets how many reports to wait for.
        opened.push_back(look_window_label(page_id, n));
    }
    own_sender.reset();

    std::vector<Report> reports;
    if (!error) {
        auto const deadline = clock.now() + settings.limit;
        // With no widths nothing was opened, so the loop does not run and the answer is an empty
        // list.
        while (reports.size() < opened.size()) {
            auto const now = clock.now();
            if (now >= deadline) break;
            // The deadline is on the settings' clock but the channel waits on the steady clock, so
            // only the remaining span is carried over. With 8 s left it waits 50 ms, with 20 ms
            // left it waits 20 ms.
            auto const wait = std::min<std::chrono::nanoseconds>(deadline - now, look_poll);
            auto report = receiver.recv_until(std::chrono::steady_clock::now() + wait);
            if (report) {
                reports.push_back(std::move(*report));
                continue;
            }
            // Looked at only after a receive brought nothing, so reports already queued are taken
            // first.
            if (receiver.closed()) break;
        }
    }
    close_windows(framework, opened);
    if (error) return std::unexpected(std::move(*error));
    return reports;
}

}  // namespace corvane
