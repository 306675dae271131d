#include "shell/commands/quick_commands.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "shell/commands/dispatcher.hpp"
#include "shell/notices/notices.hpp"
#include "util/try.hpp"

namespace corvane::shell {

bool is_project_path(std::string_view path) noexcept {
    return path.starts_with("/r/");
}

namespace {

std::shared_ptr<NoticeCommands> notices_of(QuickCommandState const& state) {
    return state.notices ? state.notices() : nullptr;
}

// Records the windows' last projects on a thread of its own: the page's call is answered at once
// and never waits for the disk (the file is still written through a temporary file and a
// rename). Only the latest wish of each window is kept; what is pending is written before the
// thread ends.
class LastProjectWrites {
public:
    explicit LastProjectWrites(UpdateWindowRecords update)
        : m_update(std::move(update)), m_thread([this](std::stop_token stop) { run(stop); }) {}

    void post(std::string label, std::optional<std::string> path) {
        {
            std::lock_guard lock(m_mutex);
            auto same = std::find_if(m_pending.begin(), m_pending.end(),
                                     [&](auto const& wish) { return wish.first == label; });
            if (same != m_pending.end()) same->second = std::move(path);
            else m_pending.emplace_back(std::move(label), std::move(path));
        }
        m_wake.notify_one();
    }

private:
    void run(std::stop_token stop) {
        for (;;) {
            std::vector<std::pair<std::string, std::optional<std::string>>> wishes;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, stop, [&] { return !m_pending.empty(); });
                if (m_pending.empty()) return;  // stopped with nothing left to write
                wishes.swap(m_pending);
            }
            for (auto& [label, path] : wishes) m_update(label, std::move(path));
        }
    }

    UpdateWindowRecords m_update;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_pending;
    std::jthread m_thread;  // last: started once the rest is made, stopped and joined first
};

// What the commands share: the state they were given and the writer of the last projects.
struct QuickCommandShared {
    explicit QuickCommandShared(QuickCommandState given)
        : state(std::move(given)),
          writes(state.update_window_records ? std::make_unique<LastProjectWrites>(state.update_window_records)
                                             : nullptr) {}

    QuickCommandState state;
    std::unique_ptr<LastProjectWrites> writes;
};

}  // namespace

void register_quick_commands(Dispatcher& dispatcher, QuickCommandState state) {
    auto both = std::make_shared<QuickCommandShared>(std::move(state));
    std::shared_ptr<QuickCommandState const> shared(both, &both->state);

    dispatcher.add("set_last_project", Runs::InPlace, [both](CommandContext const& call) -> Answer {
        auto path = TRY(call.text("path"));
        if (is_project_path(path) && both->writes) both->writes->post(std::string(call.window()), std::move(path));
        return answer_null();
    });

    dispatcher.add("forget_last_project", Runs::InPlace, [both](CommandContext const& call) -> Answer {
        if (both->writes) both->writes->post(std::string(call.window()), std::nullopt);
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
        if (auto notices = notices_of(*shared)) notices->open_notice(std::move(session_id), side.value_or(false));
        return answer_null();
    });

    dispatcher.add("sessions_notice_dismissed", Runs::InPlace, [shared](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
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
