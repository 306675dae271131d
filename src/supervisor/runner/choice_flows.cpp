/*
 * Carries a choice of mode or model from the person, or from a session start, to the agent and
 * into the session, and stores the person's choices for new sessions. Both switching paths work
 * alike: the change is recorded under the lock and gets a number, send_config_request sends it
 * with the lock released, and the answer comes back under that number through the inbox or
 * directly into the slot. Since a session can vanish during any wait, each locked step finds its
 * slot again by id. Settings are changed under the state lock, which is then handed to the save,
 * and only afterwards is the runner event published.
 */
#include "supervisor/runner/choice_flows.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "supervisor/session_views.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/choices.hpp"
#include "transcript/entries.hpp"
#include "util/oneshot.hpp"
#include "util/single_flight.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

constexpr std::string_view this_pc = "this PC";

[[nodiscard]] CommandError declined() {
    return CommandError::make(ErrorCode::Declined, "The switch was not confirmed.");
}

[[nodiscard]] Choice as_choice(ModeChoice const& mode) { return Choice{mode.id, mode.name, mode.description}; }

void publish_runner(Supervisor& supervisor) { supervisor.host().publish_session_event(SessionEvent::Runner{}); }

// Both callers send this with session/set_config_option; unlike a mode change, a model change is
// always this one request.
[[nodiscard]] acp::Json model_params(std::string const& agent_session_id, std::string const& model) {
    return acp::Json{{"configId", "model"}, {"sessionId", agent_session_id}, {"value", model}};
}

// The agent table entry is looked at again at the next look: its time set back by the recheck
// age, when the clock has run that long.
void back_date_entry(Supervisor& supervisor, SupervisorState& state, AgentId agent) {
    // A check already in progress is noted for another round, because setting back the time of the
    // entry does not touch the running check.
    if (state.checks_running.contains(agent)) state.checks_again.insert(agent);
    auto const entry = state.agent_table.find(agent);
    if (entry == state.agent_table.end()) return;
    auto const now = supervisor.clock().now();
    // With a recheck age of 10 s, an entry checked 2 s ago now reads as checked 10 s ago. On a
    // clock that has run for less than that the time would fall before its epoch, so it is left
    // alone.
    if (now.time_since_epoch() >= agent_recheck_age) entry->second.checked_at = now - agent_recheck_age;
}

// A lasting mode becomes the agent's mode for new sessions, kept with the model already chosen
// (else the agent's default model); nothing is stored when no model is known.
void keep_lasting_mode(Supervisor& supervisor, AgentId agent, std::string const& mode) {
    // Done before the state lock is taken, because the check may be waited for and the offered
    // choices have their own lock.
    auto offered = offered_choices(supervisor, agent);
    if (!offered) offered = await_agent_check(supervisor, agent);
    auto state = supervisor.lock();
    std::optional<std::string> model;
    auto const chosen = state->agents.chosen.find(agent);
    // A stored entry with an empty model does not count as a chosen model, so the offered default
    // fills in for it.
    if (chosen != state->agents.chosen.end() && !chosen->second.model.empty()) model = chosen->second.model;
    else if (offered && !offered->default_model.empty()) model = offered->default_model;
    if (!model) return;
    // The mode is already stored, so neither a save nor an event is needed.
    if (chosen != state->agents.chosen.end() && chosen->second.mode == mode) return;
    state->agents.chosen.insert_or_assign(agent, ChosenChoices{*model, mode});
    // The lock moves into the save, so nothing may use state after this line.
    supervisor.save_agents_and_unlock(std::move(state));
    publish_runner(supervisor);
}

}  // namespace

// --- What an agent offers --------------------------------------------------------------------------

