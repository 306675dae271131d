#pragma once

// Agent readiness and choices: why an agent cannot run (`NotReady`), each agent's status as the
// page sees it (`AgentStatus`, the reason folded into it), the models and modes an agent offers
// and the person picked, one MCP server's state, and the person's agent choices in `agents.json`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "model/enums.hpp"

namespace corvane {

// Why an agent cannot run. Tagged by "reason"; the alternatives keep this declaration order,
// which is also their number (a buffered value may give the number in place of the string).
namespace not_ready {

#define CORVANE_BARE_REASON(Name, tag)                              \
    struct Name {                                                   \
        static constexpr std::string_view json_tag = tag;           \
        static constexpr std::string_view json_name = #Name;        \
        bool operator==(Name const&) const = default;               \
    }

CORVANE_BARE_REASON(Checking, "checking");
CORVANE_BARE_REASON(NoRunner, "no-runner");
CORVANE_BARE_REASON(Missing, "missing");
CORVANE_BARE_REASON(SignedOut, "signed-out");
CORVANE_BARE_REASON(CorvaneOneLogin, "corvane-one-login");
#undef CORVANE_BARE_REASON

struct NoVersion {
    static constexpr std::string_view json_tag = "no-version";
    static constexpr std::string_view json_name = "NoVersion";
    std::string path;  // the program's path for display, home written "~"
    static constexpr auto json_fields = std::tuple{json::field("path", &NoVersion::path)};
    bool operator==(NoVersion const&) const = default;
};
struct TooOld {
    static constexpr std::string_view json_tag = "too-old";
    static constexpr std::string_view json_name = "TooOld";
    std::string floor;  // the oldest supported version, "major.minor.patch"
    static constexpr auto json_fields = std::tuple{json::field("floor", &TooOld::floor)};
    bool operator==(TooOld const&) const = default;
};
struct CorvaneMissing {
    static constexpr std::string_view json_tag = "corvane-missing";
    static constexpr std::string_view json_name = "CorvaneMissing";
    std::string url;
    std::string server;
    static constexpr auto json_fields =
        std::tuple{json::field("url", &CorvaneMissing::url), json::field("server", &CorvaneMissing::server)};
    bool operator==(CorvaneMissing const&) const = default;
};
struct CorvaneSignedOut {
    static constexpr std::string_view json_tag = "corvane-signed-out";
    static constexpr std::string_view json_name = "CorvaneSignedOut";
    std::string server;
    static constexpr auto json_fields = std::tuple{json::field("server", &CorvaneSignedOut::server)};
    bool operator==(CorvaneSignedOut const&) const = default;
};
struct CorvaneElsewhere {
    static constexpr std::string_view json_tag = "corvane-elsewhere";
    static constexpr std::string_view json_name = "CorvaneElsewhere";
    std::string url;
    std::string server;
    static constexpr auto json_fields =
        std::tuple{json::field("url", &CorvaneElsewhere::url), json::field("server", &CorvaneElsewhere::server)};
    bool operator==(CorvaneElsewhere const&) const = default;
};
struct CorvaneOff {
    static constexpr std::string_view json_tag = "corvane-off";
    static constexpr std::string_view json_name = "CorvaneOff";
    std::string server;
    static constexpr auto json_fields = std::tuple{json::field("server", &CorvaneOff::server)};
    bool operator==(CorvaneOff const&) const = default;
};
struct CorvaneUnapproved {
    static constexpr std::string_view json_tag = "corvane-unapproved";
    static constexpr std::string_view json_name = "CorvaneUnapproved";
    std::string server;
    std::string folder;
    static constexpr auto json_fields = std::tuple{json::field("server", &CorvaneUnapproved::server),
                                                   json::field("folder", &CorvaneUnapproved::folder)};
    bool operator==(CorvaneUnapproved const&) const = default;
};
struct CorvaneUnreachable {
    static constexpr std::string_view json_tag = "corvane-unreachable";
    static constexpr std::string_view json_name = "CorvaneUnreachable";
    std::string url;
    static constexpr auto json_fields = std::tuple{json::field("url", &CorvaneUnreachable::url)};
    bool operator==(CorvaneUnreachable const&) const = default;
};
struct CorvaneWrongAccount {
    static constexpr std::string_view json_tag = "corvane-wrong-account";
    static constexpr std::string_view json_name = "CorvaneWrongAccount";
    std::string server;
    std::optional<std::string> person;        // written as null when not known
    std::optional<std::string> organisation;  // written as null when not known
    static constexpr auto json_fields = std::tuple{
        json::field("server", &CorvaneWrongAccount::server),
        json::field("person", &CorvaneWrongAccount::person, json::Presence::NullWhenAbsent),
        json::field("organisation", &CorvaneWrongAccount::organisation, json::Presence::NullWhenAbsent),
    };
    bool operator==(CorvaneWrongAccount const&) const = default;
};
struct CorvaneKeepsNoLogin {
    static constexpr std::string_view json_tag = "corvane-keeps-no-login";
    static constexpr std::string_view json_name = "CorvaneKeepsNoLogin";
    std::string server;
    static constexpr auto json_fields = std::tuple{json::field("server", &CorvaneKeepsNoLogin::server)};
    bool operator==(CorvaneKeepsNoLogin const&) const = default;
};
struct CorvaneAccountUnknown {
    static constexpr std::string_view json_tag = "corvane-account-unknown";
    static constexpr std::string_view json_name = "CorvaneAccountUnknown";
    std::string server;
    static constexpr auto json_fields = std::tuple{json::field("server", &CorvaneAccountUnknown::server)};
    bool operator==(CorvaneAccountUnknown const&) const = default;
};

}  // namespace not_ready

struct NotReady
    : std::variant<not_ready::Checking, not_ready::NoRunner, not_ready::Missing, not_ready::NoVersion,
                   not_ready::TooOld, not_ready::SignedOut, not_ready::CorvaneMissing, not_ready::CorvaneSignedOut,
                   not_ready::CorvaneElsewhere, not_ready::CorvaneOff, not_ready::CorvaneUnapproved,
                   not_ready::CorvaneUnreachable, not_ready::CorvaneWrongAccount, not_ready::CorvaneOneLogin,
                   not_ready::CorvaneKeepsNoLogin, not_ready::CorvaneAccountUnknown> {
    using variant::variant;
    using Checking = not_ready::Checking;
    using NoRunner = not_ready::NoRunner;
    using Missing = not_ready::Missing;
    using NoVersion = not_ready::NoVersion;
    using TooOld = not_ready::TooOld;
    using SignedOut = not_ready::SignedOut;
    using CorvaneMissing = not_ready::CorvaneMissing;
    using CorvaneSignedOut = not_ready::CorvaneSignedOut;
    using CorvaneElsewhere = not_ready::CorvaneElsewhere;
    using CorvaneOff = not_ready::CorvaneOff;
    using CorvaneUnapproved = not_ready::CorvaneUnapproved;
    using CorvaneUnreachable = not_ready::CorvaneUnreachable;
    using CorvaneWrongAccount = not_ready::CorvaneWrongAccount;
    using CorvaneOneLogin = not_ready::CorvaneOneLogin;
    using CorvaneKeepsNoLogin = not_ready::CorvaneKeepsNoLogin;
    using CorvaneAccountUnknown = not_ready::CorvaneAccountUnknown;

    static constexpr std::string_view json_name = "NotReady";
    static constexpr std::string_view json_tag_key = "reason";
    static constexpr bool json_number_tags = true;

    // The "reason" string alone, for callers that need only the code.
    [[nodiscard]] std::string_view code() const;
};

// A model, or any value an agent offers for a setting.
struct Choice {
    std::string id;
    std::string name;
    std::optional<std::string> description;

