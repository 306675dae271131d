/*
 * Finds a terminal program on the PATH and starts it detached, either as a plain shell in a folder
 * or running an agent through a launcher script. The session and project openers first work out a
 * folder and pass it to open_terminal_at, which checks it exists. open_agent_in_terminal also
 * locates the agent's program, writes a script into the private launchers folder and passes that
 * along. Both ways end in start_terminal, where terminal_arguments shapes the command line to suit
 * the terminal found.
 */
#include "mcp/terminals.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "agents/program_search.hpp"
#include "git/session_folders.hpp"
#include "store/session_store.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/projects/workspaces.hpp"
#include "util/launcher_script.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

// Tried in this order, so the system's own choice comes before any particular terminal.
constexpr std::array<std::string_view, 5> known_terminals = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                                             "xfce4-terminal", "xterm"};

// What the terminal runs: nothing (a shell in the folder) or the launcher script just written.
struct TerminalStart {
    std::filesystem::path folder;
    std::optional<std::filesystem::path> script;
};

[[nodiscard]] std::expected<void, CommandError> start_terminal(Supervisor& supervisor, TerminalStart const& start) {
    auto const environment = supervisor.environment();
    auto const terminal = find_terminal(*environment);
    if (!terminal) return std::unexpected(CommandError::internal(std::string(no_terminal_text)));
    platform::SpawnRequest request;
    request.program = terminal->string();
    // Without a script the arguments stay empty, and the terminal opens its usual shell in the
    // working folder.
    if (start.script) request.args = terminal_arguments(*terminal, *start.script);
    request.working_folder = start.folder.string();
    // The terminal gets the same environment that was searched for it, so both use one PATH.
    request.environment = *environment;
    auto started = platform::spawn_detached(request);
    if (!started) return std::unexpected(CommandError::internal(started.error().message()));
    return {};
}

[[nodiscard]] CommandError no_workspace() {
    return CommandError::make(ErrorCode::NoWorkspace, "This project has no workspace on this PC yet.");
}

// The data folder's "launchers" folder, made private to the person.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> launchers_folder(Supervisor& supervisor) {
    auto const folder = supervisor.data_folder() / "launchers";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(error);
    // create_directories also succeeds when the name is a link to a folder, so links are refused
    // separately. This must come before the permissions call, which would follow the link and
    // change its target.
    if (std::filesystem::is_symlink(folder, error) || !std::filesystem::is_directory(folder, error))
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    // Replaces the whole mode, so a folder that already existed with wider access ends up as 0700.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 error);
    if (error) return std::unexpected(error);
    return folder;
}

// How a terminal takes the program it runs: as its own arguments after an option, or as one
// command line that it splits as a shell would.
enum class CommandForm : std::uint8_t { Arguments, CommandLine };

// The name is compared with the program's whole file name, and the option is the argument placed
// before the command.
struct TerminalCommand {
    std::string_view name;
    std::string_view option;
    CommandForm form;
};

// The terminals whose "-e" is not the argument-vector form that xterm, konsole and Debian's
// x-terminal-emulator wrappers give it: their own vector option where they have one, else "-e"
// with one quoted command line. Any other terminal gets "-e" and the program as one argument.
constexpr std::array<TerminalCommand, 5> terminal_commands = {{
    {"gnome-terminal", "--", CommandForm::Arguments},
    {"xfce4-terminal", "-x", CommandForm::Arguments},
    {"terminator", "-x", CommandForm::Arguments},
    {"lxterminal", "-e", CommandForm::CommandLine},
    {"tilix", "-e", CommandForm::CommandLine},
}};

// Returns null for a terminal that is not in the table, which terminal_arguments takes as the
// plain "-e" form.
[[nodiscard]] TerminalCommand const* command_of(std::filesystem::path const& terminal) {
    auto const named = [](std::string const& name) -> TerminalCommand const* {
        for (auto const& command : terminal_commands)
            if (command.name == name) return &command;
        return nullptr;
    };
    // The name as found is tried before links are followed, so a listed name that is itself a link
    // keeps its own entry.
    if (auto const* found = named(terminal.filename().string())) return found;
    // x-terminal-emulator is a link to whichever terminal the system chose.
    std::error_code error;
    auto const real = std::filesystem::canonical(terminal, error);
    // A link to /usr/bin/tilix gives tilix's entry. A link to gnome-terminal.wrapper matches
    // nothing, which is right, as that wrapper takes "-e". A path that cannot be resolved is
    // treated as unlisted too.
    return error ? nullptr : named(real.filename().string());
}

}  // namespace