std::optional<RunnerChoices> offered_choices(Supervisor& supervisor, AgentId agent) {
    auto const table = supervisor.agent_choices().lock();
    auto const entry = table->entries.find(agent);
    if (entry == table->entries.end()) return std::nullopt;
    // An entry that is unchecked or failed gives none, just like a missing one.
    if (auto const* known = std::get_if<choices_entry::Known>(&entry->second)) return known->choices;
    return std::nullopt;
}

std::optional<RunnerChoices> await_agent_check(Supervisor& supervisor, AgentId agent) {
    // The deadline is fixed once, so being woken and having to wait again does not extend the
    // total.
    auto const give_up_at = supervisor.clock().now() + agent_check_wait;
    // Whether the wait ended or gave up, the choices are what is known now.
    (void)join_flight(
        [&](bool) -> std::optional<FlightWait> {
            auto const table = supervisor.agent_choices().lock();
            // Looked up under the table's lock, which is released before the waiting starts; with
            // no check running the wait ends at once.
            if (!table->checks.running(agent)) return std::nullopt;
            return table->checks.waiter();
        },
        supervisor.clock(), give_up_at, supervisor.stop_token());
    return offered_choices(supervisor, agent);
}

// The adapter of the agent ranks the two modes, so the order matters: a is the mode asked for, b
// the one it is measured against.
bool mode_is_above(AgentId agent, std::string const& a, std::string const& b) {
    return adapter_choice_lookup(adapter_for(agent), a, b);
}

// --- The person's confirmation ---------------------------------------------------------------------

std::expected<void, CommandError> confirm_above_default(SupervisorHost& host, AgentId agent, Choice const& choice,
                                                        std::string const& title, std::string const& detail,
                                                        std::string const& confirm_label) {
    std::string const message = fmt::format("{}\n\nThis is above your own {} default. {}",
                                            choice.description.value_or(""), adapter_for(agent).display_name(), detail);
    // Blocks until the dialog is answered, so callers come here without the state lock. The button
    // is recognised by its text, and any other answer counts as declined.
    auto const pressed = host.ask_with_buttons(title, message, {confirm_label, "Cancel"});
    if (pressed != confirm_label) return std::unexpected(declined());
    return {};
}

std::expected<void, CommandError> ask_switch_confirmation(Supervisor& supervisor, AgentId agent,
                                                          std::string const& label, Choice const& choice,
                                                          bool lasting) {
    // The detail tells the person how far the switch reaches: a lasting mode also changes what new
    // sessions start in, which set_mode_or_model stores once the switch has succeeded.
    std::string const detail = lasting ? fmt::format("In “{}”, and in new sessions from now on.", label)
                                       : fmt::format("In “{}”.", label);
    return confirm_above_default(supervisor.host(), agent, choice, fmt::format("Switch to {}?", choice.name), detail,
                                 "Switch");
}

// --- Configuration requests ------------------------------------------------------------------------

RunnerAnswer send_config_request(Supervisor& supervisor, ConfigTarget const& target, acp::AcpConnection& connection,
                                 std::string_view method, acp::Json params, std::uint64_t change_no,
                                 std::chrono::nanoseconds limit) {
    // The change number must already be recorded when this is called, since the answer can arrive
    // on another thread before the send returns. The sink owns the sending half and copies of the
    // inbox and generation, so it still works when the answer comes after the waiter has given up.
    auto [reply, answer] = oneshot<acp::RpcReply>();
    // The answer reaches the inbox before the waiter wakes, so the dispatch applies it in order
    // with what the agent sent before it. A write that fails answers the sink with -32099.
    connection.send_request(method, std::move(params),
                            [reply = std::move(reply), inbox = target.inbox, generation = target.generation,
                             change_no](acp::RpcReply got) mutable {
                                if (inbox) {
                                    // An error reply goes to the inbox without options but with
                                    // its change number, so the pending change is settled in that
                                    // case too.
                                    std::optional<acp::Json> options;
                                    if (got) options = *got;
                                    (void)inbox->send(InboxMessage{
                                        generation, InboxMessage::ConfigOptions{std::move(options), change_no}});
                                }
                                (void)reply.send(std::move(got));
                            });
    auto outcome = wait_runner_answer(std::move(answer), limit);
    // Without an inbox nobody else applies the answer, so it is done here. An error or a missing
    // answer passes no options, and a session that is gone is skipped while the caller still gets
    // the outcome.
    if (!target.inbox) {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, target.session_id)) {
            std::optional<acp::Json> options;
            if (auto const* result = std::get_if<runner_answer::Result>(&outcome)) options = result->result;
            apply_config_options(slot->live, change_no, options);
            supervisor.session_changed(*state, *slot);
            supervisor.publish_sessions(*state, target.session_id);
        }
    } else if (std::holds_alternative<runner_answer::NoAnswer>(outcome)) {
        (void)target.inbox->send(
            InboxMessage{target.generation, InboxMessage::ConfigOptions{std::nullopt, change_no}});
    }
    return outcome;
}

