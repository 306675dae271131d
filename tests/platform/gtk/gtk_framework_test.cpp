// The GTK window framework on a real (virtual) display: a page served on a custom scheme calls
// the bridge, gets an answer given later from another thread, listens to an event, and every
// answer reaches it as data.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "../../support/scoped_environment.hpp"
#include "../../support/temp_folder.hpp"
#include "platform/gtk/gtk_framework.hpp"

namespace corvane::platform {
namespace {

// The page reports each step by its title, and the test answers a title by starting the next step.
// The call to later runs at load; __step and __listen are left on window for scripts sent in from
// the program. refused_here has no handler, so its rejection is the wanted result. Values go
// through JSON.stringify, so their exact text can be compared.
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
    // Kept so that the destructor can join them; a std::thread destroyed while joinable ends the
    // program.
    std::vector<std::thread> threads;
    std::string args_seen;
    ~LateHandler() override {
        for (auto& t : threads)
            t.join();
    }
    // Returning false leaves the call unanswered here; the page then gets "Command refused_here
    // not found", as the expected titles show.
    bool invoke(CommandCall& call) override {
        if (call.name != "later")
            return false;
        args_seen = call.args;
        // The reply is moved out of the call, which is the caller's object and need not live until
        // the thread wakes. mutable is there because the captured reply would be const otherwise.
        // The pause of 50 ms lets invoke return well before the answer is given.
        threads.emplace_back([reply = std::move(call.reply)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply.resolve(R"({"z":"</script>\u2028","a":[1,{"y":null}]})");
        });
        return true;
    }
};

// The run is a chain of titles: start, answer, refused, listening, event. From the answer on, each
// link is started by the callback on the one before, so a lost answer stalls the chain until the
// timeout ends the run with 3.
TEST(GtkFramework, BridgeAnswersAndEventsReachThePageAsData) {
    tests::TempFolder const dir("corvane-gtk-test");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());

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
    // The grant names the label and the origin that the window below is opened with, so they have
    // to be changed together.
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
        // The tick event is emitted from a second thread, joined on the spot: emit must therefore
        // return without waiting for this thread, which is blocked in the join. The second thread
        // holds w by reference, and the join keeps that valid.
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
        // A lambda without captures turns into the C callback GLib wants, so the framework travels
        // through the data pointer. Exit code 3 tells the timeout from the page's own end with 0.
        g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0) << "the page did not finish its steps";
    EXPECT_EQ(handler.args_seen, R"({"b":1,"a":[2]})");
    // The whole list is compared, so an extra title fails as well. Had the event's payload been
    // run as script, its quote could have closed a string and set the title to pwned; here it
    // arrives inside the value of x.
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
            // Ends the run on the second event; if one accelerator does nothing, the count stays
            // at one and the timeout gives 3.
            chosen.push_back(event.id);
            if (chosen.size() == 2)
                f.exit(0);
        });
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/menu.html";
        if (auto made = fw.create_window(std::move(options)); !made)
            return std::unexpected(made.error().message);
        // No key is pressed: the accelerators are activated on each toplevel directly, during
        // setup, so the test does not depend on keyboard focus. CmdOrCtrl is matched with the
        // Control mask here.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            gtk_accel_groups_activate(G_OBJECT(it->data), GDK_KEY_n,
                                      static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
            gtk_accel_groups_activate(G_OBJECT(it->data), GDK_KEY_bracketleft, GDK_CONTROL_MASK);
        }
        // The list belongs to the caller but the windows in it do not, so the list alone is freed.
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

