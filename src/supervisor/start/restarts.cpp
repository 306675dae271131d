/*
 * Takes a session's agent process down, brings another up in its place, and settles the session's
 * slot once the outcome of that start is known. A wish to restart is recorded in the slot under
 * the supervisor's lock; once the process can be let go it is killed, and a thread of the
 * supervisor's own finds the agent's program and hands it to `start_session_thread`. Outcomes meet
 * in `apply_process_change`, which runs with the lock already held. Between steps the lock is
 * free, so a later step looks the session up by its id again and rechecks the slot before it acts.
 */
#include "supervisor/start/restarts.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "supervisor/at_rest.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/runner/remote_control.hpp"
#include "supervisor/start/session_start.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/changes.hpp"
#include "transcript/choices.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/log_lines.hpp"
#include "util/sleep.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

// The change numbers are copied out first, so that `apply_config_options` is free to change
// `pending_switches` while the loop runs. No options are passed, because no answer from the agent
// stands behind these calls.
void settle_switches(LiveSession& live) {
    std::vector<std::uint64_t> serials;
    for (auto const& pending : live.pending_switches) serials.push_back(pending.change_no);
    for (auto const serial : serials) apply_config_options(live, serial, std::nullopt);
}

// The body gets no stop token, so it is not told when the supervisor stops. False means that the
// body will never run: whatever the caller marked in expectation of it has to be undone by the
// caller.
bool start_thread_or_log(Supervisor& supervisor, std::string const& session_id, std::function<void()> body) {
    if (supervisor.start_owned_thread([body = std::move(body)](std::stop_token) { body(); })) return true;
    log_line(fmt::format("corvane sessions: {} could not start its restart thread", session_id));
    return false;
}

// The session's process, the outcome of its start and the messages that waited for it.
void note_started(Supervisor& supervisor, SessionSlot& slot, ProcessChange::Started const& started,
                  std::optional<std::string> const& anchor) {
    note_session_without_corvane(slot.live, started.without_corvane);
    // Cleared together with the entry, so one restart leaves one entry in the transcript however
    // many starts follow.
    if (slot.restart_wanted) {
        slot.restart_wanted = false;
        add_restarted_entry(slot.live, anchor);
    }
    // `chrome_ran` is the state the transcript last told of, `chrome_running` that of the present
    // process. With true and false, one entry says that Chrome is now off and both become false,
    // so the next start without a switch adds nothing.
    if (slot.chrome_running != slot.chrome_ran) {
        add_chrome_switch_entry(slot.live, anchor, slot.chrome_running);
        slot.chrome_ran = slot.chrome_running;
    }
    (void)supervisor;
}

// Asks the new process for remote control where it was turning on or had stopped with the earlier
// process; a session that has it off, or never had it, is left alone.
void turn_remote_back_on(Supervisor& supervisor, SessionSlot& slot) {
    auto const& remote = slot.live.session.remote;
    if (!remote || !(std::holds_alternative<RemoteControl::TurningOn>(*remote) ||
                     std::holds_alternative<RemoteControl::Stopped>(*remote)))
        return;
    // An asker already noted stays, so a request somebody made is not put down to the supervisor.
    if (slot.remote_asker == RemoteAsker::None) slot.remote_asker = RemoteAsker::Supervisor;
    set_remote_control(slot.live, RemoteControl::TurningOn{});
    request_remote_control(supervisor, slot, true);
}

}  // namespace

