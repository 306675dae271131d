#pragma once
// Asking the person before quitting or restarting stops working sessions.

#include <atomic>
#include <string>
#include <string_view>

#include "shell/notices/dialog_asker.hpp"
#include "shell/notices/shell_supervisor.hpp"

namespace corvane::shell {

enum class QuitKind { Quit, Restart };

[[nodiscard]] std::string_view quit_gerund(QuitKind kind);
[[nodiscard]] std::string_view quit_verb(QuitKind kind);

struct QuitDialogText {
    std::string title;
    std::string message;
};
[[nodiscard]] QuitDialogText quit_dialog_text(std::size_t working, QuitKind kind);

// True: go ahead. Blocks while the dialog is open: call it off the main thread. With no
// supervisor, goes ahead unless a confirmation is on screen. Only one dialog at a time: a call
// made while one shows answers false at once.
// `ask` shows the dialog with the main window as its parent.
[[nodiscard]] bool confirm_quit(DialogAsker const& ask, ShellSupervisor* supervisor, QuitKind kind);

// The process-wide flag, for tests that must see it cleared.
[[nodiscard]] bool confirmation_showing();

}  // namespace corvane::shell