// Calls WebKitGTK carries to the bridge that must not run as written: arguments JSON cannot
// carry, a name with a NUL or a lone surrogate, a 9 MiB argument, a 300-byte event name. Each
// settles with its refusal; "echo" runs only for the one good call.
constexpr char const* refusals_page = R"(<!doctype html><title>start</title><script>
const api = window.__CORVANE__;
const settle = (p) => p.then((v) => 'ok:' + JSON.stringify(v), (e) => 'err:' + (typeof e === 'string' ? e : String(e)));
(async () => {
  const out = [];
  out.push(await settle(api.invoke('echo', { a: 1 })));
  out.push(await settle(api.invoke('echo', 1n)));
  out.push(await settle(api.invoke('echo\u0000x', {})));
  out.push(await settle(api.invoke('echo\uD800', {})));
  out.push(await settle(api.invoke('echo', { s: 'x'.repeat(9 * 1024 * 1024) })));
  out.push(await settle(api.invoke('plugin:event|listen', { event: 'e'.repeat(300), handler: 1 })));
  out.push(await settle(api.invoke('a' + '\u{1F600}'.repeat(1 << 20), {})));
  out.push(await settle(api.invoke('echo', ['s-1'])));
  out.push(await settle(api.invoke('plugin:event|listen', ['e', 1])));
  document.title = 'done:' + JSON.stringify(out);
})();
</script>)";

struct EchoHandler : CommandHandler {
    std::vector<std::string> names;
    bool invoke(CommandCall& call) override {
        // Recorded before the name is checked, so names also holds calls that reached the handler
        // and were turned down.
        names.push_back(call.name);
        if (call.name != "echo")
            return false;
        call.reply.resolve(call.args);
        return true;
    }
};

// The page makes nine calls one after the other and writes all outcomes into one title. A call
// that never settles stops the page at its await, which ends in the timeout's exit code 3.
TEST(GtkFramework, EveryPageCallSettlesAndMangledOrOversizedCallsAreRefused) {
    tests::TempFolder const dir("corvane-gtk-refusals");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());
    auto created = gtk::create_framework("corvane-gtk-refusals-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    EchoHandler handler;
    framework.register_uri_scheme("corvane-app", [](std::string const&) {
        SchemeResponse response;
        response.content_type = "text/html";
        response.body = refusals_page;
        return response;
    });
    framework.set_command_acl(CommandAcl({Grant{"local", {"main"}, "corvane-app://localhost"}}));
    framework.set_command_handler(&handler);
    std::string done;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/refusals.html";
        options.on_document_title = [&](Window&, std::string const& title) {
            if (title.starts_with("done:")) {
                done = title.substr(5);
                fw.exit(0);
            }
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
    ASSERT_EQ(*ran, 0) << "some page call never settled";
    // The outcomes as the page wrote them: a JSON array of strings.
    std::vector<std::string> outcomes;
    // A small reader for an array of strings. at stands on an opening quote, the inner loop runs
    // to the closing one, and the last step moves past it so that the next search finds the
    // following item: in ["a","b"] the opening quotes are found at 1 and 5.
    for (std::size_t at = done.find('"'); at != std::string::npos; at = done.find('"', at)) {
        std::string item;
        for (++at; at < done.size() && done[at] != '"'; ++at) {
            if (done[at] == '\\' && at + 1 < done.size())
                ++at;
            item += done[at];
        }
        outcomes.push_back(item);
        ++at;
    }
    ASSERT_EQ(outcomes.size(), 9u) << done;
    EXPECT_EQ(outcomes[0], R"(ok:{"a":1})");
    // JSON.stringify throws on the BigInt 1n. The start of the message is compared and its tail
    // left open.
    EXPECT_TRUE(outcomes[1].starts_with("err:invalid args `args` for command `echo`: the arguments cannot be encoded"))
        << outcomes[1];
    EXPECT_EQ(outcomes[2], R"(err:Command echo\u0000x not found)");
    EXPECT_EQ(outcomes[3], R"(err:Command echo\ud800 not found)");
    // The string alone is 9 x 1048576 = 9437184 bytes, above the limit of 8388608, which is 8 MiB.
    EXPECT_EQ(outcomes[4], "err:invalid args `args` for command `echo`: the arguments are longer than 8388608 bytes");
    EXPECT_EQ(outcomes[5],
              "err:invalid args `event` for command `plugin:event|listen`: the event name is longer than 256 bytes");
    // A long name is shown by its start, cut where a character begins.
    std::string start = "a";
    // The name is one byte followed by characters of four bytes. The start that is kept has 1 + 15
    // x 4 = 61 bytes; a sixteenth character would make 65. The three bytes after it in the
    // expected text are an ellipsis in UTF-8.
    for (int i = 0; i < 15; ++i)
        start += "\xF0\x9F\x98\x80";
    EXPECT_EQ(outcomes[6], "err:Command " + start + "\xE2\x80\xA6 not found: its name is longer than 256 bytes");
    // Arguments that are not an object go on as written and read as an object without members.
    EXPECT_EQ(outcomes[7], R"(ok:["s-1"])");
    EXPECT_EQ(outcomes[8], "err:invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
                           "missing required key event");
    // Only the good calls ran "echo".
    EXPECT_EQ(std::count(handler.names.begin(), handler.names.end(), "echo"), 2);
}

// A worker that asks a question once the loop has ended gets no answer at once: no dialog shows
// and nothing waits for a loop that is gone.
// How each kind of answer settles the page's promise: a resolved JSON text becomes its value,
// a rejected one (an error object or a string) the rejection's value, a text that is not JSON a
// SyntaxError; large answers (which come in pieces, cut at commas or between characters of several bytes) and
// texts with quotes, backslashes and line separators come whole.
constexpr char const* settle_page = R"(<!doctype html><title>start</title><script>
const api = window.__CORVANE__;
const settle = (p) => p.then((v) => ({ ok: true, v }),
                             (e) => (e instanceof SyntaxError ? { ok: false, syntax: true } : { ok: false, v: e }));
(async () => {
  const out = {};
  for (const name of ['object', 'null', 'number', 'string', 'error_object', 'error_string', 'not_json', 'unknown'])
    out[name] = await settle(api.invoke(name, {}));
  const large = await settle(api.invoke('large', {}));
  out.large = { ok: large.ok, length: large.v.length, last: large.v[large.v.length - 1] };
  await api.invoke('large_back', large.v);
  const euros = await settle(api.invoke('euros', {}));
  out.euros = { ok: euros.ok, length: euros.v.length, whole: euros.v === 'x' + '\u20ac'.repeat(1000000) };
  await api.invoke('report', out);
})();
</script>)";

