#pragma once
// The commands an agent runs inside a turn, as the page reads and drives them: stopping one that
// still runs, its output while it runs and after, the detail of any tool call, and sending a
// running call to the background so that the turn goes on.
//
//   TRY(stop_command(supervisor, "s-1", "toolu_1"));           // null once the agent accepted
//   auto output = TRY(running_output(supervisor, "s-1", "toolu_1"));
//   auto saved = TRY(command_output(supervisor, "s-1", "cmd-entry"));  // none: nothing readable
//
// The supervisor's lock is held only for lookups and marks; requests to the agent and file reads
// happen without it, and the session is looked up again for what they leave behind.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/commands.hpp"
#include "model/entry_parts.hpp"

namespace corvane {

class Supervisor;

// At most this much of the end of an output file is read; a cut output drops its partial first
// line when a line break comes within this many bytes.
inline constexpr std::size_t output_file_limit = 1'048'576;
inline constexpr std::size_t partial_line_limit = 4'096;

[[nodiscard]] std::expected<void, CommandError> stop_command(Supervisor& supervisor, std::string const& session_id,
                                                             std::string const& command_id);
[[nodiscard]] std::expected<CommandOutput, CommandError> running_output(Supervisor& supervisor,
                                                                       std::string const& session_id,
                                                                       std::string const& command_id);
[[nodiscard]] std::expected<std::optional<CommandOutput>, CommandError> command_output(
    Supervisor& supervisor, std::string const& session_id, std::string const& entry_id);
[[nodiscard]] std::expected<std::optional<CallDetail>, CommandError> call_detail(Supervisor& supervisor,
                                                                                std::string const& session_id,
                                                                                std::string const& call_id);
[[nodiscard]] std::expected<void, CommandError> background_call(Supervisor& supervisor,
                                                                std::string const& session_id,
                                                                std::string const& call_id);

// An output's text as the page shows it: when `cut`, the partial first line goes (only when its
// line break lies within the first 4,096 bytes); invalid UTF-8 becomes U+FFFD and terminal escape
// sequences go.
[[nodiscard]] std::string clean_output(std::string_view bytes, bool cut);

// The end of an output file, when it is a regular file inside one of the two folders (links
// resolved); none for anything else. Never blocks on a FIFO or a device.
[[nodiscard]] std::optional<CommandOutput> read_output_file(std::string const& file,
                                                            std::optional<std::string> const& working_folder,
                                                            std::optional<std::string> const& task_output_folder);

}  // namespace corvane
