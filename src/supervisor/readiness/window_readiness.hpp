#pragma once
// Whether an agent can use the service's MCP server for the account a window is signed in with:
// the stored answers of the server checks turned into the readiness that window is shown, and the
// background check started when an answer is missing or stale.
//
//   AgentStatus shown = readiness_for_window_account(*supervisor, status, window_account);
//   if (auto reason = corvane_server_ready_for(*supervisor, agent, check, account, "corvane")) ...refuse;
//
// Each operation takes the supervisor's lock only for a lookup; checks run on the supervisor's own
// threads. Stale answers are still used while the check that replaces them runs.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/corvane_check.hpp"
#include "model/accounts.hpp"
#include "model/readiness.hpp"

namespace corvane {

class Supervisor;

// "{email} in {organisation name}", or the e-mail alone when the account names no organisation.
[[nodiscard]] std::string account_label(WindowAccount const& account);

// The entry's `url` (empty when not text) and `name` ("corvane" when not text).
[[nodiscard]] std::pair<std::string, std::string> entry_url_and_name(nlohmann::json const& entry);

// "corvane-wrong-account" when a signed-in answer names another account (or, when the window names
// one, another organisation) than the window's; none for every other answer.
[[nodiscard]] std::optional<NotReady> wrong_account_reason(Supervisor& supervisor, CorvaneCheck const& check,
                                                           WindowAccount const& account, std::string const& server);

// What keeps the agent from serving the window's account: a wrong account, or an account that
// cannot be known (an extension agent that only reports a connection, for a window on an account
// other than the program's own).
[[nodiscard]] std::optional<NotReady> corvane_server_ready_for(Supervisor& supervisor, AgentId agent,
                                                               CorvaneCheck const& check, WindowAccount const& account,
                                                               std::string const& server);

// Starts a forced check of the entry on a supervisor thread unless one already runs for it; the
// answer is stored as checked when the request was made.
void start_corvane_server_check(Supervisor& supervisor, AgentId agent, nlohmann::json const& entry, bool configured);

// The agent's status for a window signed in with the program's own account: only a signed-in
// answer of another account changes it.
[[nodiscard]] AgentStatus readiness_for_own_account(Supervisor& supervisor, AgentStatus status,
                                                    WindowAccount const& account);
// The agent's status for a window signed in with another account, under that account's entry.
[[nodiscard]] AgentStatus readiness_for_window_account(Supervisor& supervisor, AgentStatus status,
                                                       WindowAccount const& account);

// Records the account a window is signed in with (none: the window signed out or is gone), keeps
// its organisations' names, sets the program's own account from the first account of the window
// "main", and publishes a "runner" event when what applies to the window changed. Never fails.
void window_account(Supervisor& supervisor, std::string const& label, std::optional<WindowAccount> account);

}  // namespace corvane
