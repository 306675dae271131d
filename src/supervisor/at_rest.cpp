/*
 * Runs a session's two timers and its pull-request refresh. Each session change re-evaluates the
 * timers under the supervisor's lock; their callbacks come later on the timer service, take the
 * lock afresh and first check that the slot still exists and still means this timer. The rest
 * timer is told apart by a generation number, the check-in timer by its due time. The slow steps,
 * ending a process and reading pull requests, happen with the lock released.
 */
#include "supervisor/at_rest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "supervisor/slot_process.hpp"
#include "transcript/live_session.hpp"
#include "transcript/status.hpp"
#include "transcript/updates.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

// An entry of the supervisor's timers that lets the session go once it has been at rest long
// enough, or waits again for the rest of that time.
TimerService::Token arm_rest_timer(Supervisor& supervisor, std::string session_id, std::uint64_t generation,
                                   std::chrono::nanoseconds wait) {
    return supervisor.timers().after(wait, [&supervisor, session_id, generation] {
        // This call takes and releases the lock itself, so the slot may change before the lock is
        // taken again below and has to be looked up and checked anew.
        auto const further = release_at_rest(supervisor, session_id, generation);
        if (!further) return;
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        // Disarmed meanwhile, or armed again by a newer rest.
        if (slot == nullptr || slot->rest_generation != generation || !slot->last_activity) return;
        // The generation stays the same because this is still the same rest, only waited out
        // further.
        slot->rest_timer = arm_rest_timer(supervisor, session_id, generation, *further);
    });
}

TimerService::Token arm_check_in_timer(Supervisor& supervisor, std::string session_id, Clock::WallTime due) {
    Clock& clock = supervisor.clock();
    // A due time already past would give a negative wait; it becomes zero and the timer fires at
    // once.
    auto const wait = std::max(due - clock.wall_now(), Clock::WallTime::duration::zero());
    return supervisor.timers().after(wait, [&supervisor, session_id, due] {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        // A newer wake-up replaced this one, or the session is gone.
        if (slot == nullptr || slot->checkin_timer != due) return;
        // Cleared before arming again: with the old due time left in place, an equal next wake-up
        // would look already armed and be skipped.
        slot->checkin_timer.reset();
        slot->checkin_timer_token = TimerService::no_timer;
        arm_session_timers(supervisor, *slot);
    });
}

}  // namespace

void arm_session_timers(Supervisor& supervisor, SessionSlot& slot) {
    LiveSession const& live = slot.live;
    bool const eligible = slot.runner != nullptr && !slot.archived && !slot.start_hold && !slot.starting &&
                          !slot.rewinding && slot.queued_messages.empty();
    if (eligible) restart_when_quiet(supervisor, slot);
    if (eligible && !slot.messages_wait_for_process && is_at_rest(live)) {
        // `last_activity` doubles as the armed flag: it holds a value exactly while a rest is
        // being timed.
        bool const armed = slot.last_activity.has_value();
        slot.last_activity = supervisor.clock().now();
        // An armed timer sees the new time when it fires and waits the remainder.
        if (armed) return;
        // The raised generation makes a callback of an earlier rest that is already under way find
        // a mismatch and do nothing.
        slot.rest_timer =
            arm_rest_timer(supervisor, live.session.id, ++slot.rest_generation, supervisor.rest_after());
        return;
    }
    // Emptied as well as cancelled, since a callback that has already begun may be waiting for the
    // lock; it then finds no value and stops.
    slot.last_activity.reset();
    supervisor.timers().cancel(std::exchange(slot.rest_timer, TimerService::no_timer));
    if (!eligible || slot.messages_wait_for_process || !is_at_rest_now(live)) return;
    auto const due = next_check_in_wake(live);
    // The same due time is already armed, so repeated changes of the session don't restart its
    // timer.
    if (!due || slot.checkin_timer == due) return;
    slot.checkin_timer = due;
    supervisor.timers().cancel(slot.checkin_timer_token);
    slot.checkin_timer_token = arm_check_in_timer(supervisor, live.session.id, *due);
}

std::optional<std::chrono::nanoseconds> release_at_rest(Supervisor& supervisor, std::string const& session_id,
                                                        std::uint64_t rest_generation) {
    TakenRunner taken;
    std::chrono::nanoseconds elapsed{};
    {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        if (slot == nullptr || !slot->last_activity || slot->rest_generation != rest_generation) return std::nullopt;
        elapsed = supervisor.clock().now() - *slot->last_activity;
        // With a rest of 600 s armed at 0 and new activity at 400, the timer fires at 600, finds
        // 200 s elapsed and gets 400 back, so it fires again at 1000.
        if (elapsed < supervisor.rest_after()) return supervisor.rest_after() - elapsed;
        taken = take_runner_connection(*slot);
        if (taken.connection == nullptr) {
            // Nothing to let go; the next rest arms a new timer.
            slot->last_activity.reset();
            return std::nullopt;
        }
        supervisor.session_changed(*state, *slot);
        supervisor.publish_sessions(*state, session_id);
    }
    taken.connection->kill();
    log_line(fmt::format("corvane sessions: {} was at rest for {}s; its process is let go", session_id,
                         std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    // `taken` goes here, after the lock: the last reference to a process waits for its threads.
    return std::nullopt;
}

void request_pull_request_refresh(Supervisor& supervisor, std::string const& session_id) {
    if (!supervisor.pull_request_reader()) return;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        if (slot == nullptr) return;
        // `pr_refresh` is 2 when no reader runs, 0 while one runs, and 1 when another run was
        // asked for meanwhile. Three asks during one run still leave it at 1, so one more run
        // follows.
        if (slot->pr_refresh != 2) {
            slot->pr_refresh = 1;  // one more run once the current one ends
            return;
        }
        // Marked as running before the thread starts, so that an ask arriving in between doesn't
        // start a second one.
        slot->pr_refresh = 0;
    }
    bool const started = supervisor.start_owned_thread([&supervisor, session_id](std::stop_token stop) {
        for (;;) {
            supervisor.pull_request_reader()(session_id);
            auto state = supervisor.lock();
            SessionSlot* slot = find_slot(*state, session_id);
            if (slot == nullptr) return;
            // Checked and changed under one lock: an ask comes either before, and is served by
            // another round, or after the 2 below, and starts its own thread. A requested stop
            // drops the waiting run.
            if (slot->pr_refresh == 1 && !stop.stop_requested()) {
                slot->pr_refresh = 0;
                continue;
            }
            slot->pr_refresh = 2;
            return;
        }
    });
    if (started) return;
    auto state = supervisor.lock();
    // No thread will set this back, and without it later asks would only mark a run that never
    // comes.
    if (SessionSlot* slot = find_slot(*state, session_id)) slot->pr_refresh = 2;
}

}  // namespace corvane
