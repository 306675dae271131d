#pragma once
// The person's answers to what an agent asked: a permission request reviewed in a native dialog,
// and a question answered from the page. The answer goes to the agent as the result of its
// request, and the ask leaves the session with an Answer entry.
//
//   auto outcome = TRY(review_permission(supervisor, "s-1", "r-0123456789abcdef"));   // may wait for the person
//   TRY(answer_question(supervisor, "s-1", "r-…", QuestionAnswer{QuestionAnswer::Decline{}}));
//
// The supervisor's lock is never held while the dialog is open; writes to the agent only go on
// the connection's queue.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "model/asks.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

class Supervisor;

// The open asks of one agent conversation, where its owner (a session's slot, a side chat's
// record) keeps them. Sessions and side chats answer through the same steps, each under the lock
// that guards the owner:
//   auto shown = TRY(put_permission_on_screen(book, request_id));   // then the dialog, unlocked
//   auto outcome = settle_permission(book, request_id, option);     // locked again
//   if (book.changed) publish(...);
struct AskBook {
    LiveSession& live;
    std::map<std::string, acp::Json>& ids;  // pending request id -> the agent's JSON-RPC id
    std::set<std::string>& on_screen;
    acp::AcpConnection* runner;
    // Set once the conversation changed: an answer recorded, or an ask dropped because its
    // answer could not go out. The owner then publishes and keeps the change.
    bool changed = false;
};

// The open permission request, copied for the dialog and marked as on screen.
[[nodiscard]] std::expected<PendingRequest::Permission, CommandError> put_permission_on_screen(
    AskBook& book, std::string const& request_id);

// After the dialog: the request comes off screen; the chosen option goes to the agent and the ask
// leaves with an Answer entry, or "cancelled" when none was chosen (nothing sent, still open).
[[nodiscard]] std::expected<PermissionOutcome, CommandError> settle_permission(
    AskBook& book, std::string const& request_id, std::optional<std::string> const& option);

// The answer to an open question goes to the agent, and the ask leaves with an Answer entry.
[[nodiscard]] std::expected<void, CommandError> settle_question(AskBook& book, std::string const& request_id,
                                                                QuestionAnswer const& answer);

// The native dialog of a permission request: up to three buttons ("Deny" always), a title naming
// the agent and the tool, the request's purpose, detail and reason, and the session's short name.
// Gives the id of the option the pressed button stands for; none when the dialog was closed or the
// button has no option. Blocks until the person answers: never call it under the lock.
[[nodiscard]] std::optional<std::string> permission_prompt(Supervisor& supervisor, AgentId agent,
                                                           std::string const& session_name,
                                                           PermissionToolCall const& tool_call,
                                                           std::vector<PermissionOption> const& options,
                                                           std::optional<std::string> const& reason);

// The page's `sessions_review_permission`: "selected" with the option sent to the agent, or
// "cancelled" when nothing was sent and the request is still open.
[[nodiscard]] std::expected<PermissionOutcome, CommandError> review_permission(Supervisor& supervisor,
                                                                               std::string const& session_id,
                                                                               std::string const& request_id);

// The page's `sessions_answer`: the answer goes to the agent as the result of its question.
[[nodiscard]] std::expected<void, CommandError> answer_question(Supervisor& supervisor, std::string const& session_id,
                                                                std::string const& request_id,
                                                                QuestionAnswer const& answer);

}  // namespace corvane
