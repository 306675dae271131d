/*
 * Registers the page's small commands for window records and notices on the dispatcher. Handlers
 * that need state share one read-only copy of it, and arguments are read first, so a bad one ends
 * the call before anything changes. A missing callback or notice service is no error: the command
 * still answers null.
 */
#include "shell/quick_commands.hpp"

#include <memory>

#include "shell/dispatcher.hpp"
#include "shell/notices.hpp"
#include "util/try.hpp"

namespace corvane::shell {

bool is_project_path(std::string_view path) noexcept {
    // "/r/abc" passes, and so does a bare "/r/"; "/r" and "/settings" do not.
    return path.starts_with("/r/");
}

namespace {

// Looked up on each call rather than at registration, so notices that start later are still found.
// The returned pointer keeps the service alive while the handler uses it.
std::shared_ptr<NoticeCommands> notices_of(QuickCommandState const& state) {
    return state.notices ? state.notices() : nullptr;
}

}  // namespace

void register_quick_commands(Dispatcher& dispatcher, QuickCommandState state) {
    // The handlers outlive this function, so they hold the state by shared pointer, not by
    // reference.
    auto shared = std::make_shared<QuickCommandState const>(std::move(state));

    dispatcher.add("set_last_project", Runs::InPlace, [shared](CommandContext const& call) -> Answer {
        auto path = TRY(call.text("path"));
        // Any other path leaves the window's record as it was.
        if (is_project_path(path) && shared->update_window_records) {
            shared->update_window_records(std::string(call.window()), std::move(path));
        }
        return answer_null();
    });

    dispatcher.add("forget_last_project", Runs::InPlace, [shared](CommandContext const& call) -> Answer {
        // No path clears what set_last_project stored for this window.
        if (shared->update_window_records) shared->update_window_records(std::string(call.window()), std::nullopt);
        return answer_null();
    });

    // The page reports its panes; the menus have no entries for them, so the
    // report changes nothing, but its values are still checked.
    dispatcher.add("set_view_menu", Runs::InPlace, [](CommandContext const& call) -> Answer {
        TRY(call.optional_flag("sidebar"));
        TRY(call.optional_flag("details"));
        return answer_null();
    });

    dispatcher.add("sessions_unseen_asks", Runs::InPlace,
                   [shared](CommandContext const&) -> Answer {
        if (auto notices = notices_of(*shared)) notices->unseen_asks();
        return answer_null();
    });

    dispatcher.add("sessions_open_notice", Runs::InPlace, [shared](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto side = TRY(call.optional_flag("side"));
        // A call without `side` counts as false.
        if (auto notices = notices_of(*shared)) notices->open_notice(std::move(session_id), side.value_or(false));
        return answer_null();
    });

    dispatcher.add("sessions_notice_dismissed", Runs::InPlace, [shared](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        // Required, like the session id, and handed on as text without being parsed here.
        auto at = TRY(call.text("at"));
        if (auto notices = notices_of(*shared)) notices->dismiss(session_id, at);
        return answer_null();
    });

    dispatcher.add("sessions_notice_cleared", Runs::InPlace, [shared](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto at = TRY(call.text("at"));
        if (auto notices = notices_of(*shared)) notices->clear(session_id, at);
        return answer_null();
    });

    // The shell shows no system notifications, so it has never asked for the permission.
    dispatcher.add("sessions_notifications", Runs::OnPool,
                   [](CommandContext const&) -> Answer { return notification_permission_json(); });
}

}  // namespace corvane::shell
