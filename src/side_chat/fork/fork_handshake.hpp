#pragma once
// Opening a fork's conversation once its process runs: `initialize`, the fork capability check,
// "session/fork" (the agent's own) or "session/load" (with the adapter's fork marker), then the
// parent's model and mode unless the agent forked natively. Runs on the caller's thread with no
// lock held; every request is awaited at most `fork_answer_limit` from its sending, while the
// fork's own requests are answered by rule (fork_answers.hpp) at least every `fork_poll_interval`.
//
//   auto params = fork_session_params(start, parent_conversation, resume_at, folder, {}, entry, text, names,
//                                     false, environment);
//   auto request = TRY(fork_load_request(std::move(params), start, true, native));
//   ...start the process with a connection whose messages go to `incoming`...
//   auto opened = fork_handshake({connection, std::move(incoming), clock}, initialize_params(agent, version),
//                                std::move(request), start, model, mode, folder, native);
//
// Every failure is a text; the callers put it into their own messages.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection.hpp"
#include "agents/runner_spec.hpp"
#include "transcript/live_session.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace corvane {

inline constexpr std::chrono::seconds fork_answer_limit{120};
inline constexpr std::chrono::milliseconds fork_poll_interval{50};

// The request that opens the fork's conversation.
struct ForkRequest {
    std::string method;  // "session/fork" or "session/load"
    acp::Json params;
};

// What one wait of the handshake needs: the fork's connection, the receiver its reader delivers the
// fork's own messages to, the clock the limit is measured on, the limit, and the stop that ends
// the wait at once (the supervisor's: a quit does not wait for a fork that does not answer).
struct ForkWait {
    std::shared_ptr<acp::AcpConnection> connection;
    Receiver<acp::AgentBatch> incoming;
    Clock& clock;
    std::chrono::nanoseconds limit = fork_answer_limit;
    std::stop_token stop{};
};

// The text of a wait ended by its stop.
inline constexpr std::string_view fork_stopped_text = "the fork was stopped";

// What a handshake opened; the caller owns the connection (and stops its process) from here.
struct OpenedFork {
    Receiver<acp::AgentBatch> incoming;
    std::string session_id;  // possibly empty
    std::filesystem::path working_folder;
    // As the opening answer reported them, with the mode the handshake switched to.
    AgentChoices choices;
    std::shared_ptr<acp::AcpConnection> connection;
    bool native = false;  // opened by the agent's own fork: no model or mode was asked for
};

// The guard's text: a start that is no fork (none described, or fork kind 0).
inline constexpr std::string_view not_a_fork_text =
    "A conversation of its own opens as a session, never through the fork module.";

[[nodiscard]] std::expected<ForkDescription, std::string> fork_description_of(RunnerSpec const& start);

// `_meta`, `additionalDirectories` (only when the adapter takes them and there are some), `cwd`,
// `mcpServers`, and `sessionId` when one is given.
[[nodiscard]] acp::Json fork_session_params(RunnerSpec const& start, std::optional<std::string_view> session_id,
                                            std::optional<std::string_view> resume_at,
                                            std::filesystem::path const& working_folder,
                                            std::vector<std::filesystem::path> const& directories,
                                            acp::Json const& mcp_entry, std::string_view instructions,
                                            std::span<std::string const> mcp_names, bool chrome,
                                            Environment const& environment);

// `fork`: open a fork of the conversation the params name (false: load that conversation itself).
// Native: the agent's own "session/fork" (or "session/load"), params unchanged; otherwise
// "session/load" with the adapter's fork marker in `_meta`.
[[nodiscard]] std::expected<ForkRequest, std::string> fork_load_request(acp::Json params, RunnerSpec const& start,
                                                                       bool fork, bool native);

// Sends one request and waits for its result, answering the fork's requests meanwhile. Texts:
// "the fork did not answer in time", "the fork's process ended", "{method}: {message|refused}",
// `fork_stopped_text`.
[[nodiscard]] std::expected<acp::Json, std::string> wait_fork_answer(ForkWait& wait, AgentId agent,
                                                                    std::string_view method, acp::Json params);

[[nodiscard]] std::expected<OpenedFork, std::string> fork_handshake(ForkWait wait, acp::Json initialize_params,
                                                                   ForkRequest request, RunnerSpec const& start,
                                                                   std::optional<std::string> const& model,
                                                                   std::optional<std::string> const& mode,
                                                                   std::filesystem::path const& working_folder,
                                                                   bool native);

}  // namespace corvane
