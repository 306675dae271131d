#include "supervisor/runner/inbox_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "supervisor/runner/dispatch.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/entries.hpp"
#include "transcript/live_session.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

void attach_kept_images(Supervisor& supervisor, std::string const& session_id, std::vector<NamedImageRef> const& refs) {
    std::filesystem::path images;
    {
        auto state = supervisor.lock();
        SessionSlot const* slot = find_slot(*state, session_id);
        if (slot == nullptr) return;
        images = slot->images_dir;
    }
    auto kept = kept_named_images(refs, images);
    if (kept.empty()) return;
    auto state = supervisor.lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return;
    for (auto& [ref, image] : kept)
        add_named_to_message(slot->live, ref.entry_id, NamedImage{ref.path, image.id, image.mime_type});
    supervisor.session_changed(*state, *slot);
    supervisor.publish_sessions(*state);
}

}  // namespace

bool start_inbox_thread(Supervisor& supervisor, std::string session_id, Receiver<InboxMessage> inbox) {
    auto shared_inbox = std::make_shared<Receiver<InboxMessage>>(std::move(inbox));
    return supervisor.start_owned_thread(
        [&supervisor, session_id = std::move(session_id), shared_inbox](std::stop_token stop) {
            InboxTaker taker(*shared_inbox);
            for (;;) {
                auto messages = taker.take(stop);
                if (messages.empty()) return;
                handle_inbox_message(supervisor, session_id, std::move(messages));
            }
        });
}

std::vector<InboxMessage> InboxTaker::take(std::stop_token const& stop) {
    std::vector<InboxMessage> messages;
    // Lines that all fail to read give nothing: the thread waits for more.
    while (messages.empty()) {
        if (stop.stop_requested()) return messages;
        if (!m_rest) {
            auto first = m_inbox.recv(stop);
            if (!first) return messages;
            m_rest = std::move(*first);
        }
        // What queued up meanwhile goes in the same call, so the batch's end runs once.
        while (messages.size() < inbox_batch_limit) {
            if (!m_rest) {
                auto more = m_inbox.try_recv();
                if (!more) break;
                m_rest = std::move(*more);
            }
            if (unpack_agent_lines(*m_rest, messages, inbox_batch_limit - messages.size(), ChunkForm::Chunk))
                m_rest.reset();
        }
    }
    return messages;
}

void unpack_agent_lines(InboxMessage&& message, std::vector<InboxMessage>& out, ChunkForm chunks) {
    (void)unpack_agent_lines(message, out, static_cast<std::size_t>(-1), chunks);
}

bool unpack_agent_lines(InboxMessage& message, std::vector<InboxMessage>& out, std::size_t max, ChunkForm chunks) {
    auto* lines = std::get_if<InboxMessage::AgentLines>(&message.payload);
    if (lines == nullptr) {
        out.push_back(std::move(message));
        return true;
    }
    if (chunks == ChunkForm::Chunk && lines->batch.holds_lines()) {
        // One reader for the whole slice; a line that is not a piece of reply text is read whole.
        auto reader = acp::batch_line_reader();
        for (std::size_t used = 0; used < max; ++used) {
            auto const line = lines->batch.take_line();
            if (!line) break;
            if (auto chunk = acp::read_text_chunk_line(reader, *line))
                out.emplace_back(message.generation, InboxMessage::AgentChunk{std::move(*chunk), lines->hold});
            else if (auto agent_message = acp::read_agent_message(reader, *line))
                out.emplace_back(message.generation, InboxMessage::Agent{std::move(*agent_message), lines->hold});
        }
        return lines->batch.taken();
    }
    std::vector<acp::AgentMessage> read;
    (void)lines->batch.take(max, read);
    out.reserve(out.size() + read.size());
    for (auto& agent_message : read)
        out.emplace_back(message.generation, InboxMessage::Agent{std::move(agent_message), lines->hold});
    return lines->batch.taken();
}

