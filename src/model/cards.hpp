#pragma once

// What a session holds about the world around its conversation: the service's cards, pull requests,
// artifacts, its folder, the agent's tasks and slash commands, context use, the remote-control and
// Chrome switches, and the result of a rewind.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/accounts.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"

namespace corvane {

struct SessionCard {
    std::string project_id;
    std::string card_id;
    bool holding = false;
    bool filed = false;
    std::optional<CorvaneAct> last_act;
    std::string at;
    bool watching = false;
    std::optional<std::uint64_t> watched_to;
    std::optional<std::string> claim_note;

    bool operator==(SessionCard const&) const = default;
};

struct CardWrite {
    std::string project_id;
    std::string card_id;
    std::optional<std::uint64_t> version;
    std::optional<std::string> comment_id;

    bool operator==(CardWrite const&) const = default;
};

struct PullRequest {
    std::string id;
    GitHubName repository;
    std::uint64_t number = 0;
    std::string title;
    PullRequestState state{};
    std::string url;
    std::optional<std::string> base;
    std::optional<std::string> merge_commit;
    std::optional<std::string> head_commit;

    bool operator==(PullRequest const&) const = default;
};

// The short form a session's changes record holds under `pr`.
struct PullRequestSummary {
    std::uint64_t number = 0;
    bool draft = false;

    bool operator==(PullRequestSummary const&) const = default;
};

struct SessionArtifact {
    std::string artifact_id;
    std::string title;
    std::string url;

    bool operator==(SessionArtifact const&) const = default;
};

struct FolderRepository {
    std::string id;
    std::string name;

    bool operator==(FolderRepository const&) const = default;
};

struct SessionFolder {
    std::optional<std::string> name;
    std::optional<std::string> branch;
    std::vector<FolderRepository> repositories;
    std::string display_path;
    bool in_checkout = false;

    bool operator==(SessionFolder const&) const = default;
};

struct SessionTask {
    std::string content;
    TaskStatus status{};

    bool operator==(SessionTask const&) const = default;
};

struct SlashCommand {
    std::string name;
    std::string description;
    std::optional<std::string> hint;

    bool operator==(SlashCommand const&) const = default;
};

struct ContextUse {
    std::uint64_t used = 0;
    std::uint64_t size = 0;

    bool operator==(ContextUse const&) const = default;
};

struct Chrome {
    bool on = false;
    bool switching = false;

    bool operator==(Chrome const&) const = default;
};

struct RemoteControl {
    struct Off {
        bool operator==(Off const&) const = default;
    };
    struct TurningOn {
        bool operator==(TurningOn const&) const = default;
    };
    struct On {
        std::string url;
        bool operator==(On const&) const = default;
    };
    struct TurningOff {
        std::string url;
        bool operator==(TurningOff const&) const = default;
    };
    struct Refused {
        bool policy = false;
        std::optional<std::string> words;
        bool operator==(Refused const&) const = default;
    };
    struct Stopped {
        std::optional<std::string> words;
        bool operator==(Stopped const&) const = default;
    };

    std::variant<Off, TurningOn, On, TurningOff, Refused, Stopped> value;

    bool operator==(RemoteControl const&) const = default;
};

struct Rewound {
    std::string entry_id;
    std::string text;
    std::vector<MessageImage> images;
    std::uint64_t restored = 0;
    std::vector<std::string> skipped;
    bool handed_back = false;

    bool operator==(Rewound const&) const = default;
};

// Where one repository of the session started: the kind of remote its branch has, the branch, the
// commit, and the notes of the git code that made it.
struct RepositoryStart {
    std::string repository;
    RemoteKind remote{};
    std::optional<std::string> branch;
    std::string commit;
    std::optional<std::string> gone;
    std::optional<std::string> unfetched;
    bool local = false;

    bool operator==(RepositoryStart const&) const = default;
};

struct FilesRewound {
    std::vector<std::string> inside;
    std::vector<std::string> memory;
    std::vector<std::string> outside;

    bool operator==(FilesRewound const&) const = default;
};

}  // namespace corvane
