#include "side_chat/side_chat_asks.hpp"

#include <utility>
#include <variant>

#include "conversation/asks.hpp"
#include "json/json.hpp"
#include "transcript/live_session.hpp"
#include "transcript/turns.hpp"

namespace corvane {

namespace {

[[nodiscard]] CommandError request_gone() {
    return CommandError::make(ErrorCode::NotPending, "That request is no longer open.");
}
[[nodiscard]] CommandError question_gone() {
    return CommandError::make(ErrorCode::NotPending, "That question is no longer open.");
}

// Runs `body` on the loaded record with waits synced and reported after the lock.
template <typename Result, typename F>
std::expected<Result, CommandError> on_record(SideChats& chats, std::string const& session_id, F&& body) {
    if (auto loaded = chats.load_side_chat(session_id); !loaded) return std::unexpected(std::move(loaded.error()));
    std::optional<bool> waits_now;
    auto result = chats.with_record(session_id, [&](SideChatRecord& record) -> std::expected<Result, CommandError> {
        auto value = body(record);
        waits_now = SideChats::sync_waits(record);
        return value;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    if (!result) return std::unexpected(missing_session(session_id));
    return std::move(*result);
}

// Sends the result for the ask's request and records the answer; under the registry lock.
[[nodiscard]] std::expected<void, CommandError> send_and_record(SideChats& chats, std::string const& session_id,
                                                                SideChatRecord& record, std::string const& request_id,
                                                                acp::Json const& rpc_id, acp::Json result,
                                                                AnswerResponse answer) {
    if (auto sent = record.runner->respond(rpc_id, std::move(result)); !sent)
        return std::unexpected(CommandError::make(ErrorCode::Internal, sent.error().message));
    (void)answer_pending_request(record.state, request_id, std::move(answer));
    chats.publish_side_chat_changes(record.state);
    (void)chats.supervisor().store().write_side_transcript(session_id, record.state.entries.to_vector());
    chats.save_side_chat(session_id, record);
    return {};
}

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
        auto const* pending = pending_request_exists(record.state, request_id);
        auto const* permission = pending ? std::get_if<PendingRequest::Permission>(pending) : nullptr;
        if (permission == nullptr) return std::unexpected(request_gone());
        OnScreen copy{*permission, record.side_chat.name};
        if (!record.asks_on_screen.insert(request_id).second)
            return std::unexpected(CommandError::make(ErrorCode::NotPending, "That request is already on screen."));
        return copy;
    });
    if (!shown) return std::unexpected(std::move(shown.error()));

    // No lock while the person decides.
    auto const option = permission_prompt(chats.supervisor(), *agent, shown->name, shown->ask.tool_call,
                                          shown->ask.options, shown->ask.reason);

    if (auto again = chats.side_chat_agent(session_id); !again) {
        (void)chats.with_record(session_id, [&](SideChatRecord& record) { return record.asks_on_screen.erase(request_id); });
        return std::unexpected(std::move(again.error()));
    }
    using Answer = std::optional<std::string>;
    return on_record<Answer>(chats, session_id, [&](SideChatRecord& record) -> std::expected<Answer, CommandError> {
        record.asks_on_screen.erase(request_id);
        if (!pending_request_exists(record.state, request_id)) return std::unexpected(request_gone());
        if (!option) return Answer{};
        auto node = record.ask_ids.extract(request_id);
        if (!record.runner || !node) return std::unexpected(request_gone());
        PermissionOutcome const outcome{PermissionOutcome::Selected{*option}};
        auto sent = send_and_record(chats, session_id, record, request_id, node.mapped(),
                                    acp::Json{{"outcome", json::to_value(outcome)}}, AnswerResponse{outcome});
        if (!sent) return std::unexpected(std::move(sent.error()));
        return Answer{*option};
    });
}

std::expected<void, CommandError> side_answer(SideChats& chats, std::string const& session_id,
                                              std::string const& request_id, QuestionAnswer const& answer) {
    if (auto agent = chats.side_chat_agent(session_id); !agent) return std::unexpected(agent.error());
    struct Done {};
    auto done = on_record<Done>(chats, session_id, [&](SideChatRecord& record) -> std::expected<Done, CommandError> {
        auto const* pending = pending_request_exists(record.state, request_id);
        if (pending == nullptr || !std::holds_alternative<PendingRequest::Question>(*pending))
            return std::unexpected(question_gone());
        auto node = record.ask_ids.extract(request_id);
        if (!record.runner || !node) return std::unexpected(question_gone());
        auto sent = send_and_record(chats, session_id, record, request_id, node.mapped(), json::to_value(answer),
                                    AnswerResponse{answer});
        if (!sent) return std::unexpected(std::move(sent.error()));
        return Done{};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace corvane
