#pragma once

// Asks and answers: a permission request or question that waits for the person, the tool call
// and options of a permission request, and the person's answers.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/background_work.hpp"
#include "model/enums.hpp"

namespace corvane {

// The tool call that asks for permission.
struct PermissionToolCall {
    std::string tool_call_id;
    std::string title;
    std::optional<ToolKind> tool_kind;
    std::optional<std::string> tool_name;
    nlohmann::json raw_input;  // the tool's input exactly as the agent sent it
    std::optional<std::string> purpose;
    std::optional<WorkflowAsk> workflow;  // only when the tool is "Workflow"

    bool operator==(PermissionToolCall const&) const = default;
};

// One choice an agent offers for a permission request; `kind` is the agent's own word for it.
struct PermissionOption {
    std::string option_id;
    std::string name;
    std::string kind;

    bool operator==(PermissionOption const&) const = default;
};

// An ask that waits for the person. Tagged by "kind".
struct PendingRequest {
    struct Permission {
        std::string request_id;  // "r-" and a new random id
        std::string at;
        PermissionToolCall tool_call;
        std::vector<PermissionOption> options;
        std::optional<std::string> subagent_id;
        std::optional<std::string> reason;
        bool operator==(Permission const&) const = default;
    };
    struct Question {
        std::string request_id;
        std::string at;
        std::optional<std::string> tool_call_id;
        std::string message;
        nlohmann::json requested_schema;  // exactly as sent; null when none came
        std::optional<std::string> subagent_id;
        bool operator==(Question const&) const = default;
    };

    using Kind = std::variant<Permission, Question>;
    Kind kind;

    bool operator==(PendingRequest const&) const = default;
};

// The person's answer to a permission request. Tagged by "outcome".
struct PermissionOutcome {
    struct Selected {
        std::string option_id;
        bool operator==(Selected const&) const = default;
    };
    struct Cancelled {
        bool operator==(Cancelled const&) const = default;
    };

    using Kind = std::variant<Selected, Cancelled>;
    Kind outcome;

    bool operator==(PermissionOutcome const&) const = default;
};

// The person's answer to a question. Tagged by "action".
struct QuestionAnswer {
    struct Accept {
        nlohmann::json content;  // an object of answer values
        bool operator==(Accept const&) const = default;
    };
    struct Decline {
        bool operator==(Decline const&) const = default;
    };
    struct Cancel {
        bool operator==(Cancel const&) const = default;
    };

    using Kind = std::variant<Accept, Decline, Cancel>;
    Kind action;

    bool operator==(QuestionAnswer const&) const = default;
};

// The answer recorded with an ask: written as the alternative it holds, with no tag of its own.
// Read by trying a question answer first, then a permission outcome.
struct AnswerResponse {
    std::variant<QuestionAnswer, PermissionOutcome> value;

    bool operator==(AnswerResponse const&) const = default;
};

}  // namespace corvane
