#pragma once

// Work an agent does beside its turn: subagents, background commands and their monitors,
// check-ins, workflows with their phases and agents, and the outcome line that closes a turn;
// with the smaller records that transcript entries keep about that work.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/enums.hpp"

namespace corvane {

// A subagent that the session's agent started.
struct Subagent {
    std::string id;
    std::optional<std::string> subagent_type;
    std::string task;
    std::optional<std::string> name;
    std::optional<std::string> model;
    SubagentState state = SubagentState::Running;
    std::string started_at;
    std::optional<std::string> woken_at;
    std::optional<std::string> ended_at;
    std::uint32_t tool_calls = 0;
    bool background = false;
    std::optional<std::uint64_t> tokens;
    bool gone = false;
    std::optional<std::string> task_id;  // the agent's own id of the task
    std::optional<std::string> parent;

    bool operator==(Subagent const&) const = default;
};

// How a background command is watched.
struct Monitor {
    bool socket = false;
    std::optional<std::string> until;

    bool operator==(Monitor const&) const = default;
};

// A command that runs in the background.
struct BackgroundCommand {
    std::string id;
    std::string command;
    std::string purpose;
    std::string started_at;
    std::optional<std::string> subagent;  // the subagent that started it
    std::optional<Monitor> monitor;

    bool operator==(BackgroundCommand const&) const = default;
};

// A check-in held for the session.
struct HeldCheckIn {
    std::string id;
    std::string due;
    bool recurring = false;

    bool operator==(HeldCheckIn const&) const = default;
};

// The check-in that a tool call scheduled (Tool entry).
struct CheckIn {
    std::optional<std::uint64_t> delay_seconds;
    std::optional<std::string> due;
    std::optional<std::string> reason;
    bool stop = false;
    bool noop = false;
    bool recurring = false;

    bool operator==(CheckIn const&) const = default;
};

// A monitor named in an unprompted turn.
struct MarkedMonitor {
    std::string id;
    std::string command;
    std::string purpose;

    bool operator==(MarkedMonitor const&) const = default;
};

// The task named in an unprompted turn.
struct MarkedTask {
    std::string kind;
    std::string purpose;  // not written when empty
    std::optional<std::string> name;
    std::optional<std::string> line;

    bool operator==(MarkedTask const&) const = default;
};

// How a watched command ended (Command entry).
struct MonitorEnd {
    std::string purpose;
    std::string started_at;
    bool socket = false;
    bool by_claude = false;
    bool ran_out = false;

    bool operator==(MonitorEnd const&) const = default;
};

// One phase of a running workflow.
struct WorkflowPhase {
    std::string title;
    std::optional<std::string> detail;
    bool undeclared = false;  // the workflow did not declare this phase

    bool operator==(WorkflowPhase const&) const = default;
};

// One agent of a running workflow.
struct WorkflowAgent {
    std::string label;
    std::optional<std::string> phase;
    WorkflowAgentState state = WorkflowAgentState::Running;
    std::optional<std::string> model;
    std::optional<std::string> started_at;
    std::optional<std::uint64_t> ran_ms;
    std::optional<std::string> doing;

    bool operator==(WorkflowAgent const&) const = default;
};

// A workflow that the agent runs.
struct Workflow {
    std::string id;
    std::string name;
    std::string description;
    std::string started_at;
    std::vector<WorkflowPhase> phases;
    std::vector<WorkflowAgent> agents;
    std::optional<std::uint64_t> tokens;  // total tokens reported so far

    bool operator==(Workflow const&) const = default;
};

// One phase of a finished workflow (Workflow entry).
struct WorkflowPhaseEnd {
    std::string title;
    std::optional<std::string> detail;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;

    bool operator==(WorkflowPhaseEnd const&) const = default;
};

// The workflow that a permission request asks to run, as its script declares it.
struct WorkflowAsk {
    std::string name;
    std::vector<std::string> phases;  // the titles of the declared phases

    bool operator==(WorkflowAsk const&) const = default;
};

// How the last turn ended, as the agent's outcome line put it.
struct Outcome {
    OutcomeKind kind = OutcomeKind::Result;
    std::string line;
    std::vector<std::string> next;

    bool operator==(Outcome const&) const = default;
};

// Work that runs beside a turn and survives a cancelled restart. Tagged by "kind"; the
// alternatives keep this declaration order, which is also their number.
struct BesideWork {
    struct Teammate {
        std::optional<std::string> name;
        std::optional<std::string> subagent_type;
        bool operator==(Teammate const&) const = default;
    };
    struct Workflow {
        std::string name;
        bool operator==(Workflow const&) const = default;
    };
    struct Command {
        std::string command;
        std::string purpose;
        bool operator==(Command const&) const = default;
    };
    struct Checkin {
        std::string due;
        bool operator==(Checkin const&) const = default;
    };

    using Kind = std::variant<Teammate, Workflow, Command, Checkin>;
    Kind kind;

    bool operator==(BesideWork const&) const = default;
};

}  // namespace corvane
