/*
 * Serves the page's requests on a side chat outside its turns: reading it, starting it afresh,
 * stopping its turn and dropping it. Reads and stops go through on_side_chat, which loads the
 * record, runs a step on it and reports changed waits afterwards. Starting afresh and dropping let
 * the running driver go with release_driver, which invalidates the old run's token. Processes are
 * killed, on-screen asks closed and the session's own state updated after the record step, because
 * those steps reach outside the registry.
 */
#include "side_chat/side_chat_life.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "acp/methods.hpp"
#include "json/json.hpp"
#include "side_chat/side_chat_run.hpp"
#include "store/side_chat_files.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

// The checks every page operation on a side chat makes first: an agent kind that forks, an id that
// names a folder, and the record loaded.
[[nodiscard]] std::expected<void, CommandError> reach_side_chat(SideChats& chats, std::string const& session_id) {
    (void)TRY(chats.side_chat_agent(session_id));
    // An id that names no folder is answered like an unknown session, before it can reach the file
    // reads in load_side_chat.
    if (!side_chat_dir(chats.supervisor().store().root(), session_id))
        return std::unexpected(missing_session(session_id));
    return chats.load_side_chat(session_id);
}

// Runs `body` on the loaded record with waits synced, and reports waits after the lock.
template <typename F>
auto on_side_chat(SideChats& chats, std::string const& session_id, F&& body)
    -> std::expected<std::invoke_result_t<F, SideChatRecord&>, CommandError> {
    using Result = std::invoke_result_t<F, SideChatRecord&>;
    TRY(reach_side_chat(chats, session_id));
    std::optional<bool> waits_now;
    auto result = chats.with_record(session_id, [&](SideChatRecord& record) {
        // The body must return a value, and it runs before sync_waits so that asks it answered
        // already count.
        Result value = body(record);
        waits_now = SideChats::sync_waits(record);
        return value;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    // Loading and with_record are separate steps, so the record can be taken away between them;
    // that is reported as a missing session.
    if (!result) return std::unexpected(missing_session(session_id));
    return std::move(*result);
}

// The cancel as the agent receives it over the connection. A permission's outcome is wrapped in an
// object under "outcome", while a question's answer is sent as it is.
[[nodiscard]] acp::Json cancel_result(PendingRequest const& ask) {
    if (std::holds_alternative<PendingRequest::Permission>(ask))
        return acp::Json{{"outcome", json::to_value(PermissionOutcome{PermissionOutcome::Cancelled{}})}};
    return json::to_value(QuestionAnswer{QuestionAnswer::Cancel{}});
}

// The same cancel as cancel_result, typed for answer_pending_request, which settles the ask on the
// side chat's own state. The two must agree on the kind of ask.
[[nodiscard]] AnswerResponse cancel_answer(PendingRequest const& ask) {
    if (std::holds_alternative<PendingRequest::Permission>(ask))
        return AnswerResponse{PermissionOutcome{PermissionOutcome::Cancelled{}}};
    return AnswerResponse{QuestionAnswer{QuestionAnswer::Cancel{}}};
}

// The reference points into `ask`, so it must not outlive it.
[[nodiscard]] std::string const& request_id_of(PendingRequest const& ask) {
    return std::visit([](auto const& one) -> std::string const& { return one.request_id; }, ask);
}

// What side_stop finds under the registry lock but has to act on after its release.
struct StopOutcome {
    bool ask_on_screen = false;
    std::shared_ptr<acp::AcpConnection> starting;  // a process still starting, to be stopped after the lock
};

}  // namespace

std::expected<SideChat, CommandError> side_chat(SideChats& chats, std::string const& session_id) {
    return on_side_chat(chats, session_id, [](SideChatRecord& record) { return side_chat_stored_form(record); });
}

std::expected<std::vector<TranscriptEntry>, CommandError> side_transcript(SideChats& chats,
                                                                        std::string const& session_id) {
    // The entries are copied into a vector, so the result does not depend on the record once the
    // lock is released.
    return on_side_chat(chats, session_id, [](SideChatRecord& record) { return record.state.entries.to_vector(); });
}

std::expected<void, CommandError> side_new(SideChats& chats, std::string const& session_id) {
    // Built before the registry lock is taken, because side_chat_record takes the state lock. Just
    // its fresh live state is used, to replace the old one below.
    auto probe = chats.side_chat_record(session_id, SideChat{}, {});
    if (!probe) return std::unexpected(missing_session(session_id));
    if (!side_chat_dir(chats.supervisor().store().root(), session_id))
        return std::unexpected(missing_session(session_id));
    TRY(chats.load_side_chat(session_id));

    std::optional<bool> waits_now;
    auto released = chats.with_record(session_id, [&](SideChatRecord& record) {
        record.becoming_session = false;
        // Comes before the state is replaced: it needs the old asks to tell whether one is on
        // screen, and the old token to end the run.
        auto driver = release_driver(record);
        SideChat fresh;
        fresh.told = record.side_chat.told;
        record.side_chat = std::move(fresh);
        record.state = std::move(probe->state);
        (void)chats.supervisor().store().write_side_transcript(session_id, {});
        chats.save_side_chat(session_id, record);
        // The new state has no open asks, so a session that was shown as waiting gets `false`
        // here.
        waits_now = SideChats::sync_waits(record);
        return driver;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    if (!released) return std::unexpected(missing_session(session_id));
    if (released->runner) released->runner->kill();
    if (released->ask_on_screen) chats.supervisor().host().close_on_screen_ask();
    // The session's link to the side chat and its marker belong to the conversation just thrown
    // away.
    chats.set_side_peer(session_id, std::nullopt);
    chats.set_session_marker(session_id, BesideKind::SideChat, false);
    return {};
}

void renew_side_chat(SideChats& chats, std::string const& session_id, bool renew) {
    if (!chats.side_chat_agent(session_id)) return;
    if (renew) {
        (void)side_new(chats, session_id);
        return;
    }
    if (!chats.load_side_chat(session_id)) return;
    std::optional<bool> waits_now;
    (void)chats.with_record(session_id, [&](SideChatRecord& record) {
        // While this mark is set, deliver_to_side_chat refuses texts; clearing it lets the kept
        // side chat take them again.
        record.becoming_session = false;
        waits_now = SideChats::sync_waits(record);
        return 0;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
}

std::expected<void, CommandError> side_stop(SideChats& chats, std::string const& session_id) {
    auto const outcome = TRY(on_side_chat(chats, session_id, [&](SideChatRecord& record) {
        StopOutcome out;
        std::shared_ptr<acp::AcpConnection> runner = record.runner;
        std::optional<std::string> target = record.turn_session_id;
        // With no turn of its own recorded, a busy side chat is still cancelled through the
        // conversation the agent has open.
        if (!target && record.agent_session_id && side_chat_busy(record.state)) target = record.agent_session_id;

        if (!target || !runner) {
            if (record.side_chat.working) {
                // There is nothing to send a cancel to yet, so the wish is kept in the record for
                // the start to find.
                record.stop_asked = true;
                // No conversation open yet: the starting process is all there is to stop.
                if (!record.agent_session_id) out.starting = std::exchange(record.runner, nullptr);
            }
            return out;
        }

        // True just for a recorded turn: a target taken from agent_session_id means
        // turn_session_id is empty, and the two differ.
        if (target == record.turn_session_id) mark_interrupt_requested(record.state);
        // Only enqueued: a failed write leaves the turn to end as the agent says.
        (void)runner->notify(acp::method::session_cancel, acp::Json{{"sessionId", *target}});
        if (record.state.session.pending.empty()) return out;

        // Copied, because answering an ask changes the pending list this loop would otherwise be
        // walking.
        auto const asks = record.state.session.pending;
        for (auto const& ask : asks) {
            std::string const id = request_id_of(ask);
            out.ask_on_screen = out.ask_on_screen || record.asks_on_screen.contains(id);
            // Extracting the id removes it with the same step, so the agent gets one response per
            // ask.
            if (auto node = record.ask_ids.extract(id)) (void)runner->respond(node.mapped(), cancel_result(ask));
            (void)answer_pending_request(record.state, id, cancel_answer(ask));
        }
        chats.publish_side_chat_changes(record.state);
        (void)chats.supervisor().store().write_side_transcript(session_id, record.state.entries);
        chats.save_side_chat(session_id, record);
        return out;
    }));
    if (outcome.starting) outcome.starting->kill();
    if (outcome.ask_on_screen) chats.supervisor().host().close_on_screen_ask();
    return {};
}

void SideChats::renew(std::string const& session_id, bool renew) { renew_side_chat(*this, session_id, renew); }

std::shared_ptr<acp::AcpConnection> SideChats::drop_side_chat(std::string const& session_id) {
    // The qualified name is needed: inside the class, plain `drop_side_chat` would find this
    // member and not the free function.
    return corvane::drop_side_chat(*this, session_id);
}

std::shared_ptr<acp::AcpConnection> drop_side_chat(SideChats& chats, std::string const& session_id) {
    std::shared_ptr<acp::AcpConnection> runner;
    // Out of the registry first, so no other call can find the record while it is taken apart.
    // When none was loaded, the files are still removed and the result is null.
    if (auto record = chats.take_record(session_id)) {
        // Read before the record is let go; the session is told that waiting has ended if it was
        // shown as waiting.
        bool const waits_shown = record->waits_shown;
        auto released = release_driver(*record);
        runner = std::move(released.runner);
        record.reset();
        if (released.ask_on_screen) chats.supervisor().host().close_on_screen_ask();
        if (waits_shown) chats.set_side_waits(session_id, false);
    }
    SessionStore const& store = chats.supervisor().store();
    if (auto dir = side_chat_dir(store.root(), session_id)) {
        // A folder that cannot be removed does not stop the drop; the transcript is emptied all
        // the same.
        std::error_code ignored;
        std::filesystem::remove_all(*dir, ignored);
    }
    (void)store.write_side_transcript(session_id, {});
    return runner;
}

}  // namespace corvane
