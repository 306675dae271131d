/*
 * Decides whether a quit or restart may go ahead while sessions work, and words the dialog that
 * asks. The working sessions are counted before the dialog and again after its answer, and one
 * process-wide flag keeps a second dialog from opening.
 */
#include "shell/notices/quit_confirmation.hpp"
#include "util/scope_exit.hpp"

#include <fmt/format.h>


namespace corvane::shell {

namespace {

std::atomic<bool> g_confirmation_showing{false};

}  // namespace

std::string_view quit_gerund(QuitKind kind) { return kind == QuitKind::Quit ? "Quitting" : "Restarting"; }
std::string_view quit_verb(QuitKind kind) { return kind == QuitKind::Quit ? "Quit" : "Restart"; }

QuitDialogText quit_dialog_text(std::size_t working, QuitKind kind) {
    if (working == 1)
        return {"1 session is still running",
                fmt::format("{} stops it. It picks up again when you send the next message.", quit_gerund(kind))};
    return {fmt::format("{} sessions are still running", working),
            fmt::format("{} stops them. They pick up again when you send the next message.", quit_gerund(kind))};
}

bool confirmation_showing() { return g_confirmation_showing.load(); }

bool confirm_quit(DialogAsker const& ask, ShellSupervisor* supervisor, QuitKind kind) {
    if (supervisor == nullptr) return !g_confirmation_showing.load();
    std::size_t n = supervisor->working_count();
    // Tested before the zero count: while a dialog shows, the answer is false even if no session
    // works any more.
    if (g_confirmation_showing.load()) return false;
    if (n == 0) return true;
    // Two threads can both pass the load above; the exchange lets only one open the dialog.
    if (g_confirmation_showing.exchange(true)) return false;
    ScopeExit const clear_when_answered([] { g_confirmation_showing.store(false); });
    std::string const verb(quit_verb(kind));
    for (;;) {
        auto text = quit_dialog_text(n, kind);
        platform::MessageDialog dialog{
            .kind = platform::MessageKind::Warning,
            .title = std::move(text.title),
            .message = std::move(text.message),
            .buttons = {"Cancel", verb},
        };
        auto const answer = ask(std::move(dialog));
        if (!answer || *answer != verb) return false;
        std::size_t const m = supervisor->working_count();
        // The person agreed to stop n sessions. Asked about 2 with 3 working now, the loop asks
        // again about 3; with 2 or fewer it goes ahead.
        if (m <= n) return true;
        n = m;
    }
}

}  // namespace corvane::shell
