#pragma once
// Signing an agent in to the service's MCP server, for the page. Two roads, chosen by the agent's
// readiness as the calling window sees it:
//   - the agent's own sign-in command (Codex "mcp login NAME", OpenCode "mcp auth NAME"), run in
//     the background; the first sign-in address it prints is the answer;
//   - a sign-in runner (Kiro): an agent process of its own with the service's server as its only
//     MCP server, driven by the sign-in thread; the agent's request for the browser is the answer.
//
//   auto address = TRY(sign_in_corvane(*supervisor, AgentId::Codex, "main"));   // text or none
//
// Either way the command answers early; the sign-in goes on until its slot is released, and the
// windows learn of its end from the "runner" event and the refreshed readiness. No lock is held
// while a program runs or an agent is waited for.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/readiness/sign_in.hpp"
#include "supervisor/readiness/service_sign_in.hpp"

namespace corvane {

class Supervisor;

// Of the sign-in command's output that is not an address, this much is kept for the error message.
inline constexpr std::size_t sign_in_output_keep = std::size_t{64} << 10;

// The command waits for the sign-in's first outcome at most its limit and this much more: the
// sign-in ends itself at its limit and reports that, and this wait only stands behind it.
inline constexpr std::chrono::seconds sign_in_answer_grace{5};

// Every limit of a sign-in; tests shorten them.
struct CorvaneSignInTimes {
    SignInWaitTimes command{};                                // the agent's own sign-in command
    SignInTimes runner{};                                     // a sign-in runner's thread
    std::chrono::nanoseconds request_limit = runner_request_limit;  // `initialize`, `session/new`
};

// The agent's readiness reason as the window sees it: for a window on no account of its own, the
// agent's last check; otherwise the readiness answered to that window. None when ready or unknown.
[[nodiscard]] std::optional<NotReady> agent_reason_for_window(Supervisor& supervisor, AgentId agent,
                                                              std::string const& window_label);

// The sign-in address a line of a sign-in command holds: its first word (split at Unicode white
// space, with quotes, brackets, commas, full stops, angle brackets and backquotes trimmed off both
// ends) that begins "https://" or "http://" and holds a "?".
[[nodiscard]] std::optional<std::string> sign_in_address(std::string_view line);

// Runs the agent's own MCP sign-in (or add-and-sign-in) command, its slot held until it ends: the
// address it prints (opened here unless the agent opens it itself), none when it ended well
// without one, else "internal" with what it printed or "{} did not sign in to corvane.".
// "not-pending" while a sign-in of the agent is open.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> run_agent_mcp_login(
    Supervisor& supervisor, AgentId agent, std::filesystem::path const& program, std::vector<std::string> args,
    SignInWaitTimes times = {});

// The work of `sessions_sign_in_corvane`: the address opened in the browser, or none when the
// agent signed in without one.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> sign_in_corvane(
    Supervisor& supervisor, AgentId agent, std::string const& window_label, CorvaneSignInTimes const& times = {});

}  // namespace corvane