// The page asks for each kind of answer by name. large is filled by the test before the run, and
// large_back takes what the page sends back. report brings the page's summary and ends the run
// through framework, which therefore has to be set before the run starts.
struct AnswersHandler : CommandHandler {
    std::string large;
    std::string large_back;
    std::string reported;
    WindowFramework* framework = nullptr;
    bool invoke(CommandCall& call) override {
        auto const& name = call.name;
        if (name == "report") {
            reported = call.args;
            call.reply.resolve("null");
            framework->exit(0);
        } else if (name == "object") {
            call.reply.resolve(R"({"a":[1,{"b":"</script>\u2028\\\"q\""}],"c":null})");
        } else if (name == "null") {
            call.reply.resolve("null");
        } else if (name == "number") {
            call.reply.resolve("12.5");
        } else if (name == "string") {
            call.reply.resolve(R"("a \"quoted\" ' 1 0 text")");
        } else if (name == "error_object") {
            // Answered later, from another thread, as a command on the pool answers.
            std::thread([reply = std::move(call.reply)]() mutable {
                // The thread is detached, so nothing joins it. The page awaits this answer before
                // its next call, so report, which ends the run, cannot come before the reply is
                // given.
                reply.reject(R"({"code":"not-found","message":"No session x on this PC"})");
            }).detach();
        } else if (name == "error_string") {
            call.reply.reject(R"("invalid args `x` for command `y`: no")");
        } else if (name == "not_json") {
            // Not JSON: the page's parse of it fails, and settle turns the SyntaxError into the
            // flag syntax.
            call.reply.resolve("{oops");
        } else if (name == "large") {
            call.reply.resolve(large);
        } else if (name == "large_back") {
            large_back = call.args;
            call.reply.resolve("null");
        } else if (name == "euros") {
            // Pieces of a MiB cut this text in the middle of a character.
            std::string text = "\"x";
            // The quote and the x put the first euro sign at byte 2. With three bytes each, a cut
            // after 1048576 bytes leaves two bytes of a character before it and one behind.
            // Without the x that cut would fall exactly between two characters.
            for (int i = 0; i < 1'000'000; ++i) text += "\xE2\x82\xAC";
            call.reply.resolve(text + "\"");
        } else {
            return false;
        }
        return true;
    }
};

