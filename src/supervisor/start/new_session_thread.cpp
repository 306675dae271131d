#include "supervisor/start/session_start.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/runner/dispatch.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/runner/remote_control.hpp"
#include "supervisor/start/life.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/start/worktree_start.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/choices.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

using start_parts::Failure;
using start_parts::HandedOver;
using start_parts::Launched;
using start_parts::start_worktree_session;

void settle_pending_switches(SessionSlot& slot) {
    std::vector<std::uint64_t> serials;
    for (auto const& pending : slot.live.pending_switches) serials.push_back(pending.change_no);
    for (auto const serial : serials) apply_config_options(slot.live, serial, std::nullopt);
}

}  // namespace

void new_session_thread(Supervisor& supervisor, StartContext context) {
    auto outcome = start_worktree_session(supervisor, context);
    std::string const& id = context.session_id;
    Launched* const launched = std::get_if<Launched>(&outcome);
    Failure const* const failed = std::get_if<Failure>(&outcome);
    bool const handed_over = std::holds_alternative<HandedOver>(outcome);
    // Before anything is recorded, so whoever sees the failed turn finds the line written.
    if (failed)
        log_line(fmt::format("corvane sessions: {} could not start: {}", id, quote_outside(failed->message)));
    // The prompt's images are read and encoded now, without the lock; the session is looked up
    // again below.
    if (launched) read_queued_images(supervisor, id);
    // What the agent sent during the start is read here, without the lock; it is applied first, in
    // its order, before the inbox thread takes anything later: one slice under the lock below, the
    // rest a slice at a time after it.
    std::vector<InboxMessage> early;
    std::vector<InboxMessage> early_rest;
    if (launched) early = drain_inbox(launched->spawn.inbox_receiver);
    std::optional<Receiver<InboxMessage>> receiver;
    std::shared_ptr<acp::AcpConnection> stop_after;
    std::optional<RunnerFollowUp> follow_up;
    bool images_unread = false;
    // What brings the agent up after a hand-over: a restart that sends what was queued meanwhile,
    // or one for remote control.
    enum class FurtherStart : std::uint8_t { None, Restart, ProcessRestart };
    FurtherStart further = FurtherStart::None;
    bool session_found = false;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, id);
        session_found = slot != nullptr;
        // This start is through; a further start below marks the session again.
        if (slot != nullptr) slot->starting = false;
        if (slot == nullptr) {
            if (launched) stop_after = launched->spawn.connection;
        } else if (failed) {
            settle_pending_switches(*slot);
            if (slot->messages_wait_for_process) {
                // Dropped unsent; the person's message stays in the transcript, no longer queued, so
                // a later restore does not send it again.
                mark_messages_sent(slot->live, collect_message_ids(std::exchange(slot->queued_messages, {})));
                finish_turn(slot->live, StopReason::Failed, std::nullopt, std::nullopt);
                slot->messages_wait_for_process = false;
                slot->live.session.setup.reset();
                // A start the quit cut short says so, as the folder wait does; its agent did not fail.
                if (supervisor.stopping())
                    add_error_entry(slot->live, std::string(quit_while_working_text));
                else
                    add_error_entry(slot->live, fmt::format("The session could not start: {}", failed->message),
                                    failed->readiness);
                refresh_status(slot->live);
            }
        } else if (handed_over) {
            if (!slot->archived && slot->messages_wait_for_process) {
                if (slot->live.session.setup) {
                    slot->live.session.setup.reset();
                    slot->live.dirty = true;
                }
                if (!slot->queued_messages.empty()) {
                    slot->starting = true;
                    further = FurtherStart::Restart;
                } else {
                    slot->messages_wait_for_process = false;
                    if (remote_is_live(slot->live.session.remote)) further = FurtherStart::ProcessRestart;
                }
                refresh_status(slot->live);
            }
        } else if (slot->archived || !slot->messages_wait_for_process) {
            stop_after = launched->spawn.connection;
            settle_pending_switches(*slot);
        } else {
            store_choices(slot->live, launched->choices);
            note_session_without_corvane(slot->live, launched->without_corvane);
            if (launched->chrome_wished && !launched->chrome_on) {
                if (slot->live.session.chrome && slot->live.session.chrome->on) {
                    slot->live.session.chrome->on = false;
                    slot->live.dirty = true;
                }
                add_error_entry(slot->live, "Chrome is unavailable in this version of Claude Code, so the session runs without it.");
            }
            slot->chrome_ran = launched->chrome_on;
            slot->chrome_running = launched->chrome_on;
            reset_turn_tracking(slot->live);
            slot->earlier_conversations.clear();
            if (slot->runner) stop_after = std::exchange(slot->runner, nullptr);
            slot->runner = launched->spawn.connection;
            slot->inbox = launched->spawn.inbox_sender;
            slot->runner_generation = 1;
            slot->generation_counter = std::max<std::uint64_t>(slot->generation_counter, 1);
            slot->acp_id = launched->acp_id;
            slot->process_folder = context.working_folder;
            set_agent_folders(slot->live, launched->folders);
            if (prompt_images_unread(slot->queued_messages)) {
                // A message queued since the read: nothing is read under the lock, so the queue goes
                // once its images are read, as the inbox thread sends one.
                slot->messages_wait_for_process = false;
                images_unread = true;
            } else {
                auto messages = std::exchange(slot->queued_messages, {});
                auto const ids = collect_message_ids(messages);
                if (send_prompt(supervisor.threads(), *slot, std::move(messages))) mark_messages_sent(slot->live, ids);
            }
            if (slot->live.session.remote && std::holds_alternative<RemoteControl::TurningOn>(*slot->live.session.remote))
                request_remote_control(supervisor, *slot, true);
            if (early.size() > inbox_batch_limit) {
                auto const cut = early.begin() + static_cast<std::ptrdiff_t>(inbox_batch_limit);
                early_rest.assign(std::make_move_iterator(cut), std::make_move_iterator(early.end()));
                early.erase(cut, early.end());
            }
            if (!early.empty()) follow_up = dispatch_runner_message(supervisor, *state, id, std::move(early));
            if (images_unread) {
                if (!follow_up) follow_up.emplace();
                follow_up->read_prompt_images = true;
            }
            if (SessionSlot* again = find_slot(*state, id)) supervisor.session_changed(*state, *again);
            supervisor.publish_sessions(*state, id);
            receiver = std::move(launched->spawn.inbox_receiver);
        }
        if (!receiver && (slot = find_slot(*state, id)) != nullptr) {
            // The start is over without a process: the session no longer counts as starting.
            if (slot->live.session.setup) {
                slot->live.session.setup.reset();
                slot->live.dirty = true;
                refresh_status(slot->live);
            }
            if (further == FurtherStart::None && remote_is_live(slot->live.session.remote)) {
                set_remote_control(slot->live, RemoteControl::Off{});
                slot->remote_asker = RemoteAsker::None;
            }
            supervisor.session_changed(*state, *slot);
            supervisor.publish_sessions(*state, id);
        }
    }
    if (stop_after) stop_after->kill();
    // The side chat that became this session starts over once its hand-over is through; after any
    // other outcome only its hand-over mark comes off.
    if (context.handover && session_found)
        if (auto link = supervisor.side_chats()) link->renew(context.handover->from, handed_over);
    if (further == FurtherStart::Restart) (void)spawn_session_restart(supervisor, id, context.agent);
    if (further == FurtherStart::ProcessRestart) restart_session_process(supervisor, id, context.agent);
    if (follow_up) run_runner_follow_up(supervisor, id, std::move(*follow_up));
    if (receiver && !early_rest.empty()) handle_inbox_message(supervisor, id, std::move(early_rest));
    if (receiver && !start_inbox_thread(supervisor, id, std::move(*receiver)))
        log_line(fmt::format("corvane sessions: {} could not start its inbox thread", id));
}

}  // namespace corvane
