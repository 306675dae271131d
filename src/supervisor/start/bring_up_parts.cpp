/*
 * Holds the separate steps used in bringing up a session's agent process: collecting the runner's
 * paths and hook, choosing the account and its MCP entry, reading the slot, and clearing out the
 * runner before it. Steps that need shared state take the supervisor's lock for a short stretch
 * and let it go before logging or killing a process. `note_entry_name` takes no lock itself; it
 * writes to the slot it is handed.
 */
#include "supervisor/start/bring_up_parts.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "acp/connection.hpp"
#include "agents/agent_adapter.hpp"
#include "git/session_folders.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/list_builders.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/supervisor.hpp"
#include "util/log_lines.hpp"

namespace corvane::start_parts {

RunnerSpec spec_for(Supervisor& supervisor, std::string const& session_id, AgentId agent) {
    RunnerSpec spec;
    spec.agent = agent;
    spec.instructions_folder = instructions_file_path(supervisor.store().root(), session_id);
    // The guard that refuses the agent's own SendMessage to its side chat (the program delivers it).
    if (auto folder = side_chat_dir(supervisor.store().root(), session_id)) {
        // The name file and the hook are set together, since the hook's script is given that same
        // path. Without a side chat folder both stay unset.
        spec.side_chat_name_file = *folder / side_chat_name_file;
        spec.hook = runner_hook::SideChatScript{*spec.side_chat_name_file};
    }
    // A missing output folder does not stop the start: the failure is logged and the spec goes
    // back without one.
    if (auto folder = agent_task_output_folder(supervisor.data_folder(), session_id))
        spec.task_output_folder = std::move(*folder);
    else
        log_line(fmt::format("corvane sessions: {}'s agent gets no output folder: {}", session_id,
                             folder.error().message()));
    return spec;
}

McpChoice mcp_choice(Supervisor& supervisor, AgentId agent, std::optional<WindowAccount> account,
                     std::filesystem::path const& folder) {
    McpChoice choice;
    // The order matters: the resolved account decides the entry name, and the name goes into the
    // lookup of the server entry. With no account the name stays as `McpChoice` starts it.
    choice.account = supervisor.resolve_window_account(std::move(account));
    if (choice.account) choice.name = corvane_entry_name(supervisor, agent, *choice.account);
    auto [entry, configured] = corvane_server_entry(supervisor, agent, {folder}, choice.name);
    choice.entry = std::move(entry);
    choice.configured = configured;
    return choice;
}

void log_runner_version(Supervisor& supervisor, std::string const& session_id, AgentId agent) {
    std::optional<std::string> version;
    {
        // The version is copied out so that formatting and logging happen with the lock released.
        auto state = supervisor.lock();
        if (auto const found = state->runner_table.find(agent); found != state->runner_table.end())
            version = found->second.status.version;
    }
    // The version is what the agent's program printed: quoted.
    log_line(fmt::format("corvane sessions: {} runs on {} {}", session_id, adapter_for(agent).display_name(),
                         version ? quote_outside(*version) : std::string("(version not read)")));
}

Failure failure_of(CommandError error) { return Failure{std::move(error.message), std::move(error.not_ready)}; }

// Empties only the slot's `runner`; unlike `take_runner_connection` it leaves the inbox,
// generation and ask ids as they are. Does nothing when the session or its runner is absent.
void stop_previous_runner(Supervisor& supervisor, std::string const& session_id) {
    std::shared_ptr<acp::AcpConnection> previous;
    {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, session_id)) previous = std::exchange(slot->runner, nullptr);
    }
    // Killed outside the lock, so other users of the state do not wait for the process to stop.
    if (previous) previous->kill();
}

std::optional<SlotView> view_slot(Supervisor& supervisor, std::string const& session_id) {
    auto state = supervisor.lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return std::nullopt;
    auto const& session = (*slot)->live.session;
    // Built while the lock is held, so all the values belong to the same moment. The Chrome value
    // is true only when the session has that setting and it is on.
    return SlotView{session.folder, (*slot)->corvane_account, session.chrome && session.chrome->on,
                    (*slot)->asked_model, (*slot)->asked_mode};
}

std::vector<std::filesystem::path> additional_folders(SessionFolder const& folder, std::filesystem::path const& working) {
    // With no repository or just one there is nothing beyond the working folder to add; from two
    // on, their folders are collected under `working` by name.
    if (folder.repositories.size() < 2) return {};
    return collect_git_folders(working, folder_repository_names(folder.repositories));
}

void note_entry_name(SessionSlot& slot, nlohmann::json const& entry) {
    auto const name = entry.find("name");
    // A missing name, or one that is not a string, clears the name noted earlier, so the slot does
    // not keep that of a previous entry.
    slot.mcp_entry_name = name != entry.end() && name->is_string() ? std::optional(name->get<std::string>()) : std::nullopt;
}

}  // namespace corvane::start_parts
