#include "platform/gtk/gtk_window.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/text_reader.hpp"
#include "platform/gtk/gtk_framework_impl.hpp"
#include "platform/gtk/glib_hand_over.hpp"
#include "platform/gtk/gtk_menu.hpp"
#include "platform/window/page_api.hpp"

namespace corvane::platform::gtk {

namespace {

// A hidden page resolves no names ahead of a load. WebKitGTK deprecated the setting in 2.48;
// where an engine still reads it, it is off, and the hidden context's proxy keeps the page off
// the network either way.
void turn_off_dns_prefetching(WebKitWebView* view) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_settings_set_enable_dns_prefetching(webkit_web_view_get_settings(view), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// A document the person leaves is dropped, never kept to come back through Back or Forward: a
// page restored from the engine's page cache would come back without the listeners its window
// forgot when the next document came (events would stop reaching it, with no error), with the
// answers that came while it was away lost and a long answer's pieces never joined, and with
// none of the events of the time between. Loaded again, the page starts whole: it reads the
// state afresh and listens again.
void keep_out_of_page_cache(WebKitWebView* view) {
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkFramework& framework, WindowOptions options, WebKitWebContext* context)
    : m_framework(framework), m_options(std::move(options)) {
    m_content = webkit_user_content_manager_new();
    auto add_script = [&](std::string_view source, char const* world) {
        std::string text(source);
        WebKitUserScript* script =
            world == nullptr
                ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                   nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
    };
    bool const hidden = m_options.hidden.has_value();
    if (hidden) {
        // A hidden page reaches nothing native: its only script is the init script.
        if (!m_options.init_script.empty())
            add_script(m_options.init_script, nullptr);
    } else {
        std::string const world(bridge_world);
        std::string const handler(bridge_handler);
        // The page's API first, so the window's init script can use it; the relay lives in the
        // framework's own world, the only one that holds the message handler.
        add_script(page_api_script(), nullptr);
        if (!m_options.init_script.empty())
            add_script(m_options.init_script, nullptr);
        add_script(bridge_relay_script(), world.c_str());
        webkit_user_content_manager_register_script_message_handler_with_reply(m_content, handler.c_str(),
                                                                               world.c_str());
        g_signal_connect(m_content, ("script-message-with-reply-received::" + handler).c_str(),
                         G_CALLBACK(on_script_message), this);
    }

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          m_content, nullptr));
    if (!hidden)
        keep_out_of_page_cache(m_view);
    watch_navigation();
    g_signal_connect(m_view, "notify::title", G_CALLBACK(on_title), this);

    if (hidden) {
        m_owned_context = context;
        turn_off_dns_prefetching(m_view);
        // Laid out and running timers, never mapped on screen: no taskbar entry, no focus.
        m_window = gtk_offscreen_window_new();
        gtk_widget_set_can_focus(GTK_WIDGET(m_view), FALSE);
        gtk_widget_set_size_request(GTK_WIDGET(m_view), m_options.width, m_options.height);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
        gtk_widget_show_all(m_window);
        webkit_web_view_load_uri(m_view, m_options.address.c_str());
        return;
    }

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), m_options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), m_options.width, m_options.height);
    if (m_options.min_width > 0 || m_options.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = m_options.min_width;
        geometry.min_height = m_options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // The application's menu bar above the page, when the application has a menu.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (m_framework.m_menu) {
        GtkAccelGroup* accels = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(m_window), accels);
        gtk_box_pack_start(GTK_BOX(box), build_menu_bar(m_framework, *m_framework.m_menu, accels), FALSE, FALSE, 0);
        g_object_unref(accels);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);

    webkit_web_view_load_uri(m_view, m_options.address.c_str());
}

GtkShellWindow::~GtkShellWindow() {
    *m_alive = false;
    if (m_window != nullptr) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_signal_handlers_disconnect_by_data(m_view, this);
        gtk_widget_destroy(m_window);
    }
    if (m_content != nullptr) {
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_object_unref(m_content);
    }
    if (m_owned_context != nullptr)
        g_object_unref(m_owned_context);
}

void GtkShellWindow::evaluate_script(std::string const& script) {
    if (std::this_thread::get_id() != m_framework.main_thread()) {
        post_to_main([alive = m_alive, this, script] {
            if (*alive)
                evaluate_script(script);
        });
        return;
    }
    if (m_view != nullptr)
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
}

void GtkShellWindow::navigate(std::string const& address) {
    if (m_view != nullptr)
        webkit_web_view_load_uri(m_view, address.c_str());
}

