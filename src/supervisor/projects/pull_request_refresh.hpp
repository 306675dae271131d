#pragma once
// A session's pull requests read again from GitHub and stored on the session when they changed.
// gh runs without the lock; the session is looked up again afterwards.
//
//   if (auto list = refresh_pull_requests(supervisor, id)) use(*list);   // none: the session is gone

#include <optional>
#include <string>
#include <vector>

#include "model/cards.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

// The new list (stored only when it differs), or nothing when the session or its folder is gone.
[[nodiscard]] std::optional<std::vector<PullRequest>> refresh_pull_requests(Supervisor& supervisor,
                                                                            std::string const& session_id);

}  // namespace corvane
