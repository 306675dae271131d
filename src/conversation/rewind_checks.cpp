// Whether a session may go back to a message now, and the agent connection a rewind talks to.
#include <utility>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "conversation/rewinds.hpp"
#include "git/session_folders.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/start/session_start.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/status.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

[[nodiscard]] CommandError not_pending(std::string_view text) {
    return CommandError::make(ErrorCode::NotPending, std::string(text));
}

// Names both causes because the places that use it do not find out which one applies;
// rewind_refusal does.
constexpr std::string_view too_late_text =
    "That message can't be rewound to now: Claude has started working again, or the conversation has changed since.";

}  // namespace

// Reads the slot without locking, so the caller must hold the supervisor's lock. The order decides
// which refusal is seen: what the agent cannot do at all comes first, then a rewind already
// running, then a session that is starting, loading or has messages waiting, and last whether the
// entry itself can be gone back to.
std::expected<RewindTarget, CommandError> rewind_check(SessionSlot const& slot, std::string const& entry_id) {
    auto const& adapter = adapter_for(slot.live.session.agent);
    if (!adapter.can_rewind())
        return std::unexpected(CommandError::make(
            ErrorCode::NotImplemented, fmt::format("{} cannot go back to an earlier message.", adapter.display_name())));
    if (slot.rewinding)
        return std::unexpected(
            CommandError::make(ErrorCode::Rewinding, "Wait for the rewind to finish, then send this."));
    // A load the dispatch has not yet taken in shows as the replay's insert cursor.
    if (slot.starting || slot.live.insert_cursor || !slot.queued_messages.empty())
        return std::unexpected(not_pending(too_late_text));
    if (auto target = rewind_targets(slot.live, entry_id)) return std::move(*target);
    return std::unexpected(rewind_refusal(slot));
}

// Picks the wording after a target was not found: a session at rest can only have changed, while a
// busy one is said to be working.
CommandError rewind_refusal(SessionSlot const& slot) {
    if (is_at_rest_now(slot.live))
        return not_pending("That message can't be rewound to now: the conversation has changed since.");
    return not_pending("That message can't be rewound to now: Claude has started working again.");
}

CommandError not_brought_back_error() { return CommandError::internal("The session could not be brought back."); }

// Has three outcomes: an error when the session or its folder cannot be had, an empty optional
// when the session exists but has no running agent, and otherwise a connection with its own
// reference. The folder is worked out first, so its error shows even when no process runs.
std::expected<std::optional<RewindConnection>, CommandError> find_session_for_rewind(SupervisorState& state,
                                                                                   std::string const& session_id) {
    SessionSlot const& slot = *TRY(find_session(state, session_id));
    auto folder = TRY(session_working_folder(slot.working_folder, slot.live.session, slot.cwd));
    if (slot.runner == nullptr || !slot.acp_id) return std::optional<RewindConnection>{};
    return std::optional<RewindConnection>(RewindConnection{*slot.acp_id, std::move(folder), slot.runner});
}

// Returns the running connection at once, or starts the process and waits for it. It takes the
// lock itself and may block up to the limit, so the caller must not hold the lock.
std::expected<RewindConnection, CommandError> connection_for_rewind(Supervisor& supervisor,
                                                                    std::string const& session_id,
                                                                    std::chrono::nanoseconds limit) {
    AgentId agent{};
    {
        auto state = supervisor.lock();
        if (auto found = TRY(find_session_for_rewind(*state, session_id))) return std::move(*found);
        SessionSlot& s = *TRY(find_session(*state, session_id));
        // Someone else brings the process up: its outcome is theirs to wait for.
        if (s.starting) return std::unexpected(not_pending(too_late_text));
        // As a restart prepares a bring-back: an emptied transcript is filled by the history the
        // agent repeats when the conversation loads.
        if (s.acp_id && s.live.entries.empty() && !s.live.insert_cursor) begin_replay(s.live, 0);
        // Set under the same lock as the checks above, so a second caller arriving now sees the
        // mark and does not start another process.
        s.starting = true;
        supervisor.session_changed(*state, s);
        // Copied out because the slot may not be touched once the lock is released.
        agent = s.live.session.agent;
    }
    auto program = runner_for_agent(supervisor, agent);
    if (!program) {
        // No start thread will run, so the start that was announced above is ended here with the
        // reason it failed.
        stop_session_process(supervisor, session_id, ProcessChange::Failed{program.error().message, program.error().not_ready});
        return std::unexpected(program.error());
    }
    start_session_thread(supervisor, session_id, agent, *program);

    // The start thread ends its start with a change of the session, which wakes this wait.
    auto const deadline = supervisor.clock().now() + limit;
    // Wakes can come from unrelated changes, so each round checks the slot again. The deadline was
    // fixed before the loop, and such wakes do not extend it.
    while (true) {
        EndSignal::Ticket seen{};
        {
            auto state = supervisor.lock();
            SessionSlot* slot = find_slot(*state, session_id);
            // A session removed during the start also leaves the loop; the lookup below then
            // reports it instead of waiting for the deadline.
            if (slot == nullptr || !slot->starting) {
                auto found = TRY(find_session_for_rewind(*state, session_id));
                // The start ended but left no connection or no conversation id, so it failed.
                if (!found) return std::unexpected(not_brought_back_error());
                return std::move(*found);
            }
            // Taken under the lock that covered the check of starting, so a change between the
            // unlock and the wait is not missed.
            seen = supervisor.session_change_ticket();
        }
        // Only this wait gives up; the start thread is not told to stop.
        if (supervisor.wait_for_session_change(seen, deadline) != WaitEnd::Ended)
            return std::unexpected(CommandError::internal("The session runner did not come back in time."));
    }
}

}  // namespace corvane
