// The account each window is signed in with, as the page and the shell report it.
#include <utility>

#include <fmt/format.h>

#include "supervisor/supervisor.hpp"
#include "supervisor/readiness/window_readiness.hpp"

namespace corvane {

namespace {

// Returns a copy, so the caller can compare it later without holding the lock.
[[nodiscard]] std::optional<WindowAccount> entry_of(Supervisor& supervisor, std::string const& label) {
    auto state = supervisor.lock();
    auto const found = state->window_accounts.find(label);
    if (found == state->window_accounts.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// Stores the account, or forgets the window's entry when there is none, and tells the windows only
// if the entry or the account that applies to the window changed. Reporting the same account twice
// publishes nothing.
void window_account(Supervisor& supervisor, std::string const& label, std::optional<WindowAccount> account) {
    auto const applied_before = supervisor.account_for_window(label);
    auto const entry_before = entry_of(supervisor, label);
    {
        auto state = supervisor.lock();
        if (!account) {
            state->window_accounts.erase(label);
        } else {
            // The organisations live on by name only; the stored account keeps none of them.
            auto const organisations = std::exchange(account->organisations, {});
            for (auto const& organisation : organisations)
                state->organisation_names.insert_or_assign(organisation.id, organisation.name);
            // Written after the list, so the name given with the chosen organisation wins over one
            // from the list.
            if (account->organisation)
                state->organisation_names.insert_or_assign(account->organisation->id, account->organisation->name);
            state->window_accounts.insert_or_assign(label, *account);
            if (label == "main" && !state->agents.own_corvane_account) {
                // Set only while empty, so a later account in the main window does not replace it.
                // Account "u1" in organisation "o9" is kept as "u1/o9", without an organisation as
                // "u1".
                state->agents.own_corvane_account =
                    account->organisation ? fmt::format("{}/{}", account->id, account->organisation->id) : account->id;
                // Hands the lock over, so `state` must not be used after this.
                supervisor.save_agents_and_unlock(std::move(state));
            }
        }
    }
    auto const applied_after = supervisor.account_for_window(label);
    auto const entry_after = entry_of(supervisor, label);
    if (applied_before == applied_after && entry_before == entry_after) return;
    supervisor.host().publish_session_event(SessionEvent::Runner{});
}

}  // namespace corvane
