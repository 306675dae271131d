#pragma once

// What only the page's commands use: the command error, the start and look requests, the
// argument readers with their failure texts, and the small reply records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "model/accounts.hpp"
#include "model/asks.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"
#include "model/page_records.hpp"
#include "model/project_views.hpp"
#include "model/readiness.hpp"

namespace corvane {

// The short kebab-case code of a command error, chosen by the code that fails.
enum class ErrorCode : std::uint8_t {
    NotFound,
    NotPending,
    NotImplemented,
    Internal,
    Invalid,
    RunnerUnavailable,
    NoWorkspace,
    FolderBusy,
    GithubUnavailable,
    FilesUncertain,
    Rewinding,
    RemoteCommand,
    PlaceUnset,
    CardBusy,
    Git,       // a git or GitHub command-line failure
    Declined,  // the person did not confirm a switch
    HooksOff,  // Claude Code's settings turn hooks off
};

template <>
struct EnumStrings<ErrorCode> {
    static constexpr std::string_view type_name = "ErrorCode";
    static constexpr EnumReading read = EnumReading::WrittenOnly;
    static constexpr auto names = std::to_array<std::string_view>(
        {"not-found", "not-pending", "not-implemented", "internal", "invalid", "runner-unavailable", "no-workspace",
         "folder-busy", "github-unavailable", "files-uncertain", "rewinding", "remote-command", "place-unset",
         "card-busy", "git", "declined", "hooks-off"});
};
constexpr auto json_strings(ErrorCode) { return EnumStrings<ErrorCode>::names; }

// The error of every command: always a code and a sentence for the person; the session it
// concerns and the status of an agent that is not ready only when they apply.
struct CommandError {
    ErrorCode code = ErrorCode::Internal;
    std::string message;
    std::optional<std::string> session_id;
    std::optional<AgentStatus> not_ready;

    [[nodiscard]] static CommandError make(ErrorCode code, std::string message) {
        return CommandError{code, std::move(message), std::nullopt, std::nullopt};
    }
    [[nodiscard]] static CommandError not_found(std::string message) {
        return make(ErrorCode::NotFound, std::move(message));
    }
    [[nodiscard]] static CommandError internal(std::string message) {
        return make(ErrorCode::Internal, std::move(message));
    }
    [[nodiscard]] static CommandError invalid(std::string message) {
        return make(ErrorCode::Invalid, std::move(message));
    }
    [[nodiscard]] CommandError with_session(std::string id) && {
        session_id = std::move(id);
        return std::move(*this);
    }
    [[nodiscard]] CommandError with_not_ready(AgentStatus status) && {
        not_ready = std::move(status);
        return std::move(*this);
    }

    // Travels as a value form, so its members reach the page in key order: code, message,
    // notReady, sessionId.
    static constexpr std::string_view json_name = "CommandError";
    static constexpr auto json_fields = std::tuple{
        json::field("code", &CommandError::code),
        json::field("message", &CommandError::message),
        json::field("notReady", &CommandError::not_ready, json::Presence::OmitWhenAbsent),
        json::field("sessionId", &CommandError::session_id, json::Presence::OmitWhenAbsent),
    };

    bool operator==(CommandError const&) const = default;
};

// The JSON object a failed command is rejected with (the value form; `json::dump` spells it).
[[nodiscard]] nlohmann::json command_error_to_json(CommandError const& error);

// One repository chosen for a new session, with the branch to start from.
struct StartRepository {
    std::string id;
    std::optional<std::string> branch;

    static constexpr std::string_view json_name = "StartRepository";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &StartRepository::id),
        json::field("branch", &StartRepository::branch, json::Presence::OmitWhenAbsent),
    };

    bool operator==(StartRepository const&) const = default;
};

// The `req` argument of `sessions_start`.
struct StartSession {
    std::string project_id;
    std::string project_name;
    std::optional<std::string> organisation;
    std::optional<std::string> card_id;
    std::optional<std::string> card_title;
    std::string prompt;
    std::vector<MessageImage> images;
    std::optional<std::string> model;
    std::optional<std::string> mode;
    std::optional<AgentId> agent;
    bool in_working_folder = false;
    std::optional<std::vector<StartRepository>> repositories;
    std::optional<bool> remote;
    std::optional<bool> chrome;
    std::optional<bool> in_checkout;
    bool anyway = false;
    bool when_free = false;

