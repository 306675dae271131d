/*
 * Carries texts and notes between a session and its side chat after the session has changed.
 * start_deliveries is the way in: it hands the note, the texts taken back and the outbox to
 * separate owned threads, and logs a job whose thread cannot start. Outbox texts of one session go
 * through a queue in m_outboxes that one worker empties in order. The jobs change the side chat's
 * record inside with_record and carry a changed waits value out of it, because set_side_waits
 * takes the state lock, which must not be asked for under the registry lock.
 */
#include "side_chat/side_chat_delivery.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "side_chat/side_chat_run.hpp"
#include "store/side_chat_files.hpp"
#include "transcript/entries.hpp"
#include "transcript/turns.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

constexpr std::size_t excerpt_chars = 80;

void cannot_start(std::string_view job) {
    log_line(fmt::format("corvane sessions: the side chat's {} could not start; its texts are dropped", job));
}

}  // namespace

std::string quoted_excerpt(std::string_view text) {
    std::string cut = first_chars(text, excerpt_chars);
    // The cut is a prefix, so equal byte sizes mean nothing was left off: a text of 80 characters
    // comes back whole, one of 81 is shortened and gets the ellipsis.
    if (cut.size() == text.size()) return fmt::format("\u201c{}\u201d", cut);
    return fmt::format("\u201c{}\u2026\u201d", trim_white_space_end(cut));
}

void deliver_to_side_chat(SideChats& chats, std::string const& session_id, std::string const& text) {
    auto const agent = chats.side_chat_agent(session_id);
    if (!agent) return;  // the session is gone, or its agent has no side chat

    bool delivered = false;
    if (chats.load_side_chat(session_id)) {
        std::optional<bool> waits_now;
        auto const found = chats.with_record(session_id, [&](SideChatRecord& record) {
            // A side chat that was never forked, or that is marked as becoming a session, takes no
            // new turn; the text then ends up in the error entry on the session.
            bool const can = record.side_chat.forked_at && !record.becoming_session;
            if (can) {
                bool const queued = record.side_chat.working || (record.sender && record.state.turns_in_flight > 0);
                std::string const entry_id = add_prompt_entry(record.state, text, {}, queued, false, Via::TheSession);
                chats.publish_side_chat_changes(record.state);
                (void)chats.supervisor().store().write_side_transcript(session_id, record.state.entries);
                // Started last, so the prompt has been published and its transcript write
                // attempted before the thread can work on it.
                spawn_side_chat_thread(chats, session_id, *agent, record, SideChatMessage{entry_id, text, {}, true});
            }
            waits_now = SideChats::sync_waits(record);
            return can;
        });
        if (waits_now) chats.set_side_waits(session_id, *waits_now);
        // No value means the record left the registry after it was loaded, which counts as not
        // delivered.
        delivered = found.value_or(false);
    }
    if (delivered) return;

    Supervisor& supervisor = chats.supervisor();
    // with_record has returned by now, so the two locks do not overlap. The session is looked up
    // afresh because it may have gone in the meantime.
    auto state = supervisor.lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return;
    add_error_entry((*slot)->live,
                    fmt::format("Not delivered to the side chat: it was cleared before this reached it. {}",
                                quoted_excerpt(text)));
    supervisor.session_changed(*state, **slot);
}

void report_undelivered_to_session(SideChats& chats, std::string const& session_id,
                                   std::vector<std::string> const& texts) {
    if (!side_chat_dir(chats.supervisor().store().root(), session_id)) return;
    if (!chats.load_side_chat(session_id)) return;
    std::optional<bool> waits_now;
    (void)chats.with_record(session_id, [&](SideChatRecord& record) {
        // An unforked side chat gets no error entries, so the texts are passed over. Otherwise the
        // transcript is written once, after the last text.
        if (record.side_chat.forked_at) {
            for (auto const& text : texts)
                add_error_entry(record.state,
                                fmt::format("Not delivered to the session: its turn was stopped before it read this. {}",
                                            quoted_excerpt(text)));
            chats.publish_side_chat_changes(record.state);
            (void)chats.supervisor().store().write_side_transcript(session_id, record.state.entries);
        }
        waits_now = SideChats::sync_waits(record);
        return 0;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
}

void rearm_side_chat_note(SideChats& chats, std::string const& session_id) {
    SessionStore const& store = chats.supervisor().store();
    if (!side_chat_dir(store.root(), session_id)) return;
    // Asked before load_side_chat, which would itself put a record in the registry and so hide
    // whether one was there.
    bool const held = chats.with_record(session_id, [](SideChatRecord&) { return 0; }).has_value();
    // A side chat that never stored anything has no note to give again.
    if (!held && !store.read_side_chat_state(session_id)) return;
    if (!chats.load_side_chat(session_id)) return;
    (void)chats.with_record(session_id, [&](SideChatRecord& record) {
        SideChat& side = record.side_chat;
        // The note is due again once it was taken and none is waiting. The opening is copied, not
        // moved, so a later rewind can arm it again; a repeated call finds `told` false and
        // changes nothing.
        if (side.told && !side.note && side.opening) {
            side.note = *side.opening;
            side.told = false;
            store.write_side_chat_state(session_id, side_chat_stored_form(record));
        }
        return 0;
    });
}

void SideChats::start_deliveries(std::string const& session_id, Deliveries deliveries) {
    Supervisor& supervisor = m_supervisor;
    if (deliveries.note_due &&
        !supervisor.start_owned_thread(
            [this, session_id](std::stop_token) { rearm_side_chat_note(*this, session_id); }))
        cannot_start("note");
    if (!deliveries.taken_back.empty() &&
        !supervisor.start_owned_thread([this, session_id, texts = std::move(deliveries.taken_back)](std::stop_token) {
            report_undelivered_to_session(*this, session_id, texts);
        }))
        cannot_start("report of texts the session did not read");
    if (deliveries.outbox.empty()) return;
    // A key in m_outboxes stands for a worker. If two texts are queued and a third arrives before
    // the worker is done, the second call finds the key, adds its text at the back and starts no
    // thread.
    bool const fresh = m_outboxes.with_locked([&](auto& outboxes) {
        auto [waiting, added] = outboxes.try_emplace(session_id);
        for (auto& text : deliveries.outbox) waiting->second.push_back(std::move(text));
        return added;
    });
    if (!fresh) return;  // the worker already delivering this session's texts takes these after
    if (!supervisor.start_owned_thread([this, session_id](std::stop_token) { deliver_outbox(session_id); })) {
        // The key must go, or later texts would queue for a worker that never started. Texts
        // another caller added meanwhile are dropped with it.
        m_outboxes.with_locked([&](auto& outboxes) { outboxes.erase(session_id); });
        cannot_start("delivery of the session's texts");
    }
}

void SideChats::deliver_outbox(std::string const& session_id) {
    for (;;) {
        auto next = m_outboxes.with_locked([&](auto& outboxes) -> std::optional<std::string> {
            auto const waiting = outboxes.find(session_id);
            if (waiting == outboxes.end()) return std::nullopt;
            // Finding the queue empty and erasing its key happen under one lock. A text added
            // before that is still seen here; one added after makes a new key and with it a new
            // worker.
            if (waiting->second.empty()) {
                outboxes.erase(waiting);
                return std::nullopt;
            }
            std::string text = std::move(waiting->second.front());
            waiting->second.pop_front();
            return text;
        });
        if (!next) return;
        // Delivered with the outbox lock released, so more texts can be queued while this one is
        // handled.
        deliver_to_side_chat(*this, session_id, *next);
    }
}

}  // namespace corvane
