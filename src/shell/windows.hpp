#pragma once
// The shell's windows: their records, where they may go, and how they are made.

#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/window/framework.hpp"
#include "url/url.hpp"
#include "util/clock.hpp"

namespace corvane::shell {

// One saved window of `windows.json`.
struct WindowRecord {
    std::string label;
    std::optional<std::string> store;         // 32 hexadecimal digits
    std::optional<std::string> last_project;  // key "lastProject"

    bool operator==(WindowRecord const&) const = default;

    static constexpr std::string_view json_name = "WindowRecord";
    static constexpr auto json_fields = std::tuple{
        json::field("label", &WindowRecord::label),
        json::field("store", &WindowRecord::store, json::Presence::OmitWhenAbsent),
        json::field("lastProject", &WindowRecord::last_project, json::Presence::OmitWhenAbsent),
    };
};

// The records of the open windows.
class WindowRecords {
public:
    void set(std::vector<WindowRecord> records);
    [[nodiscard]] std::vector<WindowRecord> copy() const;
    [[nodiscard]] std::optional<std::string> last_project(std::string const& label) const;

private:
    mutable std::mutex m_mutex;
    std::vector<WindowRecord> m_records;
};

// What window creation and the menus are given.
struct ShellSettings {
    std::string site_text;
    Url site_url;
    std::string version;
    std::string scheme_name;
    bool development = false;
    // Sees every window event first; true when it took the event over (a close request that
    // asks for confirmation, focus changes for the notices).
    std::function<bool(platform::Window&, platform::WindowEventKind)> window_event_hook = {};
};

inline constexpr std::string_view windows_file = "windows.json";
inline constexpr std::string_view last_project_file = "last-project.txt";
inline constexpr std::string_view initial_title = "corvane";

// The path of `name` in the data folder, creating the folder when missing; none when the
// folder cannot be found or made.
[[nodiscard]] std::optional<std::filesystem::path> app_file_path(platform::WindowFramework& framework,
                                                                 std::string_view name);

// The records of `windows.json`; any fault of the text gives none.
[[nodiscard]] std::vector<WindowRecord> restore_window_records(std::optional<std::string> const& text);
// The first record labelled "main", else a new one.
[[nodiscard]] WindowRecord windows_to_open(std::vector<WindowRecord> const& records);
// The 16 bytes of a valid store (exactly 32 hexadecimal digits).
[[nodiscard]] std::optional<platform::DataStoreId> valid_store(std::optional<std::string> const& store);

enum class NavigationVerdict { Stay, OpenOutside, Refuse };

// Where an address may go, judged for a window's top frame.
[[nodiscard]] NavigationVerdict navigation_verdict(Url const& address, Url const& site);
// Only these schemes are ever handed to the system's default program.
[[nodiscard]] bool opens_outside(std::string_view scheme);
// Who started a navigation, as far as the engine tells before its request is sent.
enum class NavigationStarter {
    Page,      // the person, in the window's page (the referrer is of the page's origin)
    Unnamed,   // the person, in a document that names no referrer
    Elsewhere, // a script, or the person in a document of another origin (a frame)
};
[[nodiscard]] NavigationStarter navigation_starter(platform::NavigationStart const& start,
                                                   std::string const& page_address);

// Hands addresses to the system's default program for navigations the person started. A
// navigation whose starter is unnamed may come from a frame of another origin: those open at most
// once per `unnamed_open_interval`, and the first one refused after an opening writes one line.
class OutsideOpenings {
public:
    static constexpr std::chrono::seconds unnamed_open_interval{3};

    explicit OutsideOpenings(platform::Opener& opener, Clock& clock = real_clock())
        : m_opener(opener), m_clock(clock) {}
    // Whether the address was handed over.
    bool open(Url const& address, NavigationStarter starter);

private:
    platform::Opener& m_opener;
    Clock& m_clock;
    std::optional<Clock::Instant> m_last_unnamed;
    bool m_refusal_written = false;
};

// The framework's answer for one navigation. Addresses that stay proceed; an address that opens
// outside opens only when the person started the navigation (in the window's page, or unnamed),
// and is never loaded in the window's top frame. While the frame is unknown, what a frame may
// load waits for the response unless the person opened it outside.
[[nodiscard]] platform::NavigationDecision decide_navigation(OutsideOpenings& outside, std::string const& address,
                                                             platform::FrameScope scope, NavigationStarter starter,
                                                             Url const& site);
// A top-frame load that failed before any response: an address that does not stay leaves the
// window on its page.
[[nodiscard]] platform::LoadFailure decide_load_failure(std::string const& address, Url const& site);
// A page asks for a new window: the window that asked goes there, or it opens outside (when the
// person asked, as for a navigation), or nothing.
void handle_new_window(platform::WindowFramework& framework, OutsideOpenings& outside, platform::Window& window,
                       std::string const& address, NavigationStarter starter, Url const& site);

// The label before the first "." of the link's last `state` parameter; none when empty or
// without a ".".
[[nodiscard]] std::optional<std::string> window_label_from_state(Url const& link);
// Whether the address is a page of the program's own scheme `name` (the app-asset origin,
// the page scheme).
[[nodiscard]] bool is_local_page(Url const& address, std::string_view name);
// "main" first, then byte order.
[[nodiscard]] bool label_order(std::string_view a, std::string_view b);
[[nodiscard]] bool is_look_window(std::string_view label);

// The window application-wide actions address: the focused ordinary window, else "main",
// else any ordinary window.
[[nodiscard]] platform::Window* main_window(platform::WindowFramework& framework);

// Records the main window's last project in `last-project.txt`, or removes the file.
void update_window_records(platform::WindowFramework& framework, std::string const& label,
                           std::optional<std::string> const& path);

// Creates a shell window on the local page, carrying `target` in its init script.
[[nodiscard]] std::expected<platform::Window*, platform::WindowError> create_shell_window(
    platform::WindowFramework& framework, ShellSettings const& settings, WindowRecord const& record,
    std::string const& target);

} // namespace corvane::shell

namespace corvane::shell {

// The address a window opens at: the site address followed by the window's last project
// ("last-project.txt" for "main", the record's `lastProject` otherwise), else "/console".
struct StartError;
[[nodiscard]] std::expected<Url, StartError> start_url(platform::WindowFramework& framework,
                                                        WindowRecords const& records, std::string const& site_text,
                                                        std::string const& label);

// The largest `windows.json` or `last-project.txt` read; both hold a few hundred bytes.
inline constexpr std::uint64_t window_file_limit = std::uint64_t{1} << 20;

// The whole text of a file as UTF-8 (a regular file, links followed, at most `window_file_limit`
// bytes); none on any fault, with a line on standard error when something there is not read.
[[nodiscard]] std::optional<std::string> read_utf8_file(std::filesystem::path const& path);

} // namespace corvane::shell
