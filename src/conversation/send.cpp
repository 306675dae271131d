#include "conversation/send.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "store/kept_images.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/runner/process_let_go.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/start/session_start.hpp"
#include "supervisor/person_messages.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/text.hpp"
#include "util/try.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

[[nodiscard]] bool is_restart_command(std::string const& text, std::vector<MessageImage> const& images,
                                      std::optional<Via> const& via) {
    if (via || !images.empty()) return false;
    auto const words = split_words(text);
    return !words.empty() && words.front() == "/restart";
}

// The side chat's note for the session, taken out; any failure of the side chat's bookkeeping
// leaves the message without one.
[[nodiscard]] std::optional<std::string> take_side_note(Supervisor& supervisor, std::string const& session_id) {
    auto const& link = supervisor.side_chats();
    if (link == nullptr) return std::nullopt;
    try {
        return link->take_note(session_id);
    } catch (std::exception const& error) {
        log_line(fmt::format("corvane sessions: {}: the side chat's note could not be taken: {}", session_id,
                             quote_outside(error.what())));
        return std::nullopt;
    }
}

void put_side_note_back(Supervisor& supervisor, std::string const& session_id, std::string note) {
    auto const& link = supervisor.side_chats();
    if (link == nullptr) return;
    try {
        link->put_note_back(session_id, std::move(note));
    } catch (std::exception const& error) {
        log_line(fmt::format("corvane sessions: {}: the side chat's note could not be put back: {}", session_id,
                             quote_outside(error.what())));
    }
}

[[nodiscard]] CommandError rewinding_error() {
    return CommandError::make(ErrorCode::Rewinding, "Wait for the rewind to finish, then send this.");
}

// What to do after the lock is released.
struct AfterDelivery {
    DetachedProcess restart;  // a process let go so that a new one starts for this message
    bool bring_back = false;
};

}  // namespace

bool session_is_busy(SessionSlot const& slot) {
    LiveSession const& live = slot.live;
    return slot.messages_wait_for_process || (live.turns_in_flight > 0 && !live.turn_answered) ||
           live.steers_at_stand_down || live.working_unprompted || live.resumed_after_answer;
}

void steer_message(ThreadSet& threads, SessionSlot& slot, QueuedMessage message) {
    std::shared_ptr<acp::AcpConnection> const connection = slot.runner;
    std::optional<InboxSender> const inbox = slot.inbox;
    std::optional<std::string> const acp_id = slot.acp_id;
    std::optional<std::string> const idle_behavior = slot.steering_key;
    if (connection == nullptr || !inbox || !acp_id || !idle_behavior) {
        mark_message_queued(slot.live, message.entry_id);
        slot.queued_messages.push_back(std::move(message));
        return;
    }
    acp::Json params{{"_meta", {{"steering", {{"idleBehavior", *idle_behavior}}}}},
                     {"prompt", collect_prompt_blocks({message}, slot.images_dir)},
                     {"sessionId", *acp_id}};
    // Only queued on the connection's writer; the reply is awaited on the waiter's thread.
    auto reply = connection->request(acp::method::session_steering, std::move(params));
    // A waiter that cannot start has already posted the stopped process's reply, which puts the
    // message back in the queue.
    (void)start_reply_waiter(threads, std::move(reply), *inbox, slot.runner_generation, InboxKind::SteerReply,
                             std::move(message));
}

std::expected<void, CommandError> send_message(Supervisor& supervisor, std::string const& session_id,
                                               std::string const& text, std::vector<MessageImage> const& images,
                                               std::optional<Via> via) {
    if (is_restart_command(text, images, via)) {
        TRY(restart_session(supervisor, session_id));
        return {};
    }
    std::optional<std::string> note;
    if (!via && !is_slash_command(text, supervisor.command_names(session_id)))
        note = take_side_note(supervisor, session_id);
    std::string const agent_text = note ? fmt::format("{}\n\n{}", *note, text) : text;
    auto delivered = deliver_message(supervisor, session_id, text, agent_text, images, via);
    if (!delivered && note) put_side_note_back(supervisor, session_id, std::move(*note));
    return delivered;
}

