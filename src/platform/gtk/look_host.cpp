/*
 * Runs a child process that draws windows in a chosen colour scheme and stands in for them here,
 * one RemoteLookWindow to each. Both sides talk over one socket in JSON objects, one to a line.
 * Calls on a window pass through LookHost::send() into a queue that flush() empties as far as the
 * socket allows. What the host writes is cut into lines, decoded and given to handle(), which
 * finds the window by its label and runs its callbacks. Work that may finish late holds a shared
 * alive flag and checks it before touching its object.
 */
#include "platform/gtk/look_host.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/gtk/gtk_framework_impl.hpp"
#include "platform/log/log_lines.hpp"

namespace corvane::platform::gtk {

using nlohmann::json;

// --- Lines and messages --------------------------------------------------------------------

std::vector<std::string> LineBuffer::add(std::string_view bytes) {
    // A message may arrive in several reads, so the unfinished tail stays in m_pending between
    // calls: "ab" returns nothing, then "c\nd" returns "abc" and keeps "d".
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        auto const end = bytes.find('\n');
        std::string_view const piece = bytes.substr(0, end);
        if (!m_skipping) m_pending.append(piece);
        // Checked before the newline is looked at, so a message over the limit is dropped even
        // when its end came in the same read.
        if (m_pending.size() > look_host_line_limit) {
            log_line(fmt::format("[window] a look host message of more than {} bytes was dropped", look_host_line_limit));
            m_pending.clear();
            m_pending.shrink_to_fit();
            // The rest of the dropped message is still to come; without this flag its tail would
            // be taken for a message of its own.
            m_skipping = true;
        }
        if (end == std::string_view::npos) break;
        if (!m_skipping) lines.push_back(std::move(m_pending));
        // The string may just have been moved from, so it is cleared before the next line is
        // appended to it.
        m_pending.clear();
        m_skipping = false;
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

namespace look_host_codec {

// Compact output escapes line breaks inside strings, so the one raw newline is the terminator that
// LineBuffer splits at.
std::string encode(json const& message) {
    // Invalid UTF-8 in a title or an address is replaced rather than ending the exchange.
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<json> decode(std::string const& line) {
    // With exceptions off, malformed text gives a discarded value instead of throwing into the
    // GLib callback that reads the socket.
    auto value = json::parse(line, nullptr, false);
    // handle() reads "op" as a string without a test of its own and relies on this check.
    if (value.is_discarded() || !value.is_object() || !value.contains("op") || !value["op"].is_string())
        return std::nullopt;
    return value;
}

// A response body can hold arbitrary bytes, which a JSON string can't carry unchanged.
std::string base64(std::string_view bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<guchar const*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::string unbase64(std::string const& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    // Built from the length, not up to a terminator, because decoded bytes may contain zeros.
    std::string out(reinterpret_cast<char const*>(bytes), length);
    g_free(bytes);
    return out;
}

json response_message(std::uint64_t seq, SchemeResponse const& response) {
    // An array of pairs, not an object, keeps the order of the headers and lets a name occur
    // twice.
    json headers = json::array();
    for (auto const& [name, value] : response.headers)
        headers.push_back(json::array({name, value}));
    return json{{"op", "response"},
                {"seq", seq},
                {"status", response.status},
                {"type", response.content_type},
                {"headers", std::move(headers)},
                {"body", base64(response.body)}};
}

SchemeResponse response_of(json const& message) {
    SchemeResponse response;
    // A message without a status reads as a server error, so an incomplete answer doesn't pass for
    // a success.
    response.status = message.value("status", 500);
    response.content_type = message.value("type", std::string());
    response.body = unbase64(message.value("body", std::string()));
    // A malformed header entry is skipped by itself; the well-formed ones around it are kept.
    if (auto it = message.find("headers"); it != message.end() && it->is_array())
        for (auto const& pair : *it)
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                response.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    return response;
}

}  // namespace look_host_codec

std::filesystem::path default_look_host() {
    std::error_code error;
    // The link names the running executable's real file, so the host is found beside it even when
    // the program was started through a symlink.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "corvane-look-host";
    return self.parent_path() / "corvane-look-host";
}

std::string_view scheme_name(ColorScheme scheme) { return scheme == ColorScheme::Dark ? "dark" : "light"; }

// --- The stand-in window -------------------------------------------------------------------

RemoteLookWindow::RemoteLookWindow(LookHost& host, WindowOptions options)
    : m_host(&host), m_options(std::move(options)), m_address(m_options.address) {}

void RemoteLookWindow::evaluate_script(std::string const& script) {
    if (std::this_thread::get_id() != m_host->framework().main_thread()) {
        // The flag is copied into the task and outlives the window; if the window ends before the
        // task runs, the script is dropped and the stale pointer is never followed.
        post_to_main([alive = m_token, this, script] {
            if (*alive) evaluate_script(script);
        });
        return;
    }
    if (m_alive) m_host->send(json{{"op", "evaluate"}, {"label", m_options.label}, {"script", script}});
}

void RemoteLookWindow::navigate(std::string const& address) {
    if (!m_alive) return;
    // Recorded when asked for, not when loaded, so current_address() can answer without a round
    // trip to the host.
    m_address = address;
    m_host->send(json{{"op", "navigate"}, {"label", m_options.label}, {"address", address}});
}

std::expected<std::string, WindowError> RemoteLookWindow::current_address() const {
    if (!m_alive) return std::unexpected(WindowError::window_gone());
    return m_address;
}

std::expected<bool, WindowError> RemoteLookWindow::is_focused() const {
    if (!m_alive) return std::unexpected(WindowError::window_gone());
    // handle() takes no message about focus or fullscreen, so both answers are fixed for a living
    // window.
    return false;
}

std::expected<bool, WindowError> RemoteLookWindow::is_fullscreen() const {
    if (!m_alive) return std::unexpected(WindowError::window_gone());
    return false;
}

void RemoteLookWindow::close() {
    if (!m_alive) return;
    m_host->send(json{{"op", "close"}, {"label", m_options.label}});
    // The window counts as destroyed at once, without waiting for the host to confirm.
    gone();
}

void RemoteLookWindow::gone() {
    if (!m_alive) return;
    // Cleared before the callback below, so a handler that calls close() or navigate() on this
    // window does nothing and Destroyed is raised once.
    m_alive = false;
    *m_token = false;
    // The label is released before Destroyed is raised, so a handler may open another window under
    // the same one.
    m_host->forget(*this);
    if (m_options.on_event) m_options.on_event(*this, WindowEvent{WindowEventKind::Destroyed});
    // Must stay last: nothing here may touch the window once the framework has let go of it.
    m_host->framework().forget_remote(this);
}

// --- The host process ----------------------------------------------------------------------

namespace look_host_codec {

// These numbers travel between the two processes, so this function and frame_scope_of() must
// change together, and the host with them.
int scope_value(FrameScope scope) {
    switch (scope) {
    case FrameScope::Top: return 0;
    case FrameScope::Sub: return 1;
    case FrameScope::Unknown: return 2;
    }
    return 2;
}

FrameScope frame_scope_of(int value) {
    switch (value) {
    case 0: return FrameScope::Top;
    case 1: return FrameScope::Sub;
    // A number without a meaning here, such as 7, reads as Unknown and not as a top frame.
    default: return FrameScope::Unknown;
    }
}

int navigation_value(NavigationDecision decision) {
    switch (decision) {
    case NavigationDecision::Proceed: return 0;
    case NavigationDecision::Cancel: return 1;
    case NavigationDecision::Defer: return 2;
    }
    // A value outside the enumeration cancels, as navigation_of() does for an unknown number: when
    // in doubt, nothing loads.
    return 1;
}

NavigationDecision navigation_of(int value) {
    switch (value) {
    case 0: return NavigationDecision::Proceed;
    case 2: return NavigationDecision::Defer;
    default: return NavigationDecision::Cancel;
    }
}

}  // namespace look_host_codec

std::expected<std::unique_ptr<LookHost>, WindowError> LookHost::start(GtkFramework& framework,
                                                                      std::filesystem::path const& program,
                                                                      ColorScheme scheme,
                                                                      std::vector<std::string> const& sync_schemes,
                                                                      std::vector<std::string> const& async_schemes) {
    std::string const path = program.string();
    // In a job of its own like every child, so that its web engine's processes end with it and
    // with the program (the guardian knows the job); one socket serves both of the host's
    // streams: a write to a host that ended fails with EPIPE instead of raising SIGPIPE in a
    // program that may not ignore it.
    auto child = platform::spawn(platform::SpawnRequest{.program = path,
                                                        .args = {std::string(scheme_name(scheme))},
                                                        .environment = platform::current_environment(),
                                                        .stdin_mode = platform::Stdio::Socket,
                                                        .stdout_mode = platform::Stdio::Socket,
                                                        .stderr_mode = platform::Stdio::Inherit});
    if (!child)
        return std::unexpected(
            WindowError::because(fmt::format("the look host {} did not start: {}", path, child.error().message())));
    // Taken out before the child is moved below; from here the LookHost owns the descriptor and
    // closes it in its destructor.
    int const socket = child->take_stdout().release();
    std::unique_ptr<LookHost> host(new LookHost(framework, std::move(*child), socket));
    // Sent before the caller gets the host, so it precedes every "open" in the queue.
    host->send(json{{"op", "schemes"}, {"sync", sync_schemes}, {"async", async_schemes}});
    return host;
}

LookHost::LookHost(GtkFramework& framework, platform::ChildProcess child, int socket)
    : m_framework(framework), m_child(std::move(child)), m_socket(socket) {
    ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
    // The channel serves only to watch the descriptor; reads and writes go to the socket directly,
    // past the channel's own buffering.
    m_channel = g_io_channel_unix_new(m_socket);
    m_read_watch = g_io_add_watch(m_channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
}

LookHost::~LookHost() {
    // Only the framework's end destroys a host whose windows still draw; they go with it.
    *m_alive = false;
    // Dropped without gone(), so no Destroyed event is raised on this path.
    m_windows.clear();
    // Both watches hold a raw pointer to this object and must go before it does. Zero means that
    // the watch has already ended.
    if (m_read_watch != 0) g_source_remove(m_read_watch);
    if (m_write_watch != 0) g_source_remove(m_write_watch);
    g_io_channel_unref(m_channel);
    ::close(m_socket);
    // Its web engine's processes end with it: the whole job goes, then the host is reaped.
    m_child.close();
}

void LookHost::open(RemoteLookWindow& window) {
    auto const& options = window.options();
    // Registered before the message goes out, so whatever the host says about this label finds its
    // window.
    m_windows[options.label] = &window;
    send(json{{"op", "open"},
              {"label", options.label},
              {"address", options.address},
              {"width", options.width},
              {"height", options.height},
              {"script", options.init_script},
              {"load_failed", static_cast<bool>(options.on_load_failed)}});
}

void LookHost::forget(RemoteLookWindow& window) {
    auto it = m_windows.find(window.label());
    // A newer window may have taken the label: if B replaced A under "main", forgetting A must
    // leave B's entry alone.
    if (it != m_windows.end() && it->second == &window) m_windows.erase(it);
}

void LookHost::send(json const& message) {
    if (!m_running) return;
    // Appended behind whatever is still unsent, so messages keep their order and a half-written
    // one is never cut into.
    m_outgoing += look_host_codec::encode(message);
    flush();
}

void LookHost::flush() {
    while (!m_outgoing.empty()) {
        ssize_t n = ::send(m_socket, m_outgoing.data(), m_outgoing.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // The socket may take only a part: of 100 queued bytes it accepts 60, and the next
            // turn offers the other 40.
            m_outgoing.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // One watch is enough, since it resumes the whole queue; messages added meanwhile go
            // out with it.
            if (m_write_watch == 0)
                m_write_watch = g_io_add_watch(m_channel, GIOCondition(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                               on_writable, this);
            return;
        }
        m_outgoing.clear();  // the host is gone; its end is read on the other stream
        return;
    }
}

gboolean LookHost::on_writable(GIOChannel*, GIOCondition, gpointer data) {
    auto* self = static_cast<LookHost*>(data);
    // Cleared before flush(), because returning G_SOURCE_REMOVE ends this watch. If the socket
    // fills again, flush() must see zero to add a new one, or the queue would stall.
    self->m_write_watch = 0;
    self->flush();
    return G_SOURCE_REMOVE;
}

gboolean LookHost::on_readable(GIOChannel*, GIOCondition, gpointer data) {
    auto* self = static_cast<LookHost*>(data);
    // A callback run by handle() may destroy the host, so the flag is held here, where it can
    // still be read afterwards.
    auto alive = self->m_alive;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(self->m_socket, buffer, sizeof buffer);
        if (n > 0) {
            for (auto const& line : self->m_lines.add(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                if (auto message = look_host_codec::decode(line)) self->handle(*message);
                if (!*alive) return G_SOURCE_REMOVE;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Everything available has been read; the watch stays for the next bytes.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        // End of stream or a real error. The id is cleared first, so a destructor reached through
        // ended() doesn't remove a source that this return value already ends.
        self->m_read_watch = 0;
        self->ended();
        return G_SOURCE_REMOVE;
    }
}

void LookHost::ended() {
    if (!m_running) return;
    // Set before the windows are told, so anything their handlers try to send is dropped in
    // send().
    m_running = false;
    log_line(fmt::format("[window] the look host {} ended; its windows are gone", m_child.pid()));
    // Walks a copy, because gone() calls forget(), which erases from m_windows during the loop.
    for (auto& [label, window] : std::map(m_windows)) window->gone();
}

RemoteLookWindow* LookHost::find(json const& message) {
    auto it = m_windows.find(message.value("label", std::string()));
    return it == m_windows.end() ? nullptr : it->second;
}

void LookHost::handle(json const& message) {
    auto const op = message["op"].get<std::string>();
    // The host's number for its question, returned with the answer so that the two can be matched.
    auto const seq = message.value("seq", std::uint64_t{0});
    if (op == "title") {
        if (auto* window = find(message); window != nullptr && window->options().on_document_title)
            window->options().on_document_title(*window, message.value("title", std::string()));
    } else if (op == "navigation") {
        // A window closed meanwhile loads nothing more.
        auto decision = NavigationDecision::Cancel;
        if (auto* window = find(message)) {
            // A living window without a navigation callback lets the load go ahead.
            decision = NavigationDecision::Proceed;
            if (window->options().on_navigation)
                decision = window->options().on_navigation(
                    *window, message.value("address", std::string()),
                    look_host_codec::frame_scope_of(message.value("scope", 2)),
                    NavigationStart{.user_gesture = message.value("gesture", false),
                                    .referrer = message.value("referrer", std::string())});
        }
        send(json{{"op", "decided"}, {"seq", seq}, {"decision", look_host_codec::navigation_value(decision)}});
    } else if (op == "load_failed") {
        // A reply goes out even when the window or its callback is absent; "keep" is then false.
        auto failure = LoadFailure::ShowError;
        if (auto* window = find(message); window != nullptr && window->options().on_load_failed)
            failure = window->options().on_load_failed(*window, message.value("address", std::string()));
        send(json{{"op", "decided"}, {"seq", seq}, {"keep", failure == LoadFailure::KeepPage}});
    } else if (op == "new_window") {
        if (auto* window = find(message); window != nullptr && window->options().on_new_window)
            window->options().on_new_window(*window, message.value("address", std::string()),
                                            NavigationStart{.user_gesture = message.value("gesture", false),
                                                            .referrer = message.value("referrer", std::string())});
    } else if (op == "scheme") {
        auto alive = m_alive;
        m_framework.answer_scheme_request(
            message.value("uri", std::string()), [this, alive, seq](SchemeResponse response) {
                // The answer may come later and on another thread, so the flag is read and the
                // socket written on the main thread. The captured seq lets answers go back in
                // whatever order they finish.
                post_to_main([this, alive, seq, response = std::move(response)] {
                    if (*alive) send(look_host_codec::response_message(seq, response));
                });
            });
    } else if (op == "gone") {
        // A window already closed from this side is no longer found, so the host's own report
        // doesn't end it twice.
        if (auto* window = find(message)) window->gone();
    }
}

}  // namespace corvane::platform::gtk
