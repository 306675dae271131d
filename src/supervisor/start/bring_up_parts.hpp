#pragma once
// What the two bring-ups of a session's agent share (a new session's, worktree_start.cpp, and an
// existing one's, start_session_thread.cpp): the agent's spec, the Corvane entry it is offered, the
// version line, the slot read before anything starts and the old process stopped. Included by the
// start's own files only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/runner_spec.hpp"
#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;

namespace start_parts {

// Why a start has no agent: the message the transcript shows, and the agent's readiness when that
// is the reason.
struct Failure {
    std::string message;
    std::optional<AgentStatus> readiness;
};

[[nodiscard]] Failure failure_of(CommandError error);

[[nodiscard]] RunnerSpec spec_for(Supervisor& supervisor, std::string const& session_id, AgentId agent);

struct McpChoice {
    nlohmann::json entry;
    bool configured = false;
    std::optional<std::string> name;
    std::optional<WindowAccount> account;
};

[[nodiscard]] McpChoice mcp_choice(Supervisor& supervisor, AgentId agent, std::optional<WindowAccount> account,
                                   std::filesystem::path const& folder);

void log_runner_version(Supervisor& supervisor, std::string const& session_id, AgentId agent);

// Takes the session's old process out under the lock and stops it after.
void stop_previous_runner(Supervisor& supervisor, std::string const& session_id);

// What the bring-up reads from the slot before it starts anything.
struct SlotView {
    SessionFolder folder;
    std::optional<WindowAccount> account;
    bool chrome_wish = false;
    std::optional<std::string> asked_model;
    std::optional<std::string> asked_mode;
};

// None when the session is gone.
[[nodiscard]] std::optional<SlotView> view_slot(Supervisor& supervisor, std::string const& session_id);

[[nodiscard]] std::vector<std::filesystem::path> additional_folders(SessionFolder const& folder,
                                                                    std::filesystem::path const& working);

void note_entry_name(SessionSlot& slot, nlohmann::json const& entry);

}  // namespace start_parts
}  // namespace corvane
