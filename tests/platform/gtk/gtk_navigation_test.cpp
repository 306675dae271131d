// The GTK window framework on a real (virtual) display: a navigation cancelled at its response
// and a load that fails before any response leave the page in place, still listening to its
// events; a page the person comes back to through Back listens and has no call left hanging.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "../../support/scoped_environment.hpp"
#include "../../support/temp_folder.hpp"
#include "platform/gtk/gtk_framework.hpp"
#include "platform/gtk/gtk_window.hpp"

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

// Ends the loop with 3 when a test's page has not finished in time. The timer goes with the test,
// so that it never fires into a later test's loop.
class LoopDeadline {
public:
    LoopDeadline() = default;
    LoopDeadline(LoopDeadline const&) = delete;
    LoopDeadline& operator=(LoopDeadline const&) = delete;
    ~LoopDeadline() {
        if (m_id != 0)
            g_source_remove(m_id);
    }
    void arm(WindowFramework& framework, guint seconds) {
        m_framework = &framework;
        m_id = g_timeout_add_seconds(seconds, &LoopDeadline::fire, this);
    }

private:
    static gboolean fire(gpointer data) {
        auto* self = static_cast<LoopDeadline*>(data);
        self->m_id = 0;
        self->m_framework->exit(3);
        return G_SOURCE_REMOVE;
    }

    WindowFramework* m_framework = nullptr;
    guint m_id = 0;
};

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
    LoopDeadline deadline;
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
        deadline.arm(fw, 60);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0) << "the page did not finish its steps";
    EXPECT_EQ(titles, (std::vector<std::string>{"start", "listening", "event:1", "event:2"}));
    EXPECT_EQ(failed, std::vector<std::string>{unreachable});
}

// Listens, then has a short and a long call out; its title says when it has heard an event and
// both calls have settled (an answer or a rejection alike), or that the engine gave it back whole
// from its page cache.
constexpr char const* returning_page = R"(<!doctype html><title>first</title><script>
const api = window.__CORVANE__;
const seen = { heard: false, short: false, long: false };
const show = () => { if (seen.heard && seen.short && seen.long) document.title = 'settled'; };
const settled = (name) => () => { seen[name] = true; show(); };
addEventListener('pageshow', (e) => { if (e.persisted) document.title = 'restored'; });
api.listen('tick', () => { seen.heard = true; show(); }).then(() => {
  api.invoke('short', {}).then(settled('short'), settled('short'));
  api.invoke('long', {}).then(settled('long'), settled('long'));
});
</script>)";

// Holds every call until the test answers it.
struct HeldCalls : CommandHandler {
    std::vector<std::pair<std::string, Reply>> held;
    std::function<void(std::size_t)> on_pair;  // told each time a page has made both of its calls
    bool invoke(CommandCall& call) override {
        if (call.name != "short" && call.name != "long")
            return false;
        held.emplace_back(call.name, std::move(call.reply));
        if (held.size() % 2 == 0)
            on_pair(held.size() / 2);
        return true;
    }
};

TEST(GtkNavigation, APageComingBackThroughBackListensAndHasNoCallLeftHanging) {
    tests::TempFolder const dir("corvane-gtk-back-test");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());

    auto created = gtk::create_framework("corvane-gtk-back-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    framework.register_uri_scheme("corvane-app", [](std::string const& address) {
        SchemeResponse response;
        response.content_type = "text/html";
        response.body = address == "corvane-app://localhost/first.html" ? returning_page : "<title>second</title>";
        return response;
    });
    framework.set_command_acl(CommandAcl({Grant{"local", {"main"}, "corvane-app://localhost"}}));
    HeldCalls handler;
    framework.set_command_handler(&handler);
    // Longer than one piece: this answer reaches the page in pieces before its reply.
    std::string const long_answer = "\"" + std::string(std::size_t{3} << 20, 'x') + "\"";

    std::vector<std::string> titles;
    Window* window = nullptr;
    bool back = false;
    LoopDeadline deadline;
    // Once the page is back: every call still held is answered, then an event is sent.
    auto answer_all_and_tick = [&] {
        for (auto& [name, reply] : handler.held)
            if (reply.pending())
                reply.resolve(name == "long" ? long_answer : "1");
        window->emit("tick", "1");
    };
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        handler.on_pair = [&](std::size_t pair) {
            if (pair == 1)  // the first visit's calls are out: go to a second page
                fw.post([&] { window->navigate("corvane-app://localhost/second.html"); });
            else if (back)  // the page loaded again after Back, and has made its calls again
                fw.post(answer_all_and_tick);
        };
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/first.html";
        options.width = 400;
        options.height = 300;
        options.on_document_title = [&](Window& w, std::string const& title) {
            titles.push_back(title);
            if (title == "second" && !back) {
                // The short answer comes while the first page is away; then the view goes back.
                for (auto& [name, reply] : handler.held)
                    if (name == "short")
                        reply.resolve("1");
                back = true;
                fw.post([&w] { webkit_web_view_go_back(dynamic_cast<gtk::GtkShellWindow&>(w).web_view()); });
            } else if (title == "restored") {
                fw.post(answer_all_and_tick);
            } else if (title == "settled") {
                fw.exit(0);
            }
        };
        auto made = fw.create_window(std::move(options));
        if (!made)
            return std::unexpected(made.error().message);
        window = *made;
        deadline.arm(fw, 60);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    std::string seen;
    for (auto const& title : titles)
        seen += title + "; ";
    EXPECT_EQ(*ran, 0) << "the page that came back never heard the event with both calls settled; titles: " << seen;
    EXPECT_TRUE(back) << "the second page never showed; titles: " << seen;
}

} // namespace
} // namespace corvane::platform
