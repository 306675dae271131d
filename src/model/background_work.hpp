#pragma once

// Work an agent does beside its turn: subagents, background commands and their monitors,
// check-ins, workflows with their phases and agents, and the outcome line that closes a turn;
// with the smaller records that transcript entries keep about that work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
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

    static constexpr std::string_view json_name = "Subagent";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Subagent::id),
        json::field("subagentType", &Subagent::subagent_type, json::Presence::NullWhenAbsent),
        json::field("task", &Subagent::task),
        json::field("name", &Subagent::name, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("model", &Subagent::model, json::Presence::NullWhenAbsent),
        json::field("state", &Subagent::state),
        json::field("startedAt", &Subagent::started_at),
        json::field("wokenAt", &Subagent::woken_at, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("endedAt", &Subagent::ended_at, json::Presence::NullWhenAbsent),
        json::field("toolCalls", &Subagent::tool_calls),
        json::field("background", &Subagent::background, json::ReadAs::Defaulted),
        json::field("tokens", &Subagent::tokens, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("gone", &Subagent::gone, json::ReadAs::Defaulted),
        json::field("taskId", &Subagent::task_id, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("parent", &Subagent::parent, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Subagent const&) const = default;
};

// How a background command is watched.
struct Monitor {
    bool socket = false;
    std::optional<std::string> until;

    static constexpr std::string_view json_name = "Monitor";
    static constexpr auto json_fields = std::tuple{
        json::field("socket", &Monitor::socket, json::Presence::OmitWhenFalse),
        json::field("until", &Monitor::until, json::Presence::OmitWhenAbsent),
    };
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

    static constexpr std::string_view json_name = "BackgroundCommand";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &BackgroundCommand::id),
        json::field("command", &BackgroundCommand::command),
        json::field("purpose", &BackgroundCommand::purpose),
        json::field("startedAt", &BackgroundCommand::started_at),
        json::field("subagent", &BackgroundCommand::subagent, json::Presence::OmitWhenAbsent),
        json::field("monitor", &BackgroundCommand::monitor, json::Presence::OmitWhenAbsent),
    };
    bool operator==(BackgroundCommand const&) const = default;
};

// A check-in held for the session.
struct HeldCheckIn {
    std::string id;
    std::string due;
    bool recurring = false;

    static constexpr std::string_view json_name = "HeldCheckIn";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &HeldCheckIn::id),
        json::field("due", &HeldCheckIn::due),
        json::field("recurring", &HeldCheckIn::recurring, json::Presence::OmitWhenFalse),
    };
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

    static constexpr std::string_view json_name = "CheckIn";
    static constexpr auto json_fields = std::tuple{
        json::field("delaySeconds", &CheckIn::delay_seconds, json::Presence::OmitWhenAbsent),
        json::field("due", &CheckIn::due, json::Presence::OmitWhenAbsent),
        json::field("reason", &CheckIn::reason, json::Presence::OmitWhenAbsent),
        json::field("stop", &CheckIn::stop, json::Presence::OmitWhenFalse),
        json::field("noop", &CheckIn::noop, json::Presence::OmitWhenFalse),
        json::field("recurring", &CheckIn::recurring, json::Presence::OmitWhenFalse),
    };
    bool operator==(CheckIn const&) const = default;
};

// A monitor named in an unprompted turn.
struct MarkedMonitor {
    std::string id;
    std::string command;
    std::string purpose;

    static constexpr std::string_view json_name = "MarkedMonitor";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &MarkedMonitor::id),
        json::field("command", &MarkedMonitor::command),
        json::field("purpose", &MarkedMonitor::purpose),
    };
    bool operator==(MarkedMonitor const&) const = default;
};

// The task named in an unprompted turn.
struct MarkedTask {
    std::string kind;
    std::string purpose;
    std::optional<std::string> name;
    std::optional<std::string> line;

    static constexpr std::string_view json_name = "MarkedTask";
    static constexpr auto json_fields = std::tuple{
        json::field("kind", &MarkedTask::kind),
        json::field("purpose", &MarkedTask::purpose, json::Presence::OmitWhenEmpty),
        json::field("name", &MarkedTask::name, json::Presence::OmitWhenAbsent),
        json::field("line", &MarkedTask::line, json::Presence::OmitWhenAbsent),
    };
    bool operator==(MarkedTask const&) const = default;
};

// How a watched command ended (Command entry).
struct MonitorEnd {
    std::string purpose;
    std::string started_at;
    bool socket = false;
    bool by_claude = false;
    bool ran_out = false;

    static constexpr std::string_view json_name = "MonitorEnd";
    static constexpr auto json_fields = std::tuple{
        json::field("purpose", &MonitorEnd::purpose),
        json::field("startedAt", &MonitorEnd::started_at),
        json::field("socket", &MonitorEnd::socket, json::Presence::OmitWhenFalse),
        json::field("byClaude", &MonitorEnd::by_claude, json::Presence::OmitWhenFalse),
        json::field("ranOut", &MonitorEnd::ran_out, json::Presence::OmitWhenFalse),
    };
    bool operator==(MonitorEnd const&) const = default;
};

// One phase of a running workflow.
struct WorkflowPhase {
    std::string title;
    std::optional<std::string> detail;
    bool undeclared = false;  // the workflow did not declare this phase

    static constexpr std::string_view json_name = "WorkflowPhase";
    static constexpr auto json_fields = std::tuple{
        json::field("title", &WorkflowPhase::title),
        json::field("detail", &WorkflowPhase::detail, json::Presence::OmitWhenAbsent),
        json::field("undeclared", &WorkflowPhase::undeclared, json::Presence::OmitWhenFalse),
    };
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

