#pragma once
// Notices of sessions (an ask waits, a turn ended or failed): which are current, which the person
// has not dismissed, and which were raised while their project was out of view (the badge).
// Windows learn the unseen ones through "sessions:notices" and "sessions:asks-unseen". No system
// notifications are shown.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "model/enums.hpp"
#include "model/events.hpp"
#include "platform/window/framework.hpp"
#include "shell/notices/notice_commands.hpp"
#include "shell/notices/shell_supervisor.hpp"
#include "shell/start.hpp"
#include "util/channel.hpp"
#include "util/thread_set.hpp"

namespace corvane::shell {

inline constexpr std::string_view notices_event = "sessions:notices";
inline constexpr std::string_view asks_unseen_event = "sessions:asks-unseen";

struct NoticeKey {
    std::string session_id;
    bool side = false;  // the session's side chat
    auto operator<=>(NoticeKey const&) const = default;
};

struct NoticeEntry {
    NoticeKind kind = NoticeKind::Ask;
    std::string at;
    bool operator==(NoticeEntry const&) const = default;
};

struct UnseenItem {
    std::string session_id;
    bool side = false;
    NoticeKind kind = NoticeKind::Ask;
    std::string at;
    bool operator==(UnseenItem const&) const = default;
};

struct BadgeMessage {
    std::int64_t count = 0;
    bool operator==(BadgeMessage const&) const = default;
};
struct PublishMessage {
    std::vector<UnseenItem> unseen;  // by session id, then the session before its side chat
    bool operator==(PublishMessage const&) const = default;
};
using NoticeMessage = std::variant<BadgeMessage, PublishMessage>;

class NoticeBook {
public:
    // The sessions that wait when the shell starts, with their `stateSince`.
    explicit NoticeBook(std::vector<std::pair<std::string, std::string>> const& waiting = {});
    // Adds the sessions that waited when the shell started, learnt after the book began: a
    // session the book already follows keeps what it was told since.
    void add_waiting(std::vector<std::pair<std::string, std::string>> const& waiting);

    [[nodiscard]] std::vector<NoticeMessage> refresh(SessionEvent const& event,
                                                     std::optional<std::string> const& project_in_view);
    [[nodiscard]] std::vector<NoticeMessage> dismiss(std::string const& session_id, std::string const& at);
    [[nodiscard]] std::vector<NoticeMessage> clear(std::string const& session_id, std::string const& at);
    [[nodiscard]] std::vector<NoticeMessage> unseen_asks() const;

    [[nodiscard]] std::int64_t badge_count() const;
    [[nodiscard]] std::vector<UnseenItem> unseen_list() const;

private:
    struct Snapshot {
        std::int64_t badge;
        std::map<NoticeKey, NoticeEntry> unseen;
    };
    [[nodiscard]] Snapshot remember() const { return {badge_count(), m_unseen}; }
    [[nodiscard]] std::vector<NoticeMessage> finish(Snapshot const& before) const;
    [[nodiscard]] bool is_current(NoticeKey const& key, NoticeEntry const& entry) const;

    std::map<std::string, std::pair<SessionState, std::string>> m_states;
    std::map<std::string, std::string> m_side_waits;
    std::map<NoticeKey, NoticeEntry> m_outstanding;
    std::map<NoticeKey, NoticeEntry> m_unseen;
};

// The notices' application state. The book, the focused label and the window projects each have
// their own lock, never two held together; messages reach the worker in the book's order.
class Notices {
public:
    Notices(NoticeBook book, Sender<NoticeMessage> worker);

    // Brings the book up to date with a published session event (any thread).
    void book_session_event(SessionEvent const& event);
    // The three notice commands.
    void dismiss(std::string const& session_id, std::string const& at);
    void clear(std::string const& session_id, std::string const& at);
    void unseen_asks();
    // The sessions that waited when the shell started, learnt after the book began.
    void add_waiting(std::vector<std::pair<std::string, std::string>> const& waiting);

    void window_focus_changed(std::string const& label, bool gained);
    void window_gone(std::string const& label);
    [[nodiscard]] WindowProjects& window_projects() { return m_projects; }
    [[nodiscard]] std::optional<std::string> focused_label() const;

    void stop() { m_stop.store(true); }
    [[nodiscard]] std::atomic<bool> const& stop_flag() const { return m_stop; }

private:
    void send_all(std::vector<NoticeMessage> messages);

