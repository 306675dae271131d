#pragma once
// The person's answers to what the side chat's agent asks: a permission request reviewed in the
// native dialog (no lock held while it is open), and a question answered from the page. Each answer
// goes to the agent as the result of its request and leaves an `answer` entry in the side chat.
//
//   auto option = TRY(side_review_permission(*side_chats, id, request_id));   // blocks on the dialog
//   TRY(side_answer(*side_chats, id, request_id, QuestionAnswer{QuestionAnswer::Decline{}}));

#include <expected>
#include <optional>
#include <string>

#include "model/asks.hpp"
#include "model/commands.hpp"
#include "side_chat/side_chat_registry.hpp"

namespace corvane {

// The chosen option's id, sent to the agent; none when the dialog was closed without one (nothing
// sent, the request still open).
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> side_review_permission(
    SideChats& chats, std::string const& session_id, std::string const& request_id);
[[nodiscard]] std::expected<void, CommandError> side_answer(SideChats& chats, std::string const& session_id,
                                                            std::string const& request_id, QuestionAnswer const& answer);

}  // namespace corvane
