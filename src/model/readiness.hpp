#pragma once

// Agent readiness and choices: why an agent cannot run (`NotReady`), each agent's status as the
// page sees it (`AgentStatus`, the reason folded into it), the models and modes an agent offers
// and the person picked, one MCP server's state, and the person's agent choices in `agents.json`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/enums.hpp"

namespace corvane {

// Why an agent cannot run. Tagged by "reason"; the alternatives keep this declaration order,
// which is also their number.
struct NotReady {
    struct Checking {
        bool operator==(Checking const&) const = default;
    };
    struct NoRunner {
        bool operator==(NoRunner const&) const = default;
    };
    struct Missing {
        bool operator==(Missing const&) const = default;
    };
    struct NoVersion {
        std::string path;  // the program's path for display, home written "~"
        bool operator==(NoVersion const&) const = default;
    };
    struct TooOld {
        std::string floor;  // the oldest supported version, "major.minor.patch"
        bool operator==(TooOld const&) const = default;
    };
    struct SignedOut {
        bool operator==(SignedOut const&) const = default;
    };
    struct CorvaneMissing {
        std::string url;
        std::string server;
        bool operator==(CorvaneMissing const&) const = default;
    };
    struct CorvaneSignedOut {
        std::string server;
        bool operator==(CorvaneSignedOut const&) const = default;
    };
    struct CorvaneElsewhere {
        std::string url;
        std::string server;
        bool operator==(CorvaneElsewhere const&) const = default;
    };
    struct CorvaneOff {
        std::string server;
        bool operator==(CorvaneOff const&) const = default;
    };
    struct CorvaneUnapproved {
        std::string server;
        std::string folder;
        bool operator==(CorvaneUnapproved const&) const = default;
    };
    struct CorvaneUnreachable {
        std::string url;
        bool operator==(CorvaneUnreachable const&) const = default;
    };
    struct CorvaneWrongAccount {
        std::string server;
        std::optional<std::string> person;        // written as null when not known
        std::optional<std::string> organisation;  // written as null when not known
        bool operator==(CorvaneWrongAccount const&) const = default;
    };
    struct CorvaneOneLogin {
        bool operator==(CorvaneOneLogin const&) const = default;
    };
    struct CorvaneKeepsNoLogin {
        std::string server;
        bool operator==(CorvaneKeepsNoLogin const&) const = default;
    };
    struct CorvaneAccountUnknown {
        std::string server;
        bool operator==(CorvaneAccountUnknown const&) const = default;
    };

    using Reason = std::variant<Checking, NoRunner, Missing, NoVersion, TooOld, SignedOut, CorvaneMissing,
                                CorvaneSignedOut, CorvaneElsewhere, CorvaneOff, CorvaneUnapproved,
                                CorvaneUnreachable, CorvaneWrongAccount, CorvaneOneLogin, CorvaneKeepsNoLogin,
                                CorvaneAccountUnknown>;

    Reason reason;

    bool operator==(NotReady const&) const = default;
};

// A model, or any value an agent offers for a setting.
struct Choice {
    std::string id;
    std::string name;
    std::optional<std::string> description;

    bool operator==(Choice const&) const = default;
};

// A mode an agent offers; `confirm` asks the page to confirm before switching to it.
struct ModeChoice {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    bool confirm = false;

    bool operator==(ModeChoice const&) const = default;
};

struct RunnerChoices {
    std::vector<Choice> models;
    std::vector<ModeChoice> modes;
    std::string default_model;  // the id of the agent's current model
    std::string default_mode;   // the id of the agent's current mode

    bool operator==(RunnerChoices const&) const = default;
};

// The model and mode the person chose for one agent (ids).
struct ChosenChoices {
    std::string model;
    std::string mode;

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
    std::optional<std::string> corvane_account;

    bool operator==(AgentStatus const&) const = default;
};

// One MCP server of a running session, in the agent's own words. Written only.
struct McpServerStatus {
    std::string name;
    McpServerState status = McpServerState::Pending;
    std::optional<std::string> error;
    std::optional<std::uint32_t> tools;
    bool corvane = false;  // the server is the service's own MCP server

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

    bool operator==(AgentsRecord const&) const = default;
};

}  // namespace corvane
