/*
 * Keeps the models and modes an agent offers and carries switches between them into the session.
 * Replies are read into AgentChoices, from which the session's mode and model are set. When plan
 * is a separate config option, plan_option_id names it and mode_before_plan remembers the mode
 * beneath it. A requested switch is first registered by track_choice_change, whose number
 * apply_config_options needs to settle it; until then note_agent_choice parks the agent's reports
 * on the pending switches.
 */
#include "transcript/choices.hpp"

#include <algorithm>
#include <utility>

#include "acp/methods.hpp"
#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "util/ids.hpp"
#include "util/time_text.hpp"

namespace corvane {

using namespace json_read;

namespace {

// Only the id is required, as a non-empty string. A missing, empty or non-string name falls back
// to the id, and such a description is left out.
[[nodiscard]] std::optional<Choice> choice_from_json(Json const* id, Json const* name, Json const* description) {
    if (id == nullptr || !id->is_string() || id->get_ref<std::string const&>().empty()) return std::nullopt;
    Choice choice;
    choice.id = id->get<std::string>();
    choice.name = name != nullptr && name->is_string() && !name->get_ref<std::string const&>().empty()
                      ? name->get<std::string>()
                      : choice.id;
    if (description != nullptr && description->is_string() && !description->get_ref<std::string const&>().empty())
        choice.description = description->get<std::string>();
    return choice;
}

// True only for plan mode reached through the separate option; an agent that lists plan among its
// modes has no plan_option_id.
[[nodiscard]] bool planning(AgentChoices const& choices) {
    return choices.plan_option_id.has_value() && choices.mode_before_plan.has_value();
}

[[nodiscard]] std::optional<Choice> find_in(std::vector<Choice> const& list, std::string const& id) {
    auto const it = std::ranges::find_if(list, [&](Choice const& c) { return c.id == id; });
    if (it == list.end()) return std::nullopt;
    return *it;
}

// Gives the index of the first rung that holds the mode, or nothing for a mode the ladder does not
// list.
[[nodiscard]] std::optional<std::size_t> rung_of(ModeLadder const& ladder, std::string const& mode) {
    for (std::size_t i = 0; i < ladder.size(); ++i)
        if (std::ranges::find(ladder[i], mode) != ladder[i].end()) return i;
    return std::nullopt;
}

}  // namespace

// A plan mode in the list itself takes precedence and drops the separate option. Otherwise the
// option's plan choice is put in front, so callers must not pass a list that already has it.
void set_mode_choices(AgentChoices& choices, std::vector<Choice> modes) {
    if (std::ranges::any_of(modes, [](Choice const& c) { return c.id == "plan"; })) choices.plan_option_id.reset();
    if (choices.plan_option_id) modes.insert(modes.begin(), choices.plan_choice);
    choices.modes = std::move(modes);
}

// While planning, the reported mode is the one to return to, so it goes into the memory and
// default_mode stays "plan".
void set_current_mode_id(AgentChoices& choices, std::string const& id) {
    if (planning(choices))
        choices.mode_before_plan = std::optional<std::string>(id);
    else
        choices.default_mode = id;
}

void enter_plan_mode(AgentChoices& choices) {
    // A second entry would store "plan" itself as the mode to return to, so it is refused. From
    // "auto", the first entry remembers "auto" and makes "plan" current.
    if (!choices.plan_option_id || choices.mode_before_plan) return;
    choices.mode_before_plan = choices.default_mode;
    choices.default_mode = "plan";
}

// Any mode other than plan ends planning and forgets the remembered mode. The last assignment also
// serves agents without a separate plan option.
void set_mode_with_plan_memory(AgentChoices& choices, std::string const& id) {
    if (choices.plan_option_id) {
        if (id == "plan") {
            enter_plan_mode(choices);
        } else {
            choices.mode_before_plan.reset();
        }
    }
    choices.default_mode = id;
}

void read_config_options(AgentChoices& choices, Json const& options) {
    if (!options.is_array()) return;
    for (auto const& option : options) {
        std::vector<Choice> values;
        if (auto const* list = array_at(option, "options"))
            for (auto const& value : *list) {
                auto choice = choice_from_json(member(value, "value"), member(value, "name"), member(value, "description"));
                // The first of several values with the same id is kept.
                if (choice && !find_in(values, choice->id)) values.push_back(std::move(*choice));
            }
        auto const current = nonempty_string_at(option, "currentValue");
        auto const id = string_at(option, "id");
        auto const category = string_at(option, "category");
        if (id == "model" || category == "model") {
            // An option without usable values leaves the known list in place but may still change
            // the current one.
            if (!values.empty()) choices.models = values;
            if (current) choices.default_model = current;
        } else if (id == "mode" || category == "mode") {
            // The list goes first, because it can drop the plan option and so change where the
            // next line stores the current mode.
            if (!values.empty()) set_mode_choices(choices, values);
            if (current) set_current_mode_id(choices, *current);
        } else if (id && category == "collaboration_mode") {
            bool const has_plan = find_in(values, "plan").has_value();
            bool const all_plan = std::ranges::all_of(values, [](Choice const& c) { return c.id == "plan"; });
            bool const own_plan_mode = find_in(choices.modes, "plan").has_value();
            // Skips the option when the agent already has its own plan mode, when no value is
            // plan, or when plan is the only value, as there would then be nothing to switch it
            // off with.
            if ((!choices.plan_option_id && own_plan_mode) || !has_plan || all_plan) continue;
            bool const known = choices.plan_option_id.has_value();
            choices.plan_option_id = std::string(*id);
            choices.plan_choice = *find_in(values, "plan");
            if (auto const off = find_in(values, "default")) {
                choices.plan_off_value = off->id;
            } else {
                // Always finds one, since a list made up only of plan was skipped above.
                choices.plan_off_value = std::ranges::find_if(values, [](Choice const& c) { return c.id != "plan"; })->id;
            }
            // A remembered mode from before this option was known does not belong to it.
            if (!known) choices.mode_before_plan.reset();
            // Takes out a plan choice put in by an earlier read. Left in, set_mode_choices would
            // take it for the agent's own mode and drop the option just set.
            std::vector<Choice> modes;
            for (auto const& mode : choices.modes)
                if (mode.id != "plan") modes.push_back(mode);
            set_mode_choices(choices, std::move(modes));
            if (current == "plan") {
                enter_plan_mode(choices);
            } else if (current && choices.mode_before_plan) {
                // The option reports that plan is off, so the remembered mode becomes current
                // again.
                choices.default_mode = *choices.mode_before_plan;
                choices.mode_before_plan.reset();
            }
        }
    }
}

// Config options are read first, so the plan option is known when the modes arrive. The current
// mode then lands beneath plan if the agent is planning.
AgentChoices read_agent_choices(Json const& reply) {
    AgentChoices choices;
    if (auto const* options = member(reply, "configOptions")) read_config_options(choices, *options);
    if (auto const* modes = object_at(reply, "modes")) {
        if (auto const* available = array_at(*modes, "availableModes")) {
            std::vector<Choice> list;
            for (auto const& mode : *available)
                if (auto choice = choice_from_json(member(mode, "id"), member(mode, "name"), member(mode, "description")))
                    list.push_back(std::move(*choice));
            set_mode_choices(choices, std::move(list));
        }
        if (auto const current = string_at(*modes, "currentModeId")) set_current_mode_id(choices, std::string(*current));
    }
    return choices;
}

std::optional<Choice> find_mode_choice(AgentChoices const& choices, std::string const& id) {
    return find_in(choices.modes, id);
}

std::optional<Choice> find_model_choice(AgentChoices const& choices, std::string const& id) {
    return find_in(choices.models, id);
}

// An id the agent did not list still gives a usable choice, with the id as its name.
Choice choice_for_update(LiveSession const& live, SwitchLine kind, std::string const& id) {
    auto const found = kind == SwitchLine::Mode ? find_mode_choice(live.choices, id) : find_model_choice(live.choices, id);
    if (found) return *found;
    return Choice{id, id, std::nullopt};
}

// True when the target is on an earlier rung than the start. A start the ladder lacks counts as
// past its end: with 3 rungs it is 3, so each listed target qualifies. A target the ladder lacks
// does not.
bool adapter_choice_lookup(AgentAdapter const& adapter, std::string const& from_mode, std::string const& to_mode) {
    auto const& ladder = adapter.mode_ladder();
    if (ladder.empty()) return false;
    auto const to = rung_of(ladder, to_mode);
    if (!to) return false;
    std::size_t const from = rung_of(ladder, from_mode).value_or(ladder.size());
    return *to < from;
}

// Needs both a current model and a current mode. Each mode's flag is the ladder's answer for going
// from that mode to the current one.
std::optional<RunnerChoices> runner_choices_view(AgentChoices const& choices, AgentAdapter const& adapter) {
    if (!choices.default_model || !choices.default_mode) return std::nullopt;
    RunnerChoices view;
    view.models = choices.models;
    for (auto const& mode : choices.modes)
        view.modes.push_back(ModeChoice{mode.id, mode.name, mode.description,
                                        adapter_choice_lookup(adapter, mode.id, *choices.default_mode)});
    view.default_model = *choices.default_model;
    view.default_mode = *choices.default_mode;
    return view;
}

// Turns one wanted mode into the requests to send, in order. A remembered mode means plan is on
// through its own option, and only then can leaving it take two steps.
std::vector<ChoiceRequest> mode_change_requests(AgentChoices const& choices, std::string const& session_id,
                                                std::string const& mode_id) {
    auto const set_mode = [&] {
        return ChoiceRequest{std::string(acp::method::session_set_mode), Json{{"modeId", mode_id}, {"sessionId", session_id}}};
    };
    auto const set_option = [&](std::string const& value) {
        return ChoiceRequest{std::string(acp::method::session_set_config_option),
                             Json{{"configId", *choices.plan_option_id}, {"sessionId", session_id}, {"value", value}}};
    };
    if (!choices.plan_option_id) return {set_mode()};
    if (!choices.mode_before_plan) {
        if (mode_id == "plan") return {set_option("plan")};
        return {set_mode()};
    }
    // Already planning, so nothing has to be sent.
    if (mode_id == "plan") return {};
    // With "auto" beneath plan, asking for "auto" only switches plan off; asking for another mode
    // switches plan off first and then sets the mode.
    if (*choices.mode_before_plan == mode_id) return {set_option(choices.plan_off_value)};
    return {set_option(choices.plan_off_value), set_mode()};
}

// Updates the choices in each case and returns whether the session's shown field changed, so false
// does not mean the id was ignored.
bool set_session_choice(LiveSession& live, SwitchLine kind, std::string const& id) {
    if (kind == SwitchLine::Mode)
        set_mode_with_plan_memory(live.choices, id);
    else
        live.choices.default_model = id;
    auto& field = kind == SwitchLine::Mode ? live.session.mode : live.session.model;
    Choice choice = choice_for_update(live, kind, id);
    if (field == choice) return false;
    field = std::move(choice);
    live.dirty = true;
    return true;
}

void add_switch_entry(LiveSession& live, SwitchLine kind, Choice const& choice, Role by) {
    // Looks the id up again for the session's field, while the entry below keeps the choice
    // exactly as it was passed.
    set_session_choice(live, kind, choice.id);
    live.dirty = true;
    entry::Switch entry;
    entry.id = "sw-" + new_random_id(*live.clock);
    entry.at = now_timestamp(*live.clock);
    entry.to = choice;
    entry.what = kind;
    entry.by = by;
    upsert_entry(live, std::nullopt, std::move(entry));
}

// Writes only the transcript line and leaves the session's choices alone. The key is handed on to
// upsert_entry.
void add_chrome_switch_entry(LiveSession& live, std::optional<std::string> const& key, bool on) {
    entry::Switch entry;
    entry.id = "sw-" + new_random_id(*live.clock);
    entry.at = now_timestamp(*live.clock);
    std::string const word = on ? "on" : "off";
    entry.to = Choice{word, word, std::nullopt};
    entry.what = SwitchLine::Chrome;
    entry.by = Role::Person;
    upsert_entry(live, key, std::move(entry));
}

// A report passes three tests before it becomes a switch line: it is not a late echo, no switch is
// pending, and it differs from the current choice.
void note_agent_choice(LiveSession& live, SwitchLine kind, std::string const& id) {
    if (kind == SwitchLine::Mode && adapter_for(live.session.agent).echoes_requested_modes() &&
        !live.recent_mode_requests.empty() && live.recent_mode_requests.back().mode_id != id) {
        auto const now = live.clock->now();
        // Searches the requests before the latest one; the list is known not to be empty here.
        // After asking for A and then B, a report of A within the window is the answer to the
        // older request.
        bool const late_echo = std::any_of(live.recent_mode_requests.begin(), live.recent_mode_requests.end() - 1,
                                           [&](ModeRequest const& r) {
                                               return r.mode_id == id && now - r.at <= mode_echo_window;
                                           });
        if (late_echo) {
            // Sets the choices back to the mode the session shows, so the two agree again.
            if (live.session.mode) set_mode_with_plan_memory(live.choices, live.session.mode->id);
            return;
        }
    }
    if (!live.pending_switches.empty()) {
        // Each pending switch gets the report, and a later one overwrites it, so whichever settles
        // next sees the newest value.
        for (auto& pending : live.pending_switches)
            (kind == SwitchLine::Mode ? pending.reported_mode : pending.reported_model) = id;
        return;
    }
    auto const& current = kind == SwitchLine::Mode ? live.session.mode : live.session.model;
    // With no current choice there is nothing to switch from, so no line is written.
    if (!current || current->id == id) return;
    Role by = Role::Claude;
    // The flag is used up by one mode change, and the next is put down to the agent again. A model
    // report does not touch it.
    if (kind == SwitchLine::Mode && std::exchange(live.mode_switch_by_person, false)) by = Role::Person;
    add_switch_entry(live, kind, choice_for_update(live, kind, id), by);
}

// Registers the switch and returns its number. Without a choice it still takes a pending place, so
// reports are parked for it as well.
std::uint64_t track_choice_change(LiveSession& live, SwitchLine kind, std::optional<Choice> choice, bool record_switch) {
    if (choice) {
        if (kind == SwitchLine::Mode) {
            auto const now = live.clock->now();
            // Drops requests too old to count as echoes before adding this one, which keeps the
            // list short.
            std::erase_if(live.recent_mode_requests,
                          [&](ModeRequest const& r) { return now - r.at > mode_echo_window; });
            live.recent_mode_requests.push_back(ModeRequest{choice->id, now});
        } else if (kind == SwitchLine::Model) {
            live.session.asked_model = choice->id;
        }
    }
    std::uint64_t const serial = ++live.switch_serial;
    PendingSwitch pending;
    pending.change_no = serial;
    pending.what = kind;
    if (choice) {
        pending.to = choice->id;
        pending.choice = *choice;
    }
    pending.record_switch = record_switch;
    live.pending_switches.push_back(std::move(pending));
    return serial;
}

// Settles one pending switch; no reply stands for a request without a result. A number that is not
// pending, such as one already settled, does nothing.
void apply_config_options(LiveSession& live, std::uint64_t serial, std::optional<Json> const& reply) {
    auto const it = std::ranges::find_if(live.pending_switches,
                                         [&](PendingSwitch const& p) { return p.change_no == serial; });
    if (it == live.pending_switches.end()) return;
    // Taken out before anything is applied, so the iterator must not be used after the erase.
    PendingSwitch pending = std::move(*it);
    live.pending_switches.erase(it);
    if (reply)
        if (auto const* options = array_at(*reply, "configOptions"); options != nullptr && !options->empty()) {
            read_config_options(live.choices, *options);
            // What the choices hold after reading the reply takes the place of reports parked
            // earlier.
            if (live.choices.default_model) pending.reported_model = live.choices.default_model;
            if (live.choices.default_mode) pending.reported_mode = live.choices.default_mode;
        }
    SwitchLine const kind = pending.what;
    SwitchLine const other = kind == SwitchLine::Mode ? SwitchLine::Model : SwitchLine::Mode;
    auto const& other_value = kind == SwitchLine::Mode ? pending.reported_model : pending.reported_mode;
    // The other kind may have moved along with this one; it is updated without a switch line.
    if (other_value) set_session_choice(live, other, *other_value);
    std::optional<std::string> target = kind == SwitchLine::Mode ? pending.reported_mode : pending.reported_model;
    // A reply that reports nothing counts as agreement with the request. With neither a reply nor
    // a report, the current choice stays.
    if (!target && reply) target = pending.choice.id;
    if (!target) return;
    auto const& current = kind == SwitchLine::Mode ? live.session.mode : live.session.model;
    if (reply && pending.record_switch && (!current || current->id != *target)) {
        // The outcome may differ from the request: asked for A and told B, the line shows B, named
        // from the agent's lists.
        Choice const choice = pending.choice.id == *target ? pending.choice : choice_for_update(live, kind, *target);
        add_switch_entry(live, kind, choice, Role::Person);
    } else {
        set_session_choice(live, kind, *target);
    }
}

// Replaces the choices and brings the session's fields in line without writing switch lines. A
// kind with no current value keeps its field.
void store_choices(LiveSession& live, AgentChoices choices) {
    live.choices = std::move(choices);
    auto const update = [&](std::optional<Choice>& field, SwitchLine kind, std::optional<std::string> const& id) {
        if (!id) return;
        Choice choice = choice_for_update(live, kind, *id);
        if (field == choice) return;
        field = std::move(choice);
        live.dirty = true;
    };
    update(live.session.model, SwitchLine::Model, live.choices.default_model);
    update(live.session.mode, SwitchLine::Mode, live.choices.default_mode);
}

void apply_initial_choices(LiveSession& live, AgentChoices choices) {
    // Copied before store_choices overwrites them. A model or mode the session already had is put
    // back, while `live.choices` keeps what the agent reported.
    auto const model = live.session.model;
    auto const mode = live.session.mode;
    store_choices(live, std::move(choices));
    if (model) live.session.model = model;
    if (mode) live.session.mode = mode;
}

}  // namespace corvane
