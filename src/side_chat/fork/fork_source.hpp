#pragma once
// What a fork takes from its parent session before its process starts: the conversation it
// continues, where it works, how its runner is launched and with which MCP entry, its model and
// mode. Only reads the session; the supervisor's lock is held for the look-up alone.
//
//   auto source = TRY(fork_session(supervisor, session_id, start));   // the fork's RunnerSpec
//   spawn(source.program, source.args, source.environment, source.working_folder);

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "acp/rpc.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/runner_spec.hpp"
#include "model/commands.hpp"
#include "model/session.hpp"
#include "platform/process/spawn.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;

// The model and the mode a fork of the session runs with.
struct ForkChoices {
    std::optional<std::string> model;
    std::optional<std::string> mode;
    bool operator==(ForkChoices const&) const = default;
};

struct ForkSource {
    std::filesystem::path working_folder;
    std::vector<std::filesystem::path> directories;  // the repositories' folders when there are several
    std::string conversation;                        // the session's conversation, else its agent session id
    std::string instructions;
    std::string forked_at;
    std::vector<std::string> mcp_names;  // the agent's own entries for the service's server
    std::string program;
    std::vector<std::string> args;
    platform::Environment environment;  // the runner's whole environment
    std::optional<std::string> resume_at;
    ForkChoices choices;
    acp::Json mcp_entry;
    bool chrome = false;
    ForkSupport fork_answer = ForkSupport::LoadWithMarker;
};

// Starts the fork's process as the session's runner is started (its program, arguments and
// whole environment, with the fork start's own variables) and readies its connection: messages
// go to `deliver`, the error output to `log_path` (its folder made first). The error is the
// process's own.
[[nodiscard]] std::expected<acp::ConnectionSetup, std::string> start_fork_process(ForkSource const& source,
                                                                                RunnerSpec const& start,
                                                                                acp::AgentMessageSink deliver,
                                                                                std::filesystem::path const& log_path);

// The agent kind's fork support for the version its runner reported; takes the state mutex.
[[nodiscard]] ForkSupport agent_fork_support(Supervisor& supervisor, AgentId agent);

[[nodiscard]] std::expected<ForkSource, CommandError> fork_session(Supervisor& supervisor,
                                                                   std::string const& session_id,
                                                                   RunnerSpec const& start);
// Under the caller's lock.
[[nodiscard]] ForkChoices session_fork_source(SessionSlot const& slot);
// Takes the lock; neither value for an unknown session.
[[nodiscard]] ForkChoices fork_source_of(Supervisor& supervisor, std::string const& session_id);

}  // namespace corvane
