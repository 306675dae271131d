/*
 * Collects from a parent session what its fork needs and starts the fork's process with it.
 * fork_session copies the session's data out of its slot under the supervisor's lock, releases the
 * lock, and then works out the MCP entry, the command and the environment. The ForkSource it
 * returns goes to start_fork_process, which spawns the runner and hands back the setup for its
 * connection. agent_fork_support and fork_source_of take the lock themselves, while
 * session_fork_source reads a slot its caller has locked.
 */
#include "side_chat/fork/fork_source.hpp"

#include <fmt/format.h>

#include "acp/agent_process.hpp"
#include "agents/environment_filters.hpp"
#include "git/session_folders.hpp"
#include "supervisor/agent_launch.hpp"
#include "supervisor/readiness/agent_mcp_servers.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/start/session_start.hpp"
#include "supervisor/supervisor.hpp"
#include "util/time_text.hpp"
#include "util/version.hpp"
#include "util/try.hpp"

namespace corvane {

namespace fs = std::filesystem;

ForkSupport agent_fork_support(Supervisor& supervisor, AgentId agent) {
    std::optional<VersionTriple> version;
    {
        // The version is read and parsed while the lock is held, because found points into the
        // shared table. An agent that is not in the table, or has reported no version, leaves
        // version empty, and the adapter decides on that.
        auto state = supervisor.lock();
        if (auto const found = state->runner_table.find(agent); found != state->runner_table.end())
            if (found->second.status.version) version = parse_version(*found->second.status.version);
    }
    return adapter_for(agent).fork_support(version);
}

// With asked model "a" and reported model "b", an adapter whose asked model counts gives "a" and
// any other gives "b". In the first case the reported model is not used even when nothing was
// asked. The slot's asked values fill whatever is still empty, for the mode as well.
ForkChoices session_fork_source(SessionSlot const& slot) {
    Session const& session = slot.live.session;
    ForkChoices choices;
    if (adapter_for(session.agent).asked_model_counts())
        choices.model = session.asked_model;
    else if (session.model)
        choices.model = session.model->id;
    if (!choices.model) choices.model = slot.asked_model;
    if (session.mode) choices.mode = session.mode->id;
    if (!choices.mode) choices.mode = slot.asked_mode;
    return choices;
}

ForkChoices fork_source_of(Supervisor& supervisor, std::string const& session_id) {
    auto state = supervisor.lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return {};
    return session_fork_source(**slot);
}

std::expected<ForkSource, CommandError> fork_session(Supervisor& supervisor, std::string const& session_id,
                                                     RunnerSpec const& start) {
    AgentId const agent = start.agent;
    AgentAdapter const& adapter = adapter_for(agent);
    // Done before the block below takes the lock, since this call takes it too.
    ForkSupport const support = agent_fork_support(supervisor, agent);
    if (support == ForkSupport::Cannot)
        return std::unexpected(CommandError::make(ErrorCode::NotImplemented,
                                                  fmt::format("{} sessions cannot be forked.", adapter.display_name())));
    std::string const called_at = now_timestamp(supervisor.clock());

    ForkSource source;
    source.fork_answer = support;
    std::vector<fs::path> mcp_folders;
    std::optional<WindowAccount> account;
    {
        auto state = supervisor.lock();
        SessionSlot const& slot = *TRY(find_session(*state, session_id));
        Session const& session = slot.live.session;
        // The slot's conversation wins over the agent's session id. Having an id is not enough:
        // while the first result is pending, the fork is still refused.
        std::optional<std::string> conversation = slot.conversation ? slot.conversation : slot.acp_id;
        if (!conversation || slot.first_result_pending)
            return std::unexpected(
                CommandError::make(ErrorCode::NotFound, "The session has no conversation to fork yet."));
        source.conversation = *conversation;
        // A resume point recorded for another conversation would not fit the one being forked, so
        // it is dropped and resume_at stays empty.
        if (slot.resume_at && slot.resume_at->conversation == source.conversation)
            source.resume_at = slot.resume_at->uuid;
        source.instructions = side_chat_continuation_text(session, slot.continued);
        source.working_folder = TRY(session_working_folder(slot.working_folder, session, slot.cwd));

        // The order is the session's own folder, then the repositories of the project's
        // workspaces, then the fork's working folder. Repeats are kept.
        mcp_folders.push_back(slot.cwd ? *slot.cwd : slot.working_folder);
        for (auto const& workspace : state->workspaces)
            if (workspace.project_id == session.project_id)
                for (auto const& repository : workspace.repositories) mcp_folders.push_back(repository.path);
        mcp_folders.push_back(source.working_folder);

        // With a single repository the list stays empty.
        if (session.folder.repositories.size() > 1)
            source.directories =
                collect_git_folders(source.working_folder, folder_repository_names(session.folder.repositories));
        // The time of the call is only the fallback. The loop goes from the newest entry back and
        // takes the first Claude message: for user, Claude, user it is the time of the middle
        // entry.
        source.forked_at = called_at;
        for (auto it = slot.live.entries.rbegin(); it != slot.live.entries.rend(); ++it)
            if (auto const* message = std::get_if<entry::Message>(&*it); message && message->role == Role::Claude) {
                source.forked_at = message->at;
                break;
            }
        source.chrome = session.chrome && session.chrome->on;
        account = slot.corvane_account;
        source.choices = session_fork_source(slot);
    }

    // The lock is released by now, and what follows uses only copies, not the slot.
    auto const program = TRY(runner_for_agent(supervisor, agent));
    account = supervisor.resolve_window_account(std::move(account));
    std::optional<std::string> preferred;
    if (account) preferred = corvane_entry_name(supervisor, agent, *account);
    source.mcp_entry = corvane_server_entry(supervisor, agent, mcp_folders, preferred).first;
    // The names depend on the entry chosen just above, and both the command and the runner's
    // environment are built from them, so this order must hold.
    source.mcp_names = offer_own_mcp_server(supervisor, agent, mcp_folders, source.mcp_entry);

    auto command = TRY(supervisor.runner_command(agent, program, source.mcp_names));
    source.program = std::move(command.first);
    source.args = std::move(command.second);

    // One snapshot serves both calls below, so they work from the same variables.
    auto const snapshot = supervisor.environment();
    platform::Environment built = env_for_agent(adapter, *snapshot);
    auto added = adapter.runner_environment(program, start, source.working_folder, source.instructions,
                                            source.mcp_names, *snapshot);
    built.insert(built.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    source.environment = agent_environment_list(std::move(built), {});
    return source;
}

std::expected<acp::ConnectionSetup, std::string> start_fork_process(ForkSource const& source, RunnerSpec const& start,
                                                                   acp::AgentMessageSink deliver,
                                                                   std::filesystem::path const& log_path) {
    platform::SpawnRequest spawn;
    spawn.program = source.program;
    spawn.args = source.args;
    spawn.working_folder = source.working_folder.string();
    spawn.environment = source.environment;
    // The start's own variables go after the session's; a name present in both is not merged here.
    spawn.environment.insert(spawn.environment.end(), start.extra_environment.begin(), start.extra_environment.end());
    auto started = acp::AgentProcess::spawn(std::move(spawn));
    // Returns before the log folder is made, so a failed start creates none.
    if (!started) return std::unexpected(started.error().message());

    std::error_code ignored;
    // A folder that cannot be made does not fail the start, as the process is already running.
    std::filesystem::create_directories(log_path.parent_path(), ignored);
    acp::ConnectionSetup setup;
    // Streams and process move into the setup, so whoever receives it owns the running fork.
    setup.streams = std::move(started->streams);
    setup.process = std::move(started->process);
    setup.deliver = std::move(deliver);
    setup.log_path = log_path;
    return setup;
}

}  // namespace corvane
