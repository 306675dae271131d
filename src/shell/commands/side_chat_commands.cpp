/*
 * Connects the page's side chat commands to the functions that carry them out. Each command is a
 * small body that reads its arguments from the call, starting with the session id, passes them
 * with the shared SideChats to a side chat function, and wraps the outcome as an Answer. An
 * argument that cannot be read ends the body through TRY before that function runs. The permission
 * and new-chat commands do more than forward: one maps its result to a permission outcome, the
 * other looks up the session's agent first.
 */
#include "shell/commands/side_chat_commands.hpp"

#include <optional>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "model/asks.hpp"
#include "model/commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "side_chat/side_chat_asks.hpp"
#include "side_chat/side_chat_continue.hpp"
#include "side_chat/side_chat_life.hpp"
#include "side_chat/side_chat_registry.hpp"
#include "side_chat/side_chat_run.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_side_chat_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> const& supervisor,
                                 std::shared_ptr<SideChats> const& side_chats) {
    // The registry refers to the supervisor: each body holds both, so neither ends under a call.
    auto const add = [&](std::string_view name, auto body) {
        // The pointers are copied into the stored callable, because the parameters are references
        // that need not outlive registration. The bodies themselves capture nothing and only
        // borrow SideChats for the call.
        dispatcher.add(name, Runs::OnPool,
                       [supervisor, side_chats, body](CommandContext const& call) -> Answer { return body(*side_chats, call); });
    };
    add("side_chat", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(side_chat(chats, session_id));
    });
    add("side_transcript", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(side_transcript(chats, session_id));
    });
    add("side_ask", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto text = TRY(call.text("text"));
        // The reader function turns the structured argument into typed values; if it fails, no
        // message is sent.
        auto images = TRY(call.arg_with<std::vector<MessageImage>>(read_images_arg, "images"));
        return answer_of(side_ask(chats, session_id, text, images));
    });
    add("side_stop", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(side_stop(chats, session_id));
    });
    add("side_review_permission", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto request_id = TRY(call.text("requestId"));
        // The result has three cases: an error, success without a choice, and success with a
        // chosen value. The error must be ruled out before the optional inside can be looked at.
        auto chosen = side_review_permission(chats, session_id, request_id);
        if (!chosen) return std::unexpected(reject(chosen.error()));
        // A dialog closed without a choice sent nothing: the request is still open.
        if (!*chosen) return answer_value(PermissionOutcome{PermissionOutcome::Cancelled{}});
        return answer_value(PermissionOutcome{PermissionOutcome::Selected{std::move(**chosen)}});
    });
    add("side_answer", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto request_id = TRY(call.text("requestId"));
        auto answer = TRY(call.arg_with<QuestionAnswer>(read_question_answer_arg, "answer"));
        return answer_of(side_answer(chats, session_id, request_id, answer));
    });
    add("side_continue", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(side_continue(chats, session_id));
    });
    add("side_new", [](SideChats& chats, CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        // The session must exist and its agent kind have a side chat before anything is replaced.
        auto agent = chats.side_chat_agent(session_id);
        // Only the lookup's error is used; side_new takes the session id alone.
        if (!agent) return std::unexpected(reject(agent.error()));
        return answer_of(side_new(chats, session_id));
    });
}

}  // namespace corvane::shell
