#pragma once

// What only the page's commands use: the command error, the start and look requests, the
// argument readers with their failure texts, and the small reply records.

#include <optional>
#include <string>
#include <utility>

#include "model/enums.hpp"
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

    bool operator==(CommandError const&) const = default;
};

}  // namespace corvane