std::vector<std::string> terminal_arguments(std::filesystem::path const& terminal,
                                            std::filesystem::path const& program) {
    TerminalCommand const* command = command_of(terminal);
    if (command == nullptr) return {"-e", program.string()};
    std::string const option(command->option);
    // The terminal splits this string itself, so the path is quoted to keep one with spaces, such
    // as "/home/me/my data/run", a single word.
    if (command->form == CommandForm::CommandLine) return {option, shell_quoted(program.string())};
    return {option, program.string()};
}

std::optional<std::filesystem::path> find_terminal(platform::Environment const& environment) {
    // Only absolute PATH folders: a relative one would be read against whatever folder we stand in.
    CandidateTest const absolute = [](std::filesystem::path const& path) { return path.is_absolute(); };
    // TERMINAL counts only as a bare name: "konsole" is searched for on the PATH, while
    // "/usr/bin/konsole" is passed over. A name that is empty or not found falls through to the
    // known list.
    if (auto const chosen = environment_value(environment, "TERMINAL");
        chosen && !chosen->empty() && chosen->find('/') == std::string_view::npos)
        if (auto found = find_executable_if(environment, *chosen, absolute)) return found;
    for (std::string_view const name : known_terminals)
        if (auto found = find_executable_if(environment, name, absolute)) return found;
    return std::nullopt;
}

std::expected<void, CommandError> open_terminal_at(Supervisor& supervisor, std::filesystem::path const& folder) {
    std::error_code error;
    // Checked here because a start in a missing folder would give a less clear error. A folder
    // that cannot be examined is reported the same way.
    if (!std::filesystem::is_directory(folder, error))
        return std::unexpected(CommandError::internal(fmt::format("{}: Not a directory", display_path(folder))));
    return start_terminal(supervisor, {folder, std::nullopt});
}

std::expected<void, CommandError> open_session_in_terminal(Supervisor& supervisor, std::string const& session_id) {
    std::filesystem::path root;
    Session folder_record;
    // The working folder noted on the slot, if there is one; session_working_folder weighs it
    // against the session's own folder.
    std::optional<std::filesystem::path> recorded;
    {
        auto state = supervisor.lock();
        SessionSlot const* slot = find_slot(*state, session_id);
        if (slot == nullptr) return std::unexpected(missing_session(session_id));
        root = slot->working_folder;
        // Only the folder is copied, which avoids copying the whole session while the lock is
        // held.
        folder_record.folder = slot->live.session.folder;
        recorded = slot->cwd;
    }
    std::filesystem::path const folder = TRY(session_working_folder(root, folder_record, recorded));
    return open_terminal_at(supervisor, folder);
}

std::expected<std::filesystem::path, CommandError> project_terminal_folder(Supervisor& supervisor,
                                                                          std::string const& project_id) {
    // Rejects an id of the wrong form before the lock is taken, with the same answer as a project
    // that has no workspace.
    if (!is_store_id(project_id)) return std::unexpected(no_workspace());
    std::filesystem::path folder;
    {
        auto state = supervisor.lock();
        auto workspace = project_workspace(supervisor, *state, project_id);
        if (!workspace) return std::unexpected(std::move(workspace.error()));
        folder = std::move(workspace->folder);
    }
    std::error_code error;
    // Makes the folder if it is absent and does nothing if it is there, so a workspace recorded
    // but not yet on disk can still be opened.
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(CommandError::internal(fmt::format("{}: {}", display_path(folder), error.message())));
    return folder;
}

std::expected<void, CommandError> open_project_terminal(Supervisor& supervisor, std::string const& project_id) {
    std::filesystem::path const folder = TRY(project_terminal_folder(supervisor, project_id));
    return open_terminal_at(supervisor, folder);
}

std::expected<void, CommandError> open_agent_in_terminal(Supervisor& supervisor, std::string const& project_id,
                                                         AgentId agent) {
    std::filesystem::path const folder = TRY(project_terminal_folder(supervisor, project_id));
    AgentAdapter const& adapter = adapter_for(agent);
    auto const program = adapter.locate_binary(*supervisor.environment());
    // Comes before the launchers folder is touched, so an agent that is not installed leaves no
    // script behind.
    if (!program)
        return std::unexpected(CommandError::not_found(fmt::format("{} is not on this PC.", adapter.display_name())));
    auto const launchers = launchers_folder(supervisor);
    if (!launchers) return std::unexpected(CommandError::internal(launchers.error().message()));
    auto const script = write_launcher_script(*launchers, adapter.program_name(), project_id, folder, *program);
    if (!script) return std::unexpected(CommandError::internal(script.error().message()));
    // The folder is not checked again as in open_terminal_at, since project_terminal_folder has
    // just made sure of it.
    return start_terminal(supervisor, {folder, *script});
}

}  // namespace corvane