    std::atomic<bool> m_stop{false};
    std::mutex m_book_mutex;
    NoticeBook m_book;
    Sender<NoticeMessage> m_worker;
    mutable std::mutex m_focus_mutex;
    std::optional<std::string> m_focused;
    WindowProjects m_projects;
};

// The payloads of one publish message: "sessions:notices" and "sessions:asks-unseen". Items whose
// session the supervisor does not know are left out.
struct NoticePayloads {
    std::string notices;
    std::string asks_unseen;
};
[[nodiscard]] NoticePayloads notice_payloads(PublishMessage const& message, ShellSupervisor& supervisor);

// The notice emitter: the badge through the framework (when a window exists), the two events to
// every window. Runs on the pump's thread; the window work is posted to the main thread.
void emit_notice_message(platform::WindowFramework& framework, ShellSupervisor* supervisor,
                         NoticeMessage const& message);

// The notice pump's body: hands each message to `emit` until the channel closes or the stop flag
// is set (the message taken then is dropped). A stop request of `wake` ends the wait at once.
template <typename Emit>
void pump_notices(Receiver<NoticeMessage>& messages, std::atomic<bool> const& stop, Emit&& emit,
                  std::stop_token wake = {}) {
    while (auto message = messages.recv(wake)) {
        if (stop.load()) return;
        emit(*message);
    }
}

// The routing script that opens a session's notice in a window's page.
[[nodiscard]] std::string notice_route_script(SessionRoute const& route, std::string const& session_id, bool side);

// What opening a notice needs from the supervisor, asked off the main thread (it takes the
// supervisor's lock): the windows signed in with the session's account, and where the session lives.
struct NoticeOpening {
    std::vector<std::string> labels;
    std::optional<SessionRoute> route;
};
[[nodiscard]] NoticeOpening prepare_notice_opening(ShellSupervisor* supervisor, std::string const& session_id);

// Opens a notice (main thread): the first window signed in with the session's account that still
// exists, else the active window, comes forward and routes to the session.
void open_notice(platform::WindowFramework& framework, NoticeOpening const& opening, std::string const& session_id,
                 bool side);

// `sessions_notifications`: the system's permission to show notifications; always "unasked".
[[nodiscard]] std::string notification_permission_json();

// The notices of the running application: the book and its pump thread, which emits through the
// framework, and the threads that open notices. `shut_down` (at exit, on the main thread, while the
// framework still exists) sets the stop flag, ends the pump and waits for the openings, so no
// thread reaches the framework afterwards.
class NoticeService final : public NoticeCommands {
public:
    // `start_notices`: the book from the sessions that wait, the pump running, the badge cleared.
    NoticeService(platform::WindowFramework& framework, ShellSupervisor* supervisor,
                  std::vector<std::pair<std::string, std::string>> const& waiting,
                  std::optional<std::string> const& focused);
    ~NoticeService() override;
    NoticeService(NoticeService const&) = delete;
    NoticeService& operator=(NoticeService const&) = delete;

    [[nodiscard]] Notices& notices() { return m_notices; }
    // Whether the notice worker thread runs (false only when it could not start).
    [[nodiscard]] bool pumping() const { return m_pump.joinable(); }

    void unseen_asks() override { m_notices.unseen_asks(); }
    // On a thread of its own: the supervisor is asked there, the window work is posted to the
    // main thread. Ignored once shut down.
    void open_notice(std::string session_id, bool side) override;
    void dismiss(std::string const& session_id, std::string const& at) override { m_notices.dismiss(session_id, at); }
    void clear(std::string const& session_id, std::string const& at) override { m_notices.clear(session_id, at); }

    void shut_down();

    // `start_notices_asking`: `ask_waiting` adds to the book, on the pump's thread before its first
    // message, the sessions the supervisor says wait.
    NoticeService(platform::WindowFramework& framework, ShellSupervisor* supervisor, NoticeBook book,
                  std::pair<Sender<NoticeMessage>, Receiver<NoticeMessage>> channel, bool ask_waiting);

private:

    platform::WindowFramework& m_framework;
    ShellSupervisor* m_supervisor;
    Notices m_notices;
    ThreadSet m_openings;  // the threads that open notices, joined at shut-down
    std::jthread m_pump;
};

// The notice worker thread could not start; the run ends with its text.
struct NoNoticeThread {
    [[nodiscard]] static constexpr std::string_view message() { return "failed to spawn thread"; }
};

[[nodiscard]] std::expected<std::shared_ptr<NoticeService>, NoNoticeThread> start_notices(
    platform::WindowFramework& framework, ShellSupervisor* supervisor,
    std::vector<std::pair<std::string, std::string>> const& waiting, std::optional<std::string> const& focused);
// The same, the sessions that wait asked of the supervisor on the pump's thread before it takes
// its first message, so that the caller (the main thread) never waits for the supervisor's lock.
[[nodiscard]] std::expected<std::shared_ptr<NoticeService>, NoNoticeThread> start_notices_asking(
    platform::WindowFramework& framework, ShellSupervisor* supervisor, std::optional<std::string> const& focused);

// Where the notices are found once setup made them: empty before, and again after `shut_down`.
// Safe from any thread.
class NoticeSlot {
public:
    void set(std::shared_ptr<NoticeService> service);
    [[nodiscard]] std::shared_ptr<NoticeService> get() const;
    // At exit: empties the slot and shuts the notices down (main thread).
    void shut_down();

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<NoticeService> m_service;
};

using WindowEventHook = std::function<bool(platform::Window&, platform::WindowEventKind)>;

// The window-event hook of the notices: focus gained or lost and destroyed windows reach the
// notices (when there are any); every event then goes on to `next`.
[[nodiscard]] WindowEventHook notices_window_hook(std::shared_ptr<NoticeSlot> slot, WindowEventHook next);

}  // namespace corvane::shell
