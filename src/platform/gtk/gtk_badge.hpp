#pragma once
// The application's badge on Linux: the launcher convention of the desktop's docks (the
// `com.canonical.Unity.LauncherEntry` D-Bus signal `Update`, read by KDE Plasma, Dash to Dock,
// Plank and others) sent on the session bus for the application's `.desktop` id. Best effort: with
// no session bus, or none that answers, nothing shows and nothing is said.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform::gtk {

class LauncherBadge {
public:
    // `desktop_id` names the application's entry, for example "app.corvane.desktop-corvane.desktop".
    explicit LauncherBadge(std::string desktop_id);
    ~LauncherBadge();
    LauncherBadge(LauncherBadge const&) = delete;
    LauncherBadge& operator=(LauncherBadge const&) = delete;

    // Main thread. The first call connects to the session bus without waiting; the latest count
    // is sent once the connection is up, and each later one at once.
    void show(std::optional<std::int64_t> count);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The signal's first argument for a `.desktop` id: "application://<desktop id>".
[[nodiscard]] std::string launcher_app_uri(std::string const& desktop_id);

} // namespace corvane::platform::gtk