// --- Switching a running session -------------------------------------------------------------------

std::expected<void, CommandError> set_mode_or_model(Supervisor& supervisor, std::string const& session_id,
                                                    SwitchLine what, std::string const& id,
                                                    std::chrono::nanoseconds limit) {
    bool const is_mode = what == SwitchLine::Mode;
    AgentId agent{};
    {
        // Only the agent is read here; the lock must be released before the wait below, which can
        // last about 5 s.
        auto state = supervisor.lock();
        SessionSlot* slot = TRY(find_session(*state, session_id));
        agent = slot->live.session.agent;
    }
    auto offered = offered_choices(supervisor, agent);
    if (!offered) offered = await_agent_check(supervisor, agent);

    Choice choice;
    std::optional<Choice> current;
    std::shared_ptr<acp::AcpConnection> connection;
    std::optional<std::string> acp_id;
    std::string label;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = TRY(find_session(*state, session_id));
        auto const& live = slot->live;
        // The choices this session's agent reported come first; the list known for the agent in
        // general is only a fallback, for instance for a session that has no process yet.
        std::optional<Choice> found = is_mode ? find_mode_choice(live.choices, id) : find_model_choice(live.choices, id);
        if (!found && offered) {
            if (is_mode) {
                auto const mode = std::ranges::find_if(offered->modes, [&](ModeChoice const& m) { return m.id == id; });
                if (mode != offered->modes.end()) found = as_choice(*mode);
            } else {
                auto const model = std::ranges::find_if(offered->models, [&](Choice const& m) { return m.id == id; });
                if (model != offered->models.end()) found = *model;
            }
        }
        if (!found) return std::unexpected(CommandError::not_found(fmt::format("{} is not offered on {}.", id, this_pc)));
        choice = std::move(*found);
        current = is_mode ? live.session.mode : live.session.model;
        // Copies taken under the lock, so the dialog and the requests can go on without it. The
        // shared pointer keeps the connection object alive even if the slot drops it meanwhile.
        connection = slot->runner;
        acp_id = slot->acp_id;
        label = session_short_name(live.session);
    }

    AgentAdapter const& adapter = adapter_for(agent);
    // Choosing what the session already has asks the person and the agent nothing, but a lasting
    // mode is still stored for new sessions at the end.
    if (!current || current->id != choice.id) {
        if (is_mode) {
            // The comparison is with the agent's default mode, not with the session's current one,
            // so stepping down from a high mode to another mode above the default still asks.
            std::string const reference = offered ? offered->default_mode : std::string(adapter.default_mode());
            if (mode_is_above(agent, choice.id, reference))
                TRY(ask_switch_confirmation(supervisor, agent, label, choice, adapter.mode_lasts(choice.id)));
        }

        // A mode change can take several requests or none, depending on what the session's choices
        // say; they are worked out only after the person has agreed.
        std::vector<ChoiceRequest> requests;
        if (connection && acp_id) {
            auto state = supervisor.lock();
            SessionSlot* slot = TRY(find_session(*state, session_id));
            if (is_mode)
                requests = mode_change_requests(slot->live.choices, *acp_id, choice.id);
            else
                requests.push_back(ChoiceRequest{std::string(acp::method::session_set_config_option), model_params(*acp_id, choice.id)});
        }
        if (requests.empty()) {
            // No process, or nothing to ask: the switch is the session's at once, and the agent
            // learns it when the session is next opened.
            auto state = supervisor.lock();
            SessionSlot* slot = TRY(find_session(*state, session_id));
            add_switch_entry(slot->live, what, choice, Role::Person);
            supervisor.session_changed(*state, *slot);
            supervisor.publish_sessions(*state, session_id);
        }
        // Each request gets its own change number, but only the last carries the wanted choice.
        // With two requests, the first is recorded without a choice and the second with it, so the
        // session is not shown in the new mode halfway.
        for (std::size_t i = 0; i < requests.size(); ++i) {
            ConfigTarget target{.session_id = session_id, .inbox = std::nullopt, .generation = 0};
            std::uint64_t change_no = 0;
            {
                auto state = supervisor.lock();
                SessionSlot* slot = TRY(find_session(*state, session_id));
                std::optional<Choice> asked;
                if (i + 1 == requests.size()) asked = choice;
                change_no = track_choice_change(slot->live, what, std::move(asked), true);
                target.inbox = slot->inbox;
                target.generation = slot->runner_generation;
            }
            auto reply = send_config_request(supervisor, target, *connection, requests[i].method, requests[i].params,
                                             change_no, limit);
            // The first failure ends the switch: later requests are not sent and a lasting mode is
            // not stored.
            TRY(runner_request_error(requests[i].method, std::move(reply)));
        }
    }

    if (is_mode && adapter.mode_lasts(choice.id)) keep_lasting_mode(supervisor, agent, choice.id);
    return {};
}

