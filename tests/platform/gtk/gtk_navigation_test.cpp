// The GTK window framework on a real (virtual) display: a navigation cancelled at its response
// and a load that fails before any response leave the page in place, still listening to its
// events.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <glib.h>

#include "../../support/scoped_environment.hpp"
#include "../../support/temp_folder.hpp"
#include "platform/gtk/gtk_framework.hpp"

namespace corvane::platform {
namespace {

constexpr char const* test_page = R"(<!doctype html><title>start</title><script>
const show = (text) => { document.title = text; };
window.__CORVANE__.listen('tick', (e) => show('event:' + JSON.stringify(e.payload)))
  .then(() => show('listening'));
</script>)";

// An address on loopback where nothing listens: a port the system handed out, closed again.
std::string unreachable_address() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

TEST(GtkNavigation, CancelledAndFailedLoadsKeepThePageAndItsListeners) {
    tests::TempFolder const dir("corvane-gtk-nav-test");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());

    auto created = gtk::create_framework("corvane-gtk-nav-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    framework.register_uri_scheme("corvane-app", [](std::string const& address) {
        SchemeResponse response;
        response.content_type = "text/html";
        response.body = address == "corvane-app://localhost/test.html" ? test_page : "<title>replaced</title>";
        return response;
    });
    framework.set_command_acl(CommandAcl({Grant{"local", {"main"}, "corvane-app://localhost"}}));

    std::string const cancelled = "corvane-app://localhost/cancelled.html";
    std::string const unreachable = unreachable_address();
    std::vector<std::string> titles;
    std::vector<std::string> failed;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/test.html";
        options.width = 400;
        options.height = 300;
        // The page's own address proceeds; the other is let through before its request and
        // cancelled at its response, after the engine has started loading it.
        options.on_navigation = [&](Window& w, std::string const& address, FrameScope scope, NavigationStart const&) {
            if (address != cancelled)
                return address == unreachable ? NavigationDecision::Defer : NavigationDecision::Proceed;
            if (scope != FrameScope::Top)
                return NavigationDecision::Defer;
            fw.post([&w] { w.emit("tick", "1"); });
            return NavigationDecision::Cancel;
        };
        options.on_load_failed = [&](Window& w, std::string const& address) {
            failed.push_back(address);
            fw.post([&w] { w.emit("tick", "2"); });
            return LoadFailure::KeepPage;
        };
        options.on_document_title = [&, cancelled, unreachable](Window& w, std::string const& title) {
            titles.push_back(title);
            if (title == "listening")
                w.evaluate_script("location.href = '" + cancelled + "'");
            else if (title == "event:1")
                w.evaluate_script("location.href = '" + unreachable + "'");
            else if (title == "event:2" || title == "replaced")
                fw.exit(0);
        };
        if (auto made = fw.create_window(std::move(options)); !made)
            return std::unexpected(made.error().message);
        g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0) << "the page did not finish its steps";
    EXPECT_EQ(titles, (std::vector<std::string>{"start", "listening", "event:1", "event:2"}));
    EXPECT_EQ(failed, std::vector<std::string>{unreachable});
}

} // namespace
} // namespace corvane::platform