    // Required: projectId, projectName, prompt. In the array form cardId, model and mode must
    // have their element (null reads as none); the other optional fields may be cut off.
    static constexpr std::string_view json_name = "StartSession";
    static constexpr auto json_fields = std::tuple{
        json::field("projectId", &StartSession::project_id),
        json::field("projectName", &StartSession::project_name),
        json::field("organisation", &StartSession::organisation, json::Presence::OmitWhenAbsent),
        json::field("cardId", &StartSession::card_id, json::Presence::NullWhenAbsent),
        json::field("cardTitle", &StartSession::card_title, json::Presence::OmitWhenAbsent),
        json::field("prompt", &StartSession::prompt),
        json::field("images", &StartSession::images, json::Presence::OmitWhenEmpty),
        json::field("model", &StartSession::model, json::Presence::NullWhenAbsent),
        json::field("mode", &StartSession::mode, json::Presence::NullWhenAbsent),
        json::field("agent", &StartSession::agent, json::Presence::OmitWhenAbsent),
        json::field("inWorkingFolder", &StartSession::in_working_folder, json::Presence::OmitWhenFalse),
        json::field("repositories", &StartSession::repositories, json::Presence::OmitWhenAbsent),
        json::field("remote", &StartSession::remote, json::Presence::OmitWhenAbsent),
        json::field("chrome", &StartSession::chrome, json::Presence::OmitWhenAbsent),
        json::field("inCheckout", &StartSession::in_checkout, json::Presence::OmitWhenAbsent),
        json::field("anyway", &StartSession::anyway, json::Presence::OmitWhenFalse),
        json::field("whenFree", &StartSession::when_free, json::Presence::OmitWhenFalse),
    };

    bool operator==(StartSession const&) const = default;
};

// The `look` argument of `redraw_session`: the widths to measure at, and the prompt that asks for
// the findings to be fixed (they take the place of the first "{findings}" in it).
struct LookAsk {
    std::vector<std::uint32_t> widths;
    std::string fix;

    static constexpr std::string_view json_name = "LookAsk";
    static constexpr auto json_fields = std::tuple{
        json::field("widths", &LookAsk::widths),
        json::field("fix", &LookAsk::fix),
    };

    bool operator==(LookAsk const&) const = default;
};

// ---- Replies ----

struct BranchesReply {
    std::vector<BranchItem> branches;
    bool reached = false;
    RepositoryView repository;

    static constexpr std::string_view json_name = "BranchesReply";
    static constexpr auto json_fields = std::tuple{
        json::field("branches", &BranchesReply::branches),
        json::field("reached", &BranchesReply::reached),
        json::field("repository", &BranchesReply::repository),
    };
};

struct RunnerReply {
    std::vector<AgentStatus> agents;
    std::optional<AgentId> default_agent;
    GitHubToolState github = GitHubToolState::Checking;
    GitToolState git = GitToolState::Checking;
    RateLimits limits;
    std::vector<AgentId> installable;

    static constexpr std::string_view json_name = "RunnerReply";
    static constexpr auto json_fields = std::tuple{
        json::field("agents", &RunnerReply::agents),
        json::field("defaultAgent", &RunnerReply::default_agent, json::Presence::NullWhenAbsent),
        json::field("github", &RunnerReply::github),
        json::field("git", &RunnerReply::git),
        json::field("limits", &RunnerReply::limits),
        json::field("installable", &RunnerReply::installable),
    };
};

struct ClearLandedReply {
    std::uint64_t cleared = 0;
    std::vector<std::string> unreached;

    static constexpr std::string_view json_name = "ClearLandedReply";
    static constexpr auto json_fields = std::tuple{
        json::field("cleared", &ClearLandedReply::cleared),
        json::field("unreached", &ClearLandedReply::unreached),
    };
};

