/*
 * Turns a request from the agent into a pending ask of the session, or answers it on the spot. The
 * method selects one of three handlers; a handler that returns an ask has it stored, while one
 * that returns nothing has already dealt with the request. A stored ask lives in two places under
 * the same generated id: the session's pending list holds its content, and `ask_ids` holds the
 * agent's JSON-RPC id needed to answer it later. Reason text from the agent is reduced to one
 * short line before it is kept.
 */
#include "supervisor/runner/runner_asks.hpp"

#include <fmt/format.h>

#include <utility>

#include "acp/agent_loop.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "model/asks.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/ansi.hpp"
#include "util/ids.hpp"
#include "util/invisible.hpp"
#include "util/text.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"
#include "util/workflow.hpp"

namespace corvane {

namespace {

// Counted in characters, not bytes, with the closing ellipsis included.
constexpr std::size_t reason_limit = 500;

// A value that is not a string gives nullopt, which leaves the choice of a fallback to the caller.
[[nodiscard]] std::optional<std::string> text_at(acp::Json const& value, std::initializer_list<std::string_view> keys) {
    auto const& found = json_read::at_path(value, keys);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
}

// Covers the C0 controls, DEL and the C1 controls. Tab and newline fall in the range too, so the
// caller tests for white space first.
[[nodiscard]] bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> clean_ask_reason(std::string_view text) {
    // Escape sequences go first, as a whole. Dropping only the ESC character as a control would
    // leave the rest, such as "[31m", standing in the text.
    std::string const stripped = strip_ansi_escapes(text);
    std::string line;
    line.reserve(stripped.size());
    for (std::size_t at = 0; at < stripped.size();) {
        auto const c = decode_utf8(stripped, at);
        at += c.length;
        // White space becomes a blank instead of vanishing, otherwise "run\ntests" would turn into
        // "runtests".
        if (is_white_space(c.code_point))
            line.push_back(' ');
        else if (!is_control(c.code_point) && !is_invisible(c.code_point))
            append_utf8(line, c.code_point);
    }
    // Joining the words with single blanks collapses runs and trims both ends: "  run   tests "
    // becomes "run tests".
    std::string joined;
    for (auto const word : split_words(line)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
    }
    if (joined.empty()) return std::nullopt;
    if (char_count(joined) <= reason_limit) return joined;
    // A reason of 600 characters keeps its first 499 and gains the ellipsis, 500 in all. It comes
    // out shorter when the cut falls after a blank, which is trimmed.
    std::string cut(trim_white_space_end(first_chars(joined, reason_limit - 1)));
    return cut + "\u2026";
}

// True means an ask was added to the session; false means the session is unchanged.
bool handle_runner_ask(LiveSession& live, std::map<std::string, acp::Json>& ask_ids, acp::AcpConnection* connection,
                       acp::Json id, std::string_view method, acp::Json const& params) {
    std::string const request_id = "r-" + new_random_id(*live.clock);
    std::string const at = now_timestamp(*live.clock);

    // The handlers capture by reference and read `id`, `params` and the locals, so they must run
    // before this function returns and before `id` is moved below.
    acp::RequestSlots asks{
        .permission = [&]() -> std::optional<PendingRequest> {
            auto const& tool_call = json_read::at_path(params, {"toolCall"});
            PendingRequest::Permission permission;
            permission.request_id = request_id;
            permission.at = at;
            auto& call = permission.tool_call;
            call.tool_call_id = text_at(tool_call, {"toolCallId"}).value_or("");
            // The parent named in the request wins. If it is missing or empty, the parent is
            // looked up from the tool call recorded in the session.
            if (auto parent = text_at(tool_call, {"_meta", "claudeCode", "parentToolUseId"});
                parent && !parent->empty())
                permission.subagent_id = std::move(parent);
            else
                permission.subagent_id = tool_call_parent(live, call.tool_call_id);
            call.tool_name = text_at(tool_call, {"_meta", "claudeCode", "toolName"});
            // The request's own tool name comes first, then the recorded one. If neither exists, a
            // recorded title replaces the title of the request.
            if (!call.tool_name) call.tool_name = tool_call_name(live, call.tool_call_id);
            call.title = text_at(tool_call, {"title"}).value_or("");
            if (!call.tool_name)
                if (auto recorded = tool_call_title(live, call.tool_call_id)) call.title = std::move(*recorded);
            auto const& raw_input = json_read::at_path(tool_call, {"rawInput"});
            call.purpose = background_command_text(call.tool_name, raw_input);
            if (call.tool_name == "Workflow") call.workflow = workflow_of_tool_input(raw_input);
            // A kind that is missing, not a string or not recognised leaves tool_kind at its
            // default.
            if (auto const& kind = json_read::at_path(tool_call, {"kind"}); kind.is_string())
                if (auto read = json::from_value<ToolKind>(kind)) call.tool_kind = *read;
            call.raw_input = raw_input;
            permission.options = permission_options_of_request(params);
            if (auto reason = text_at(params, {"_meta", "corvane", "reason"}))
                permission.reason = clean_ask_reason(*reason);
            return PendingRequest{std::move(permission)};
        },
        .question = [&]() -> std::optional<PendingRequest> {
            // Declined here and never shown as pending. Without a connection the answer is
            // skipped, but the result is the same.
            if (auto const mode = text_at(params, {"mode"}); mode && *mode == "url") {
                if (connection != nullptr) (void)connection->respond(id, acp::Json{{"action", "decline"}});
                return std::nullopt;
            }
            PendingRequest::Question question;
            question.request_id = request_id;
            question.at = at;
            question.tool_call_id = text_at(params, {"toolCallId"});
            question.message = text_at(params, {"message"}).value_or("");
            question.requested_schema = json_read::at_path(params, {"requestedSchema"});
            if (question.tool_call_id) question.subagent_id = tool_call_parent(live, *question.tool_call_id);
            return PendingRequest{std::move(question)};
        },
        .other = [&]() -> std::optional<PendingRequest> {
            if (connection != nullptr)
                (void)connection->respond_error(id, acp::method_not_found_code,
                                                fmt::format("{} is not supported by this client", method));
            return std::nullopt;
        },
    };
    auto ask = acp::route_request(method, asks);
    if (!ask) return false;

    // The agent's id can be moved now that the handlers are done with it. Cancelling or
    // withdrawing the ask finds it again through this entry.
    ask_ids.insert_or_assign(request_id, std::move(id));
    live.session.pending.push_back(std::move(*ask));
    live.dirty = true;
    // Runs after the ask has joined the pending list, so the status is worked out with it
    // included.
    refresh_status(live);
    return true;
}

}  // namespace corvane
