// corvane-look-host light|dark: draws the program's hidden windows with one colour scheme.
//
// Started by the program's window framework (see look_host.hpp), never by a person. Its
// settings are fixed to its scheme before any page is made, so every page it draws prefers that
// scheme whatever the desktop's own settings say. It ends when its standard input closes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <gtk/gtk.h>

#include "platform/gtk/gtk_framework.hpp"
#include "platform/gtk/look_host.hpp"
#include "platform/log/log_lines.hpp"

namespace corvane::platform::gtk {
namespace {

using nlohmann::json;

class Host {
public:
    Host(WindowFramework& framework, ColorScheme scheme) : m_framework(framework), m_scheme(scheme) {}

    // The first message names the schemes to forward; it comes before the loop runs.
    bool read_schemes() {
        for (;;) {
            while (!m_queue.empty()) {
                json message = std::move(m_queue.front());
                m_queue.pop_front();
                if (message["op"] == "schemes") {
                    forward_schemes(message);
                    return true;
                }
            }
            if (!read_some(true)) return false;
        }
    }

    void watch() {
        GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
        g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, this);
        g_io_channel_unref(channel);
        drain();
    }

private:
    static gboolean on_input(GIOChannel*, GIOCondition, gpointer data) {
        auto* self = static_cast<Host*>(data);
        if (!self->read_some(false)) {
            self->m_framework.exit(0);
            return G_SOURCE_REMOVE;
        }
        self->drain();
        return G_SOURCE_CONTINUE;
    }

    // Reads what is there (waiting for it when `wait`); false once the program's end is gone.
    bool read_some(bool wait) {
        char buffer[65536];
        for (;;) {
            if (wait) {
                pollfd fd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
                if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return false;
            }
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                for (auto const& line : m_lines.add(std::string_view(buffer, static_cast<std::size_t>(n))))
                    if (auto message = look_host_codec::decode(line)) m_queue.push_back(std::move(*message));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !wait) return true;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return false;
        }
    }