struct ChangesReply {
    ChangeScope scope = ChangeScope::Uncommitted;
    std::vector<RepositoryChanges> repositories;

    static constexpr std::string_view json_name = "ChangesReply";
    static constexpr auto json_fields = std::tuple{
        json::field("scope", &ChangesReply::scope),
        json::field("repositories", &ChangesReply::repositories),
    };
};

struct CommandOutput {
    std::string text;
    bool cut = false;  // the text was cut short

    static constexpr std::string_view json_name = "CommandOutput";
    static constexpr auto json_fields = std::tuple{
        json::field("text", &CommandOutput::text),
        json::field("cut", &CommandOutput::cut, json::Presence::OmitWhenFalse),
    };
};

// ---- Reading the page's arguments ----

// Why an argument did not read. The page receives `text()` as a JSON string, not as a command error.
struct ArgumentError {
    std::string key;
    std::string command;
    std::string reason;

    // "invalid args `{key}` for command `{command}`: {reason}"
    [[nodiscard]] std::string text() const;

    bool operator==(ArgumentError const&) const = default;
};

namespace detail {
template <class T>
struct is_optional_arg : std::false_type {};
template <class T>
struct is_optional_arg<std::optional<T>> : std::true_type {};
}  // namespace detail

// Reads the member `key` of the call's payload as a T. A missing member is refused with
// "command {} missing required key {}", except for an optional T, which reads it as none (so does
// null). Other failures carry the reader's own text ("invalid type: ..., expected a string").
template <class T>
[[nodiscard]] std::expected<T, ArgumentError> read_arg(std::string_view command, std::string_view key,
                                                       nlohmann::json const& payload) {
    auto fail = [&](std::string reason) {
        return std::unexpected(ArgumentError{std::string(key), std::string(command), std::move(reason)});
    };
    auto const member = payload.is_object() ? payload.find(key) : payload.end();
    if (member == payload.end()) {
        if constexpr (detail::is_optional_arg<T>::value)
            return T{};
        else
            return fail("command " + std::string(command) + " missing required key " + std::string(key));
    }
    auto read = json::from_value<T>(*member);
    if (!read)
        return fail(std::move(read.error().message));
    return std::move(*read);
}

// The readers of the argument types the commands share.
[[nodiscard]] std::expected<std::string, ArgumentError> read_string_arg(std::string_view command,
                                                                        std::string_view key,
                                                                        nlohmann::json const& payload);
[[nodiscard]] std::expected<RewindWhat, ArgumentError> read_rewind_what_arg(std::string_view command,
                                                                            std::string_view key,
                                                                            nlohmann::json const& payload);
[[nodiscard]] std::expected<SessionsIn, ArgumentError> read_sessions_in_arg(std::string_view command,
                                                                            std::string_view key,
                                                                            nlohmann::json const& payload);
[[nodiscard]] std::expected<ChangeScope, ArgumentError> read_change_scope_arg(std::string_view command,
                                                                              std::string_view key,
                                                                              nlohmann::json const& payload);
// An object or an array; the "action" tag must be a string.
[[nodiscard]] std::expected<QuestionAnswer, ArgumentError> read_question_answer_arg(std::string_view command,
                                                                                    std::string_view key,
                                                                                    nlohmann::json const& payload);
[[nodiscard]] std::expected<StartSession, ArgumentError> read_start_session_arg(std::string_view command,
                                                                                std::string_view key,
                                                                                nlohmann::json const& payload);
// Absent or null: none.
[[nodiscard]] std::expected<std::optional<LookAsk>, ArgumentError> read_look_ask_arg(std::string_view command,
                                                                                     std::string_view key,
                                                                                     nlohmann::json const& payload);
[[nodiscard]] std::expected<std::optional<WindowAccount>, ArgumentError> read_window_account_arg(
    std::string_view command, std::string_view key, nlohmann::json const& payload);
[[nodiscard]] std::expected<std::vector<MessageImage>, ArgumentError> read_images_arg(std::string_view command,
                                                                                      std::string_view key,
                                                                                      nlohmann::json const& payload);

}  // namespace corvane