// --- Default choices at session start --------------------------------------------------------------

Choice apply_config_change(AgentChoices const& choices, SwitchLine what, std::string const& id) {
    // An id the agent did not report serves as its own name, so the session and the refusal text
    // still have something to show.
    auto found = what == SwitchLine::Mode ? find_mode_choice(choices, id) : find_model_choice(choices, id);
    if (found) return std::move(*found);
    return Choice{id, id, std::nullopt};
}

std::expected<std::uint64_t, std::string> record_config_change(Supervisor& supervisor, std::string const& session_id,
                                                               SwitchLine what, std::optional<Choice> choice) {
    auto state = supervisor.lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::unexpected(std::string("the session is gone"));
    return track_choice_change(slot->live, what, std::move(choice), false);
}

// Sets the model first, then the mode, and reports a refused model last. Each change is recorded
// before its request goes out, and a session found missing at that point fails the start.
std::expected<void, std::string> apply_default_choices(Supervisor& supervisor, DefaultChoices const& input,
                                                       std::chrono::nanoseconds limit) {
    bool always_sets_model = false;  // a session that is gone counts as one whose agent does not
    AgentId agent{};
    {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, input.session_id)) {
            agent = slot->live.session.agent;
            always_sets_model = adapter_for(agent).asked_model_counts();
        }
    }
    ConfigTarget const target{.session_id = input.session_id, .inbox = input.inbox, .generation = input.generation};
    auto const& reported = input.reported;

    std::optional<Choice> refused;
    // A request is saved when the agent already runs the wanted model: reported "a" and wanted "a"
    // sends nothing, wanted "b" or no reported default sends one. Adapters whose
    // asked_model_counts is true get the request in every case.
    if (input.model &&
        (always_sets_model || !reported.default_model || *reported.default_model != *input.model)) {
        Choice const choice = apply_config_change(reported, SwitchLine::Model, *input.model);
        auto const change_no = TRY(record_config_change(supervisor, input.session_id, SwitchLine::Model, choice));
        std::string const method(acp::method::session_set_config_option);
        auto reply = send_config_request(supervisor, target, *input.connection, method,
                                         model_params(input.agent_session_id, *input.model), change_no, limit);
        // Only the gone process (-32099) and a signed-out agent (-32000) stop the start; any other
        // error is the agent refusing the model, and the session runs on its default.
        bool refusal = false;
        if (auto const* error = std::get_if<runner_answer::Error>(&reply)) {
            acp::RpcError const rpc(error->error);
            // Read from the raw JSON, because an error without a whole-number code is also taken
            // as a refusal. Code -32602 is a refusal and the start goes on; -32000 is not, and the
            // text of the error ends the start.
            bool const whole_code = error->error.is_object() && error->error.contains("code") &&
                                    error->error["code"].is_number_integer();
            refusal = !whole_code || (rpc.code() != acp::client_error_code && rpc.code() != -32000);
        }
        if (refusal) {
            refused = choice;
        } else if (auto answered = runner_request_error(method, std::move(reply)); !answered) {
            return std::unexpected(std::move(answered.error().message));
        }
    }

    // Unlike the model, a mode has no fallback: any failed request here returns its text and stops
    // the start.
    if (input.mode && (!reported.default_mode || *reported.default_mode != *input.mode)) {
        auto const requests = mode_change_requests(reported, input.agent_session_id, *input.mode);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            std::optional<Choice> asked;
            if (i + 1 == requests.size()) asked = apply_config_change(reported, SwitchLine::Mode, *input.mode);
            auto const change_no = TRY(record_config_change(supervisor, input.session_id, SwitchLine::Mode, asked));
            auto reply = send_config_request(supervisor, target, *input.connection, requests[i].method,
                                             requests[i].params, change_no, limit);
            if (auto answered = runner_request_error(requests[i].method, std::move(reply)); !answered)
                return std::unexpected(std::move(answered.error().message));
        }
    }

    // Left until the mode is settled, so a start that fails on the mode adds no entry about the
    // model. The session is looked up again, and one that is gone by now has nothing to correct.
    if (refused) {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, input.session_id);
        if (slot == nullptr) return {};
        auto& live = slot->live;
        std::optional<Choice> running;
        // Without a reported default the running model is unknown: the session's model becomes
        // empty and the text says "its default model".
        if (reported.default_model) {
            running = find_model_choice(reported, *reported.default_model);
            if (!running) running = choice_for_update(live, SwitchLine::Model, *reported.default_model);
        }
        std::string const running_text = running ? running->name : std::string("its default model");
        live.session.model = running;
        // The asked model is held in both the live session and the slot; clearing just one would
        // leave the refused model standing in the other.
        live.session.asked_model.reset();
        slot->asked_model.reset();
        live.dirty = true;
        auto const name = adapter_for(live.session.agent).display_name();
        // The wording depends on the agent's own list: a model it reported was refused, one it
        // never reported is not offered.
        add_error_entry(live, find_model_choice(reported, refused->id)
                                  ? fmt::format("{} refused {}, so the session runs on {}.", name, refused->name,
                                                running_text)
                                  : fmt::format("This {} doesn't offer {}, so the session runs on {}.", name,
                                                refused->name, running_text));
        supervisor.session_changed(*state, *slot);
        supervisor.publish_sessions(*state, input.session_id);
    }
    return {};
}

