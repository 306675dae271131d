// The thread that holds a side chat's agent between turns: queued messages started once the
// side chat is idle, the agent's messages between turns, and the agent let go after the quiet time.
#include "side_chat/side_chat_run.hpp"

#include "supervisor/runner/agent_asks.hpp"

#include "side_chat/side_chat_run_parts.hpp"
#include "transcript/status.hpp"

namespace corvane {

using namespace side_chat_parts;
namespace fs = std::filesystem;

namespace {

// Handles a batch of the agent's events between turns; the end text when one ends the run.
[[nodiscard]] std::optional<std::string> handle_batch(SideChatRun& run, std::vector<acp::AgentMessage> batch) {
    SideChats& chats = run.chats;
    for (auto const& event : batch) {
        if (!run.slot) return std::nullopt;
        std::string const name =
            update_record(chats, run.session_id, run.token, [](SideChatRecord& record) { return record.side_chat.name; })
                .value_or(std::string());
        auto outcome = handle_side_chat_event(chats, run.session_id, run.token, name, *run.slot->connection, event);
        if (outcome.end) return outcome.end;
        struct Changed {
            bool changed = false;
            bool working = false;
        };
        auto const changed = update_record(chats, run.session_id, run.token, [&](SideChatRecord& record) {
            bool const now = busy(record.state);
            if (record.turn_session_id || record.side_chat.working == now) return Changed{};
            record.side_chat.working = now;
            if (!now) {
                record.side_chat.stop_reason = record.state.session.stop_reason;
                write_side(chats, run.session_id, record);
            }
            chats.save_side_chat(run.session_id, record);
            return Changed{true, now};
        });
        if (!changed) return gone_text(chats);
        if (changed->changed) chats.set_session_marker(run.session_id, BesideKind::SideChat, changed->working);
    }
    return std::nullopt;
}

// Ends a run with a text: recorded when the side chat was busy or waited for the person, else the
// process goes quietly.
void end_run(SideChatRun& run, std::string const& text) {
    SideChats& chats = run.chats;
    auto const quiet = update_record(chats, run.session_id, run.token,
                                     [](SideChatRecord& record) { return !busy(record.state) && !waits(record); });
    if (quiet && !*quiet) {
        end_side_chat_run(run, text);
        return;
    }
    if (auto agent = std::exchange(run.slot, std::nullopt)) agent->connection->kill();
    auto const on_screen = update_record(chats, run.session_id, run.token, [&](SideChatRecord& record) {
        bool const shown = teardown_driver(record);
        chats.publish_side_chat_changes(record.state);
        write_side(chats, run.session_id, record);
        chats.save_side_chat(run.session_id, record);
        return shown;
    });
    if (on_screen.value_or(false)) chats.supervisor().host().close_on_screen_ask();
}

// What the idle check found.
enum class IdleCheck : std::uint8_t { Gone, LetGo, Batch };

}  // namespace

void side_chat_events(SideChats& chats, std::string const& session_id, AgentId agent, SideChatInbox inbox,
                      RunToken token, std::stop_token stop) {
    SideChatRun run{chats, session_id, agent, std::move(token), std::move(stop), std::nullopt, std::move(inbox)};
    Clock& clock = chats.supervisor().clock();
    auto last_activity = clock.now();

    for (;;) {
        // 1 to 3. A queued message starts once the side chat is idle.
        if (run.cleared()) break;
        auto const taken = update_record(chats, session_id, run.token, [&](SideChatRecord& record) {
            std::optional<SideChatMessage> next;
            if (!busy(record.state) && !run.inbox.queue.empty()) {
                next = std::move(run.inbox.queue.front());
                run.inbox.queue.pop_front();
            }
            return next;
        });
        if (taken && *taken) {
            if (auto end = start_side_chat(run, **taken)) end_side_chat_run(run, *end);
            last_activity = clock.now();
            continue;
        }

        // 4. The next item, or the idle check once the quiet time is used up.
        std::vector<acp::AgentMessage> batch;
        bool idle = false;
        bool closed = false;
        if (!run.inbox.unread.empty()) {
            batch = take_unread(run.inbox);
        } else {
            // What already waits is taken at once; after that each wait ends by `side_chat_poll` at
            // the latest, so the quiet time (on the supervisor's clock) and the token are looked at.
            std::chrono::nanoseconds wait{0};
            for (;;) {
                if (run.cleared()) break;
                auto item = wait.count() > 0
                                ? run.inbox.receiver.recv_until(std::chrono::steady_clock::now() + wait, run.stop)
                                : run.inbox.receiver.try_recv();
                if (item) {
                    if (auto* queued = std::get_if<side_chat_event::Message>(&*item)) {
                        run.inbox.queue.push_back(std::move(queued->message));
                    } else if (auto* read = std::get_if<side_chat_event::Agent>(&*item)) {
                        if (read->generation == run.inbox.generation && run.slot)
                            batch = std::move(read->batch).messages();
                    }
                    break;
                }
                if (run.inbox.receiver.closed()) {
                    closed = true;
                    break;
                }
                if (clock.now() - last_activity >= side_chat_idle_limit) {
                    idle = true;
                    break;
                }
                wait = side_chat_poll;
            }
        }
        if (closed || run.cleared()) break;

        // 5. The idle check: let go when nothing waits and the conversation is at rest.
        if (idle) {
            bool on_screen = false;
            std::optional<bool> waits_now;
            IdleCheck check = IdleCheck::Gone;
            if (side_chat_dir(chats.supervisor().store().root(), session_id)) {
                auto const found = chats.with_record(session_id, [&](SideChatRecord& record) {
                    if (!is_runs(record, run.token)) return IdleCheck::Gone;
                    while (auto item = run.inbox.receiver.try_recv()) {
                        if (auto* queued = std::get_if<side_chat_event::Message>(&*item))
                            run.inbox.queue.push_back(std::move(queued->message));
                        else if (auto* read = std::get_if<side_chat_event::Agent>(&*item);
                                 read && read->generation == run.inbox.generation)
                            for (auto& one : std::move(read->batch).messages()) batch.push_back(std::move(one));
                    }
                    if (run.inbox.queue.empty() && batch.empty() && is_at_rest(record.state)) {
                        record.sender.reset();
                        on_screen = teardown_driver(record);
                        waits_now = SideChats::sync_waits(record);
                        return IdleCheck::LetGo;
                    }
                    waits_now = SideChats::sync_waits(record);
                    return IdleCheck::Batch;
                });
                if (found) check = *found;
            }
            if (on_screen) chats.supervisor().host().close_on_screen_ask();
            if (waits_now) chats.set_side_waits(session_id, *waits_now);
            if (check != IdleCheck::Batch) break;
        }

        // 6. A batch of the agent's events.
        if (idle || !batch.empty()) {
            last_activity = clock.now();
            if (auto end = handle_batch(run, std::move(batch))) end_run(run, *end);
        }
    }

    // 9. The end: the agent goes with the thread.
    if (auto agent = std::exchange(run.slot, std::nullopt)) agent->connection->kill();
}

}  // namespace corvane
