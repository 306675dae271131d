#pragma once
// Starting a session's agent process: its command and whole environment, the shared adapter log
// that receives its error output, its connection, and the session's inbox, into which the
// connection's reader thread puts every message of the agent, tagged with the process's
// generation, without ever waiting.
//
//   auto spawned = TRY(spawn_session_runner(supervisor, spec, folder, program, generation,
//                                           instructions, switched_off, login_choice::None{}));
//   slot.inbox = spawned.inbox_sender;   // the inbox thread takes spawned.inbox_receiver

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection.hpp"
#include "agents/logins/client_logins.hpp"
#include "agents/runner_spec.hpp"
#include "model/commands.hpp"
#include "platform/process/spawn.hpp"
#include "supervisor/inbox.hpp"
#include "util/channel.hpp"

namespace corvane {

class Supervisor;

struct RunnerSpawn {
    std::shared_ptr<acp::AcpConnection> connection;
    InboxSender inbox_sender;
    Receiver<InboxMessage> inbox_receiver;
    // Present only when the agent's adapter answers its login requests.
    std::shared_ptr<RunnerLoginFlags> login;
};

// Every agent of every session appends its error output to this one file: logs/adapter.log in the
// store's folder.
[[nodiscard]] std::filesystem::path adapter_log_path(std::filesystem::path const& store_folder);

// How much of an agent's output a session's inbox holds before the reader stops reading the agent.
inline constexpr std::size_t inbox_waiting_bytes_limit = std::size_t{8} << 20;
inline constexpr std::size_t inbox_waiting_messages_limit = 4096;

// The connection's delivery: each batch becomes one inbox message of `generation` (`AgentLines`,
// read on the inbox thread; `unpack_agent_lines`), in the agent's order. A closed inbox drops it.
// With a gate, the batch's messages hold what the batch carries against it until they are applied
// or dropped.
[[nodiscard]] acp::AgentMessageSink inbox_delivery(InboxSender inbox, std::uint64_t generation,
                                                   std::shared_ptr<acp::DeliveryGate> gate = nullptr);

// A command, its whole environment and its folder, ready to start.
struct AgentLaunch {
    std::string program{};
    std::vector<std::string> args{};
    std::filesystem::path folder{};
    platform::Environment environment{};  // the child's whole environment; a later pair of a name wins
    std::uint64_t generation = 0;
    acp::AgentRequestHook hook{};  // optional; sees the agent's requests first, on the reader thread
};

// Starts the process with its three streams piped, its error output appended to the adapter log
// of `store_folder`, and its messages delivered to a new inbox. A start that fails is
// "runner-unavailable" with the system's text.
[[nodiscard]] std::expected<RunnerSpawn, CommandError> launch_agent(std::filesystem::path const& store_folder,
                                                                    AgentLaunch launch);

// The whole start of a session's agent: the command of the agent's adapter, the supervisor's
// environment filtered for the agent with the adapter's own pairs and then the RunnerSpec's extra pairs,
// the login hook when the adapter has one. Runs without the supervisor's lock.
[[nodiscard]] std::expected<RunnerSpawn, CommandError> spawn_session_runner(
    Supervisor& supervisor, RunnerSpec const& spec, std::filesystem::path const& folder,
    std::filesystem::path const& program, std::uint64_t generation, std::string_view instructions,
    std::vector<std::string> const& switched_off, LoginChoice login);

}  // namespace corvane
