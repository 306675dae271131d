#pragma once
// The models and modes an agent offers and uses: read from its replies and reports, kept in step
// with the session's `model` and `mode`, recorded as Switch entries, and the requests that switch
// an agent's mode (with the planning option some agents have instead of a "plan" mode).
//
//   auto const serial = track_choice_change(live, SwitchLine::Mode, choice, true);
//   for (auto const& request : mode_change_requests(live.choices, acp_id, choice.id)) send(request);
//   ... apply_config_options(live, serial, reply);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_adapter.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

// How long a mode request counts when an agent echoes requested modes late.
inline constexpr auto mode_echo_window = std::chrono::seconds(9);

[[nodiscard]] AgentChoices read_agent_choices(nlohmann::json const& reply);
void read_config_options(AgentChoices& choices, nlohmann::json const& options);
void set_mode_choices(AgentChoices& choices, std::vector<Choice> modes);
void set_current_mode_id(AgentChoices& choices, std::string const& id);
void enter_plan_mode(AgentChoices& choices);
void set_mode_with_plan_memory(AgentChoices& choices, std::string const& id);

[[nodiscard]] std::optional<Choice> find_mode_choice(AgentChoices const& choices, std::string const& id);
[[nodiscard]] std::optional<Choice> find_model_choice(AgentChoices const& choices, std::string const& id);
// The offered choice with that id, else {id, name = id}.
[[nodiscard]] Choice choice_for_update(LiveSession const& live, SwitchLine kind, std::string const& id);
[[nodiscard]] std::optional<RunnerChoices> runner_choices_view(AgentChoices const& choices, AgentAdapter const& adapter);
[[nodiscard]] bool adapter_choice_lookup(AgentAdapter const& adapter, std::string const& from_mode,
                                         std::string const& to_mode);

struct ChoiceRequest {
    std::string method;
    nlohmann::json params;
    bool operator==(ChoiceRequest const&) const = default;
};
[[nodiscard]] std::vector<ChoiceRequest> mode_change_requests(AgentChoices const& choices, std::string const& session_id,
                                                              std::string const& mode_id);

void store_choices(LiveSession& live, AgentChoices choices);
void apply_initial_choices(LiveSession& live, AgentChoices choices);
[[nodiscard]] std::uint64_t track_choice_change(LiveSession& live, SwitchLine kind, std::optional<Choice> choice,
                                                bool record_switch);
void apply_config_options(LiveSession& live, std::uint64_t serial, std::optional<nlohmann::json> const& reply);
void note_agent_choice(LiveSession& live, SwitchLine kind, std::string const& id);
// Sets the session's model or mode; false when it already was that choice.
bool set_session_choice(LiveSession& live, SwitchLine kind, std::string const& id);
void add_switch_entry(LiveSession& live, SwitchLine kind, Choice const& choice, Role by);
void add_chrome_switch_entry(LiveSession& live, std::optional<std::string> const& key, bool on);

}  // namespace corvane
