#pragma once
// The seven commands answered in place: the window's last project, the view
// menu report, and the four notice commands; and `sessions_notifications`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/notices/notice_commands.hpp"

namespace corvane::shell {

class Dispatcher;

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
