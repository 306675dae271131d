#pragma once
// The shell's windows: their records, where they may go, and how they are made.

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
inline constexpr std::string_view page_scheme = "corvane-page";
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
// The framework's answer for one navigation (opens outside itself when that is the verdict).
[[nodiscard]] platform::NavigationDecision decide_navigation(platform::Opener& opener, std::string const& address,
                                                             platform::FrameScope scope, Url const& site);
// A page asks for a new window: the window that asked goes there, or it opens outside, or nothing.
void handle_new_window(platform::WindowFramework& framework, platform::Window& window, std::string const& address,
                       Url const& site);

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

// The whole text of a file as UTF-8; none on any fault.
[[nodiscard]] std::optional<std::string> read_utf8_file(std::filesystem::path const& path);

} // namespace corvane::shell