    static constexpr std::string_view json_name = "Choice";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Choice::id),
        json::field("name", &Choice::name),
        json::field("description", &Choice::description, json::Presence::NullWhenAbsent),
    };

    bool operator==(Choice const&) const = default;
};

// A mode an agent offers; `confirm` marks a mode the person must confirm before it is used.
struct ModeChoice {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    bool confirm = false;

    static constexpr std::string_view json_name = "ModeChoice";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &ModeChoice::id),
        json::field("name", &ModeChoice::name),
        json::field("description", &ModeChoice::description, json::Presence::NullWhenAbsent),
        json::field("confirm", &ModeChoice::confirm),
    };

    bool operator==(ModeChoice const&) const = default;
};

struct RunnerChoices {
    std::vector<Choice> models;
    std::vector<ModeChoice> modes;
    std::string default_model;  // the id of the agent's current model
    std::string default_mode;   // the id of the agent's current mode

    static constexpr std::string_view json_name = "RunnerChoices";
    static constexpr auto json_fields = std::tuple{
        json::field("models", &RunnerChoices::models),
        json::field("modes", &RunnerChoices::modes),
        json::field("defaultModel", &RunnerChoices::default_model),
        json::field("defaultMode", &RunnerChoices::default_mode),
    };

    bool operator==(RunnerChoices const&) const = default;
};

// The model and mode the person chose for one agent (ids).
struct ChosenChoices {
    std::string model;
    std::string mode;

