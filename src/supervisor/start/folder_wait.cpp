#include "supervisor/start/session_start.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "supervisor/start/life.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/paths.hpp"

namespace corvane {

namespace {

// The folder's real path is read from the disk, where no session change tells of a move: between
// session changes the folder is looked at again this often.
constexpr std::chrono::seconds folder_check_interval{1};

// The same folder: equal as given, or the real path of the session's working folder (kept on its
// live state) equals the folder's. A folder that has no real path matches only as given.
[[nodiscard]] bool same_folder(SessionSlot const& slot, CheckedFolder const& folder) {
    if (slot.working_folder == folder.given) return true;
    auto const& real = slot.live.folder_path;
    return folder.real && real && std::filesystem::path(*real) == *folder.real;
}

}  // namespace

CheckedFolder checked_folder(std::filesystem::path const& folder) {
    CheckedFolder checked{folder, std::nullopt};
    if (auto real = canonical_path(folder)) checked.real = std::move(*real);
    return checked;
}

std::optional<std::string> session_folder_check(SupervisorState const& state, CheckedFolder const& folder,
                                                std::optional<std::string> const& except) {
    for (auto const& [id, slot] : state.sessions) {
        Session const& session = slot.live.session;
        if (slot.archived || id == except || !session.folder.in_checkout) continue;
        if (!same_folder(slot, folder) || session.setup == SetupStage::Waiting) continue;
        if (session.state == SessionState::Waiting || (session.state == SessionState::Working && !session.free))
            return id;
    }
    return std::nullopt;
}

bool wait_for_free_folder(Supervisor& supervisor, std::string const& session_id, std::filesystem::path const& folder) {
    for (;;) {
        // The holder frees the folder with a change of its session, which wakes this wait.
        EndSignal::Ticket seen{};
        Clock::Instant look_again{};
        {
            CheckedFolder const checked = checked_folder(folder);  // touches the disk: before the lock
            auto state = supervisor.lock();
            auto const holder = session_folder_check(*state, checked, session_id);
            SessionSlot* slot = find_slot(*state, session_id);
            if (slot == nullptr) return false;
            if (slot->archived || !slot->messages_wait_for_process) {
                // Nothing starts after all: in the same hold, so that no message waits for this start.
                slot->starting = false;
                return false;
            }
            Session& session = slot->live.session;
            if (!holder) {
                session.setup = SetupStage::Runner;
                session.waiting_for.reset();
                slot->live.dirty = true;
                supervisor.session_changed(*state, *slot);
                return true;
            }
            if (session.waiting_for != holder) {
                session.waiting_for = holder;
                slot->live.dirty = true;
                supervisor.session_changed(*state, *slot);
            }
            seen = supervisor.session_change_ticket();
            look_again = supervisor.clock().now() + folder_check_interval;
        }
        if (supervisor.wait_for_session_change(seen, look_again) != WaitEnd::Stopped) continue;
        // The program quits before the folder was free: the start never runs and ends failed, as a
        // start that could not bring its agent up; the exit writes it with every other session.
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        if (slot == nullptr) return false;
        slot->starting = false;
        if (slot->archived || !slot->messages_wait_for_process) return false;
        mark_messages_sent(slot->live, collect_message_ids(std::exchange(slot->queued_messages, {})));
        finish_turn(slot->live, StopReason::Failed, std::nullopt, std::nullopt);
        slot->messages_wait_for_process = false;
        slot->live.session.setup.reset();
        slot->live.session.waiting_for.reset();
        add_error_entry(slot->live, std::string(quit_while_working_text));
        refresh_status(slot->live);
        supervisor.session_changed(*state, *slot);
        supervisor.publish_sessions(*state, session_id);
        return false;
    }
}

}  // namespace corvane
