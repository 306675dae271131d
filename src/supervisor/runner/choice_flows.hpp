#pragma once
// Modes and models: switching a running session to another one, bringing a session's agent to
// its model and mode right after it opened its conversation, and the person's agent choices (which
// agents are listed, the default agent, the model and mode each agent's new sessions start with).
//
//   auto done = set_mode_or_model(*supervisor, "s-1", SwitchLine::Mode, "acceptEdits");
//   // asks the person first (a mode above the agent's default), then "session/set_mode"
//   auto started = apply_default_choices(*supervisor, DefaultChoices{...});   // on the start thread
//   auto listed = set_agents(*supervisor, {AgentId::Codex, AgentId::Kiro});
//
// Every wait (an agent check in progress, the person's dialog, each reply of the agent) happens
// with the supervisor's lock released; the session is looked up again afterwards, by id. The
// offered-choices table has a lock of its own, never taken together with the state lock.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "supervisor/host.hpp"
#include "supervisor/inbox.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

class Supervisor;

// How long a reader waits for an agent check that is running.
inline constexpr std::chrono::seconds agent_check_wait{5};
// How long a configuration request waits for the agent's answer.
inline constexpr std::chrono::seconds config_request_limit{120};
// A readiness entry this old is looked at again.
inline constexpr std::chrono::seconds agent_recheck_age{10};

// --- What an agent offers --------------------------------------------------------------------------

// The agent's choices when its offered-choices entry is known; none otherwise. Never waits.
[[nodiscard]] std::optional<RunnerChoices> offered_choices(Supervisor& supervisor, AgentId agent);
// Waits (about 5 s at most) while the agent's choices are being checked, then `offered_choices`.
[[nodiscard]] std::optional<RunnerChoices> await_agent_check(Supervisor& supervisor, AgentId agent);

// Whether mode `a` lets the agent do more than mode `b` on its ladder; a mode on no rung is above
// every rung.
[[nodiscard]] bool mode_is_above(AgentId agent, std::string const& a, std::string const& b);

// --- The person's confirmation ---------------------------------------------------------------------

// Shows the dialog "{description}\n\nThis is above your own {agent} default. {detail}" with the
// buttons `confirm_label` and "Cancel"; anything but the confirm button is "declined".
[[nodiscard]] std::expected<void, CommandError> confirm_above_default(SupervisorHost& host, AgentId agent,
                                                                      Choice const& choice, std::string const& title,
                                                                      std::string const& detail,
                                                                      std::string const& confirm_label);
// "Switch to {}?" for a session; `lasting` when the mode also becomes the mode of new sessions.
[[nodiscard]] std::expected<void, CommandError> ask_switch_confirmation(Supervisor& supervisor, AgentId agent,
                                                                        std::string const& label,
                                                                        Choice const& choice, bool lasting);

// --- Configuration requests ------------------------------------------------------------------------

// Where the agent's answer to a configuration request goes besides its waiter: the session's
// inbox, tagged with the process generation it was sent on. Without an inbox the answer is
// applied to the session here, under the lock.
struct ConfigTarget {
    std::string session_id;
    std::optional<InboxSender> inbox;
    std::uint64_t generation = 0;
};

// Sends one request and waits at most `limit` for its answer; the answer (or, with an inbox and no
// answer, the end of the pending change `change_no`) reaches the session in order with the agent's
// other messages.
[[nodiscard]] RunnerAnswer send_config_request(Supervisor& supervisor, ConfigTarget const& target,
                                               acp::AcpConnection& connection, std::string_view method,
                                               acp::Json params, std::uint64_t change_no,
                                               std::chrono::nanoseconds limit = config_request_limit);

// --- Switching a running session -------------------------------------------------------------------

// The page's `sessions_set_mode` and `sessions_set_model`.
[[nodiscard]] std::expected<void, CommandError> set_mode_or_model(
    Supervisor& supervisor, std::string const& session_id, SwitchLine what, std::string const& id,
    std::chrono::nanoseconds limit = config_request_limit);

// --- Default choices at session start --------------------------------------------------------------

struct DefaultChoices {
    std::string session_id;
    std::shared_ptr<acp::AcpConnection> connection;
    std::optional<InboxSender> inbox;
    std::uint64_t generation = 0;
    std::string agent_session_id;
    AgentChoices reported;  // what the agent reported when it opened the conversation
    std::optional<std::string> model;
    std::optional<std::string> mode;
};

// The reported choice with that id, else {id, id}.
[[nodiscard]] Choice apply_config_change(AgentChoices const& choices, SwitchLine what, std::string const& id);
// Records a change that the session start asks (no Switch entry for it); "the session is gone"
// when the session is missing.
[[nodiscard]] std::expected<std::uint64_t, std::string> record_config_change(Supervisor& supervisor,
                                                                             std::string const& session_id,
                                                                             SwitchLine what,
                                                                             std::optional<Choice> choice);
// Brings the agent to the session's model and mode. A model the agent refuses leaves the session
// on the agent's default model with an error entry; a mode it refuses fails the start (the text).
[[nodiscard]] std::expected<void, std::string> apply_default_choices(
    Supervisor& supervisor, DefaultChoices const& input, std::chrono::nanoseconds limit = config_request_limit);

// --- The person's agent choices --------------------------------------------------------------------

[[nodiscard]] std::expected<void, CommandError> set_agents(Supervisor& supervisor, std::vector<AgentId> list);
void set_default_agent(Supervisor& supervisor, AgentId agent);
[[nodiscard]] std::expected<void, CommandError> set_default_choices(Supervisor& supervisor, AgentId agent,
                                                                    std::string const& model,
                                                                    std::string const& mode);
// The page wants the agent looked at: its next look checks it afresh.
void want_agent(Supervisor& supervisor, AgentId agent);
// The page asks for the agent's choices again: a failed choices check is not waited out.
void agent_choices(Supervisor& supervisor, AgentId agent);

}  // namespace corvane