TEST(GtkFramework, EachAnswerSettlesThePagesPromiseAsItsJsonText) {
    tests::TempFolder const dir("corvane-gtk-answers");
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());
    auto created = gtk::create_framework("corvane-gtk-answers-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    AnswersHandler handler;
    handler.framework = &framework;
    handler.large = "[";
    // The same as the page's JSON.stringify writes it: the line separator as the character itself.
    std::string large_written = "[";
    // Both texts get the same items; they differ in the line separator, six escaped characters in
    // large and three bytes of UTF-8 in large_written. Items after the first bring their own
    // comma, so none trails. The answer comes to about 3.5 million bytes, enough for several
    // pieces of a MiB, and the shorter written form stays below the 8388608 bytes allowed for
    // arguments on the way back.
    for (int i = 0; i < 100'000; ++i) {
        std::string const start = (i == 0 ? "" : ",") + std::string(R"({"n":)") + std::to_string(i);
        handler.large += start + R"(,"t":"\" \\ \u2028 €"})";
        large_written += start + R"(,"t":"\" \\ )" "\xE2\x80\xA8" R"( €"})";
    }
    handler.large += "]";
    large_written += "]";
    framework.register_uri_scheme("corvane-app", [](std::string const&) {
        SchemeResponse response;
        response.content_type = "text/html";
        response.body = settle_page;
        return response;
    });
    framework.set_command_acl(CommandAcl({Grant{"local", {"main"}, "corvane-app://localhost"}}));
    framework.set_command_handler(&handler);
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/answers.html";
        if (auto made = fw.create_window(std::move(options)); !made)
            return std::unexpected(made.error().message);
        g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(*ran, 0) << "the page did not report";
    // The page's JSON.stringify writes a line separator as the character itself.
    auto const with_separators = [](std::string text) {
        // Each pass swaps six characters for three bytes. The search goes on from the same place;
        // the bytes put in do not hold the pattern, so the loop ends.
        for (std::size_t at = text.find("\\u2028"); at != std::string::npos; at = text.find("\\u2028", at))
            text.replace(at, 6, "\xE2\x80\xA8");
        return text;
    };
    // The keys stand in the order the page filled them in. The length of euros is 1000001, the x
    // and a million euro signs, as JavaScript counts UTF-16 units and not bytes. Of the large
    // answer the length and the last item are reported here; its whole text is compared through
    // large_back.
    EXPECT_EQ(handler.reported, with_separators(
              R"({"object":{"ok":true,"v":{"a":[1,{"b":"</script>\u2028\\\"q\""}],"c":null}},)"
              R"("null":{"ok":true,"v":null},"number":{"ok":true,"v":12.5},)"
              R"("string":{"ok":true,"v":"a \"quoted\" ' 1 0 text"},)"
              R"("error_object":{"ok":false,"v":{"code":"not-found","message":"No session x on this PC"}},)"
              R"("error_string":{"ok":false,"v":"invalid args `x` for command `y`: no"},)"
              R"("not_json":{"ok":false,"syntax":true},)"
              R"("unknown":{"ok":false,"v":"Command unknown not found"},)"
              R"("large":{"ok":true,"length":100000,"last":{"n":99999,"t":"\" \\ \u2028 €"}},)"
              R"("euros":{"ok":true,"length":1000001,"whole":true}})"));
    // The large answer came whole, every comma where its pieces met put back: the page writes
    // it again as it was written.
    EXPECT_TRUE(handler.large_back == large_written) << "the large answer came changed";
}