    static constexpr std::string_view json_name = "ChosenChoices";
    static constexpr auto json_fields = std::tuple{
        json::field("model", &ChosenChoices::model),
        json::field("mode", &ChosenChoices::mode),
    };

    bool operator==(ChosenChoices const&) const = default;
};

// One agent's readiness and choices.
struct AgentStatus {
    AgentId id = AgentId::ClaudeCode;
    std::string name;
    bool ready = false;
    std::optional<std::string> version;
    std::optional<NotReady> reason;  // folded into the status object, between `version` and `choices`
    // Three written states: no value (the key left out: nothing known), a value holding nothing
    // (written null: ready, choices not read yet), or the choices. Null and a missing key both read
    // back as no value.
    std::optional<std::optional<RunnerChoices>> choices;
    std::optional<ChosenChoices> chosen;
    std::optional<bool> remote_control;
    bool chrome = false;
    bool mcp = false;
    bool choices_failed = false;
    // The agent's own words for why its models and modes could not be read (the error it answered
    // the probe with), when it gave any.
    std::optional<std::string> choices_error;
    std::optional<std::string> corvane_account;

    // The status has the object form only; keys it does not name are gathered for the reason, and
    // a reason that does not read is dropped without failing the status.
    static constexpr std::string_view json_name = "AgentStatus";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &AgentStatus::id),
        json::field("name", &AgentStatus::name),
        json::field("ready", &AgentStatus::ready),
        json::field("version", &AgentStatus::version, json::Presence::NullWhenAbsent),
        json::flatten(&AgentStatus::reason),
        json::field("choices", &AgentStatus::choices, json::Presence::OmitWhenAbsent),
        json::field("chosen", &AgentStatus::chosen, json::Presence::NullWhenAbsent),
        json::field("remoteControl", &AgentStatus::remote_control, json::Presence::OmitWhenAbsent),
        json::field("chrome", &AgentStatus::chrome, json::Presence::OmitWhenFalse),
        json::field("mcp", &AgentStatus::mcp, json::ReadAs::Defaulted),
        json::field("choicesFailed", &AgentStatus::choices_failed, json::Presence::OmitWhenFalse),
        json::field("choicesError", &AgentStatus::choices_error, json::Presence::OmitWhenAbsent),
        json::field("corvaneAccount", &AgentStatus::corvane_account, json::Presence::OmitWhenAbsent),
    };

    bool operator==(AgentStatus const&) const = default;
};

// One MCP server of a running session, in the agent's own words. Written only.
struct McpServerStatus {
    std::string name;
    McpServerState status = McpServerState::Pending;
    std::optional<std::string> error;
    std::optional<std::uint32_t> tools;
    bool corvane = false;  // the server is the service's own MCP server

    static constexpr std::string_view json_name = "McpServerStatus";
    static constexpr auto json_fields = std::tuple{
        json::field("name", &McpServerStatus::name),
        json::field("status", &McpServerStatus::status),
        json::field("error", &McpServerStatus::error, json::Presence::NullWhenAbsent),
        json::field("tools", &McpServerStatus::tools, json::Presence::NullWhenAbsent),
        json::field("corvane", &McpServerStatus::corvane),
    };

    bool operator==(McpServerStatus const&) const = default;
};

// The person's agent choices, kept in `agents.json`.
struct AgentsRecord {
    std::optional<std::vector<AgentId>> list;  // unset: all five agents in table order
    std::optional<AgentId> default_agent;      // key "default"
    std::map<AgentId, ChosenChoices> chosen;
    bool codex_read_only_moved = false;
    std::optional<bool> remote_control;
    std::optional<std::string> own_corvane_account;
    std::map<std::string, std::string> corvane_entries;

    // Every key may be missing (and the array form may end anywhere): it then takes its empty value.
    static constexpr std::string_view json_name = "AgentsRecord";
    static constexpr auto json_fields = std::tuple{
        json::field("list", &AgentsRecord::list, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("default", &AgentsRecord::default_agent, json::Presence::NullWhenAbsent,
                    json::ReadAs::Defaulted),
        json::field("chosen", &AgentsRecord::chosen, json::ReadAs::Defaulted),
        json::field("codexReadOnlyMoved", &AgentsRecord::codex_read_only_moved, json::ReadAs::Defaulted),
        json::field("remoteControl", &AgentsRecord::remote_control, json::Presence::OmitWhenAbsent),
        json::field("ownCorvaneAccount", &AgentsRecord::own_corvane_account, json::Presence::OmitWhenAbsent),
        json::field("corvaneEntries", &AgentsRecord::corvane_entries, json::Presence::OmitWhenEmpty),
    };

    bool operator==(AgentsRecord const&) const = default;
};

}  // namespace corvane