void handle_inbox_message(Supervisor& supervisor, std::string const& session_id, std::vector<InboxMessage> messages) {
    // Batches still unread are read here, before the lock.
    if (std::ranges::any_of(messages, [](InboxMessage const& m) {
            return std::holds_alternative<InboxMessage::AgentLines>(m.payload);
        })) {
        std::vector<InboxMessage> unpacked;
        for (auto& message : messages) unpack_agent_lines(std::move(message), unpacked, ChunkForm::Chunk);
        messages = std::move(unpacked);
    }
    // One read of a flood can hold hundreds of messages: they are applied a slice at a time, each
    // under a lock of its own, so other sessions and commands get the lock in between.
    std::size_t const slices = messages.size() <= inbox_batch_limit ? 1 : (messages.size() + inbox_batch_limit - 1) / inbox_batch_limit;
    for (std::size_t slice = 0; slice < slices; ++slice) {
        std::vector<InboxMessage> part;
        if (slices == 1) {
            part = std::move(messages);
        } else {
            auto const from = messages.begin() + static_cast<std::ptrdiff_t>(slice * inbox_batch_limit);
            auto const to = slice + 1 == slices ? messages.end() : from + static_cast<std::ptrdiff_t>(inbox_batch_limit);
            part.assign(std::make_move_iterator(from), std::make_move_iterator(to));
        }
        // The agent's reader waits on these: they are given back after the lock, once applied.
        std::vector<std::shared_ptr<acp::DeliveryHold>> holds;
        for (auto const& message : part) {
            std::shared_ptr<acp::DeliveryHold> const* hold = nullptr;
            if (auto const* agent = std::get_if<InboxMessage::Agent>(&message.payload)) hold = &agent->hold;
            if (auto const* chunk = std::get_if<InboxMessage::AgentChunk>(&message.payload)) hold = &chunk->hold;
            if (hold && *hold && (holds.empty() || holds.back() != *hold)) holds.push_back(*hold);
        }
        std::optional<RunnerFollowUp> follow_up;
        {
            auto state = supervisor.lock();
            follow_up = dispatch_runner_message(supervisor, *state, session_id, std::move(part));
        }
        holds.clear();
        if (follow_up) run_runner_follow_up(supervisor, session_id, std::move(*follow_up));
    }
}

void run_runner_follow_up(Supervisor& supervisor, std::string const& session_id, RunnerFollowUp follow_up) {
    auto const& hooks = supervisor.dispatch_hooks();
    if (!follow_up.images.empty()) attach_kept_images(supervisor, session_id, follow_up.images);
    if (follow_up.read_prompt_images) {
        read_queued_images(supervisor, session_id);
        // The queue is looked at again, now with its images read.
        handle_inbox_message(supervisor, session_id, {});
    }
    if (follow_up.publish_runner) supervisor.host().publish_session_event(SessionEvent::Runner{});
    if (follow_up.recheck_sign_in && follow_up.agent && hooks.recheck_sign_in)
        hooks.recheck_sign_in(*follow_up.agent, *follow_up.recheck_sign_in);
    if (follow_up.refresh_prs && hooks.refresh_pull_requests) hooks.refresh_pull_requests(session_id);
    if (follow_up.rewind_point) {
        if (hooks.rewind_empty_turn) {
            hooks.rewind_empty_turn(session_id, *follow_up.rewind_point);
        } else {
            // Nothing rewinds here: the mark set for the rewind must not hold the session for good.
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, session_id)) slot->rewinding = false;
        }
    }
    if (follow_up.let_go) {
        if (auto& connection = follow_up.let_go->connection) {
            connection->kill();
            connection.reset();
        }
        if (follow_up.let_go->tell_host) supervisor.host().close_on_screen_ask();
        log_line(fmt::format("corvane sessions: {}'s process is let go to start again for the next message",
                             session_id));
        if (hooks.restart_for_next_message && follow_up.agent)
            hooks.restart_for_next_message(session_id, *follow_up.agent);
    }
    // Dropping the last reference stops the process and waits for its threads: never under the lock.
    follow_up.released.clear();
}

}  // namespace corvane
