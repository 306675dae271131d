/*
 * Opens the fork that a Show me run draws with: it forks the session, checks the hooks, starts the
 * agent's process and carries the handshake through to an open conversation. show_me_runner_start
 * turns the options into the runner spec that the later steps share. Failures are either command
 * errors, which the run answers as they are, or failed exchanges, which it answers as stopped when
 * a stop was asked. The order matters: refusals that need no process come before the start, and
 * the connection goes to the run before the handshake, so that a stop can reach it.
 */
#include "previews/show_me_fork.hpp"

#include <system_error>
#include <utility>

#include "acp/agent_process.hpp"
#include "side_chat/fork/fork_answers.hpp"
#include "side_chat/fork/fork_handshake.hpp"
#include "side_chat/fork/fork_source.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/supervisor.hpp"
#include "util/usage.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

using Opened = std::expected<OpenedShowMeFork, ForkOpenFailure>;

Opened refuse(ErrorCode code, std::string message) {
    return std::unexpected(ForkOpenFailure(CommandError::make(code, std::move(message))));
}

// The conversation goes along for the log line of a run that turns out to be stopped.
Opened fail(std::string text, std::string const& conversation) {
    return std::unexpected(ForkOpenFailure(ForkExchangeFailure{std::move(text), conversation}));
}

Opened not_started(std::string_view why) {
    return refuse(ErrorCode::RunnerUnavailable, "The session runner did not start: " + std::string(why));
}

}  // namespace

RunnerSpec show_me_runner_start(ShowMeForkOptions const& options) {
    RunnerSpec start;
    start.agent = options.agent;
    // Without a fork both fields stay unset, so the spec does not describe one.
    if (options.fork) {
        start.fork = ForkDescription{};
        start.fork_kind = show_me_fork_kind;
    }
    start.read_only_by_hook = options.read_only_hook;
    // The hook gets the same scratch path and tool names as the rule that answers the fork's
    // requests; the two must stay in step.
    start.hook = runner_hook::ShowMeRule{.view_file = options.file.path, .allowed_tools = options.tools};
    return start;
}

ShowMeForkOpener show_me_fork_opener() {
    return [](Supervisor& supervisor, std::string const& session_id, ShowMeForkOptions const& options,
              std::function<bool(std::shared_ptr<acp::AcpConnection>)> const& started) -> Opened {
        RunnerSpec const start = show_me_runner_start(options);
        auto source = fork_session(supervisor, session_id, start);
        if (!source) return std::unexpected(ForkOpenFailure(std::move(source.error())));
        fs::path const home = supervisor.home_folder();
        // The fork is kept read-only by a hook, so disabled hooks refuse the run before a process
        // exists.
        if (auto refused = check_hooks_enabled(start, source->working_folder, home))
            return refuse(ErrorCode::HooksOff, std::move(*refused));
        // A stop that came while the session was read: nothing has started yet.
        if (show_me_state(supervisor, session_id, options.file.renderer)) return fail("stopped", source->conversation);

        bool const native = source->fork_answer == ForkSupport::OwnFork;
        // A view into source->resume_at, so source must stay unchanged until the parameters are
        // built.
        std::optional<std::string_view> resume;
        if (source->resume_at) resume = *source->resume_at;
        auto const environment = supervisor.environment();
        acp::Json params = fork_session_params(start, source->conversation, resume, source->working_folder,
                                               source->directories, source->mcp_entry, source->instructions,
                                               source->mcp_names, source->chrome, *environment);
        auto request = fork_load_request(std::move(params), start, options.fork, native);
        // The request is built before the process starts, so an agent that cannot load the fork
        // leaves nothing to clean up.
        if (!request) return refuse(ErrorCode::NotImplemented, std::move(request.error()));

        // The process's reader fills the sending end. The receiving end goes through the handshake
        // and comes back as the inbox that ask_fork reads.
        auto [sender, incoming] = channel<acp::AgentBatch>();
        auto setup = start_fork_process(
            *source, start, [sender = std::move(sender)](acp::AgentBatch&& batch) { (void)sender.send(std::move(batch)); },
            adapter_log_path(supervisor.store().root()));
        if (!setup) return not_started(setup.error());
        // A start that fails has stopped the process with the setup it was given.
        auto started_connection = acp::AcpConnection::start(std::move(*setup));
        if (!started_connection) return not_started(started_connection.error().message());
        // Shared because the run table holds it as well, for a stop that comes while the handshake
        // is waiting.
        std::shared_ptr<acp::AcpConnection> connection = std::move(*started_connection);
        // A quit kills it with the sessions' bring-ups, whether it is opening or drawing.
        supervisor.note_bring_up(connection);
        // A stop asked meanwhile has stopped the process already; the run answers it.
        if (!started(connection)) return fail("the fork's process ended", source->conversation);

        // Read before the fork gets a prompt, so it is the conversation's cost without the
        // drawing.
        std::optional<double> const baseline =
            read_cost_state(home / ".claude" / "projects", source->conversation, cost_state_chunk);

        auto opened = fork_handshake(ForkWait{connection, std::move(incoming), supervisor.clock(), fork_answer_limit,
                                              supervisor.stop_token()},
                                     initialize_params(options.agent, supervisor.client_version()),
                                     std::move(*request), start, source->choices.model, source->choices.mode,
                                     source->working_folder, native);
        if (!opened) return fail(std::move(opened.error()), source->conversation);
        // The strings are moved out of source last, since the failure paths above still need the
        // conversation.
        return OpenedShowMeFork{
            .link = ForkLink{.connection = std::move(opened->connection),
                             .inbox = std::move(opened->incoming),
                             .session_id = std::move(opened->session_id),
                             .clock = &supervisor.clock()},
            .parent_conversation = std::move(source->conversation),
            .after_turn = std::move(source->forked_at),
            .cost_baseline = baseline,
        };
    };
}

}  // namespace corvane
