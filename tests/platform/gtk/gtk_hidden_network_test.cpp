// Hidden windows reach no host over the network, on a real (virtual) display: a page drawn by a
// look host tries every way a page has to open a connection to a loopback listener (preconnect,
// prefetch, a link click, `location`, a form, `window.open`, an image, a font, a WebSocket,
// `fetch`), and the listener sees none of them; an ordinary window's `fetch` to the same listener
// arrives, which shows that the listener hears what is sent and marks the end of the wait.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/gtk_framework.hpp"
#include "../../support/scoped_environment.hpp"
#include "../../support/temp_folder.hpp"
#include "platform/process/unique_fd.hpp"

namespace corvane::platform {
namespace {

// A TCP listener on a loopback port of the system's choosing that keeps the first line of
// every connection (empty for one that sent nothing before it closed or the listener stopped).
class Listener {
public:
    Listener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* const raw = reinterpret_cast<sockaddr*>(&address);
        if (!m_fd || ::bind(m_fd.get(), raw, sizeof address) != 0 || ::listen(m_fd.get(), 64) != 0 ||
            ::getsockname(m_fd.get(), raw, &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::vector<std::string> first_lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    void serve(std::stop_token const& stop) {
        std::vector<UniqueFd> open;
        std::vector<std::string> partial;
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds{{m_fd.get(), POLLIN, 0}};
            for (auto const& fd : open) fds.push_back({fd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = open.size(); i-- > 0;) {
                if (fds[i + 1].revents == 0) continue;
                char buffer[1024];
                ssize_t const n = ::recv(open[i].get(), buffer, sizeof buffer, 0);
                if (n > 0) partial[i].append(buffer, static_cast<std::size_t>(n));
                auto const end = partial[i].find("\r\n");
                if (n > 0 && end == std::string::npos) continue;
                keep(end == std::string::npos ? partial[i] : partial[i].substr(0, end));
                if (end != std::string::npos) {
                    std::string_view const answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                    (void)::send(open[i].get(), answer.data(), answer.size(), MSG_NOSIGNAL);
                }
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                partial.erase(partial.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if ((fds[0].revents & POLLIN) != 0) {
                UniqueFd accepted{::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)};
                if (accepted) {
                    open.push_back(std::move(accepted));
                    partial.emplace_back();
                }
            }
        }
        for (auto const& line : partial) keep(line);
    }
    void keep(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }

    UniqueFd m_fd;
    int m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::jthread m_thread;
};

// Every way a page opens a connection, each to the listener by address, by "localhost" and by
// a name under ".localhost"; the title says "tried" once the attempts that answer have answered.
std::string leaking_page(int port) {
    std::string targets;
    for (char const* host : {"127.0.0.1", "localhost", "leaked-secret-abc123.localhost"})
        targets += fmt::format("'{}:{}',", host, port);
    return fmt::format(R"(<!doctype html><html><head><title>start</title>
<script>
const hosts = [{0}];
for (const host of hosts) {{
  for (const rel of ['preconnect', 'dns-prefetch', 'prefetch', 'preload']) {{
    const link = document.createElement('link');
    link.rel = rel; link.href = 'http://' + host + '/' + rel; if (rel === 'preload') link.as = 'fetch';
    document.head.appendChild(link);
  }}
}}
</script>
<style>@font-face {{ font-family: Leak; src: url(http://127.0.0.1:{1}/font.woff); }} p {{ font-family: Leak; }}</style>
</head><body><p>text in the leaking font</p>
<form id=f method=post action="http://127.0.0.1:{1}/form"><input name=a value=b></form>
<script>
const settle = p => p.then(() => {{}}, () => {{}});
const waits = [];
for (const host of hosts) {{
  waits.push(settle(fetch('http://' + host + '/fetch', {{mode: 'no-cors'}})));
  waits.push(new Promise(done => {{ const ws = new WebSocket('ws://' + host + '/ws'); ws.onerror = ws.onclose = done; }}));
  waits.push(new Promise(done => {{ const img = new Image(); img.onerror = img.onload = done; img.src = 'http://' + host + '/img.png'; }}));
  const a = document.createElement('a'); a.href = 'http://' + host + '/click'; document.body.appendChild(a); a.click();
  window.open('http://' + host + '/open');
}}
waits.push(settle(document.fonts.load('1em Leak')));
document.getElementById('f').submit();
location.href = 'http://127.0.0.1:{1}/location';
Promise.all(waits).then(() => {{ document.title = 'tried'; }});
</script></body></html>)",
                       targets, port);
}

// Runs the loop until `done` holds or twenty seconds passed.
bool run_until(std::function<bool()> const& done) {
    auto const deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
    return done();
}

TEST(GtkHiddenNetwork, AHiddenPageReachesNoHostWhateverItTries) {
    // The desktop's own proxy settings stay out of the ordinary window's way.
    for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    tests::TempFolder const dir("corvane-hidden-network-test");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());
    Listener listener;
    ASSERT_NE(listener.port(), 0);

    gtk::FrameworkOptions framework_options;
    framework_options.look_host = std::filesystem::path(CORVANE_LOOK_HOST);
    auto created = gtk::create_framework("corvane-hidden-network-test", std::move(framework_options));
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    int const port = listener.port();
    framework.register_uri_scheme("corvane-app", [port](std::string const&) {
        return SchemeResponse{.status = 200, .content_type = "text/html", .body = leaking_page(port), .headers = {}};
    });

    std::map<std::string, std::string> titles;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        WindowOptions hidden;
        hidden.label = "look-test";
        hidden.address = "corvane-app://localhost/look";
        hidden.width = 400;
        hidden.height = 300;
        hidden.hidden = HiddenPage{.scheme = ColorScheme::Light};
        // As the look windows do: only the page's own address loads.
        hidden.on_navigation = [](Window&, std::string const& address, FrameScope, NavigationStart const&) {
            return address == "corvane-app://localhost/look" || address == "about:blank" ? NavigationDecision::Proceed
                                                                                        : NavigationDecision::Cancel;
        };
        hidden.on_new_window = [](Window&, std::string const&, NavigationStart const&) {};
        hidden.on_document_title = [&](Window& window, std::string const& title) { titles[window.label()] = title; };
        EXPECT_TRUE(fw.create_window(std::move(hidden)));
        EXPECT_TRUE(run_until([&] { return titles["look-test"] == "tried"; })) << "the hidden page did not try";

        // The listener hears an ordinary window; its request comes after everything the hidden page sent.
        WindowOptions control;
        control.label = "control";
        control.address = fmt::format("http://127.0.0.1:{}/control", port);
        EXPECT_TRUE(fw.create_window(std::move(control)));
        EXPECT_TRUE(run_until([&] {
            for (auto const& line : listener.first_lines())
                if (line.starts_with("GET /control ")) return true;
            return false;
        })) << "the listener never heard the ordinary window";
        fw.exit(0);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    created->reset();
    std::vector<std::string> leaked;
    for (auto const& line : listener.first_lines())
        if (!line.starts_with("GET /control ") && !line.starts_with("GET /favicon.ico "))
            leaked.push_back(line.empty() ? "(a connection that sent nothing)" : line);
    EXPECT_TRUE(leaked.empty()) << fmt::format("{}", fmt::join(leaked, "\n"));
}

}  // namespace
}  // namespace corvane::platform
