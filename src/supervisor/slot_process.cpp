#include "supervisor/slot_process.hpp"

#include <utility>

#include "transcript/status.hpp"
#include "transcript/turns.hpp"

namespace corvane {

TakenRunner take_runner_connection(SessionSlot& slot) {
    if (slot.runner != nullptr && slot.restart_pending_for == slot.runner_generation) slot.restart_wanted = true;
    slot.restart_pending_for.reset();
    if (slot.runner == nullptr) return {};
    TakenRunner taken;
    taken.connection = std::exchange(slot.runner, nullptr);
    taken.earlier = std::exchange(slot.previous_runner, taken.connection);
    slot.inbox.reset();
    // A generation that belongs to no process: whatever the old one still sends is dropped.
    slot.runner_generation = ++slot.generation_counter;
    slot.ask_ids.clear();
    slot.steering_key.reset();
    reset_runner_state(slot.live);
    return taken;
}

DetachedProcess detach_session_process(SessionSlot& slot) {
    if (slot.runner == nullptr) return {};
    bool const on_screen = !slot.asks_on_screen.empty();
    if (slot.live.turns_in_flight > 0) finish_turn(slot.live, StopReason::EndTurn, std::nullopt, std::nullopt);
    TakenRunner taken = take_runner_connection(slot);
    if (taken.connection == nullptr) return {};
    // The next message waits for the new process that the follow-up starts.
    slot.live.without_process = true;
    slot.messages_wait_for_process = true;
    slot.starting = true;
    refresh_status(slot.live);
    return {std::move(taken), on_screen};
}

}  // namespace corvane
