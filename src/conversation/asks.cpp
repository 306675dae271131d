/*
 * Puts an agent's open permission requests before the person and carries the answers to
 * permissions and questions back to the agent. A permission takes two locked steps with the prompt
 * between them: the request is marked as on screen and copied out, the person chooses with no lock
 * held, and the choice is settled against the state as it then stands. A question arrives with its
 * answer and needs one locked step. Both go through `send_answer`, and `keep_changes` then
 * publishes what it altered.
 */
#include "conversation/asks.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "json/json.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/session_views.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/text.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

constexpr std::size_t purpose_limit = 200;
constexpr std::size_t detail_line_limit = 12;
constexpr std::size_t detail_char_limit = 600;

constexpr std::string_view allow_once_label = "Allow once";
constexpr std::string_view always_allow_label = "Always allow";
constexpr std::string_view deny_label = "Deny";

[[nodiscard]] bool is_reject(std::string_view kind) { return kind == "reject_once" || kind == "reject_always"; }

// The result points into `options`, so it is good only while that vector stands unchanged.
[[nodiscard]] PermissionOption const* first_of_kind(std::vector<PermissionOption> const& options, auto matches) {
    auto const found = std::ranges::find_if(options, [&](PermissionOption const& o) { return matches(o.kind); });
    return found == options.end() ? nullptr : &*found;
}

[[nodiscard]] std::string first_line(std::string_view text) {
    std::string const normal = normalize_line_breaks(text);
    return normal.substr(0, normal.find('\n'));
}

// Only the first line counts: a purpose that starts with a blank line shows nothing, even when
// text follows. A line of 250 characters becomes its first 199 and an ellipsis, which keeps it
// within the limit of 200. The blank line at the end sets it apart from the detail that follows.
[[nodiscard]] std::string purpose_part(std::optional<std::string> const& purpose) {
    if (!purpose) return {};
    std::string const line = first_line(*purpose);
    std::string shown(trim_white_space(line));
    if (shown.empty()) return {};
    if (char_count(shown) > purpose_limit)
        shown = std::string(trim_white_space_end(first_chars(shown, purpose_limit - 1))) + "\u2026";
    return shown + "\n\n";
}

