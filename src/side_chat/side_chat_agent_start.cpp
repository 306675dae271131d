// A side chat's agent started: its process as a fork of the session, and the fork's handshake.
#include "side_chat/side_chat_run.hpp"

#include "side_chat/fork/fork_answers.hpp"
#include "side_chat/fork/fork_handshake.hpp"
#include "side_chat/fork/fork_source.hpp"
#include "supervisor/runner/open_conversation.hpp"

#include "side_chat/side_chat_run_parts.hpp"

namespace corvane {

using namespace side_chat_parts;
namespace fs = std::filesystem;

// Returns nothing when the agent is up, otherwise the text that says why not. Checks that need no
// process come first. Once start_connection has returned a connection, each failing path kills it
// before returning. run.inbox.generation and run.slot change only after the handshake succeeds, so
// a failed start leaves both as they were.
std::optional<std::string> start_side_chat_agent(SideChatRun& run, RunnerSpec const& start,
                                                 SideChat const& side_chat) {
    Supervisor& supervisor = run.chats.supervisor();
    auto source = fork_session(supervisor, run.session_id, start);
    if (!source) return source.error().message;
    fs::path const home = supervisor.home_folder();
    if (auto refused = check_hooks_enabled(start, source->working_folder, home)) return refused;

    bool const native = source->fork_answer == ForkSupport::OwnFork;
    bool const fork = !side_chat.conversation || start.fork_kind == 1;
    // fork is false only when side_chat.conversation holds a value, so this never dereferences an
    // empty optional.
    std::string const continue_from = fork ? source->conversation : *side_chat.conversation;
    std::optional<std::string_view> resume;
    // The resume point belongs to the session's conversation, so it stays empty when the side
    // chat's own one is continued.
    if (fork && source->resume_at) resume = *source->resume_at;

    auto const environment = supervisor.environment();
    acp::Json params = fork_session_params(start, continue_from, resume, source->working_folder, source->directories,
                                           source->mcp_entry, source->instructions, source->mcp_names, false,
                                           *environment);
    auto request = fork_load_request(std::move(params), start, fork, native);
    if (!request) return started_failed(request.error());

    auto [handshake, incoming] = channel<acp::AgentBatch>();
    // The route is one generation ahead of the inbox: with the inbox at 2 it stamps 3. The inbox
    // follows only after the hand-over.
    auto route = MessageRoute::create(std::move(handshake), run.inbox.generation + 1);

    auto setup = start_fork_process(*source, start, route->sink(), supervisor.data_folder() / "logs" / "adapter.log");
    if (!setup) return started_failed(setup.error());
    // A start that fails has stopped the process with the setup it was given.
    auto started = run.chats.start_connection(std::move(*setup));
    if (!started) return started_failed(started.error().message());
    std::shared_ptr<acp::AcpConnection> connection = std::move(*started);
    // A quit kills it with the sessions' bring-ups, before anything waits for this thread.
    supervisor.note_bring_up(connection);

    // Storing the runner and reading stop_asked happen in one update, so a stop asked earlier is
    // seen here and a later one finds the runner in the record. An empty result means the record
    // could not be updated for this run.
    auto const stop_asked = update_record(run.chats, run.session_id, run.token, [&](SideChatRecord& record) {
        record.runner = connection;
        return record.stop_asked;
    });
    if (!stop_asked) {
        connection->kill();
        return gone_text(run.chats);
    }
    if (*stop_asked) {
        connection->kill();
        return std::string("Stopped before it started.");
    }

    auto opened = fork_handshake(ForkWait{connection, std::move(incoming), supervisor.clock(), fork_answer_limit,
                                          supervisor.stop_token()},
                                 initialize_params(run.agent, supervisor.client_version()), std::move(*request), start,
                                 source->choices.model, source->choices.mode, source->working_folder, native);
    if (!opened) {
        connection->kill();
        return started_failed(opened.error());
    }
    // Batches the handshake left unread come first in the inbox. They already carry the new
    // generation, so the inbox must take it on before its next wait, or they would be dropped as
    // another process's.
    route->hand_over(opened->incoming, run.inbox.sender);
    run.inbox.generation = route->generation();

    (void)update_record(run.chats, run.session_id, run.token, [&](SideChatRecord& record) {
        record.agent_session_id = opened->session_id;
        record.state.choices = opened->choices;
        return true;
    });
    // Moved last, because the hand-over and the record update above still read from opened.
    run.slot = std::move(*opened);
    return std::nullopt;
}

}  // namespace corvane
