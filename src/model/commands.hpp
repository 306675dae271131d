#pragma once

// What only the page's commands use: the command error, the start and look requests, the
// argument readers with their failure texts, and the small reply records.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    bool operator==(CommandError const&) const = default;
};

// One repository chosen for a new session, with the branch to start from.
struct StartRepository {
    std::string id;
    std::optional<std::string> branch;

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

    bool operator==(StartSession const&) const = default;
};

// The `look` argument of `redraw_session`: the widths to measure at, and the prompt that asks for
// the findings to be fixed (they take the place of the first "{findings}" in it).
struct LookAsk {
    std::vector<std::uint32_t> widths;
    std::string fix;

    bool operator==(LookAsk const&) const = default;
};

// ---- Replies ----

struct BranchesReply {
    std::vector<BranchItem> branches;
    bool reached = false;
    RepositoryView repository;
};

struct RunnerReply {
    std::vector<AgentStatus> agents;
    std::optional<AgentId> default_agent;
    GitHubToolState github = GitHubToolState::Checking;
    GitToolState git = GitToolState::Checking;
    RateLimits limits;
    std::vector<AgentId> installable;
};

struct ClearLandedReply {
    std::uint64_t cleared = 0;
    std::vector<std::string> unreached;
};

struct ChangesReply {
    ChangeScope scope = ChangeScope::Uncommitted;
    std::vector<RepositoryChanges> repositories;
};

struct CommandOutput {
    std::string text;
    bool cut = false;  // the text was cut short
};

}  // namespace corvane
