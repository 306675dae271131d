/*
 * Sends the application's count to the desktop's docks over a session bus connection opened on
 * first use. A call to show stores the count, then sends it, leaves it to a connect under way, or
 * starts one; on_connected sends whatever is stored by then. The badge owns the state and a
 * pending connect holds only a weak reference to it, so the badge may go first. A missing address
 * or a failed connect is remembered and not tried again.
 */
#include "platform/gtk/gtk_badge.hpp"

#include <cstdlib>
#include <filesystem>

namespace corvane::platform::gtk {

namespace {

constexpr char const* launcher_interface = "com.canonical.Unity.LauncherEntry";

// The session bus's address from the environment only: GIO would otherwise try to start a bus
// of its own through X11 autolaunch, which a badge must never do.
std::optional<std::string> session_bus_address() {
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0')
        return std::string(address);
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        std::error_code error;
        auto const socket = std::filesystem::path(runtime) / "bus";
        // With the error code a missing or unreadable path does not throw; it counts as no bus.
        if (std::filesystem::is_socket(socket, error))
            return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

} // namespace

std::string launcher_app_uri(std::string const& desktop_id) { return "application://" + desktop_id; }

struct LauncherBadge::State {
    std::string app_uri;
    std::string object_path;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    bool connecting = false;
    bool unavailable = false;
    std::optional<std::int64_t> count;

    // A cancelled connect still calls on_connected, which by then finds the state expired and only
    // releases what it was handed.
    ~State() {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (connection != nullptr)
            g_object_unref(connection);
    }

    void send() {
        if (connection == nullptr)
            return;
        // The builder needs no clearing: g_variant_new ends it, and the emit call takes the
        // floating result.
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // No count goes out as 0 with count-visible false, while a count of 0 goes out as a
        // visible 0.
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
        // A bus that went away fails here; the badge stays silent about it.
        g_dbus_connection_emit_signal(connection, nullptr, object_path.c_str(), launcher_interface, "Update",
                                      g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
        g_dbus_connection_flush(connection, nullptr, nullptr, nullptr);
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
        // Takes back the weak pointer allocated in show, so each return below frees it.
        std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        auto state = weak->lock();
        if (!state) {
            // The connect can succeed just before the badge goes; the finished connection is then
            // ours to release.
            if (connection != nullptr)
                g_object_unref(connection);
            return;
        }
        state->connecting = false;
        if (connection == nullptr) {
            state->unavailable = true;
            return;
        }
        state->connection = connection;
        state->send();
    }
};

LauncherBadge::LauncherBadge(std::string desktop_id) : m_state(std::make_shared<State>()) {
    m_state->app_uri = launcher_app_uri(desktop_id);
    // The hash yields digits only, which a D-Bus object path accepts; the dots and dashes of a
    // desktop id would not be.
    m_state->object_path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(m_state->app_uri.c_str()));
}

LauncherBadge::~LauncherBadge() = default;

void LauncherBadge::show(std::optional<std::int64_t> count) {
    State& state = *m_state;
    state.count = count;
    if (state.connection != nullptr) {
        state.send();
        return;
    }
    // While connecting, storing the count is enough: show(3) and then show(5) before the bus
    // answers sends only 5.
    if (state.connecting || state.unavailable)
        return;
    auto address = session_bus_address();
    if (!address) {
        state.unavailable = true;
        return;
    }
    state.connecting = true;
    g_dbus_connection_new_for_address(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, state.cancellable, &State::on_connected, new std::weak_ptr<State>(m_state));
}

} // namespace corvane::platform::gtk
