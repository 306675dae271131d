/*
 * Takes requests out of a session's pending list, with or without an answer, and looks up facts
 * about its live tool calls. Both ways out share one removal, then mark the session dirty and
 * refresh its status after the list has changed. An answer also sets flags for the turn and adds a
 * transcript entry in between. A request id that is not pending changes nothing and gives nullopt.
 */
#include <algorithm>
#include <utility>

#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/time_text.hpp"

namespace corvane {

namespace {

[[nodiscard]] std::optional<PendingRequest> remove_request(LiveSession& live, std::string_view request_id) {
    auto& pending = live.session.pending;
    auto const it = std::ranges::find_if(
        pending, [&](PendingRequest const& request) { return request.request_id() == request_id; });
    if (it == pending.end()) return std::nullopt;
    // Moved out first, because the erase destroys the element that `it` points to.
    PendingRequest removed = std::move(*it);
    pending.erase(it);
    return removed;
}

// What a chosen option means for the turn: a rejection, or leave to switch out of planning.
void note_selected_option(LiveSession& live, PendingRequest const& request, AnswerResponse const& answer) {
    auto const* permission = std::get_if<PendingRequest::Permission>(&request);
    auto const* outcome = std::get_if<PermissionOutcome>(&answer);
    if (permission == nullptr || outcome == nullptr) return;
    auto const* selected = std::get_if<PermissionOutcome::Selected>(outcome);
    if (selected == nullptr) return;
    for (auto const& option : permission->options) {
        // The kind comes from the request's own options, so a selected id that was not offered
        // sets no flag.
        if (option.option_id != selected->option_id) continue;
        if (option.kind.starts_with("reject")) live.rejected_in_turn = true;
        if (permission->tool_call.tool_name == "ExitPlanMode" && option.kind.starts_with("allow_"))
            live.mode_switch_by_person = true;
    }
}

}  // namespace

std::optional<PendingRequest> answer_pending_request(LiveSession& live, std::string_view request_id,
                                                     AnswerResponse answer) {
    auto request = remove_request(live, request_id);
    if (!request) return std::nullopt;
    // Must read the answer before it is moved into the entry below.
    note_selected_option(live, *request, answer);
    live.dirty = true;
    // Each kind of request has a subagent_id, which becomes the key the entry is stored with.
    std::optional<std::string> const key =
        std::visit([](auto const& ask) { return ask.subagent_id; }, static_cast<PendingRequest::variant const&>(*request));
    // The request is copied into the entry, since the caller still gets it as the return value.
    upsert_entry(live, key, entry::Answer{request->request_id(), *request, std::move(answer), now_timestamp(*live.clock)});
    refresh_status(live);
    return request;
}

std::optional<PendingRequest> take_pending_request(LiveSession& live, std::string_view request_id) {
    auto request = remove_request(live, request_id);
    if (!request) return std::nullopt;
    live.dirty = true;
    refresh_status(live);
    return request;
}

std::optional<std::string> tool_call_title(LiveSession const& live, std::string const& call_id) {
    auto const it = live.tool_calls.find(call_id);
    // A call whose input is null gives no title, even when one is stored.
    if (it == live.tool_calls.end() || it->second.raw_input.is_null() || it->second.title.empty()) return std::nullopt;
    return it->second.title;
}

std::optional<std::string> tool_call_parent(LiveSession const& live, std::string const& call_id) {
    auto const it = live.tool_calls.find(call_id);
    if (it == live.tool_calls.end()) return std::nullopt;
    return it->second.parent;
}

std::optional<std::string> tool_call_name(LiveSession const& live, std::string const& call_id) {
    auto const it = live.tool_calls.find(call_id);
    if (it == live.tool_calls.end()) return std::nullopt;
    return it->second.tool_name;
}

}  // namespace corvane
