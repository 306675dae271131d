/*
 * Settles an agent's permission requests and questions on the side chat's record. Each step loads
 * the side chat, wraps the record in a short-lived AskBook and lets the shared ask functions work
 * on it while the record is held. A question needs one such step. A permission needs two with the
 * dialog between them, so the second looks the request up again by its id. Changes are published
 * and stored in the step that made them.
 */
#include "side_chat/side_chat_asks.hpp"

#include <utility>
#include <variant>

#include "conversation/asks.hpp"
#include "json/json.hpp"
#include "transcript/live_session.hpp"
#include "transcript/turns.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

// Runs `body` on the loaded record with waits synced and reported after the lock.
template <typename Result, typename F>
std::expected<Result, CommandError> on_record(SideChats& chats, std::string const& session_id, F&& body) {
    if (auto loaded = chats.load_side_chat(session_id); !loaded) return std::unexpected(std::move(loaded.error()));
    std::optional<bool> waits_now;
    // The result has two layers: the outer one is empty when the session has no record, the inner
    // one is the value or error that body returned.
    auto result = chats.with_record(session_id, [&](SideChatRecord& record) -> std::expected<Result, CommandError> {
        auto value = body(record);
        // Runs after body so that it sees what body changed, and also when body returned an error.
        // An empty waits_now leaves nothing to report.
        waits_now = SideChats::sync_waits(record);
        return value;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    if (!result) return std::unexpected(missing_session(session_id));
    return std::move(*result);
}

// The book works on the record's own state and takes the runner as a bare pointer, null when there
// is none. Use it only inside the callback that was given the record.
[[nodiscard]] AskBook record_book(SideChatRecord& record) {
    return AskBook{record.state, record.ask_ids, record.asks_on_screen, record.runner.get()};
}

// Publishes and keeps what the book changed; under the registry lock.
void keep_changes(SideChats& chats, std::string const& session_id, SideChatRecord& record, AskBook const& book) {
    // An unchanged book costs no publish and no write, so callers may call this before they look
    // at the outcome.
    if (!book.changed) return;
    chats.publish_side_chat_changes(record.state);
    (void)chats.supervisor().store().write_side_transcript(session_id, record.state.entries);
    chats.save_side_chat(session_id, record);
}

// What the dialog needs, taken out of the record so that nothing refers to it once the lock is
// released.
struct OnScreen {
    PendingRequest::Permission ask;
    std::string name;
};

}  // namespace

std::expected<std::optional<std::string>, CommandError> side_review_permission(SideChats& chats,
                                                                               std::string const& session_id,
                                                                               std::string const& request_id) {
    auto const agent = chats.side_chat_agent(session_id);
    if (!agent) return std::unexpected(agent.error());
    auto shown = on_record<OnScreen>(chats, session_id, [&](SideChatRecord& record) -> std::expected<OnScreen, CommandError> {
        AskBook book = record_book(record);
        auto ask = TRY(put_permission_on_screen(book, request_id));
        return OnScreen{std::move(ask), record.side_chat.name};
    });
    if (!shown) return std::unexpected(std::move(shown.error()));

    // No lock while the person decides.
    auto const option = permission_prompt(chats.supervisor(), *agent, shown->name, shown->ask.tool_call,
                                          shown->ask.options, shown->ask.reason);

    // The agent may have become unavailable while the dialog was open, so the check made at the
    // start is repeated.
    if (auto again = chats.side_chat_agent(session_id); !again) {
        (void)chats.with_record(session_id, [&](SideChatRecord& record) { return record.asks_on_screen.erase(request_id); });
        // This path never reaches settle_permission, so the on-screen mark is erased here;
        // otherwise it would outlast the dialog.
        return std::unexpected(std::move(again.error()));
    }
    using Answer = std::optional<std::string>;
    return on_record<Answer>(chats, session_id, [&](SideChatRecord& record) -> std::expected<Answer, CommandError> {
        AskBook book = record_book(record);
        auto outcome = settle_permission(book, request_id, option);
        // Kept before the outcome is checked, so that whatever the book changed is stored even
        // when an error is returned.
        keep_changes(chats, session_id, record, book);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        // Cancelled is a success with an empty answer, not an error. The dereference of option
        // below relies on any other outcome having a chosen option behind it.
        if (std::holds_alternative<PermissionOutcome::Cancelled>(*outcome)) return Answer{};
        return Answer{*option};
    });
}

std::expected<void, CommandError> side_answer(SideChats& chats, std::string const& session_id,
                                              std::string const& request_id, QuestionAnswer const& answer) {
    if (auto agent = chats.side_chat_agent(session_id); !agent) return std::unexpected(agent.error());
    struct Done {};
    auto done = on_record<Done>(chats, session_id, [&](SideChatRecord& record) -> std::expected<Done, CommandError> {
        AskBook book = record_book(record);
        auto answered = settle_question(book, request_id, answer);
        // As with permissions, changes are kept before the error is returned.
        keep_changes(chats, session_id, record, book);
        if (!answered) return std::unexpected(std::move(answered.error()));
        return Done{};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace corvane
