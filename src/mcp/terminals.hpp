#pragma once
// Terminals the page opens for the person: in the folder a session works in, in a project's
// workspace folder, or running an agent's own program there (to sign it in by hand, say).
//
//   std::filesystem::path folder = TRY(project_terminal_folder(*supervisor, "p1"));   // made when missing
//   TRY(open_terminal_at(*supervisor, folder));
//   TRY(open_agent_in_terminal(*supervisor, "p1", AgentId::Kiro));
//
// The terminal program is the first found of $TERMINAL (from the supervisor's environment copy),
// x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and xterm, each only in an absolute
// PATH folder. It gets exactly that environment copy and outlives the program: it is never waited
// for, placed in a job or ended. Lookups take the supervisor's lock; folders, scripts and starts
// happen after it is released.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "platform/process/spawn.hpp"

namespace corvane {

class Supervisor;

// "No terminal program was found on this PC."
inline constexpr std::string_view no_terminal_text = "No terminal program was found on this PC.";

// The terminal program for the environment, or none.
[[nodiscard]] std::optional<std::filesystem::path> find_terminal(platform::Environment const& environment);

// The terminal's arguments that make it run `program` (a launcher script): "--" for
// gnome-terminal, "-x" for xfce4-terminal and terminator, a shell-quoted command line after "-e"
// for lxterminal and tilix (x-terminal-emulator by the terminal it links to), else "-e" and the
// path; a path holding spaces or quotes stays one program either way.
[[nodiscard]] std::vector<std::string> terminal_arguments(std::filesystem::path const& terminal,
                                                          std::filesystem::path const& program);

// Opens a terminal in the folder; anything but an existing folder is "internal" "{}: Not a directory".
[[nodiscard]] std::expected<void, CommandError> open_terminal_at(Supervisor& supervisor,
                                                                 std::filesystem::path const& folder);

// A terminal in the folder the session works in (an archived session's too).
[[nodiscard]] std::expected<void, CommandError> open_session_in_terminal(Supervisor& supervisor,
                                                                         std::string const& session_id);

// The project's workspace folder, made with its missing parents: "no-workspace" "This project has
// no workspace on this PC yet." when the project has none here (or its id could name no file),
// "internal" "{folder}: {error}" when the folder cannot be made.
[[nodiscard]] std::expected<std::filesystem::path, CommandError> project_terminal_folder(Supervisor& supervisor,
                                                                                        std::string const& project_id);

// A terminal in the project's workspace folder.
[[nodiscard]] std::expected<void, CommandError> open_project_terminal(Supervisor& supervisor,
                                                                      std::string const& project_id);

// A terminal that runs the agent's own program in the project's workspace folder, through a
// launcher script written in the data folder's "launchers" folder.
[[nodiscard]] std::expected<void, CommandError> open_agent_in_terminal(Supervisor& supervisor,
                                                                       std::string const& project_id, AgentId agent);

}  // namespace corvane
