// The GTK window framework on a real (virtual) display: a page served on a custom scheme calls
// the bridge, gets an answer given later from another thread, listens to an event, and every
// answer reaches it as data.

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "platform/gtk/gtk_framework.hpp"

namespace corvane::platform {
namespace {

constexpr char const* test_page = R"(<!doctype html><title>start</title><script>
const api = window.__CORVANE__;
const show = (text) => { document.title = text; };
api.invoke('later', { b: 1, a: [2] })
  .then((v) => show('answer:' + JSON.stringify(v)), (e) => show('error:' + JSON.stringify(e)));
window.__step = async () => {
  try { await api.invoke('refused_here', {}); } catch (e) { show('refused:' + JSON.stringify(e)); }
};
window.__listen = async () => {
  await api.listen('tick', (e) => show('event:' + JSON.stringify(e.payload)));
  show('listening');
};
</script>)";

// Answers "later" from another thread after the call returned; knows nothing else.
struct LateHandler : CommandHandler {
    std::vector<std::thread> threads;
    std::string args_seen;
    ~LateHandler() override {
        for (auto& t : threads)
            t.join();
    }
    bool invoke(CommandCall& call) override {
        if (call.name != "later")
            return false;
        args_seen = call.args;
        threads.emplace_back([reply = std::move(call.reply)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply.resolve(R"({"z":"</script>\u2028","a":[1,{"y":null}]})");
        });
        return true;
    }
};

TEST(GtkFramework, BridgeAnswersAndEventsReachThePageAsData) {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-gtk-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);

    auto created = gtk::create_framework("corvane-gtk-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    LateHandler handler;
    framework.register_uri_scheme("corvane-app", [](std::string const& address) {
        SchemeResponse response;
        if (address == "corvane-app://localhost/test.html") {
            response.content_type = "text/html";
            response.body = test_page;
        } else {
            response.status = 404;
        }
        return response;
    });
    framework.set_command_acl(CommandAcl({Grant{"local", {"main"}, "corvane-app://localhost"}}));
    framework.set_command_handler(&handler);

    std::vector<std::string> titles;
    std::vector<std::string> loads;
    framework.set_page_load_handler([&](Window&, std::string const& address, LoadStage stage) {
        loads.push_back((stage == LoadStage::Started ? "started " : "finished ") + address);
    });
    Window* window = nullptr;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/test.html";
        options.title = "corvane";
        options.width = 400;
        options.height = 300;
        options.on_document_title = [&](Window& w, std::string const& title) {
            titles.push_back(title);
            if (title.starts_with("answer:"))
                w.evaluate_script("window.__step()");
            else if (title.starts_with("refused:"))
                w.evaluate_script("window.__listen()");
            else if (title == "listening")
                std::thread([&w] { w.emit("tick", R"({"x":"');document.title='pwned';//"})"); }).join();
            else if (title.starts_with("event:"))
                fw.exit(0);
        };
        auto made = fw.create_window(std::move(options));
        if (!made)
            return std::unexpected(made.error().message);
        window = *made;
        g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0) << "the page did not finish its steps";
    EXPECT_EQ(handler.args_seen, R"({"b":1,"a":[2]})");
    EXPECT_EQ(titles, (std::vector<std::string>{
                          "start",
                          "answer:{\"z\":\"</script>\u2028\",\"a\":[1,{\"y\":null}]}",
                          "refused:\"Command refused_here not found\"",
                          "listening",
                          "event:{\"x\":\"');document.title='pwned';//\"}",
                      }));
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0], "started corvane-app://localhost/test.html");
    EXPECT_EQ(loads[1], "finished corvane-app://localhost/test.html");
    (void)window;
    std::filesystem::remove_all(dir);
}

// The menu bar's accelerators reach the menu handler with the entry's id.
TEST(GtkFramework, MenuAcceleratorSendsItsEntrysId) {
    auto created = gtk::create_framework("corvane-gtk-menu-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    framework.register_uri_scheme("corvane-app", [](std::string const&) {
        SchemeResponse response;
        response.content_type = "text/html";
        response.body = "<!doctype html><title>menu</title>";
        return response;
    });
    std::vector<std::string> chosen;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        Menu menu = default_menu("Corvane");
        insert_item(menu.submenus[0], 0, MenuItem::entry("new-card", "New Card", "CmdOrCtrl+Shift+N"));
        menu.submenus.push_back(MenuItem::submenu("go", "Go", {MenuItem::entry("go-back", "Back", "CmdOrCtrl+[")}));
        fw.set_menu(std::move(menu));
        fw.set_menu_event_handler([&](WindowFramework& f, MenuEvent const& event) {
            chosen.push_back(event.id);
            if (chosen.size() == 2)
                f.exit(0);
        });
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/menu.html";
        if (auto made = fw.create_window(std::move(options)); !made)
            return std::unexpected(made.error().message);
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            gtk_accel_groups_activate(G_OBJECT(it->data), GDK_KEY_n,
                                      static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
            gtk_accel_groups_activate(G_OBJECT(it->data), GDK_KEY_bracketleft, GDK_CONTROL_MASK);
        }
        g_list_free(toplevels);
        g_timeout_add_seconds(30, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0);
    EXPECT_EQ(chosen, (std::vector<std::string>{"new-card", "go-back"}));
}

} // namespace
} // namespace corvane::platform
