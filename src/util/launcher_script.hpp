#pragma once
// The small script that opens an agent interactively in a terminal window for the person:
//   auto script = TRY(write_launcher_script(supervisor_folder, adapter.program_name(), project_id,
//                                           working_folder, program));
//   terminal.open(script);
// It enters the working folder (when it cannot, it waits for Enter and exits 1 without starting
// the agent), runs the program, then waits for Enter so the terminal's last output stays readable.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

// The text in single quotes for a POSIX shell, every ' written as '\''.
[[nodiscard]] std::string shell_quoted(std::string_view text);

// The script's text for a working folder and a program.
[[nodiscard]] std::string launcher_script_text(std::filesystem::path const& working_folder,
                                               std::filesystem::path const& program);

// Writes "start-{first}-{second}.sh" in the folder (mode 0700), replacing any file of that name,
// and gives its path, or the error of the write. The folder is the caller's own (the supervisor's),
// never a shared temporary folder.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> write_launcher_script(
    std::filesystem::path const& folder, std::string_view first, std::string_view second,
    std::filesystem::path const& working_folder, std::filesystem::path const& program);

}  // namespace corvane
