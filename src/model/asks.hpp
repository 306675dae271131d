#pragma once

// Asks and answers: a permission request or question that waits for the person, the tool call
// and options of a permission request, and the person's answers.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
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

    static constexpr std::string_view json_name = "PermissionToolCall";
    static constexpr auto json_fields = std::tuple{
        json::field("toolCallId", &PermissionToolCall::tool_call_id),
        json::field("title", &PermissionToolCall::title),
        json::field("toolKind", &PermissionToolCall::tool_kind, json::Presence::NullWhenAbsent),
        json::field("toolName", &PermissionToolCall::tool_name, json::Presence::NullWhenAbsent),
        json::field("rawInput", &PermissionToolCall::raw_input),
        json::field("purpose", &PermissionToolCall::purpose, json::Presence::OmitWhenAbsent),
        json::field("workflow", &PermissionToolCall::workflow, json::Presence::OmitWhenAbsent),
    };
    bool operator==(PermissionToolCall const&) const = default;
};

// One choice an agent offers for a permission request; `kind` is the agent's own word for it.
struct PermissionOption {
    std::string option_id;
    std::string name;
    std::string kind;

    static constexpr std::string_view json_name = "PermissionOption";
    static constexpr auto json_fields = std::tuple{
        json::field("optionId", &PermissionOption::option_id),
        json::field("name", &PermissionOption::name),
        json::field("kind", &PermissionOption::kind),
    };
    bool operator==(PermissionOption const&) const = default;
};

// The options of an agent's permission request, from the request's parameters. An agent's request
// goes on without options when its "options" member is missing or not a list, or when any option
// does not read.
[[nodiscard]] std::vector<PermissionOption> permission_options_of_request(nlohmann::json const& params);

namespace pending_request {
struct Permission {
    std::string request_id;  // "r-" and a new random id
    std::string at;
    PermissionToolCall tool_call;
    std::vector<PermissionOption> options;
    std::optional<std::string> subagent_id;
    std::optional<std::string> reason;

    static constexpr std::string_view json_tag = "permission";
    static constexpr std::string_view json_name = "Permission";
    static constexpr auto json_fields = std::tuple{
        json::field("requestId", &Permission::request_id),
        json::field("at", &Permission::at),
        json::field("toolCall", &Permission::tool_call),
        json::field("options", &Permission::options),
        json::field("subagentId", &Permission::subagent_id, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("reason", &Permission::reason, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Permission const&) const = default;
};
struct Question {
    std::string request_id;
    std::string at;
    std::optional<std::string> tool_call_id;
    std::string message;
    nlohmann::json requested_schema;  // exactly as sent; null when none came
    std::optional<std::string> subagent_id;

    static constexpr std::string_view json_tag = "question";
    static constexpr std::string_view json_name = "Question";
    static constexpr auto json_fields = std::tuple{
        json::field("requestId", &Question::request_id),
        json::field("at", &Question::at),
        json::field("toolCallId", &Question::tool_call_id, json::Presence::NullWhenAbsent),
        json::field("message", &Question::message),
        json::field("requestedSchema", &Question::requested_schema),
        json::field("subagentId", &Question::subagent_id, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
    };
    bool operator==(Question const&) const = default;
};
}  // namespace pending_request

// An ask that waits for the person, tagged by "kind".
struct PendingRequest : std::variant<pending_request::Permission, pending_request::Question> {
    using variant::variant;
    using Permission = pending_request::Permission;
    using Question = pending_request::Question;

    [[nodiscard]] std::string const& request_id() const {
        return std::visit([](auto const& ask) -> std::string const& { return ask.request_id; },
                          static_cast<variant const&>(*this));
    }

    static constexpr std::string_view json_tag_key = "kind";
    static constexpr std::string_view json_name = "PendingRequest";
    static constexpr bool json_number_tags = true;
};

namespace permission_outcome {
struct Selected {
    std::string option_id;

    static constexpr std::string_view json_tag = "selected";
    static constexpr std::string_view json_name = "Selected";
    static constexpr auto json_fields = std::tuple{json::field("optionId", &Selected::option_id)};
    bool operator==(Selected const&) const = default;
};
struct Cancelled {
    static constexpr std::string_view json_tag = "cancelled";
    static constexpr std::string_view json_name = "Cancelled";
    bool operator==(Cancelled const&) const = default;
};
}  // namespace permission_outcome

// The person's answer to a permission request, tagged by "outcome".
struct PermissionOutcome : std::variant<permission_outcome::Selected, permission_outcome::Cancelled> {
    using variant::variant;
    using Selected = permission_outcome::Selected;
    using Cancelled = permission_outcome::Cancelled;

    static constexpr std::string_view json_tag_key = "outcome";
    static constexpr std::string_view json_name = "PermissionOutcome";
    static constexpr bool json_number_tags = true;
};

namespace question_answer {
struct Accept {
    nlohmann::json content = nlohmann::json::object();  // the answer values by name

    static constexpr std::string_view json_tag = "accept";
    static constexpr std::string_view json_name = "Accept";
    static constexpr auto json_fields = std::tuple{json::custom_field<json::ObjectValueCodec>("content", &Accept::content)};
    bool operator==(Accept const&) const = default;
};
struct Decline {
    static constexpr std::string_view json_tag = "decline";
    static constexpr std::string_view json_name = "Decline";
    bool operator==(Decline const&) const = default;
};
struct Cancel {
    static constexpr std::string_view json_tag = "cancel";
    static constexpr std::string_view json_name = "Cancel";
    bool operator==(Cancel const&) const = default;
};
}  // namespace question_answer

// The person's answer to a question, tagged by "action".
struct QuestionAnswer : std::variant<question_answer::Accept, question_answer::Decline, question_answer::Cancel> {
    using variant::variant;
    using Accept = question_answer::Accept;
    using Decline = question_answer::Decline;
    using Cancel = question_answer::Cancel;

    static constexpr std::string_view json_tag_key = "action";
    static constexpr std::string_view json_name = "QuestionAnswer";
    static constexpr bool json_number_tags = true;
};

// The answer recorded with an ask: written as the answer it holds, with no tag of its own; read by
// trying a question answer first, then a permission outcome.
struct AnswerResponse : std::variant<QuestionAnswer, PermissionOutcome> {
    using variant::variant;

    static constexpr std::string_view json_untagged = "AnswerResponse";
};

}  // namespace corvane