TEST(GtkFramework, AWorkersDialogAfterTheLoopEndedAnswersNone) {
    auto created = gtk::create_framework("corvane-gtk-ended-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    auto ran = framework.run([](WindowFramework& fw) -> std::expected<void, std::string> {
        // Posted, so the exit comes from within the loop; the worker below asks after run has
        // returned.
        fw.post([&fw] { fw.exit(0); });
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    // Two layers: the outer one says that ask has returned, the inner one holds the chosen button,
    // or nothing when no choice was made.
    std::optional<std::optional<std::string>> answer;
    std::thread worker([&] {
        answer = framework.dialogs().ask(MessageDialog{MessageKind::Info, "Update", "Restart now?", {"Restart"}});
    });
    worker.join();  // a hang here is the fault; the test's timeout reports it
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
}

// Closing a window while a dialog of the program holds the grab: GTK itself would drop the close;
// it reaches the window's handler once the dialog is answered, never before.
TEST(GtkFramework, ACloseWhileADialogIsOpenComesOnceTheDialogIsAnswered) {
    auto created = gtk::create_framework("corvane-gtk-dialog-close-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    framework.register_uri_scheme("corvane-app", [](std::string const&) {
        SchemeResponse response;
        response.content_type = "text/html";
        response.body = "<!doctype html><title>main</title>";
        return response;
    });
    // Shared by the callbacks on the loop and by the asker thread. The thread writes nothing but
    // answer, and the test reads that after the join, so there is no lock.
    struct Steps {
        WindowFramework* framework = nullptr;
        Window* main = nullptr;
        bool close_sent = false;
        bool answered = false;
        bool close_before_answer = false;
        int closes = 0;
        std::optional<std::optional<std::string>> answer;
        std::thread asker;
    } steps;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        steps.framework = &fw;
        WindowOptions options;
        options.label = "main";
        options.address = "corvane-app://localhost/main.html";
        // Exits on the first close whether it came early or late; close_before_answer, set just
        // before, is what tells the two apart afterwards.
        options.on_event = [&steps](Window&, WindowEvent const& event) {
            if (event.kind != WindowEventKind::CloseRequested) return;
            ++steps.closes;
            if (!steps.answered) steps.close_before_answer = true;
            steps.framework->exit(0);
        };
        auto made = fw.create_window(std::move(options));
        if (!made) return std::unexpected(made.error().message);
        steps.main = *made;
        // ask waits for the person's choice, so it runs off the loop's thread, which has to stay
        // free to show the dialog. framework is set before the thread starts.
        steps.asker = std::thread([&steps] {
            steps.answer = steps.framework->dialogs().ask(
                MessageDialog{MessageKind::Warning, "Switch to Max?", "Above your default.", {"Switch", "Cancel"}});
        });
        // Each tick looks at the screen: first the dialog appears, then the main window's close
        // goes in behind it, then the dialog is answered.
        g_timeout_add(50, [](gpointer data) -> gboolean {
            auto& s = *static_cast<Steps*>(data);
            GtkWidget* dialog = nullptr;
            GtkWidget* main = nullptr;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* it = toplevels; it != nullptr; it = it->next) {
                if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                    dialog = GTK_WIDGET(it->data);
                else if (gtk_widget_get_visible(GTK_WIDGET(it->data)))
                    main = GTK_WIDGET(it->data);
            }
            g_list_free(toplevels);
            // Waits until both are on screen and the main window has its GdkWindow, which the
            // event below needs as its target.
            if (dialog == nullptr || main == nullptr || gtk_widget_get_window(main) == nullptr)
                return G_SOURCE_CONTINUE;
            // One step per tick: the close goes in now and the answer follows about 50 ms later,
            // so the loop can meet the close while the dialog still holds the grab.
            if (!s.close_sent) {
                GdkEvent* event = gdk_event_new(GDK_DELETE);
                // gdk_event_free drops a reference to the event's window, so the event needs one
                // of its own. gdk_event_put queues a copy, which is why the original is freed
                // here.
                event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main)));
                event->any.send_event = TRUE;
                gdk_event_put(event);
                gdk_event_free(event);
                s.close_sent = true;
                return G_SOURCE_CONTINUE;
            }
            // Set before the response: the held close may be delivered while the response is
            // handled, and it would count as early otherwise.
            s.answered = true;
            gtk_dialog_response(GTK_DIALOG(dialog), 0);
            return G_SOURCE_REMOVE;
        }, &steps);
        g_timeout_add_seconds(30, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    // Joined before the assertions, since a failed ASSERT leaves the test and would destroy a
    // joinable thread. If the window could not be made the thread was never started, hence the
    // check.
    if (steps.asker.joinable()) steps.asker.join();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0) << "the close was lost";
    EXPECT_TRUE(steps.close_sent);
    EXPECT_FALSE(steps.close_before_answer);
    EXPECT_EQ(steps.closes, 1);
    ASSERT_TRUE(steps.answer.has_value());
    EXPECT_EQ(*steps.answer, std::optional<std::string>("Switch"));
}

