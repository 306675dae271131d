#pragma once
// The page's command names and the matching of a called name against them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::shell {

inline constexpr std::size_t command_count = 89;

// Every command the page may call, in one fixed order; a command's index in
// this list is its id.
inline constexpr std::array<std::string_view, command_count> command_names{
    "set_last_project",
    "forget_last_project",
    "set_view_menu",
    "sessions_unseen_asks",
    "sessions_open_notice",
    "sessions_notice_dismissed",
    "sessions_notice_cleared",
    "updates_state",
    "updates_restart",
    "sessions_notifications",
    "sessions_take_appends",
    "sessions_get",
    "sessions_list",
    "sessions_find",
    "sessions_runner",
    "sessions_start",
    "sessions_opened",
    "sessions_watch",
    "sessions_watch_seen",
    "sessions_drop_card",
    "sessions_restart",
    "sessions_transcript",
    "sessions_subagent_transcript",
    "sessions_ask_choices",
    "sessions_set_default_choices",
    "sessions_want_agent",
    "sessions_set_default_agent",
    "sessions_set_agents",
    "sessions_set_mode",
    "sessions_set_model",
    "sessions_send",
    "sessions_answer",
    "sessions_review_permission",
    "sessions_interrupt",
    "sessions_cancel",
    "sessions_commands",
    "sessions_mcp_servers",
    "sessions_mcp_toggle",
    "sessions_mcp_reconnect",
    "sessions_rewind",
    "sessions_rewind_files",
    "sessions_take_rewound",
    "sessions_running_output",
    "sessions_command_output",
    "sessions_stop_command",
    "sessions_background_call",
    "sessions_call_detail",
    "side_new",
    "side_ask",
    "side_chat",
    "side_transcript",
    "side_stop",
    "side_continue",
    "side_answer",
    "side_review_permission",
    "sessions_branches",
    "sessions_workspace",
    "sessions_set_sessions_in",
    "sessions_add_local_repository",
    "sessions_add_github_repository",
    "sessions_remove_repository",
    "sessions_choose_working_folder",
    "sessions_github_repositories",
    "sessions_change",
    "sessions_changes",
    "sessions_change_patch",
    "sessions_clear_landed",
    "sessions_check_landed",
    "sessions_archive",
    "show_me",
    "choose_renderer",
    "redraw_session",
    "redraw_stop",
    "sessions_listeners",
    "sessions_open_listener",
    "sessions_open_artifact",
    "sessions_open_pull_request",
    "sessions_open_in_terminal",
    "sessions_open_terminal",
    "sessions_open_agent_in_terminal",
    "sessions_open_remote",
    "sessions_set_remote",
    "sessions_set_remote_default",
    "sessions_set_chrome",
    "sessions_chrome_on",
    "sessions_window_account",
    "sessions_sign_in_corvane",
    "sessions_project_corvane",
    "sessions_add_corvane_server",
};

// A command's id: its index in `command_names`.
using CommandId = std::uint8_t;

inline constexpr std::size_t shortest_command = 7;
inline constexpr std::size_t longest_command = 31;

namespace detail {

// Command ids grouped by name length, so a called name is compared only with
// the commands of its own length.
struct LengthBuckets {
    std::array<std::uint8_t, longest_command + 2> start{};
    std::array<CommandId, command_count> ids{};
};

consteval LengthBuckets make_length_buckets() {
    LengthBuckets b;
    std::size_t next = 0;
    for (std::size_t len = 0; len <= longest_command + 1; ++len) {
        b.start[len] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < command_count; ++i) {
            if (command_names[i].size() == len) b.ids[next++] = static_cast<CommandId>(i);
        }
    }
    if (next != command_count) throw "a command name is longer than longest_command";
    return b;
}

inline constexpr LengthBuckets length_buckets = make_length_buckets();

}  // namespace detail

// The id of the command called `name` (exact bytes, case-sensitive), or
// nothing. Costs a length check and a few word compares per command of the
// same length; no hashing, no allocation.
[[nodiscard]] std::optional<CommandId> match_command(std::string_view name) noexcept;

}  // namespace corvane::shell
