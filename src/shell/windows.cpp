/*
 * Creates the shell's windows and decides what happens to each address one of them is asked to
 * load. create_shell_window installs handlers that classify an address by navigation_verdict,
 * narrow the result in safe_verdict, and then let it load, cancel it or pass it to
 * OutsideOpenings. Who started a navigation is worked out separately by navigation_starter and
 * limits what may open outside. The remaining functions keep the last project on disk, find a
 * window by label or focus, and build the address a window starts at.
 */
#include "shell/windows.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/window/reply.hpp"
#include "platform/window/uri_scheme.hpp"
#include "shell/init_script.hpp"
#include "store/store_files.hpp"
#include "util/checked_files.hpp"
#include "util/log_lines.hpp"
#include "util/utf8.hpp"
#include "shell/start.hpp"

namespace corvane::shell {

void WindowRecords::set(std::vector<WindowRecord> records) {
    std::lock_guard lock(m_mutex);
    m_records = std::move(records);
}

// Hands out a copy, so the caller can walk the list without holding the lock.
std::vector<WindowRecord> WindowRecords::copy() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

// No value means either that no record has this label or that the record has no project.
std::optional<std::string> WindowRecords::last_project(std::string const& label) const {
    std::lock_guard lock(m_mutex);
    for (auto const& record : m_records)
        if (record.label == label)
            return record.last_project;
    return std::nullopt;
}

// Creates the data folder on the way, so a caller can write to the returned path at once; the file
// itself need not exist.
std::optional<std::filesystem::path> app_file_path(platform::WindowFramework& framework, std::string_view name) {
    auto dir = framework.app_data_dir();
    if (!dir)
        return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec)
        return std::nullopt;
    return *dir / std::string(name);
}