    static constexpr std::string_view json_name = "WorkflowAgent";
    static constexpr auto json_fields = std::tuple{
        json::field("label", &WorkflowAgent::label),
        json::field("phase", &WorkflowAgent::phase, json::Presence::OmitWhenAbsent),
        json::field("state", &WorkflowAgent::state),
        json::field("model", &WorkflowAgent::model, json::Presence::OmitWhenAbsent),
        json::field("startedAt", &WorkflowAgent::started_at, json::Presence::OmitWhenAbsent),
        json::field("ranMs", &WorkflowAgent::ran_ms, json::Presence::OmitWhenAbsent),
        json::field("doing", &WorkflowAgent::doing, json::Presence::OmitWhenAbsent),
    };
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

    static constexpr std::string_view json_name = "Workflow";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Workflow::id),
        json::field("name", &Workflow::name),
        json::field("description", &Workflow::description),
        json::field("startedAt", &Workflow::started_at),
        json::field("phases", &Workflow::phases),
        json::field("agents", &Workflow::agents),
        json::field("tokens", &Workflow::tokens, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Workflow const&) const = default;
};

// One phase of a finished workflow (Workflow entry).
struct WorkflowPhaseEnd {
    std::string title;
    std::optional<std::string> detail;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;

    static constexpr std::string_view json_name = "WorkflowPhaseEnd";
    static constexpr auto json_fields = std::tuple{
        json::field("title", &WorkflowPhaseEnd::title),
        json::field("detail", &WorkflowPhaseEnd::detail, json::Presence::OmitWhenAbsent),
        json::field("done", &WorkflowPhaseEnd::done),
        json::field("failed", &WorkflowPhaseEnd::failed, json::Presence::OmitWhenZero),
    };
    bool operator==(WorkflowPhaseEnd const&) const = default;
};

// The workflow that a permission request asks to run, as its script declares it.
struct WorkflowAsk {
    std::string name;
    std::vector<std::string> phases;  // the titles of the declared phases

    static constexpr std::string_view json_name = "WorkflowAsk";
    static constexpr auto json_fields = std::tuple{
        json::field("name", &WorkflowAsk::name),
        json::field("phases", &WorkflowAsk::phases),
    };
    bool operator==(WorkflowAsk const&) const = default;
};

// How the last turn ended, as the agent's outcome line put it.
struct Outcome {
    OutcomeKind kind = OutcomeKind::Result;
    std::string line;
    std::vector<std::string> next;

    static constexpr std::string_view json_name = "Outcome";
    static constexpr auto json_fields = std::tuple{
        json::field("kind", &Outcome::kind),
        json::field("line", &Outcome::line),
        json::field("next", &Outcome::next, json::ReadAs::Defaulted),
    };
    bool operator==(Outcome const&) const = default;
};

namespace beside_work {
struct Teammate {
    std::optional<std::string> name;
    std::optional<std::string> subagent_type;

    static constexpr std::string_view json_tag = "teammate";
    static constexpr std::string_view json_name = "Teammate";
    static constexpr auto json_fields = std::tuple{
        json::field("name", &Teammate::name, json::Presence::OmitWhenAbsent),
        json::field("subagentType", &Teammate::subagent_type, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Teammate const&) const = default;
};
struct Workflow {
    std::string name;

    static constexpr std::string_view json_tag = "workflow";
    static constexpr std::string_view json_name = "Workflow";
    static constexpr auto json_fields = std::tuple{json::field("name", &Workflow::name)};
    bool operator==(Workflow const&) const = default;
};
struct Command {
    std::string command;
    std::string purpose;

    static constexpr std::string_view json_tag = "command";
    static constexpr std::string_view json_name = "Command";
    static constexpr auto json_fields = std::tuple{
        json::field("command", &Command::command),
        json::field("purpose", &Command::purpose),
    };
    bool operator==(Command const&) const = default;
};
struct Checkin {
    std::string due;

    static constexpr std::string_view json_tag = "checkin";
    static constexpr std::string_view json_name = "Checkin";
    static constexpr auto json_fields = std::tuple{json::field("due", &Checkin::due)};
    bool operator==(Checkin const&) const = default;
};
}  // namespace beside_work

// Work that runs beside a turn and survives a cancelled restart, tagged by "kind".
struct BesideWork
    : std::variant<beside_work::Teammate, beside_work::Workflow, beside_work::Command, beside_work::Checkin> {
    using variant::variant;
    using Teammate = beside_work::Teammate;
    using Workflow = beside_work::Workflow;
    using Command = beside_work::Command;
    using Checkin = beside_work::Checkin;

    static constexpr std::string_view json_tag_key = "kind";
    static constexpr std::string_view json_name = "BesideWork";
    static constexpr bool json_number_tags = true;
};

// A phase that a workflow's script declares: an object with a text "title", and a "detail" kept
// only when it holds more than white space. Anything else gives no phase.
[[nodiscard]] std::optional<WorkflowPhase> phase_from_json_value(nlohmann::json const& value);

// An agent of a workflow progress message ("workflow_agent" item); no agent when the item has no
// label and no prompt preview with a line that holds more than white space.
[[nodiscard]] std::optional<WorkflowAgent> workflow_agent_from_json_value(nlohmann::json const& value);

// Whether a line of an agent message states the turn's outcome: after any leading characters that
// are not letters or digits, the word result, needs or failed (any ASCII case), standing alone.
[[nodiscard]] bool is_outcome_line(std::string_view line);

}  // namespace corvane
