#pragma once
// Terminals the page opens for the person, and the folders they open in.
//
//   std::filesystem::path folder = TRY(project_terminal_folder(*supervisor, "p1"));   // made when missing
//
// The workspace is looked up under the supervisor's lock; the folder is made after it.

#include <expected>
#include <filesystem>
#include <string>

#include "model/commands.hpp"

namespace corvane {

class Supervisor;

// The project's workspace folder, made with its missing parents: "no-workspace" "This project has
// no workspace on this PC yet." when the project has none here, "internal" "{folder}: {error}"
// when the folder cannot be made.
[[nodiscard]] std::expected<std::filesystem::path, CommandError> project_terminal_folder(Supervisor& supervisor,
                                                                                        std::string const& project_id);

}  // namespace corvane
