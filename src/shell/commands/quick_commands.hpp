#pragma once
// The seven commands answered in place: the window's last project, the view
// menu report, and the four notice commands; and `sessions_notifications`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

class Dispatcher;

// The notice book's side of the notice commands; held only once the shell
// keeps notices. Without it the notice commands read their arguments and do
// nothing.
class NoticeCommands {
public:
    virtual ~NoticeCommands() = default;
    // Sends the unseen asks to the windows (as an event, not as the answer).
    virtual void unseen_asks() = 0;
    // Opens the session's notice on a thread of its own; returns at once.
    virtual void open_notice(std::string session_id, bool side) = 0;
    virtual void dismiss(std::string const& session_id, std::string const& at) = 0;
    virtual void clear(std::string const& session_id, std::string const& at) = 0;
};

// Records (or, with no path, removes) the last project of the window `label`. Called on a thread
// of the quick commands' own, never on the thread that answers the page: the answer does not wait
// for the disk. A window's wishes that pile up meanwhile collapse to its latest.
using UpdateWindowRecords = std::function<void(std::string const& label, std::optional<std::string> path)>;

// The notice commands' side, asked at each call: the notices are made by setup, after the
// commands were registered, and are gone again at exit. None: the commands only answer.
using NoticeCommandsSource = std::function<std::shared_ptr<NoticeCommands>()>;

struct QuickCommandState {
    UpdateWindowRecords update_window_records;
    NoticeCommandsSource notices = {};
};

// Only addresses of projects ("/r/…") are remembered as a window's last project.
[[nodiscard]] bool is_project_path(std::string_view path) noexcept;

void register_quick_commands(Dispatcher& dispatcher, QuickCommandState state);

}  // namespace corvane::shell
