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
#include <optional>
#include <string>
#include <vector>

#include "model/asks.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"

namespace corvane {

class Supervisor;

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