// --- The person's agent choices --------------------------------------------------------------------

std::expected<void, CommandError> set_agents(Supervisor& supervisor, std::vector<AgentId> list) {
    // Repeats are dropped and the first position counts, so A, B, A becomes A, B. An empty list is
    // an error and changes nothing.
    std::vector<AgentId> unique;
    for (AgentId agent : list)
        if (std::ranges::find(unique, agent) == unique.end()) unique.push_back(agent);
    if (unique.empty()) return std::unexpected(CommandError::not_found("A list of agents needs at least one."));
    // The list before the change, needed below to tell which agents are newly added.
    auto const before = supervisor.agent_list();
    {
        auto state = supervisor.lock();
        // The default agent has to be one of the listed agents, so a default that drops off the
        // list is cleared rather than replaced.
        if (state->agents.default_agent && std::ranges::find(unique, *state->agents.default_agent) == unique.end())
            state->agents.default_agent.reset();
        // A newly listed agent loses its old table entry, so its earlier state is not carried
        // over; agents that stay listed keep theirs.
        for (AgentId agent : unique)
            if (std::ranges::find(before, agent) == before.end()) state->agent_table.erase(agent);
        state->agents.list = std::move(unique);
        supervisor.save_agents_and_unlock(std::move(state));
    }
    publish_runner(supervisor);
    return {};
}