[[nodiscard]] std::string detail_part(std::string_view title) {
    std::string const normal = normalize_line_breaks(title);
    std::string const text(trim_white_space_end(normal));
    std::vector<std::string_view> lines;
    // An empty title still yields one empty line, so it passes the limits below and comes back
    // empty.
    for (std::size_t at = 0;;) {
        auto const end = text.find('\n', at);
        lines.push_back(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (lines.size() <= detail_line_limit && char_count(text) <= detail_char_limit) return text;
    // Lines are cut first, characters second. A title of 15 lines of 10 characters keeps 12 lines,
    // 131 characters with the breaks; a single line of 700 characters is cut to 600. Either way
    // the closing note tells the person that something was left out.
    std::string head;
    for (std::size_t i = 0; i < std::min(lines.size(), detail_line_limit); ++i) {
        if (i > 0) head.push_back('\n');
        head.append(lines[i]);
    }
    std::string const cut(trim_white_space_end(first_chars(head, detail_char_limit)));
    return fmt::format("{}\u2026\n\nThe rest is in the session.", cut);
}

[[nodiscard]] CommandError request_gone() {
    return CommandError::make(ErrorCode::NotPending, "That request is no longer open.");
}
[[nodiscard]] CommandError question_gone() {
    return CommandError::make(ErrorCode::NotPending, "That question is no longer open.");
}

// Hands the answer to the agent's connection and records it; the ask's JSON-RPC id leaves the book
// once the answer was handed over. A connection known closed can never carry an answer: the ask
// is dropped as the end of the process drops it, so that the page no longer shows it open.
[[nodiscard]] std::expected<void, CommandError> send_answer(AskBook& book, std::string const& request_id,
                                                            acp::Json result, AnswerResponse answer) {
    // The id is not checked here: callers must have asked `can_answer` first, under the same lock,
    // or this would read past the end of the map.
    auto const id = book.ids.find(request_id);
    auto sent = book.runner->respond(id->second, std::move(result));
    // Erased only after `respond` has used the id, and on failure too, so one request is never
    // answered twice. `changed` is set in both cases because a dropped ask must be published as
    // well.
    book.ids.erase(id);
    book.changed = true;
    if (!sent) {
        (void)take_pending_request(book.live, request_id);
        return std::unexpected(CommandError::internal(std::move(sent.error().message)));
    }
    (void)answer_pending_request(book.live, request_id, std::move(answer));
    return {};
}

[[nodiscard]] bool can_answer(AskBook const& book, std::string const& request_id) {
    return book.runner != nullptr && book.ids.contains(request_id);
}

// The book carries a bare pointer to the slot's runner, so it is built anew under each lock and
// not kept beyond it.
[[nodiscard]] AskBook session_book(SessionSlot& slot) {
    return AskBook{slot.live, slot.ask_ids, slot.asks_on_screen, slot.runner.get()};
}

// Publishes and keeps what the book changed; under the lock.
void keep_changes(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot, AskBook const& book,
                  std::string const& session_id) {
    // A cancelled prompt or a refused answer leaves the flag unset, and then nothing is published.
    if (!book.changed) return;
    supervisor.session_changed(state, slot);
    supervisor.publish_sessions(state, session_id);
}

}  // namespace

std::expected<PendingRequest::Permission, CommandError> put_permission_on_screen(AskBook& book,
                                                                                 std::string const& request_id) {
    auto const* pending = pending_request_exists(book.live, request_id);
    auto const* permission = pending ? std::get_if<PendingRequest::Permission>(pending) : nullptr;
    if (permission == nullptr) return std::unexpected(request_gone());
    // The insert doubles as the check: a second review of the same request finds it present and is
    // refused, so one request never has two prompts at once.
    if (!book.on_screen.insert(request_id).second)
        return std::unexpected(CommandError::make(ErrorCode::NotPending, "That request is already on screen."));
    return *permission;
}

// The on-screen mark goes first, whatever follows, so that a request left without an answer can be
// put on screen again. No option means the person chose nothing: the agent is sent nothing, the
// request stays pending, and the caller gets `Cancelled`.
std::expected<PermissionOutcome, CommandError> settle_permission(AskBook& book, std::string const& request_id,
                                                                 std::optional<std::string> const& option) {
    book.on_screen.erase(request_id);
    if (pending_request_exists(book.live, request_id) == nullptr) return std::unexpected(request_gone());
    if (!option) return PermissionOutcome{PermissionOutcome::Cancelled{}};
    if (!can_answer(book, request_id)) return std::unexpected(request_gone());
    PermissionOutcome const outcome{PermissionOutcome::Selected{*option}};
    TRY(send_answer(book, request_id, acp::Json{{"outcome", json::to_value(outcome)}}, AnswerResponse{outcome}));
    return outcome;
}

std::expected<void, CommandError> settle_question(AskBook& book, std::string const& request_id,
                                                  QuestionAnswer const& answer) {
    auto const* pending = pending_request_exists(book.live, request_id);
    // The kind is checked so that an id of a pending permission cannot be settled with a
    // question's answer.
    if (pending == nullptr || !std::holds_alternative<PendingRequest::Question>(*pending))
        return std::unexpected(question_gone());
    if (!can_answer(book, request_id)) return std::unexpected(question_gone());
    return send_answer(book, request_id, json::to_value(answer), AnswerResponse{answer});
}

// Returns the id of the option behind the pressed button, or none when no button was pressed or
// the agent offered no option for it.
std::optional<std::string> permission_prompt(Supervisor& supervisor, AgentId agent, std::string const& session_name,
                                             PermissionToolCall const& tool_call,
                                             std::vector<PermissionOption> const& options,
                                             std::optional<std::string> const& reason) {
    PermissionOption const* allow_once = first_of_kind(options, [](std::string_view k) { return k == "allow_once"; });
    PermissionOption const* allow_always =
        first_of_kind(options, [](std::string_view k) { return k == "allow_always"; });
    // Either reject kind will do, whichever the agent lists first.
    PermissionOption const* deny = first_of_kind(options, is_reject);

    std::vector<std::string> buttons;
    // Deny's place follows the agent's first option: reject_once, allow_once gives "Deny", "Allow
    // once", while allow_once, allow_always, reject_once gives "Allow once", "Always allow",
    // "Deny". The Deny button is there even when no reject option is; pressing it then returns
    // none.
    bool const deny_first = !options.empty() && is_reject(options.front().kind);
    if (deny_first) buttons.emplace_back(deny_label);
    if (allow_once != nullptr) buttons.emplace_back(allow_once_label);
    if (allow_always != nullptr) buttons.emplace_back(always_allow_label);
    if (!deny_first) buttons.emplace_back(deny_label);

    std::string_view const name = adapter_for(agent).display_name();
    std::string title;
    if (tool_call.tool_name)
        title = fmt::format("Allow {} to use {}?", name, *tool_call.tool_name);
    else if (tool_call.tool_kind == ToolKind::Execute)
        title = fmt::format("Allow {} to run a command?", name);
    else
        title = fmt::format("Allow {} to use a tool?", name);

    std::string message = purpose_part(tool_call.purpose) + detail_part(tool_call.title);
    if (reason) message += fmt::format("\n\nWhy {} asks: {}", name, *reason);
    message += fmt::format("\n\nIn \u201c{}\u201d.", session_name);

    auto const pressed = supervisor.host().ask_with_buttons(title, message, buttons);
    if (!pressed) return std::nullopt;
    PermissionOption const* chosen = nullptr;
    // Buttons come back as their text, so the labels must stay distinct and be the same constants
    // that filled `buttons`.
    if (*pressed == allow_once_label) chosen = allow_once;
    else if (*pressed == always_allow_label) chosen = allow_always;
    else if (*pressed == deny_label) chosen = deny;
    if (chosen == nullptr) return std::nullopt;
    return chosen->option_id;
}

std::expected<PermissionOutcome, CommandError> review_permission(Supervisor& supervisor, std::string const& session_id,
                                                                 std::string const& request_id) {
    // Copies that outlive the lock: the prompt reads them while the session may change or go.
    PendingRequest::Permission request;
    AgentId agent{};
    std::string session_name;
    {
        // This block ends the lock before the prompt; held longer, it would keep everyone else
        // from the state until the person answers.
        auto state = supervisor.lock();
        SessionSlot* slot = TRY(find_session(*state, session_id));
        AskBook book = session_book(*slot);
        request = TRY(put_permission_on_screen(book, request_id));
        agent = slot->live.session.agent;
        session_name = session_short_name(slot->live.session);
    }

    auto const option = permission_prompt(supervisor, agent, session_name, request.tool_call, request.options,
                                          request.reason);

    auto state = supervisor.lock();
    // Looked up again, since the slot found earlier may be gone by now; in that case the choice is
    // discarded with the lookup's error.
    SessionSlot* slot = TRY(find_session(*state, session_id));
    AskBook book = session_book(*slot);
    // The result is kept rather than passed through `TRY`, because a failed send has still dropped
    // the ask and `keep_changes` must run before the error is returned.
    auto outcome = settle_permission(book, request_id, option);
    keep_changes(supervisor, *state, *slot, book, session_id);
    return outcome;
}

std::expected<void, CommandError> answer_question(Supervisor& supervisor, std::string const& session_id,
                                                  std::string const& request_id, QuestionAnswer const& answer) {
    auto state = supervisor.lock();
    SessionSlot* slot = TRY(find_session(*state, session_id));
    AskBook book = session_book(*slot);
    // As with a permission, an error waits until the changes are published.
    auto answered = settle_question(book, request_id, answer);
    keep_changes(supervisor, *state, *slot, book, session_id);
    return answered;
}

}  // namespace corvane