// Call with the supervisor's lock held. An archived session is cleared without an entry; a start
// whose process is still in the slot is settled and its queue sent; everything else counts as a
// failure. Where the slot may hold the last reference to its connection, the caller keeps one of
// its own until the lock is released, as `stop_session_process` does.
void apply_process_change(Supervisor& supervisor, SupervisorState& state, std::string const& session_id,
                          ProcessChange change) {
    SessionSlot* slot = find_slot(state, session_id);
    if (slot == nullptr) return;
    // Comes off for every outcome, since `restart_session_process` refuses to start anything while
    // it is set.
    slot->starting = false;
    std::vector<std::shared_ptr<acp::AcpConnection>> stop;
    // The generation moves on even when there was no runner, so whatever was noted for the earlier
    // one stops matching. With the counter at 1, both numbers become 2, and a
    // `restart_pending_for` of 1 no longer applies.
    auto const end_process = [&] {
        if (slot->runner) {
            slot->process_killed = true;
            stop.push_back(std::exchange(slot->runner, nullptr));
        }
        slot->inbox.reset();
        slot->runner_generation = ++slot->generation_counter;
    };
    if (slot->archived) {
        end_process();
        slot->queued_messages.clear();
        slot->messages_wait_for_process = false;
        clear_compactions(slot->live, false);
        settle_switches(slot->live);
        (void)drain_session_changes(slot->live);
        slot->store_mirror = {};  // the dropped entry events: the transcripts are shared anew
        // Killing only queues the stop; the connection's last reference goes with the slot's.
        for (auto& connection : stop) connection->kill();
        supervisor.wake_session_waiters();  // a bring-back waiting for this start
        return;
    }
    auto const* started = std::get_if<ProcessChange::Started>(&change);
    // A start can be reported after its process has already gone from the slot; it then takes the
    // failure branch, with the text that the process stopped.
    if (started != nullptr && slot->runner != nullptr) {
        // Without a Chrome choice there is nothing to settle. If Chrome was switched on while a
        // process without it was starting, this is false and the queued messages are held back
        // from that process.
        bool const chrome_settled = !slot->live.session.chrome || slot->live.session.chrome->on == slot->chrome_running;
        // Nobody's message waited, as after a restart or a start for remote control, so the
        // entries have no message to be anchored to.
        if (!slot->messages_wait_for_process) {
            note_started(supervisor, *slot, *started, std::nullopt);
            turn_remote_back_on(supervisor, *slot);
        } else if (chrome_settled && slot->restart_pending_for != slot->runner_generation) {
            // Taken before the queue is emptied below; afterwards the first waiting message could
            // no longer be named.
            std::optional<std::string> anchor;
            if (!slot->queued_messages.empty()) anchor = slot->queued_messages.front().entry_id;
            note_started(supervisor, *slot, *started, anchor);
            // Images are never read under the lock: a message queued since the start thread read
            // them stays queued, and the batch's end reads them and sends the queue.
            if (!prompt_images_unread(slot->queued_messages)) {
                auto messages = std::exchange(slot->queued_messages, {});
                // The ids are collected before the messages are moved away, and are marked as sent
                // only when `send_prompt` took them.
                auto const ids = collect_message_ids(messages);
                if (send_prompt(supervisor.threads(), *slot, std::move(messages))) mark_messages_sent(slot->live, ids);
            }
            slot->messages_wait_for_process = false;
            turn_remote_back_on(supervisor, *slot);
        } else {
            // This process is already out of date: its Chrome state differs from the choice, or a
            // restart was asked for its very generation. The queue stays for the next process, and
            // `restart_wanted` stays set so that the next start adds the entry.
            note_session_without_corvane(slot->live, started->without_corvane);
            // `restart_when_quiet` does nothing while this flag is set, so leaving it on would
            // hold up the restart that is still due.
            slot->messages_wait_for_process = false;
            refresh_status(slot->live);
        }
    } else {
        end_process();
        auto messages = std::exchange(slot->queued_messages, {});
        // These messages were not delivered. Marking them takes them out of the queued state in
        // the transcript, so a later restore does not send them again.
        mark_messages_sent(slot->live, collect_message_ids(messages));
        slot->messages_wait_for_process = false;
        // A process let go for this start leaves nothing to wait for: the session is no longer working.
        slot->live.without_process = false;
        clear_compactions(slot->live, false);
        settle_switches(slot->live);
        // The wish ends with the failed attempt; otherwise a later start for another reason would
        // be noted as a restart.
        slot->restart_wanted = false;
        if (auto const* failed = std::get_if<ProcessChange::Failed>(&change))
            add_error_entry(slot->live, fmt::format("The session could not be brought back: {}", failed->message),
                            failed->readiness);
        else
            add_error_entry(slot->live, "The session could not be brought back: its process stopped");
        if (remote_is_live(slot->live.session.remote)) {
            // Stopped and not Off, because `turn_remote_back_on` takes up a stopped remote control
            // again when a later start succeeds.
            set_remote_control(slot->live, RemoteControl::Stopped{});
            slot->remote_asker = RemoteAsker::None;
        }
        refresh_status(slot->live);
    }
    supervisor.session_changed(state, *slot);
    supervisor.publish_sessions(state, session_id);
    // Stopping a process only asks its job to end; nothing here waits for it.
    for (auto& connection : stop) connection->kill();
}

void log_failed_bring_back(std::string const& session_id, std::string const& why) {
    // `why` carries the agent's own words.
    log_line(fmt::format("corvane sessions: {} could not be brought back: {}", session_id, quote_outside(why)));
}

// Records a failed start and ends whatever process the slot still has; it works without a process
// too. It takes the lock itself, so it must not be called with the lock held.
void stop_session_process(Supervisor& supervisor, std::string const& session_id, ProcessChange change) {
    if (auto const* failed = std::get_if<ProcessChange::Failed>(&change))
        log_failed_bring_back(session_id, failed->message);
    // Declared outside the locked block and filled before the change is applied, so the slot's
    // connection outlives the lock.
    std::vector<std::shared_ptr<acp::AcpConnection>> keep;
    {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, session_id); slot && slot->runner) keep.push_back(slot->runner);
        apply_process_change(supervisor, *state, session_id, std::move(change));
    }
    // A connection's last reference waits for its threads: never under the lock.
    keep.clear();
}

