#pragma once

// The record of one local agent session, what it was started from, and the short reference that
// names a session without its live state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/asks.hpp"
#include "model/background_work.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"

namespace corvane {

struct SessionOrigin {
    struct Card {
        std::string card_id;
        std::optional<std::string> card_title;
        bool operator==(Card const&) const = default;
    };
    struct Task {
        bool operator==(Task const&) const = default;
    };

    std::variant<Card, Task> value;

    bool operator==(SessionOrigin const&) const = default;
};

// 44 fields; the last two (`beside`, `side_waits`) are live state that is written but never read back.
struct Session {
    std::string id;
    std::string project_id;
    std::optional<std::string> title;
    std::string first_prompt;
    SessionOrigin origin;
    SessionState state{};
    std::string state_since;
    std::optional<SetupStage> setup;
    std::optional<std::string> waiting_for;
    std::optional<Choice> model;
    std::optional<std::string> asked_model;
    std::optional<Choice> mode;
    std::vector<PendingRequest> pending;
    std::optional<std::string> last_message;
    std::optional<StopReason> stop_reason;
    std::optional<Outcome> outcome;
    std::vector<SessionCard> cards;
    std::vector<PullRequest> pull_requests;
    std::vector<SessionArtifact> artifacts;
    SessionFolder folder;
    std::string started_at;
    std::vector<Subagent> subagents;
    std::vector<BackgroundCommand> background_commands;
    std::vector<Workflow> workflows;
    std::optional<std::string> backgroundable;
    bool free = false;
    bool standing_down = false;
    bool answering = false;
    std::optional<InterruptScope> interrupt;
    AgentId agent{};
    std::vector<RepositoryStart> starts;
    std::vector<CardWrite> written;
    std::optional<RemoteControl> remote;
    std::optional<Chrome> chrome;
    bool restarting = false;
    bool restart_armed = false;
    std::vector<HeldCheckIn> checkins;
    std::vector<std::string> rewindable;
    std::uint64_t rewinds = 0;
    std::optional<bool> landed;
    std::optional<ContextUse> context;
    std::vector<SessionTask> tasks;
    std::vector<BesideKind> beside;
    std::optional<std::string> side_waits;

    bool operator==(Session const&) const = default;
};

}  // namespace corvane