std::expected<void, CommandError> deliver_message(Supervisor& supervisor, std::string const& session_id,
                                                  std::string const& text, std::string const& agent_text,
                                                  std::vector<MessageImage> const& images, std::optional<Via> via) {
    // First look: what the message needs before anything is recorded.
    AgentId agent{};
    bool must_bring_back = false;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = TRY(find_session(*state, session_id));
        // Refused before any image is kept.
        if (slot->rewinding) return std::unexpected(rewinding_error());
        agent = slot->live.session.agent;
        must_bring_back = !session_is_busy(*slot) && !slot->starting && slot->runner == nullptr;
    }
    if (agent == AgentId::ClaudeCode && is_remote_control_command(text))
        return std::unexpected(CommandError::make(
            ErrorCode::RemoteCommand, "Remote Control is switched from the Claude Code panel under the message box."));
    std::optional<std::filesystem::path> program;
    if (must_bring_back) program = TRY(runner_for_agent(supervisor, agent));

    // The images reach the store without the lock. The agent's copy keeps their data, so that
    // sending the message reads no file under the lock.
    std::vector<MessageImage> kept;
    std::vector<MessageImage> for_agent;
    for (auto const& image : images) {
        auto stored = keep_message_image(supervisor.store().images_folder(), image);
        if (!stored) return std::unexpected(CommandError::internal(std::move(stored.error())));
        MessageImage with_data = *stored;
        with_data.data = image.data;
        kept.push_back(std::move(*stored));
        for_agent.push_back(std::move(with_data));
    }

    // Second look: the session's state now decides the road.
    AfterDelivery after;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = TRY(find_session(*state, session_id));
        if (slot->rewinding) return std::unexpected(rewinding_error());
        LiveSession& live = slot->live;
        if (!via) slot->restart_armed.reset();
        bool const busy = session_is_busy(*slot);
        if (!busy) (void)cancel_restart_for_beside_work(*slot);

        auto const wait = [&] {
            std::string entry = add_prompt_entry(live, text, kept, true, false, via);
            slot->queued_messages.push_back(QueuedMessage{std::move(entry), agent_text, for_agent});
        };
        bool const chrome_differs = live.session.chrome && live.session.chrome->on != slot->chrome_running;
        bool const restart_wanted =
            slot->runner != nullptr && (chrome_differs || slot->restart_pending_for == slot->runner_generation);
        if (restart_wanted && !slot->start_hold && !slot->starting) {
            // Never steered: the message goes to the process that starts next.
            wait();
            if (!busy) after.restart = detach_session_process(*slot);
        } else if (busy) {
            // A stopped turn only waits for the agent's answer to its prompt: a message taken into
            // it now would go down with the work being stopped, so it waits and opens a turn of its own.
            bool const steer = slot->steering_key && slot->queued_messages.empty() && live.turns_in_flight > 0 &&
                               !live.turn_answered && !live.interrupt_requested && !live.session.standing_down;
            if (steer) {
                std::string entry = add_prompt_entry_plain(live, text, kept, via);
                steer_message(supervisor.threads(), *slot, QueuedMessage{std::move(entry), agent_text, for_agent});
            } else {
                wait();
            }
        } else if (slot->starting) {
            wait();
            slot->messages_wait_for_process = true;
            refresh_status(live);
        } else if (slot->runner != nullptr) {
            std::string entry = add_prompt_entry(live, text, kept, false, false, via);
            std::vector<QueuedMessage> one{QueuedMessage{entry, agent_text, for_agent}};
            if (send_prompt(supervisor.threads(), *slot, one)) {
                mark_messages_sent(live, {entry});
            } else {
                // No conversation to send it on yet: it waits like any other.
                mark_message_queued(live, entry);
                slot->queued_messages.push_back(std::move(one.front()));
            }
        } else {
            // The process was let go: this message brings it back.
            if (slot->acp_id && live.entries.empty() && !live.insert_cursor) begin_replay(live, 0);
            wait();
            slot->messages_wait_for_process = true;
            slot->starting = true;
            refresh_status(live);
            after.bring_back = true;
        }
        supervisor.session_changed(*state, *slot);
        supervisor.publish_sessions(*state, session_id);
    }

    if (auto& connection = after.restart.taken.connection) {
        if (after.restart.asks_on_screen) supervisor.host().close_on_screen_ask();
        connection->kill();
        log_line(fmt::format("corvane sessions: {}'s process is let go to start again for this message", session_id));
        // A restart that gets no thread is recorded on the session by the restart itself.
        (void)spawn_session_restart(supervisor, session_id, agent);
    }
    if (after.bring_back) {
        if (!program) {
            auto found = runner_for_agent(supervisor, agent);
            if (!found) {
                // The message stays queued; the session shows why its agent cannot start.
                stop_session_process(supervisor, session_id,
                                     ProcessChange::Failed{found.error().message, found.error().not_ready});
                return {};
            }
            program = std::move(*found);
        }
        bool const started =
            supervisor.start_owned_thread([&supervisor, session_id, agent, program = *program](std::stop_token) {
                start_session_thread(supervisor, session_id, agent, program);
            });
        if (!started)
            log_line(fmt::format("corvane sessions: {} could not start the thread that brings its agent back",
                                 session_id));
    }
    return {};
}

}  // namespace corvane
