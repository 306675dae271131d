#pragma once

// One entry of a session's transcript: what the person and the agent said, tool calls, answers
// to asks, errors, notices, messages between peers, compactions, restarts, background commands,
// workflows and switches. Tagged by "kind"; the 21 kinds keep this declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/asks.hpp"
#include "model/background_work.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"

namespace corvane {

struct TranscriptEntry {
    struct Message {
        std::string id;
        Role role = Role::Person;
        std::string text;
        std::string at;
        bool queued = false;
        bool joined = false;
        bool unread = false;
        std::optional<Via> via;
        std::vector<MessageImage> images;  // written under "pictures"
        std::vector<NamedImage> named;
        std::optional<Ending> ending;
        std::optional<std::string> agent_id;
        std::optional<std::string> follows;
        bool operator==(Message const&) const = default;
    };
    struct Tool {
        std::string id;
        std::string title;
        std::optional<ToolKind> tool_kind;
        std::optional<std::string> tool_name;
        ToolStatus status = ToolStatus::Pending;
        std::vector<std::string> locations;
        std::string at;
        std::optional<std::string> skill;
        std::optional<std::string> purpose;
        bool background = false;
        std::vector<FileChange> changes;
        std::optional<CheckIn> checkin;
        bool operator==(Tool const&) const = default;
    };
    struct Corvane {
        std::string id;
        CorvaneAct act = CorvaneAct::Claimed;
        std::string project_id;
        std::optional<std::string> card_id;
        std::optional<std::string> status;
        std::optional<std::string> title;
        std::optional<std::string> note;
        std::optional<std::string> status_reason;
        std::optional<std::vector<std::string>> fields_set;
        std::optional<std::string> comment;
        bool ok = false;
        std::string at;
        bool operator==(Corvane const&) const = default;
    };
    struct Answer {
        std::string id;
        PendingRequest request;
        AnswerResponse response;
        std::string at;
        bool operator==(Answer const&) const = default;
    };
    struct Error {
        std::string id;
        std::string text;
        std::string at;
        std::optional<AgentStatus> not_ready;  // a whole status, its reason folded in
        bool turn = false;                     // the error that ended the agent's turn
        bool operator==(Error const&) const = default;
    };
    struct Prompt {
        std::string id;
        std::string text;
        std::string at;
        bool operator==(Prompt const&) const = default;
    };
    struct Sent {
        std::string id;
        Peer to;
        std::string text;
        std::string at;
        bool operator==(Sent const&) const = default;
    };
    struct Received {
        std::string id;
        Peer from;
        std::string text;
        std::string at;
        bool operator==(Received const&) const = default;
    };
    struct Report {
        std::string id;
        Peer from;
        std::string text;
        std::string at;
        bool operator==(Report const&) const = default;
    };
    struct Unprompted {
        std::string id;
        std::string at;
        std::vector<MarkedMonitor> monitors;
        bool beside = false;
        std::optional<std::string> origin;
        bool event = false;
        bool checkin = false;
        std::optional<std::string> artifact;
        bool schedule = false;
        std::optional<MarkedTask> task;
        bool operator==(Unprompted const&) const = default;
    };
    struct Teammate {
        std::string id;
        std::string subagent_id;
        SubagentState state = SubagentState::Running;
        std::string text;
        std::string at;
        bool operator==(Teammate const&) const = default;
    };
    struct Interrupted {
        std::string id;
        bool workflow = false;
        std::string at;
        bool operator==(Interrupted const&) const = default;
    };
    struct Compaction {
        std::string id;
        CompactionStatus status = CompactionStatus::InProgress;
        std::string at;
        std::optional<std::string> summary;
        bool operator==(Compaction const&) const = default;
    };
    struct Cleared {
        std::string id;
        std::string at;
        bool operator==(Cleared const&) const = default;
    };
    struct Restarted {
        std::string id;
        std::string at;
        bool operator==(Restarted const&) const = default;
    };
    struct RestartCancelled {
        std::string id;
        std::vector<BesideWork> work;
        std::string at;
        bool operator==(RestartCancelled const&) const = default;
    };
    struct Continued {
        std::string id;
        std::string from;  // the session whose side chat was continued
        std::string name;  // the side chat's name
        std::string seen_at;
        std::string at;
        bool operator==(Continued const&) const = default;
    };
    struct Command {
        std::string id;
        std::string command;
        std::optional<std::string> purpose;
        CommandEnd end = CommandEnd::Finished;
        bool by_person = false;
        std::optional<std::string> output_file;
        std::string at;
        std::optional<MonitorEnd> monitor;
        bool operator==(Command const&) const = default;
    };
    struct Workflow {
        std::string id;
        std::string name;
        std::string description;
        CommandEnd end = CommandEnd::Finished;
        bool by_person = false;
        std::uint32_t agents = 0;
        std::uint64_t ran_ms = 0;
        std::optional<std::uint64_t> tokens;
        std::vector<WorkflowPhaseEnd> phases;
        std::optional<WorkflowPhaseEnd> unphased;
        std::string at;
        bool operator==(Workflow const&) const = default;
    };
    struct Switch {
        std::string id;
        SwitchLine what = SwitchLine::Model;
        Choice to;
        Role by = Role::Person;
        std::string at;
        bool operator==(Switch const&) const = default;
    };
    struct Notice {
        std::string id;
        std::string title;
        std::optional<std::string> description;
        std::string at;
        bool operator==(Notice const&) const = default;
    };

    using Kind = std::variant<Message, Tool, Corvane, Answer, Error, Prompt, Sent, Received, Report,
                              Unprompted, Teammate, Interrupted, Compaction, Cleared, Restarted,
                              RestartCancelled, Continued, Command, Workflow, Switch, Notice>;
    Kind kind;

    // Every kind has an id (an entry stored under the id of an earlier one replaces it) and a time.
    [[nodiscard]] std::string const& id() const {
        return std::visit([](auto const& entry) -> std::string const& { return entry.id; }, kind);
    }
    [[nodiscard]] std::string const& at() const {
        return std::visit([](auto const& entry) -> std::string const& { return entry.at; }, kind);
    }

    bool operator==(TranscriptEntry const&) const = default;
};

}  // namespace corvane
