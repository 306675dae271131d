// Hidden windows drawn by the look hosts on a real (virtual) display: each page prefers its own
// colour scheme whatever this process's settings say, and a host that ends takes its windows
// with it while the next hidden window starts a new one.

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../process/process_probe.hpp"
#include "../../support/scoped_environment.hpp"
#include "../../support/temp_folder.hpp"
#include "platform/gtk/gtk_framework.hpp"
#include "platform/gtk/look_host.hpp"

namespace corvane::platform {
namespace {

constexpr char const* scheme_page = R"(<!doctype html><title>start</title><script>
document.title = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
</script>)";

// The live look hosts this process started, by their scheme argument.
std::map<std::string, pid_t> look_hosts() {
    std::map<std::string, pid_t> hosts;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto const pid = static_cast<pid_t>(std::stoi(name));
        auto const stat = testing::read_proc_stat(pid);
        if (!stat || stat->ppid != ::getpid() || !testing::is_live(pid)) continue;
        // The arguments: the program, then its scheme.
        auto const args = testing::proc_file_text(name, "cmdline");
        auto const first = args.find('\0');
        if (first == std::string::npos || args.find("corvane-look-host") > first) continue;
        hosts[args.substr(first + 1, args.find('\0', first + 1) - first - 1)] = pid;
    }
    return hosts;
}

struct Titles {
    std::map<std::string, std::vector<std::string>> seen;
    std::map<std::string, int> destroyed;
};

WindowOptions hidden_window(std::string label, ColorScheme scheme, Titles& titles) {
    WindowOptions options;
    options.label = std::move(label);
    options.address = "corvane-app://localhost/page";
    options.width = 300;
    options.height = 200;
    options.hidden = HiddenPage{.scheme = scheme};
    options.on_document_title = [&titles](Window& window, std::string const& title) {
        titles.seen[window.label()].push_back(title);
    };
    options.on_event = [&titles](Window& window, WindowEvent const& event) {
        if (event.kind == WindowEventKind::Destroyed) ++titles.destroyed[window.label()];
    };
    return options;
}

// The page's script has set its title.
bool reported(Titles& titles, std::string const& label) {
    auto const& seen = titles.seen[label];
    return !seen.empty() && seen.back() != "start";
}

// Runs the loop until `done` holds or ten seconds passed.
bool run_until(std::function<bool()> const& done) {
    auto const deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
    return done();
}

// Lines come whole however the reads cut them; one past the limit is dropped and the next is read.
TEST(GtkLookHost, LinesAreSplitWholeAndAnOverLongOneIsDropped) {
    gtk::LineBuffer lines;
    EXPECT_TRUE(lines.add("{\"op\":").empty());
    EXPECT_EQ(lines.add("\"a\"}\n{\"op\":\"b\"}\n{"), (std::vector<std::string>{R"({"op":"a"})", R"({"op":"b"})"}));
    EXPECT_EQ(lines.add("}\n"), (std::vector<std::string>{"{}"}));
    std::string const long_piece(gtk::look_host_line_limit / 2 + 1, 'x');
    EXPECT_TRUE(lines.add(long_piece).empty());
    EXPECT_TRUE(lines.add(long_piece).empty());
    EXPECT_TRUE(lines.add("tail of the long line").empty());
    EXPECT_EQ(lines.add("\nnext\n"), (std::vector<std::string>{"next"}));
}

TEST(GtkLookHost, EachHiddenPagePrefersItsSchemeAndAnEndedHostIsReplaced) {
    tests::TempFolder const dir("corvane-look-host-test");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());
    gtk::FrameworkOptions framework_options;
    framework_options.look_host = std::filesystem::path(CORVANE_LOOK_HOST);
    auto created = gtk::create_framework("corvane-look-host-test", std::move(framework_options));
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    framework.register_uri_scheme("corvane-app", [](std::string const&) {
        return SchemeResponse{.status = 200, .content_type = "text/html", .body = scheme_page, .headers = {}};
    });
    // This process prefers dark, as a person's dark desktop would make it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    Titles titles;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        EXPECT_TRUE(fw.create_window(hidden_window("light", ColorScheme::Light, titles)));
        EXPECT_TRUE(fw.create_window(hidden_window("dark", ColorScheme::Dark, titles)));
        EXPECT_TRUE(run_until([&] { return reported(titles, "light") && reported(titles, "dark"); }))
            << "the hidden pages did not report";
        EXPECT_EQ(titles.seen["light"].back(), "light");
        EXPECT_EQ(titles.seen["dark"].back(), "dark");
        EXPECT_EQ(fw.windows().size(), 2u);

        // The dark host ends: its window is gone; the light one draws on.
        auto hosts = look_hosts();
        EXPECT_EQ(hosts.size(), 2u);
        if (hosts.contains("dark")) ::kill(hosts["dark"], SIGKILL);
        EXPECT_TRUE(run_until([&] { return titles.destroyed["dark"] == 1; })) << "the window outlived its host";
        EXPECT_EQ(fw.windows().size(), 1u);
        EXPECT_EQ(titles.destroyed["light"], 0);

        // The next dark window starts a host of its own.
        EXPECT_TRUE(fw.create_window(hidden_window("dark again", ColorScheme::Dark, titles)));
        EXPECT_TRUE(run_until([&] { return reported(titles, "dark again"); })) << "no new host drew";
        EXPECT_EQ(titles.seen["dark again"].back(), "dark");

        fw.window("light")->close();
        EXPECT_EQ(titles.destroyed["light"], 1);
        fw.exit(0);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    created->reset();
    // Nothing the hosts started outlives the framework.
    EXPECT_TRUE(look_hosts().empty());
}

}  // namespace
}  // namespace corvane::platform