// A signal's quit while a dialog is open (a logout while the person has not answered): the dialog
// closes as dismissed and the loop ends; a dialog asked after it shows nothing and answers none.
TEST(GtkFramework, ASignalWhileADialogIsOpenDismissesItAndEndsTheLoop) {
    // SIGTERM goes to the test's own process, so the framework has to take the signal: its default
    // action would end the whole test program.
    auto created = gtk::create_framework("corvane-gtk-dialog-signal-test");
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    struct Steps {
        WindowFramework* framework = nullptr;
        bool signalled = false;
        std::optional<std::optional<std::string>> answer;
        std::thread asker;
    } steps;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        steps.framework = &fw;
        steps.asker = std::thread([&steps] {
            steps.answer = steps.framework->dialogs().ask(
                MessageDialog{MessageKind::Warning, "Quit?", "Sessions are running.", {"Cancel", "Quit"}});
        });
        // Once the dialog is on screen, the program gets SIGTERM, as a logout sends it.
        g_timeout_add(50, [](gpointer data) -> gboolean {
            auto& s = *static_cast<Steps*>(data);
            bool shown = false;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* it = toplevels; it != nullptr; it = it->next)
                shown = shown || (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)));
            g_list_free(toplevels);
            // The dialog is asked for on another thread and may not be up yet, so the next tick
            // looks again.
            if (!shown) return G_SOURCE_CONTINUE;
            s.signalled = true;
            ::kill(::getpid(), SIGTERM);
            return G_SOURCE_REMOVE;
        }, &steps);
        // A hang detector: a quit that waits for the answer gets "Cancel" pressed here instead.
        g_timeout_add_seconds(30, [](gpointer) -> gboolean {
            // Pressing a button releases the asker, so the join below returns, and the fault shows
            // up as the answer Cancel in the last check.
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* it = toplevels; it != nullptr; it = it->next)
                if (GTK_IS_MESSAGE_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), 0);
            g_list_free(toplevels);
            return G_SOURCE_REMOVE;
        }, nullptr);
        return {};
    });
    if (steps.asker.joinable()) steps.asker.join();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0);
    EXPECT_TRUE(steps.signalled);
    ASSERT_TRUE(steps.answer.has_value());
    EXPECT_EQ(*steps.answer, std::nullopt) << "the dialog was answered: " << steps.answer->value_or("");
}

// The badge reaches the desktop's dock as the launcher signal, with the count, on the session
// bus (run under dbus-run-session); without a bus it stays silent and the program runs on.
struct BadgeSeen {
    std::string app_uri;
    std::optional<std::int64_t> count;
    std::optional<bool> visible;
    int updates = 0;
};

