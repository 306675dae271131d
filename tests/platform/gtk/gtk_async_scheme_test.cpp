// A scheme answered off the main thread on a real (virtual) display: the page and a resource it
// fetches are answered later from other threads, with their own headers.

#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "../../support/scoped_environment.hpp"
#include "../../support/temp_folder.hpp"
#include "platform/gtk/gtk_framework.hpp"

namespace corvane::platform {
namespace {

// The title is the page's way to report: it joins the fetch's status, its Cache-Control header and
// its body, so one string shows that all three arrived. A rejected fetch ends in a title too,
// which saves waiting for the timeout.
constexpr char const* async_page = R"(<!doctype html><title>start</title><script>
fetch('/data.txt').then(async (r) => {
  document.title = 'fetched:' + r.status + ':' + r.headers.get('Cache-Control') + ':' + (await r.text());
}, (e) => { document.title = 'failed:' + e; });
</script>)";

TEST(GtkFramework, AsyncSchemeAnswersFromOtherThreadsWithHeaders) {
    tests::TempFolder const dir("corvane-gtk-async");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());
    auto created = gtk::create_framework("corvane-gtk-async-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;

    // Guards threads, which the scheme handler fills and the end of the test joins.
    std::mutex mutex;
    std::vector<std::thread> threads;
    framework.register_async_uri_scheme("corvane-page", [&](std::string const& address, SchemeResponder respond) {
        std::lock_guard lock(mutex);
        // The thread may outlast the handler's call, so it takes its own copy of the address and
        // owns the responder.
        threads.emplace_back([address, respond = std::move(respond)] {
            SchemeResponse response;
            if (address == "corvane-page://localhost/page.html") {
                response.content_type = "text/html";
                response.body = async_page;
            } else if (address == "corvane-page://localhost/data.txt") {
                response.content_type = "text/plain";
                response.body = "data";
                response.headers = {{"Cache-Control", "no-store"}};
            } else {
                response.status = 404;
            }
            respond(std::move(response));
        });
    });

    std::vector<std::string> titles;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-page://localhost/page.html";
        options.on_document_title = [&](Window&, std::string const& title) {
            titles.push_back(title);
            if (title.starts_with("fetched:") || title.starts_with("failed:")) fw.exit(0);
        };
        auto made = fw.create_window(std::move(options));
        if (!made) return std::unexpected(made.error().message);
        // Exit code 3 marks a page that never reported, apart from the 0 that the title callback
        // gives.
        g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    {
        // Joined before the result is asserted: a failed ASSERT returns from the test, and
        // destroying a joinable std::thread ends the program.
        std::lock_guard lock(mutex);
        for (auto& t : threads) t.join();
    }
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0);
    ASSERT_FALSE(titles.empty());
    // The last title is compared, as the page's own start title may come before it. The handler
    // sets no status for data.txt, so 200 is the response's default.
    EXPECT_EQ(titles.back(), "fetched:200:no-store:data");
}

} // namespace
} // namespace corvane::platform