    static void send(json const& message) {
        std::string const line = look_host_codec::encode(message);
        std::size_t written = 0;
        while (written < line.size()) {
            ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::_exit(0);  // the program is gone
            }
            written += static_cast<std::size_t>(n);
        }
    }

    // Waits for the answer to one question ("decided" or "response"), keeping every other
    // message for later, in order.
    json wait_for(std::string_view op, std::uint64_t seq) {
        for (;;) {
            for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
                if ((*it)["op"] == op && it->value("seq", std::uint64_t{0}) == seq) {
                    json answer = std::move(*it);
                    m_queue.erase(it);
                    if (!m_queue.empty()) g_idle_add(on_idle, this);
                    return answer;
                }
            if (!read_some(true)) ::_exit(0);
        }
    }

    static gboolean on_idle(gpointer data) {
        static_cast<Host*>(data)->drain();
        return G_SOURCE_REMOVE;
    }

    void drain() {
        while (!m_queue.empty()) {
            json message = std::move(m_queue.front());
            m_queue.pop_front();
            handle(message);
        }
    }

    void forward_schemes(json const& message) {
        auto forward = [this](std::string const& address, SchemeResponder respond) {
            auto const seq = ++m_seq;
            m_responders.emplace(seq, std::move(respond));
            send(json{{"op", "scheme"}, {"seq", seq}, {"uri", address}});
        };
        // A scheme answered on the program's main loop is answered here before the request
        // returns, as it is there; only the asynchronous ones are also CORS-enabled.
        auto ask = [this](std::string const& address) {
            auto const seq = ++m_seq;
            send(json{{"op", "scheme"}, {"seq", seq}, {"uri", address}});
            return look_host_codec::response_of(wait_for("response", seq));
        };
        for (auto const& name : message.value("sync", std::vector<std::string>{}))
            m_framework.register_uri_scheme(name, ask);
        for (auto const& name : message.value("async", std::vector<std::string>{}))
            m_framework.register_async_uri_scheme(name, forward);
    }

    void handle(json const& message) {
        auto const op = message["op"].get<std::string>();
        auto const label = message.value("label", std::string());
        if (op == "open") {
            open(message);
        } else if (op == "navigate") {
            if (auto* window = m_framework.window(label)) window->navigate(message.value("address", std::string()));
        } else if (op == "evaluate") {
            if (auto* window = m_framework.window(label))
                window->evaluate_script(message.value("script", std::string()));
        } else if (op == "close") {
            if (auto* window = m_framework.window(label)) window->close();
        } else if (op == "response") {
            auto it = m_responders.find(message.value("seq", std::uint64_t{0}));
            if (it == m_responders.end()) return;
            auto respond = std::move(it->second);
            m_responders.erase(it);
            respond(look_host_codec::response_of(message));
        }
    }

    void open(json const& message) {
        WindowOptions options;
        options.label = message.value("label", std::string());
        options.address = message.value("address", std::string("about:blank"));
        options.width = message.value("width", 800);
        options.height = message.value("height", 600);
        options.init_script = message.value("script", std::string());
        options.hidden = HiddenPage{.scheme = m_scheme};
        options.on_navigation = [this](Window& window, std::string const& address, FrameScope scope,
                                       NavigationStart const& start) {
            auto const seq = ++m_seq;
            send(json{{"op", "navigation"},
                      {"seq", seq},
                      {"label", window.label()},
                      {"address", address},
                      {"scope", look_host_codec::scope_value(scope)},
                      {"gesture", start.user_gesture},
                      {"referrer", start.referrer}});
            return look_host_codec::navigation_of(wait_for("decided", seq).value("decision", 1));
        };
        if (message.value("load_failed", false))
            options.on_load_failed = [this](Window& window, std::string const& address) {
                auto const seq = ++m_seq;
                send(json{{"op", "load_failed"}, {"seq", seq}, {"label", window.label()}, {"address", address}});
                return wait_for("decided", seq).value("keep", false) ? LoadFailure::KeepPage : LoadFailure::ShowError;
            };
        options.on_new_window = [](Window& window, std::string const& address, NavigationStart const& start) {
            send(json{{"op", "new_window"},
                      {"label", window.label()},
                      {"address", address},
                      {"gesture", start.user_gesture},
                      {"referrer", start.referrer}});
        };
        options.on_document_title = [](Window& window, std::string const& title) {
            send(json{{"op", "title"}, {"label", window.label()}, {"title", title}});
        };
        options.on_event = [](Window& window, WindowEvent const& event) {
            if (event.kind == WindowEventKind::Destroyed) send(json{{"op", "gone"}, {"label", window.label()}});
        };
        auto const label = options.label;
        auto created = m_framework.create_window(std::move(options));
        if (!created) {
            log_line(fmt::format("corvane-look-host: a window did not open: {}", created.error().message));
            send(json{{"op", "gone"}, {"label", label}});
        }
    }

    WindowFramework& m_framework;
    ColorScheme m_scheme;
    LineBuffer m_lines;
    std::deque<json> m_queue;
    std::map<std::uint64_t, SchemeResponder> m_responders;
    std::uint64_t m_seq = 0;
};

// The toolkit's settings that the web engine reads the preferred scheme from, fixed for this
// process (an application's own setting outranks the desktop's).
void fix_colour_scheme(ColorScheme scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    bool const dark = scheme == ColorScheme::Dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    if (!dark) {
        gchar* theme = nullptr;
        g_object_get(settings, "gtk-theme-name", &theme, nullptr);
        std::string name = theme != nullptr ? theme : "";
        g_free(theme);
        if (name.ends_with("-dark")) {
            name.resize(name.size() - 5);
            g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
        }
    }
}

}  // namespace
}  // namespace corvane::platform::gtk

int main(int argc, char** argv) {
    using namespace corvane::platform;
    std::string_view const mode = argc == 2 ? argv[1] : "";
    if (mode != "light" && mode != "dark") {
        corvane::log_line("usage: corvane-look-host light|dark (started by Corvane, not by hand)");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A variant named in the environment would decide the scheme before the settings do.
    ::unsetenv("GTK_THEME");
    auto const scheme = mode == "dark" ? ColorScheme::Dark : ColorScheme::Light;
    gtk::FrameworkOptions options;
    options.look_host = std::nullopt;
    auto framework = gtk::create_framework("corvane-look-host", std::move(options));
    if (!framework) {
        corvane::log_line("corvane-look-host: " + framework.error().message);
        return 1;
    }
    gtk::fix_colour_scheme(scheme);
    gtk::Host host(**framework, scheme);
    if (!host.read_schemes()) return 0;
    auto ran = (*framework)->run([&host](WindowFramework&) -> std::expected<void, std::string> {
        host.watch();
        return {};
    });
    return ran ? *ran : 1;
}