TEST(GtkBadge, TheDockSeesTheCountOnTheSessionBus) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no session bus: run under dbus-run-session";
    GError* error = nullptr;
    GDBusConnection* dock = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(dock, nullptr) << (error != nullptr ? error->message : "no bus");
    BadgeSeen seen;
    // No sender or path is named, so the signal is taken from whichever connection sends it. The
    // callback runs in the main context of the subscribing thread, that is while the framework's
    // loop runs, so seen needs no lock.
    guint subscription = g_dbus_connection_signal_subscribe(
        dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters, gpointer data) {
            auto* seen = static_cast<BadgeSeen*>(data);
            char const* uri = nullptr;
            GVariant* properties = nullptr;
            // &s lends a pointer into parameters, so the text is copied and not freed, while
            // @a{sv} gives a new reference, which the unref below releases.
            g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
            seen->app_uri = uri;
            gint64 count = 0;
            gboolean visible = FALSE;
            // The lookup gives FALSE for a key that is absent or of another type than x, a 64-bit
            // integer; either leaves count empty, which differs from a count of zero.
            seen->count = g_variant_lookup(properties, "count", "x", &count) ? std::optional<std::int64_t>(count)
                                                                               : std::nullopt;
            seen->visible = g_variant_lookup(properties, "count-visible", "b", &visible)
                                ? std::optional<bool>(visible != FALSE)
                                : std::nullopt;
            ++seen->updates;
            g_variant_unref(properties);
        },
        &seen, nullptr);

    gtk::FrameworkOptions options;
    options.desktop_id = "corvane-badge-test.desktop";
    auto created = gtk::create_framework("corvane-gtk-badge-test", std::move(options));
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;
    struct Step {
        WindowFramework* framework;
        BadgeSeen* seen;
        int phase = 0;  // 0: sending 7 until seen; 1: sending none until seen
    } step{&framework, &seen};
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        // Sent again until the dock has seen it: the dock's subscription reaches the bus on its own time.
        g_timeout_add(100, [](gpointer data) -> gboolean {
            auto* s = static_cast<Step*>(data);
            if (s->phase == 0 && s->seen->count == 7 && s->seen->visible == true)
                s->phase = 1;
            // In the tick that enters phase 1 visible is still true, so this does not hold yet and
            // the clearing is sent below; a later tick sees false. An absent value does not count
            // as cleared.
            if (s->phase == 1 && s->seen->visible == false) {
                s->framework->exit(0);
                return G_SOURCE_REMOVE;
            }
            s->framework->set_badge_count(s->phase == 0 ? std::optional<std::int64_t>(7) : std::nullopt);
            return G_SOURCE_CONTINUE;
        }, &step);
        g_timeout_add_seconds(30, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    // The subscription points at seen on this stack, so it has to end before the test does. It
    // comes ahead of the assertions, which may leave the test early.
    g_dbus_connection_signal_unsubscribe(dock, subscription);
    g_object_unref(dock);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0) << "the dock did not see the badge's count and its clearing (phase " << step.phase << ")";
    EXPECT_EQ(seen.app_uri, "application://corvane-badge-test.desktop");
}

TEST(GtkBadge, WithoutASessionBusTheBadgeIsSilent) {
    tests::TempFolder const dir("corvane-gtk-nobus");
    // Both variables matter: without an address GLib looks for a socket named bus under
    // XDG_RUNTIME_DIR, and the new folder has none.
    tests::ScopedEnvironment const no_bus({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                          {"XDG_RUNTIME_DIR", dir.path().string()}});
    auto created = gtk::create_framework("corvane-gtk-nobus-test");
    ASSERT_TRUE(created) << created.error().message;
    auto ran = (**created).run([](WindowFramework& fw) -> std::expected<void, std::string> {
        fw.set_badge_count(3);
        fw.set_badge_count(std::nullopt);
        // Posted after both badge calls, so reaching it shows that neither of them stopped the
        // program.
        fw.post([&fw] { fw.exit(0); });
        return {};
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 0);
}

} // namespace
} // namespace corvane::platform