void set_default_agent(Supervisor& supervisor, AgentId agent) {
    {
        auto state = supervisor.lock();
        // Keeps the default agent on the list by adding it at the end. When no list is stored
        // there is nothing to extend, and the table entry stays as well.
        if (auto& list = state->agents.list; list && std::ranges::find(*list, agent) == list->end()) {
            list->push_back(agent);
            state->agent_table.erase(agent);
        }
        state->agents.default_agent = agent;
        supervisor.save_agents_and_unlock(std::move(state));
    }
    publish_runner(supervisor);
}

std::expected<void, CommandError> set_default_choices(Supervisor& supervisor, AgentId agent, std::string const& model,
                                                      std::string const& mode) {
    // Does not wait for a running check: until the agent's choices are known, no model or mode can
    // be verified and the call fails.
    auto const offered = offered_choices(supervisor, agent);
    if (!offered)
        return std::unexpected(CommandError::not_found(
            fmt::format("{} has not said its models and modes yet.", adapter_for(agent).display_name())));
    if (std::ranges::none_of(offered->models, [&](Choice const& c) { return c.id == model; }))
        return std::unexpected(CommandError::not_found(fmt::format("No model {} on {}.", model, this_pc)));
    auto const found = std::ranges::find_if(offered->modes, [&](ModeChoice const& c) { return c.id == mode; });
    if (found == offered->modes.end())
        return std::unexpected(CommandError::not_found(fmt::format("No mode {} on {}.", mode, this_pc)));
    // The choice's own confirm flag decides here, not a comparison with the default mode. The
    // state lock is taken only after the dialog, and a declined one stores nothing.
    if (found->confirm)
        TRY(confirm_above_default(supervisor.host(), agent, as_choice(*found),
                                  fmt::format("Start new sessions in {}?", found->name),
                                  "Every new session that names no mode starts in it.", "Use"));
    auto state = supervisor.lock();
    state->agents.chosen.insert_or_assign(agent, ChosenChoices{model, mode});
    supervisor.save_agents_and_unlock(std::move(state));
    return {};
}

void want_agent(Supervisor& supervisor, AgentId agent) {
    auto state = supervisor.lock();
    // Only the first call sets the time back; further calls do nothing while the agent is still in
    // wanted_agents, so a page that asks repeatedly does not keep ageing the entry.
    if (!state->wanted_agents.insert(agent).second) return;
    back_date_entry(supervisor, *state, agent);
}

void agent_choices(Supervisor& supervisor, AgentId agent) {
    {
        // Only a failed entry with no check running is reset; known choices stay usable. The block
        // ends before the state lock is taken, so the two locks are not held together.
        auto table = supervisor.agent_choices().lock();
        auto const entry = table->entries.find(agent);
        if (entry != table->entries.end() && !table->checks.running(agent) &&
            std::holds_alternative<choices_entry::Failed>(entry->second))
            entry->second = choices_entry::Unchecked{};
    }
    auto state = supervisor.lock();
    back_date_entry(supervisor, *state, agent);
}

}  // namespace corvane