// Makes the agent's choices count as unchecked again. An entry whose check is running is left to
// that check, but the event goes out either way, after the table's lock is released.
void forget_agent_choices(Supervisor& supervisor, AgentId agent) {
    {
        auto table = supervisor.agent_choices().lock();
        if (!table->checks.running(agent)) table->entries[agent] = choices_entry::Unchecked{};
    }
    supervisor.host().publish_session_event(SessionEvent::Runner{});
}

// The session must already be marked `starting`, and the lock must be free, since a refused thread
// is settled here at once through `stop_session_process`. On false the session therefore already
// carries its error entry and no longer counts as starting.
bool spawn_session_restart(Supervisor& supervisor, std::string const& session_id, AgentId agent) {
    bool const started = start_thread_or_log(supervisor, session_id, [&supervisor, session_id, agent] {
        auto program = runner_for_agent(supervisor, agent);
        if (!program) {
            stop_session_process(supervisor, session_id,
                                 ProcessChange::Failed{program.error().message, program.error().not_ready});
            return;
        }
        start_session_thread(supervisor, session_id, agent, *program);
    });
    // The caller marked the session starting: left so, it would wait for a start that never comes.
    if (!started)
        stop_session_process(supervisor, session_id,
                             ProcessChange::Failed{std::string(no_start_thread_text), std::nullopt});
    return started;
}

// Starts a process for a session that has none, on the calling thread. The program is looked up
// before the lock is taken, and a missing one is judged below, once it is known why the start was
// wanted.
void restart_session_process(Supervisor& supervisor, std::string const& session_id, AgentId agent) {
    auto program = runner_for_agent(supervisor, agent);
    {
        auto state = supervisor.lock();
        auto found = find_session(*state, session_id);
        if (!found) return;
        SessionSlot& slot = **found;
        if (!slot.restart_wanted && !remote_is_live(slot.live.session.remote)) return;
        // Makes repeated calls harmless: of two that race, the first sets `starting` under this
        // lock and the second returns here.
        if (slot.runner != nullptr || slot.starting) return;
        if (!program) {
            if (slot.restart_wanted) {
                // Marked although no start follows: the failure is applied after this block, where
                // `stop_session_process` can take the lock, and that clears the mark and adds the
                // error entry.
                slot.starting = true;
            } else {
                // Only remote control wanted the process, so it is shown as stopped and the
                // transcript gets no error entry.
                set_remote_control(slot.live, RemoteControl::Stopped{});
                slot.remote_asker = RemoteAsker::None;
                supervisor.session_changed(*state, slot);
                supervisor.publish_sessions(*state, session_id);
                return;
            }
        } else {
            if (remote_is_live(slot.live.session.remote)) {
                // Set before the start, so that `turn_remote_back_on` finds it and sends the
                // request once the process is up.
                set_remote_control(slot.live, RemoteControl::TurningOn{});
                if (slot.remote_asker == RemoteAsker::None) slot.remote_asker = RemoteAsker::Supervisor;
            }
            // The history the agent repeats when the conversation loads again fills an emptied transcript.
            if (slot.acp_id && slot.live.entries.empty() && !slot.live.insert_cursor) begin_replay(slot.live, 0);
            slot.starting = true;
            supervisor.session_changed(*state, slot);
        }
    }
    if (!program) {
        stop_session_process(supervisor, session_id, ProcessChange::Failed{program.error().message, program.error().not_ready});
        return;
    }
    start_session_thread(supervisor, session_id, agent, *program);
}

// Finishes outside the lock what was detached from the slot under it. An empty value means that
// the session kept its process, and nothing happens.
void let_go_and_restart(Supervisor& supervisor, std::string const& session_id, std::optional<BringUpLetGo> let_go) {
    if (!let_go) return;
    if (let_go->requests_were_open) supervisor.host().close_on_screen_ask();
    if (let_go->taken.connection) let_go->taken.connection->kill();
    log_line(fmt::format("corvane sessions: {}'s process is let go to start again", session_id));
    if (let_go->restart_agent) {
        // Copied out because the thread may still be running after `let_go` is reset below.
        // Without an agent here the process is killed and none is started.
        AgentId const agent = *let_go->restart_agent;
        start_thread_or_log(supervisor, session_id,
                            [&supervisor, session_id, agent] { restart_session_process(supervisor, session_id, agent); });
    }
    let_go.reset();  // the connections' last references, after the lock
}

