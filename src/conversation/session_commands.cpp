/*
 * Copies the agent's command list while the supervisor's lock is held, so the caller owns a vector
 * that later changes to the session cannot touch.
 */
#include "conversation/session_commands.hpp"

#include "supervisor/supervisor.hpp"

namespace corvane {

std::expected<std::vector<SlashCommand>, CommandError> session_commands(Supervisor& supervisor,
                                                                        std::string const& session_id) {
    auto state = supervisor.lock();
    SessionSlot const* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    return slot->live.agent_commands;
}

}  // namespace corvane
