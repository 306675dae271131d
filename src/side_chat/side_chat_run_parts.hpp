#pragma once
// What the files of a side chat at work share (side_chat_run.hpp is their face): the texts a run
// ends with, what counts as busy, and the one way a run changes its record, under the registry
// lock and only while the record is still the run's. Included by those files only.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "acp/rpc.hpp"
#include "json/members.hpp"
#include "side_chat/side_chat_registry.hpp"
#include "side_chat/side_chat_run.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/start/life.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/live_session.hpp"

namespace corvane::side_chat_parts {

inline constexpr std::string_view cleared_text = "The side chat was cleared.";
inline constexpr std::string_view process_ended_text = "The side chat's process ended.";

// What a run says when its record is gone: at a quit that is the program's doing, never the
// person clearing the side chat.
[[nodiscard]] inline std::string gone_text(SideChats& chats) {
    return std::string(chats.supervisor().stopping() ? quit_while_working_text : cleared_text);
}

// A turn that counts as under way: sent and not answered, or the agent working on its own.
[[nodiscard]] inline bool busy(LiveSession const& state) {
    return state.without_process || (state.turns_in_flight > 0 && !state.turn_answered) ||
           state.steers_at_stand_down || state.working_unprompted || state.resumed_after_answer;
}

[[nodiscard]] inline bool waits(SideChatRecord const& record) { return !record.state.session.pending.empty(); }

[[nodiscard]] inline bool is_runs(SideChatRecord const& record, RunToken const& token) {
    return record.run_token == token && !token->load();
}

// Runs `body` on the record when it is still the run's, syncs waits, and reports them after the
// registry lock; none when the record is not the run's.
template <typename F>
auto update_record(SideChats& chats, std::string const& id, RunToken const& token, F&& body)
    -> std::optional<std::invoke_result_t<F, SideChatRecord&>> {
    using Result = std::invoke_result_t<F, SideChatRecord&>;
    if (!side_chat_dir(chats.supervisor().store().root(), id)) return std::nullopt;
    std::optional<bool> waits_now;
    auto result = chats.with_record(id, [&](SideChatRecord& record) -> std::optional<Result> {
        if (!is_runs(record, token)) return std::nullopt;
        Result value = body(record);
        waits_now = SideChats::sync_waits(record);
        return value;
    });
    if (waits_now) chats.set_side_waits(id, *waits_now);
    if (!result || !*result) return std::nullopt;
    return std::move(**result);
}

inline void write_side(SideChats& chats, std::string const& id, SideChatRecord const& record) {
    (void)chats.supervisor().store().write_side_transcript(id, record.state.entries);
}

inline constexpr auto member_or_null = &json_read::member_or_null;

[[nodiscard]] inline std::string error_message_or_refused(acp::RpcError const& error) {
    return json_read::owned_string_at(error.value(), "message").value_or(std::string("refused"));
}

[[nodiscard]] inline std::string started_failed(std::string_view why) {
    return fmt::format("The side chat did not start: {}", why);
}

}  // namespace corvane::side_chat_parts