std::optional<std::string> read_utf8_file(std::filesystem::path const& path) {
    // Read on the main thread before the first window: a FIFO or a device standing here must not
    // keep every window from opening.
    auto bytes = read_checked_file(path, window_file_limit);
    if (!bytes) {
        // A missing file is the one read error that is not logged, as there may be nothing saved
        // yet. The shift by 10 turns bytes into KiB.
        if (bytes.error() == FileReadError::TooLarge)
            log_line(fmt::format("[window] {} is not read: it is larger than {} KiB", path.string(),
                                 window_file_limit >> 10));
        else if (bytes.error() != std::errc::no_such_file_or_directory)
            log_line(fmt::format("[window] {} is not read: {}", path.string(), bytes.error().message()));
        return std::nullopt;
    }
    if (!is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

// Picks the saved record of "main" and ignores the others; without one it makes a "main" record
// with neither project nor store.
WindowRecord windows_to_open(std::vector<WindowRecord> const& records) {
    for (auto const& record : records)
        if (record.label == "main")
            return record;
    return WindowRecord{"main", std::nullopt, std::nullopt};
}

// Reads the id as pairs of hex digits, in either letter case. The byte at i comes from digits 2*i
// and 2*i + 1: "a0" gives 10 * 16 + 0 = 160. A wrong length or a single bad digit makes the whole
// id count as absent.
std::optional<platform::DataStoreId> valid_store(std::optional<std::string> const& store) {
    if (!store || store->size() != 32)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    platform::DataStoreId id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        int hi = nibble((*store)[2 * i]);
        int lo = nibble((*store)[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

bool is_local_page(Url const& address, std::string_view name) {
    return platform::is_scheme_host(address.scheme(), address.hostname(), name);
}

// The order of the tests matters: the program's own schemes are settled before the origin is
// compared, and paths are looked at only for the site's own origin.
NavigationVerdict navigation_verdict(Url const& address, Url const& site) {
    if (is_local_page(address, platform::page_scheme))
        return NavigationVerdict::Refuse;
    if (is_local_page(address, platform::app_asset_scheme))
        return NavigationVerdict::Stay;
    if (!address.same_origin(site))
        return NavigationVerdict::OpenOutside;
    std::string_view path = address.pathname();
    // Lets "/app/" match "/app". The root path becomes empty, matches nothing below and opens
    // outside.
    while (path.ends_with('/'))
        path.remove_suffix(1);
    // Must stand before the "/console/" test, which would otherwise keep this page in the window.
    if (path == "/console/desktop-sign-in")
        return NavigationVerdict::OpenOutside;
    // Matches whole path segments: "/app" and "/app/x" stay, "/apple" does not.
    if (path.starts_with("/r/") || path == "/app" || path.starts_with("/app/") || path == "/console" ||
        path.starts_with("/console/") || path.starts_with("/api/"))
        return NavigationVerdict::Stay;
    return NavigationVerdict::OpenOutside;
}

bool opens_outside(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

namespace {

// The verdict with the schemes that may open outside limited to the safe ones: a page link
// must not launch `file:` paths or arbitrary protocol handlers.
NavigationVerdict safe_verdict(Url const& address, Url const& site) {
    auto verdict = navigation_verdict(address, site);
    // navigation_verdict answers OpenOutside for any foreign origin, whatever its scheme, so a
    // "file:" link arrives here as OpenOutside and leaves as Refuse.
    if (verdict == NavigationVerdict::OpenOutside && !opens_outside(address.scheme()))
        return NavigationVerdict::Refuse;
    return verdict;
}

// Addresses whose documents a frame may hold; their verdict depends on the frame. Besides the
// web and the program's own pages, the documents a page makes itself ("about:srcdoc", "data:",
// "blob:") load in frames; none of them can reach another program. ("about:blank" stays refused:
// a frame holds an empty document without it, while the window's page would be left blank.)
bool frame_document(Url const& url) {
    // "about:srcdoc" is compared as a whole address, because its scheme alone would let
    // "about:blank" in as well.
    std::string_view const scheme = url.scheme();
    return scheme == "http" || scheme == "https" || scheme == platform::app_asset_scheme || scheme == platform::page_scheme ||
           scheme == "data" || scheme == "blob" || url.href() == "about:srcdoc";
}

} // namespace

// Without a user gesture the referrer does not matter and the result is Elsewhere. A gesture with
// an empty referrer gives Unnamed, which OutsideOpenings::open limits in rate.
NavigationStarter navigation_starter(platform::NavigationStart const& start, std::string const& page_address) {
    if (!start.user_gesture)
        return NavigationStarter::Elsewhere;
    if (start.referrer.empty())
        return NavigationStarter::Unnamed;
    // An address that does not parse, such as the empty text passed when the window's current one
    // cannot be read, leaves no match and ends as Elsewhere.
    auto referrer = Url::parse(start.referrer);
    auto page = Url::parse(page_address);
    // A document can drop its referrer but not name another origin's address: a referrer of the
    // page's origin comes from the page (or a frame of its own origin).
    if (referrer && page && referrer->same_origin(*page))
        return NavigationStarter::Page;
    return NavigationStarter::Elsewhere;
}

// True means the address was handed to the opener, whose own result is dropped. Page starts are
// neither held to the interval nor counted in it.
bool OutsideOpenings::open(Url const& address, NavigationStarter starter) {
    switch (starter) {
    case NavigationStarter::Elsewhere:
        return false;
    case NavigationStarter::Unnamed: {
        auto const now = m_clock.now();
        if (m_last_unnamed && now - *m_last_unnamed < unnamed_open_interval) {
            // The exchange makes a run of refusals write one log line; the next accepted unnamed
            // opening arms it again.
            if (!std::exchange(m_refusal_written, true))
                log_line(fmt::format("[navigation] not opened outside: {} (one unnamed opening per {} s)",
                                     platform::json_quote(address.href()), unnamed_open_interval.count()));
            return false;
        }
        // Set for accepted openings alone, so refused attempts do not lengthen the wait.
        m_last_unnamed = now;
        m_refusal_written = false;
        break;
    }
    case NavigationStarter::Page:
        break;
    }
    (void)m_opener.open_address(address.href());
    return true;
}

// The tests run from the most to the least permissive. An address of the page scheme shows why
// both verdict and scope count: its verdict is Refuse, yet in a sub-frame it proceeds as a frame
// document, while in the top frame it is cancelled.
platform::NavigationDecision decide_navigation(OutsideOpenings& outside, std::string const& address,
                                               platform::FrameScope scope, NavigationStarter starter,
                                               Url const& site) {
    using platform::NavigationDecision;
    auto url = Url::parse(address);
    if (!url)
        return NavigationDecision::Cancel;
    auto const verdict = safe_verdict(*url, site);
    if (verdict == NavigationVerdict::Stay)
        return NavigationDecision::Proceed;
    // Comes before the outside rule, so a web link followed inside a sub-frame loads in that frame
    // and does not open outside.
    if (scope == platform::FrameScope::Sub && frame_document(*url))
        return NavigationDecision::Proceed;
    if (verdict == NavigationVerdict::OpenOutside && starter != NavigationStarter::Elsewhere) {
        // The person asked for it: whichever frame it was meant for, it opens outside and
        // nothing is fetched inside the window.
        (void)outside.open(*url, starter);
        // Cancelled even when OutsideOpenings::open turned the address down; it must not load in
        // the window instead.
        return NavigationDecision::Cancel;
    }
    // Not the person's, or refused: a frame may still load it, the top frame never does.
    if (scope == platform::FrameScope::Unknown && frame_document(*url))
        return NavigationDecision::Defer;
    return NavigationDecision::Cancel;
}

// The error is shown for addresses the window itself may hold. A failed load of another address,
// such as a foreign page in a frame, must not replace the page on show.
platform::LoadFailure decide_load_failure(std::string const& address, Url const& site) {
    auto url = Url::parse(address);
    if (url && safe_verdict(*url, site) == NavigationVerdict::Stay)
        return platform::LoadFailure::ShowError;
    return platform::LoadFailure::KeepPage;
}

// Opens no second window: an address that may stay is loaded in the window that asked, and the
// rest goes outside or is ignored.
void handle_new_window(platform::WindowFramework& framework, OutsideOpenings& outside, platform::Window& window,
                       std::string const& address, NavigationStarter starter, Url const& site) {
    auto url = Url::parse(address);
    if (!url)
        return;
    switch (safe_verdict(*url, site)) {
    case NavigationVerdict::Stay:
        // Looked up by label, and nothing happens when the framework has no window under it.
        if (auto* target = framework.window(window.label()))
            target->navigate(url->href());
        return;
    case NavigationVerdict::OpenOutside:
        (void)outside.open(*url, starter);
        return;
    case NavigationVerdict::Refuse:
        return;
    }
}

// The label is the part of "state" before its first dot: "main.abc" gives "main".
std::optional<std::string> window_label_from_state(Url const& link) {
    std::optional<std::string> state;
    for (auto& [name, value] : link.query_pairs())
        if (name == "state")
            state = value;  // the last one counts, as for the sign-in return address
    if (!state)
        return std::nullopt;
    // Both "abc" and ".abc" carry no label.
    auto dot = state->find('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return state->substr(0, dot);
}

// Puts "main" first and the rest in byte order.
bool label_order(std::string_view a, std::string_view b) {
    // Equal labels must give false, or "main" would sort before itself and break the strict order
    // that sorting needs.
    if (a == b)
        return false;
    if (a == "main")
        return true;
    if (b == "main")
        return false;
    return a < b;
}

bool is_look_window(std::string_view label) { return label.size() >= 5 && label.starts_with("look-"); }

// Prefers the focused window, then "main", then the first in the framework's list. Look windows do
// not count, so the result is null when there are no others.
platform::Window* main_window(platform::WindowFramework& framework) {
    std::vector<platform::Window*> ordinary;
    for (auto* w : framework.windows())
        if (!is_look_window(w->label()))
            ordinary.push_back(w);
    for (auto* w : ordinary)
        if (auto focused = w->is_focused(); focused && *focused)
            return w;
    for (auto* w : ordinary)
        if (w->label() == "main")
            return w;
    return ordinary.empty() ? nullptr : ordinary.front();
}

// Saves the last project of "main" alone; start_url reads it back from the same file. No path
// means the project is forgotten and the file removed.
void update_window_records(platform::WindowFramework& framework, std::string const& label,
                           std::optional<std::string> const& path) {
    if (label != "main")
        return;
    auto file = app_file_path(framework, last_project_file);
    if (!file)
        return;
    if (path) {
        // Through a temporary file and a rename: a crash mid-write must not lose the last project.
        if (auto written = write_file_atomically(*posix_store_files(), *file, *path); !written)
            log_line(fmt::format("[window] could not write {}: {}", file->string(), written.error().message()));
    } else {
        // The error is dropped on purpose: a file that is already gone is the wanted state.
        std::error_code ec;
        std::filesystem::remove(*file, ec);
    }
}

// "main" takes its project from the file, other labels from the records in memory. A file that
// cannot be read counts as no project, so an error can come only from start_address.
std::expected<Url, StartError> start_url(platform::WindowFramework& framework, WindowRecords const& records,
                                          std::string const& site_text, std::string const& label) {
    std::optional<std::string> project;
    if (label == "main") {
        if (auto file = app_file_path(framework, last_project_file))
            project = read_utf8_file(*file);
    } else {
        project = records.last_project(label);
    }
    return start_address(site_text, project);
}

namespace {

// What the window's event handler keeps.
struct WindowEventContext {
    // Not owned; the framework must outlive the windows whose handlers use it.
    platform::WindowFramework* framework = nullptr;
    std::string label;
    std::optional<platform::DataStoreId> store;
    // The state last told to the page, compared at each resize.
    bool fullscreen = false;
    std::function<bool(platform::Window&, platform::WindowEventKind)> hook;
};

void on_window_event(WindowEventContext& context, platform::Window& window, platform::WindowEvent const& event) {
    // The hook goes first, and its true ends the handling here; that way it can keep a close
    // request from quitting the program.
    if (context.hook && context.hook(window, event.kind))
        return;
    switch (event.kind) {
    case platform::WindowEventKind::Resized: {
        auto now = window.is_fullscreen();
        bool const fullscreen = now && *now;
        // Resize events also come for ordinary size changes; swapping in the new state and
        // comparing it with the old lets the script run only when full screen begins or ends.
        bool const was = std::exchange(context.fullscreen, fullscreen);
        if (fullscreen == was)
            return;
        window.evaluate_script(fullscreen ? "document.documentElement.setAttribute('data-fullscreen', '')"
                                          : "document.documentElement.removeAttribute('data-fullscreen')");
        return;
    }
    case platform::WindowEventKind::CloseRequested:
        // Closing the main window means quitting; until quitting asks for confirmation, it quits.
        context.framework->exit(0);
        return;
    case platform::WindowEventKind::Destroyed:
    case platform::WindowEventKind::Focused:
    case platform::WindowEventKind::Unfocused:
        return;
    }
}

} // namespace

// The window opens on the bundled offline page, and `target` reaches it through the init script;
// this function does not navigate to it.
std::expected<platform::Window*, platform::WindowError> create_shell_window(platform::WindowFramework& framework,
                                                                            ShellSettings const& settings,
                                                                            WindowRecord const& record,
                                                                            std::string const& target) {
    // Shared because the event handler keeps it after this function returns, while the full-screen
    // state is still filled in below.
    auto context = std::make_shared<WindowEventContext>();
    context->framework = &framework;
    context->label = record.label;
    context->store = valid_store(record.store);
    context->hook = settings.window_event_hook;

    platform::WindowOptions options;
    options.label = record.label;
    options.address = platform::scheme_address(platform::app_asset_scheme, "offline.html");
    options.title = std::string(initial_title);
    options.width = 1200;
    options.height = 800;
    options.min_width = 860;
    options.min_height = 560;
    options.init_script = build_init_script({target, record.label, settings.version, settings.development});
    options.data_store = context->store;
    // A copy, since the handlers outlive the `settings` reference.
    Url const site = settings.site_url;
    // One object for both the navigation and the new-window handler, so the limit on unnamed
    // openings counts them together, separately for each window.
    auto outside = std::make_shared<OutsideOpenings>(framework.opener());
    options.on_navigation = [outside, site](platform::Window& window, std::string const& address,
                                            platform::FrameScope scope, platform::NavigationStart const& start) {
        // Read at the time of the request, because the referrer must be compared with the page
        // then on show.
        auto page = window.current_address();
        auto const starter = navigation_starter(start, page ? *page : std::string());
        return decide_navigation(*outside, address, scope, starter, site);
    };
    options.on_load_failed = [site](platform::Window&, std::string const& address) {
        return decide_load_failure(address, site);
    };
    options.on_new_window = [&framework, outside, site](platform::Window& window, std::string const& address,
                                                        platform::NavigationStart const& start) {
        auto page = window.current_address();
        handle_new_window(framework, *outside, window, address, navigation_starter(start, page ? *page : std::string()),
                          site);
    };
    options.on_event = [context](platform::Window& window, platform::WindowEvent const& event) {
        on_window_event(*context, window, event);
    };
    auto created = framework.create_window(std::move(options));
    if (!created)
        return std::unexpected(created.error());
    platform::Window* window = *created;
    auto fullscreen = window->is_fullscreen();
    // Gives the handler its starting state, so a first resize without a change of mode runs no
    // script.
    context->fullscreen = fullscreen && *fullscreen;
    return window;
}

} // namespace corvane::shell
