#include "mcp/terminals.hpp"

#include <system_error>

#include <fmt/format.h>

#include "supervisor/supervisor.hpp"
#include "supervisor/workspaces.hpp"
#include "util/paths.hpp"

namespace corvane {

std::expected<std::filesystem::path, CommandError> project_terminal_folder(Supervisor& supervisor,
                                                                          std::string const& project_id) {
    std::filesystem::path folder;
    {
        auto state = supervisor.lock();
        auto workspace = project_workspace(supervisor, *state, project_id);
        if (!workspace) return std::unexpected(std::move(workspace.error()));
        folder = std::move(workspace->folder);
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(
            CommandError::make(ErrorCode::Internal, fmt::format("{}: {}", display_path(folder), error.message())));
    return folder;
}

}  // namespace corvane
