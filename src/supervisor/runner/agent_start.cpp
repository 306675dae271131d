/*
 * Turns a session's specification into a running agent process with a connection and an inbox.
 * `spawn_session_runner` gathers the command, environment and login hook into an `AgentLaunch`;
 * `launch_agent` starts the process and then the connection over its streams. From there the
 * agent's messages pass through the sink made by `inbox_delivery` into the channel whose receiving
 * end is returned to the caller. One `DeliveryGate` is shared by the connection and that sink,
 * which ties reading to what still waits in the inbox.
 */
#include "supervisor/runner/agent_start.hpp"

#include <system_error>
#include <utility>

#include "agents/agent_adapter.hpp"
#include "agents/environment_filters.hpp"
#include "supervisor/list_builders.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

std::filesystem::path adapter_log_path(std::filesystem::path const& store_folder) {
    return store_folder / "logs" / "adapter.log";
}

acp::AgentMessageSink inbox_delivery(InboxSender inbox, std::uint64_t generation,
                                     std::shared_ptr<acp::DeliveryGate> gate) {
    return [inbox = std::move(inbox), generation, gate = std::move(gate)](acp::AgentBatch&& batch) {
        std::shared_ptr<acp::DeliveryHold> hold;
        // The hold is made before the batch is moved into the message below, because it needs the
        // batch's byte and message counts. It then travels with the lines, so the gate counts them
        // for as long as the hold lives.
        if (gate) hold = std::make_shared<acp::DeliveryHold>(gate, batch.bytes(), batch.count());
        (void)inbox.send(InboxMessage{generation, InboxMessage::AgentLines{std::move(batch), std::move(hold)}});
    };
}

std::expected<RunnerSpawn, CommandError> launch_agent(std::filesystem::path const& store_folder, AgentLaunch launch) {
    // Each launch gets its own channel, so a restarted agent does not share an inbox with the
    // process before it.
    auto [inbox_sender, inbox_receiver] = channel<InboxMessage>();
    auto const log_path = adapter_log_path(store_folder);
    // Without the folder the log cannot open; the error output is then read and dropped.
    std::error_code ignored;
    std::filesystem::create_directories(log_path.parent_path(), ignored);

    platform::SpawnRequest request;
    request.program = std::move(launch.program);
    request.args = std::move(launch.args);
    request.working_folder = launch.folder.string();
    request.environment = std::move(launch.environment);
    auto started = acp::AgentProcess::spawn(std::move(request));
    // The connection does not exist yet at this point, so a failed spawn has only the channel to
    // drop.
    if (!started)
        return std::unexpected(CommandError::make(ErrorCode::RunnerUnavailable,
                                                  "The session runner did not start: " + started.error().message()));

    acp::ConnectionSetup setup;
    setup.streams = std::move(started->streams);
    setup.process = std::move(started->process);
    // The limits are 8 << 20 = 8,388,608 bytes and 4096 messages, counted for this one process.
    auto gate = std::make_shared<acp::DeliveryGate>(inbox_waiting_bytes_limit, inbox_waiting_messages_limit);
    // Sender and gate are passed as copies: the sender is also returned in `RunnerSpawn`, and the
    // gate is moved into the setup on the next line, so this call has to come first.
    setup.deliver = inbox_delivery(inbox_sender, launch.generation, gate);
    setup.gate = std::move(gate);
    setup.hook = std::move(launch.hook);
    setup.log_path = log_path;
    auto connection = acp::AcpConnection::start(std::move(setup));
    if (!connection)
        return std::unexpected(CommandError::make(ErrorCode::RunnerUnavailable,
                                                  "The session runner did not start: " + connection.error().message()));
    // The login flags stay null here; `spawn_session_runner` fills them in when the adapter has an
    // extension.
    RunnerSpawn spawn{std::move(*connection), std::move(inbox_sender), std::move(inbox_receiver), nullptr};
    return spawn;
}

std::expected<RunnerSpawn, CommandError> spawn_session_runner(Supervisor& supervisor, RunnerSpec const& spec,
                                                              std::filesystem::path const& folder,
                                                              std::filesystem::path const& program,
                                                              std::uint64_t generation, std::string_view instructions,
                                                              std::vector<std::string> const& switched_off,
                                                              LoginChoice login) {
    auto command = supervisor.runner_command(spec.agent, program, switched_off);
    if (!command) return std::unexpected(std::move(command.error()));
    AgentAdapter const& adapter = adapter_for(spec.agent);

    // The one snapshot serves both the filter and the adapter, so the two work from the same
    // environment even if the supervisor's is replaced meanwhile.
    auto const snapshot = supervisor.environment();
    platform::Environment built = env_for_agent(adapter, *snapshot);
    auto added = adapter.runner_environment(program, spec, folder, instructions, switched_off, *snapshot);
    // Appended, not merged: the later pair of a name wins, so an adapter's pair overrides the
    // inherited one, and the extra pairs of the specification are handed over separately after
    // both.
    built.insert(built.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));

    AgentLaunch launch;
    launch.program = std::move(command->first);
    launch.args = std::move(command->second);
    launch.folder = folder;
    launch.environment = agent_environment_list(std::move(built), spec.extra_environment);
    launch.generation = generation;
    std::shared_ptr<RunnerLoginFlags> flags;
    // Without an extension, `login` is not used, the hook stays empty and the flags stay null.
    if (auto const* extension = adapter.extension()) {
        auto runner_login = supervisor.client_logins().login_for_runner(*extension, std::move(login));
        launch.hook = std::move(runner_login.hook);
        flags = std::move(runner_login.flags);
    }
    auto spawned = launch_agent(supervisor.store().root(), std::move(launch));
    // A failed launch returns before the supervisor is told of a connection, as there is none to
    // note.
    if (!spawned) return spawned;
    // Until the start is done with it, only its start thread holds it: the exit must reach it.
    supervisor.note_bring_up(spawned->connection);
    spawned->login = std::move(flags);
    return spawned;
}

}  // namespace corvane