// Call with the lock held, after a change to the slot. The armed flag allows one waiting thread
// per session, so a burst of changes does not start several.
void restart_when_quiet(Supervisor& supervisor, SessionSlot& slot) {
    if (slot.restart_thread_armed || slot.messages_wait_for_process || !restart_is_due(slot)) return;
    // The thread gets the id and not the slot, which may be gone by the time it holds the lock.
    std::string const session_id = slot.live.session.id;
    slot.restart_thread_armed = true;
    // The thread decides again under the lock: a session that became busy before it ran keeps its
    // process, and the next change that leaves it quiet starts another.
    bool const started = supervisor.start_owned_thread([&supervisor, session_id](std::stop_token) {
        std::optional<BringUpLetGo> let_go;
        {
            auto state = supervisor.lock();
            SessionSlot* slot = find_slot(*state, session_id);
            if (slot == nullptr) return;
            // Comes off before the decision, so if the session turns out to be busy, a later
            // change can arm another thread.
            slot->restart_thread_armed = false;
            let_go = let_go_if_idle(*slot);
            supervisor.session_changed(*state, *slot);
            supervisor.publish_sessions(*state, session_id);
        }
        let_go_and_restart(supervisor, session_id, std::move(let_go));
    });
    // No thread will clear the flag now; left set, it would block every later attempt for this
    // session.
    if (!started) slot.restart_thread_armed = false;
}

// Asks for a fresh process and says when it comes: Now, Armed when running work first needs a
// second call, or Waits when the restart is noted but the process cannot be let go yet.
std::expected<RestartWhen, CommandError> restart_session(Supervisor& supervisor, std::string const& session_id) {
    std::optional<BringUpLetGo> let_go;
    AgentId agent{};
    RestartWhen answer = RestartWhen::Now;
    bool start_process = false;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = TRY(find_session(*state, session_id));
        if (slot->rewinding)
            return std::unexpected(CommandError::make(ErrorCode::Rewinding, "Wait for the rewind to finish, then restart."));
        // A start already under way or held brings a new process anyway, so nothing more is
        // recorded.
        if (slot->starting || slot->start_hold) return RestartWhen::Now;
        agent = slot->live.session.agent;
        if (slot->runner != nullptr) {
            auto keys = running_work_keys(slot->live);
            // With work a running, the first call stores a and answers Armed, and a second call
            // with the same work goes on. If b has joined meanwhile, the keys differ and the call
            // arms again for both.
            if (!keys.empty() && slot->restart_armed != keys) {
                slot->restart_armed = std::move(keys);
                supervisor.session_changed(*state, *slot);
                return RestartWhen::Armed;
            }
            slot->restart_armed.reset();
            // Tied to this generation, so the wish cannot hit a process that has replaced this one
            // in the meantime.
            slot->restart_pending_for = slot->runner_generation;
            slot->restart_confirmed = std::move(keys);
            let_go = let_go_if_idle(*slot);
            // Left pending: the change that makes the session quiet starts the restart.
            if (!let_go && slot->runner != nullptr && slot->restart_pending_for == slot->runner_generation)
                answer = RestartWhen::Waits;
            supervisor.session_changed(*state, *slot);
            supervisor.publish_sessions(*state, session_id);
        } else {
            // Without a conversation id no earlier conversation can be loaded again, so no process
            // is started and the agent's choices stay as they are.
            if (!slot->acp_id) return RestartWhen::Now;
            // Lets `restart_session_process` past its check even when remote control is off, and
            // has the restart noted in the transcript.
            slot->restart_wanted = true;
            start_process = true;
        }
    }
    // Reached for Waits as well as Now, but not for Armed, which has returned above. It runs after
    // the session lock is released.
    forget_agent_choices(supervisor, agent);
    if (start_process) {
        start_thread_or_log(supervisor, session_id,
                            [&supervisor, session_id, agent] { restart_session_process(supervisor, session_id, agent); });
    } else {
        let_go_and_restart(supervisor, session_id, std::move(let_go));
    }
    return answer;
}

// The two hooks differ in locking: the first is handed the locked state and must not lock again,
// while the second must be called with the lock free, because a refused thread makes
// `spawn_session_restart` take it.
void install_restart_hooks(Supervisor& supervisor) {
    supervisor.install_dispatch_hooks([&supervisor](DispatchHooks& hooks) {
        hooks.apply_process_change = [&supervisor](SupervisorState& state, std::string const& id,
                                                   ProcessChange change) {
            apply_process_change(supervisor, state, id, std::move(change));
        };
        // The dispatch marked the session `starting` when it let the process go: one start only.
        hooks.restart_for_next_message = [&supervisor](std::string const& id, AgentId agent) {
            (void)spawn_session_restart(supervisor, id, agent);
        };
    });
}

}  // namespace corvane