std::expected<std::string, WindowError> GtkShellWindow::current_address() const {
    if (m_view == nullptr)
        return std::unexpected(WindowError::window_gone());
    char const* uri = webkit_web_view_get_uri(m_view);
    return std::string(uri != nullptr ? uri : "");
}

std::expected<bool, WindowError> GtkShellWindow::is_focused() const {
    if (m_window == nullptr)
        return std::unexpected(WindowError::window_gone());
    return gtk_window_is_active(GTK_WINDOW(m_window)) != FALSE;
}

std::expected<bool, WindowError> GtkShellWindow::is_fullscreen() const {
    if (m_window == nullptr)
        return std::unexpected(WindowError::window_gone());
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    if (gdk == nullptr)
        return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkShellWindow::show() {
    if (m_window != nullptr && !m_options.hidden)
        gtk_widget_show_all(m_window);
}

void GtkShellWindow::set_focus() {
    m_framework.log_window_request(m_options.label, "focus");
    if (m_window != nullptr && !m_options.hidden)
        gtk_window_present(GTK_WINDOW(m_window));
}

void GtkShellWindow::unminimize() {
    m_framework.log_window_request(m_options.label, "unminimize");
    if (m_window != nullptr)
        gtk_window_deiconify(GTK_WINDOW(m_window));
}

void GtkShellWindow::set_title(std::string const& title) {
    if (m_window != nullptr)
        gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
}

void GtkShellWindow::close() {
    if (m_window != nullptr)
        gtk_widget_destroy(m_window);
}

void GtkShellWindow::emit(std::string const& event, std::string const& payload_json) {
    if (std::this_thread::get_id() != m_framework.main_thread()) {
        post_to_main([alive = m_alive, this, event, payload_json] {
            if (*alive)
                emit(event, payload_json);
        });
        return;
    }
    if (m_view == nullptr || !listeners().listens(event))
        return;
    std::string const script =
        fmt::format("window.{}({});", deliver_function, json_quote(event_message(event, payload_json)));
    std::string const world(bridge_world);
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkShellWindow::start_dragging() {
    if (m_window == nullptr)
        return;
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShellWindow::on_title(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    char const* title = webkit_web_view_get_title(self->m_view);
    if (self->m_options.on_document_title)
        self->m_options.on_document_title(*self, title != nullptr ? title : "");
}

namespace {

// A string value's text read with its length (a NUL inside stays in the text).
std::string string_text(JSCValue* string) {
    GBytes* bytes = jsc_value_to_string_as_bytes(string);
    gsize size = 0;
    auto const* data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
    std::string out(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

// A string member's text, or none when the member is not a string.
std::optional<std::string> string_property(JSCValue* object, char const* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (value != nullptr && jsc_value_is_string(value))
        out = string_text(value);
    if (value != nullptr)
        g_object_unref(value);
    return out;
}

// The first `units` UTF-16 units of a string member, sliced by the engine (in the message's own
// context, which no page script reaches) so that only they are copied; none when the member is
// not a string.
std::optional<std::string> string_property_start(JSCValue* object, char const* name, std::size_t units) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (value != nullptr && jsc_value_is_string(value)) {
        JSCValue* start = jsc_value_object_invoke_method(value, "slice", G_TYPE_UINT, 0u, G_TYPE_UINT,
                                                         static_cast<guint>(units), G_TYPE_NONE);
        if (start != nullptr && jsc_value_is_string(start))
            out = string_text(start);
        if (start != nullptr)
            g_object_unref(start);
    }
    if (value != nullptr)
        g_object_unref(value);
    return out;
}

// Whether a string member is longer than `limit` in UTF-16 units, asked of the engine without
// copying the text (its UTF-8 form is at least as long).
bool string_longer_than(JSCValue* object, char const* name, std::size_t limit) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    bool longer = false;
    if (value != nullptr && jsc_value_is_string(value)) {
        JSCValue* length = jsc_value_object_get_property(value, "length");
        longer = length != nullptr && jsc_value_is_number(length) &&
                 jsc_value_to_double(length) > static_cast<double>(limit);
        if (length != nullptr)
            g_object_unref(length);
    }
    if (value != nullptr)
        g_object_unref(value);
    return longer;
}

} // namespace

namespace {

// A long answer in pieces of at most this many bytes.
constexpr std::size_t answer_piece_bytes = std::size_t{1} << 20;

// Lets go of a long answer's text off the main loop: a text of tens of megabytes goes back to the
// system page by page, which the loop should not wait for. GLib's own worker threads take it.
void free_text_off_the_loop(gpointer data) {
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, data, nullptr);
    handed_over_to_glib(data);
    g_task_run_in_thread(task, [](GTask* done, gpointer, gpointer text, GCancellable*) {
        taken_over_from_glib(text);
        delete static_cast<std::string*>(text);
        g_task_return_boolean(done, TRUE);
    });
    g_object_unref(task);
}

// The pieces of one long answer, made on the answering thread, and the reply they end with.
struct PiecedAnswer {
    WebKitScriptMessageReply* reply = nullptr;
    std::vector<GVariant*> pieces;  // the arguments of each call of the relay's piece function
    std::size_t next = 0;
    std::string last;  // the reply's text: "2{number} {count}"
    std::uint64_t document = 0;  // the document that asked: no piece goes to a later one

    PiecedAnswer() = default;
    PiecedAnswer(PiecedAnswer const&) = delete;
    PiecedAnswer& operator=(PiecedAnswer const&) = delete;
    ~PiecedAnswer() {
        for (GVariant* piece : pieces)
            if (piece != nullptr)
                g_variant_unref(piece);
    }

    // The answer cut where characters begin; none when it is not UTF-8 or holds a NUL, which no
    // string of the engine's arguments can carry (it then goes whole). The whole text is checked
    // once, here: each piece then becomes a string from its bytes as they are, where the string's
    // own constructor would check them again.
    //
    // A piece is a string of the engine's arguments, which must end with a NUL: most pieces end
    // where the text has a comma, the comma made the piece's NUL and put back by the relay, so
    // that they share the answer's bytes and nothing is copied. Only a piece with no comma in its
    // second half is a copy of its own. The text goes, off the main loop, once its last piece
    // has been sent.
    static std::unique_ptr<PiecedAnswer> cut(std::string&& answer, WebKitScriptMessageReply* reply) {
        if (std::memchr(answer.data(), '\0', answer.size()) != nullptr || !json::detail::utf8_valid(answer))
            return nullptr;
        static std::atomic<std::uint64_t> numbers{0};
        std::uint64_t const number = ++numbers;
        auto made = std::make_unique<PiecedAnswer>();
        made->reply = reply;
        auto* owned = new std::string(std::move(answer));
        std::string& text = *owned;
        // The text with the NUL that ends it, which the last piece takes.
        GBytes* whole = g_bytes_new_with_free_func(text.data(), text.size() + 1, free_text_off_the_loop, owned);
        auto const add = [&](GBytes* bytes, bool comma) {
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&arguments, "{sv}", "number", g_variant_new_double(static_cast<double>(number)));
            g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
            // A number: the engine takes no boolean argument.
            g_variant_builder_add(&arguments, "{sv}", "comma", g_variant_new_double(comma ? 1 : 0));
            g_bytes_unref(bytes);
            made->pieces.push_back(g_variant_ref_sink(g_variant_builder_end(&arguments)));
        };
        for (std::size_t at = 0; at < text.size();) {
            if (text.size() - at <= answer_piece_bytes) {
                add(g_bytes_new_from_bytes(whole, at, text.size() + 1 - at), false);
                break;
            }
            std::size_t const half = answer_piece_bytes / 2;
            if (auto const* comma = static_cast<char*>(memrchr(text.data() + at + half, ',', answer_piece_bytes - half))) {
                std::size_t const end = static_cast<std::size_t>(comma - text.data());
                text[end] = '\0';
                add(g_bytes_new_from_bytes(whole, at, end + 1 - at), true);
                at = end + 1;
                continue;
            }
            std::size_t end = at + answer_piece_bytes;
            while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
            std::size_t const size = end - at;
            auto* bytes = static_cast<char*>(g_malloc(size + 1));
            std::memcpy(bytes, text.data() + at, size);
            bytes[size] = '\0';
            add(g_bytes_new_take(bytes, size + 1), false);
            at = end;
        }
        g_bytes_unref(whole);
        made->last = fmt::format("2{} {}", number, made->pieces.size());
        return made;
    }
};

void send_pieces(std::shared_ptr<PiecedAnswer> answer, GtkShellWindow* window, std::shared_ptr<bool> alive,
                 std::thread::id main_thread);

// The next turn of a long answer runs on the main loop after everything else that is ready: the
// engine's own messages (other pages' calls among them) and redraws come before each piece. At
// the default priority, a piece always ready would keep every source below it from running until
// the last piece was sent.
void post_next_piece(std::shared_ptr<PiecedAnswer> answer, GtkShellWindow* window, std::shared_ptr<bool> alive,
                     std::thread::id main_thread) {
    post_to_main(
        [answer = std::move(answer), window, alive = std::move(alive), main_thread]() mutable {
            send_pieces(std::move(answer), window, std::move(alive), main_thread);
        },
        G_PRIORITY_DEFAULT_IDLE);
}

// Hands the next piece to the page, then posts itself again; after the last, the reply.
void send_pieces(std::shared_ptr<PiecedAnswer> answer, GtkShellWindow* window, std::shared_ptr<bool> alive,
                 std::thread::id main_thread) {
    if (std::this_thread::get_id() != main_thread) {
        post_next_piece(std::move(answer), window, std::move(alive), main_thread);
        return;
    }
    if (*alive && window->web_view() != nullptr && window->documents() == answer->document &&
        answer->next < answer->pieces.size()) {
        static std::string const body = fmt::format("window.{}(number, text, comma);", piece_function);
        std::string const world(bridge_world);
        GVariant* piece = std::exchange(answer->pieces[answer->next++], nullptr);
        webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(),
                                                       static_cast<gssize>(body.size()), piece, world.c_str(),
                                                       nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(piece);
        post_next_piece(std::move(answer), window, std::move(alive), main_thread);
        return;
    }
    // All sent (or the page is gone or replaced, and then the reply only lets go).
    webkit_script_message_reply_return_error_message(answer->reply, answer->last.c_str());
    webkit_script_message_reply_unref(answer->reply);
}

}  // namespace

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    std::optional<std::string> origin, name, args;
    bool oversized = false;
    if (jsc_value_is_object(value)) {
        origin = string_property(value, "origin");
        // A name past its limit is refused by its start alone, and only the start is copied: each
        // UTF-16 unit is at least one byte of UTF-8, so two units past the limit still make a name
        // past it in bytes even when the cut parts a surrogate pair. The arguments are not read.
        bool const long_name = string_longer_than(value, "cmd", max_command_name);
        name = long_name ? string_property_start(value, "cmd", max_command_name + 2) : string_property(value, "cmd");
        oversized = (name && name->size() > max_command_name) || string_longer_than(value, "args", max_call_text);
        args = oversized ? std::optional<std::string>("") : string_property(value, "args");
    }
    if (!origin || !name || !args) {
        // GCC 12 at -O3 sees an impossible length in the inlined string insert (GCC bug 105545).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
        std::string const text = "0" + json_quote("the call is not a command call");
#pragma GCC diagnostic pop
        webkit_script_message_reply_return_error_message(reply, text.c_str());
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    auto main_thread = self->m_framework.main_thread();
    Reply answer(*name, [reply, main_thread, self, alive = self->m_alive,
                         document = self->m_documents](Reply::Outcome outcome, std::string text) {
        // A long answer goes to the page in pieces, one per turn of the main loop, so that no
        // other call's answer waits behind all of it.
        if (outcome == Reply::Outcome::Resolved && text.size() > answer_piece_bytes)
            if (auto pieces = PiecedAnswer::cut(std::move(text), reply)) {
                pieces->document = document;
                send_pieces(std::shared_ptr<PiecedAnswer>(std::move(pieces)), self, alive, main_thread);
                return;
            }
        // Both outcomes travel as the reply's error message, its first character telling which it
        // is: the text then crosses to the page's process as it is, never made into an engine
        // string here on the main loop (a long answer held the loop a tenth of a second that way).
        // The mark is put in front on the answering thread.
        text.insert(text.begin(), outcome == Reply::Outcome::Resolved ? '1' : '0');
        auto deliver = [reply, text = std::move(text)] {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
            webkit_script_message_reply_unref(reply);
        };
        if (std::this_thread::get_id() == main_thread)
            deliver();
        else
            post_to_main(std::move(deliver));
    });
    if (oversized) {
        self->m_framework.bridge().refuse_oversized(*self, CallFrame::Top, *origin, *name, std::move(answer));
        return TRUE;
    }
    // Only the top frame's document holds the relay, so every call that reaches here is the top frame's.
    self->m_framework.bridge().handle(*self, CallFrame::Top, *origin, *name, std::move(*args), std::move(answer));
    return TRUE;
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->raise(WindowEventKind::CloseRequested);
    return TRUE; // the shell decides; the window stays until it is closed
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->m_window = nullptr;
    self->m_view = nullptr;
    *self->m_alive = false;
    self->raise(WindowEventKind::Destroyed);
    self->m_framework.forget(self);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->raise(WindowEventKind::Focused);
    return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->raise(WindowEventKind::Unfocused);
    return FALSE;
}

gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0)
        static_cast<GtkShellWindow*>(data)->raise(WindowEventKind::Resized);
    return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event->width != self->m_width || event->height != self->m_height) {
        self->m_width = event->width;
        self->m_height = event->height;
        self->raise(WindowEventKind::Resized);
    }
    return FALSE;
}

} // namespace corvane::platform::gtk
