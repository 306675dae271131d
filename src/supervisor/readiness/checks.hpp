#pragma once
// Asking an agent itself: the models and modes it offers (from a throwaway session), and how the
// service's MCP server stands for it (configured, reachable, signed in, and as whom). Answers are
// kept for a while so that page queries and starts do not start an agent each time.
//
//   auto choices = cached_agent_choices(*supervisor, AgentId::Opencode, program);   // may probe now
//   auto [check, ran_now] = check_corvane_server(*supervisor, agent, program, entry, configured, false);
//
// A probe runner is the agent started in the private scratch folder and opened with one
// "session/new"; every path stops its process before the check ends. Nothing here holds the
// supervisor's lock while a program runs or a reply is awaited.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/connection.hpp"
#include "agents/corvane_check.hpp"
#include "agents/logins/client_logins.hpp"
#include "model/accounts.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

// A failed models-and-modes probe is tried again after 30 s, doubling per failure in a row up to 600 s.
[[nodiscard]] std::chrono::seconds choices_retry_delay(std::uint32_t failures);

// How long stored answers are reused: not-ready ones, and every other answer.
inline constexpr std::chrono::seconds corvane_not_ready_fresh_for{10};
inline constexpr std::chrono::seconds corvane_answer_fresh_for{60};
// How long a caller waits for another caller's check of the same key.
inline constexpr std::chrono::seconds corvane_wait_limit{35};
// Limits of one probe runner's questions: the whole check of the service's server, from the start
// of its probe runner to its last answer, ends within `corvane_reply_limit` (then its answer is
// Unknown); a pending status is asked again every `corvane_pending_poll`.
inline constexpr std::chrono::seconds corvane_reply_limit{30};
inline constexpr std::chrono::milliseconds corvane_pending_poll{250};

// A claim of one entry's check (keyed by the agent and `corvane_entry_text`).
using CorvaneCheckClaim = FlightClaim<std::pair<AgentId, std::string>>;

struct ProbeRunner {
    std::shared_ptr<acp::AcpConnection> connection;
    nlohmann::json session;  // the "session/new" result
    Receiver<InboxMessage> messages;
    std::shared_ptr<RunnerLoginFlags> login;  // present when a login was given to an agent that keeps them
};

// The agent started in the scratch folder, initialized and given one "session/new" with the servers
// and `_meta`; when any step fails, its process is stopped and the failure's text given (the agent's
// own message when it answered with an error). Each answer is awaited for `runner_request_limit`,
// or until `deadline` on the supervisor's clock when one is given.
[[nodiscard]] std::expected<ProbeRunner, std::string> spawn_probe_runner(
    Supervisor& supervisor, AgentId agent, std::filesystem::path const& program, nlohmann::json const& servers,
    std::optional<nlohmann::json> const& meta, std::vector<std::string> const& switched_off, LoginChoice login,
    std::optional<Clock::Instant> deadline = std::nullopt);
[[nodiscard]] std::expected<std::pair<std::shared_ptr<acp::AcpConnection>, nlohmann::json>, std::string> probe_runner_session(
    Supervisor& supervisor, AgentId agent, std::filesystem::path const& program, nlohmann::json const& servers,
    std::optional<nlohmann::json> const& meta, std::vector<std::string> const& switched_off,
    std::optional<Clock::Instant> deadline = std::nullopt);

// The agent's cached models and modes, or a probe run now on this thread.
[[nodiscard]] std::optional<RunnerChoices> cached_agent_choices(Supervisor& supervisor, AgentId agent,
                                                                std::filesystem::path const& program);
// The agent's answer about the service's MCP server for one entry, and whether it was found now.
// `claim`: the caller's claim of the entry's check (`corvane_checks_running`), ended here; when it
// holds one, the entry is checked at once.
[[nodiscard]] std::pair<CorvaneCheck, bool> check_corvane_server(Supervisor& supervisor, AgentId agent,
                                                                 std::filesystem::path const& program,
                                                                 nlohmann::json const& entry, bool already_configured,
                                                                 bool force, CorvaneCheckClaim claim = {});
// Checks the entry again (as `check_corvane_server`, forced) for a window's readiness asked at
// `requested_at`; the windows hear a "runner" event when the answer changed.
void check_project_corvane(Supervisor& supervisor, AgentId agent, std::filesystem::path const& program,
                           nlohmann::json const& entry, bool already_configured, Clock::Instant requested_at,
                           CorvaneCheckClaim claim = {});

// The entry as the key of its stored answers: compact JSON, keys in sorted order.
[[nodiscard]] std::string corvane_entry_text(nlohmann::json const& entry);

// A signed-out answer for an entry the agent does not have itself becomes "corvane-missing" for an
// agent that signs in to the server only through its own configuration.
[[nodiscard]] CorvaneCheck corvane_server_not_ready(AgentId agent, CorvaneCheck check, nlohmann::json const& entry,
                                                    bool already_configured);

// Logs that the agent keeps no login for the server, notes it against the agent's version, and
// answers "corvane-keeps-no-login".
[[nodiscard]] CorvaneCheck keeps_no_login(Supervisor& supervisor, AgentId agent, LoginKey const& key,
                                          std::string const& server, std::string_view reason);

// How a session will stand with the service's server before its runner starts: absent, it has the
// server; a value, it runs without it (with the readiness that says why, or none when the keychain
// did not open); an error, it does not start.
[[nodiscard]] std::expected<WithoutCorvane, CommandError> check_corvane_before_start(
    Supervisor& supervisor, AgentId agent, std::filesystem::path const& program, nlohmann::json const& entry,
    bool already_configured, std::optional<WindowAccount> const& account);

}  // namespace corvane
