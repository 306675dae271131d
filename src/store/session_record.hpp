#pragma once
// Small operations on the session model that several subsystems share.

#include <string>
#include <string_view>

#include "model/accounts.hpp"
#include "model/readiness.hpp"
#include "model/session.hpp"

namespace corvane {

// A fresh record for a side chat of `source`: what identifies the conversation and its setting
// (id, project, title, first prompt, origin, models, mode, folder, start, agent, starts) is kept;
// its course is cleared and it is "finished" since `now`.
[[nodiscard]] Session derive_session_record(Session const& source, std::string now);

// The reason code of a not-ready status ("no-runner", "too-old", ...).
[[nodiscard]] std::string not_ready_reason(NotReady const& reason);

// Whether "account" or "account/organisation" names the window account; an account without an
// organisation matches any organisation part.
[[nodiscard]] bool matches_slash_key(WindowAccount const& account, std::string_view key);

}  // namespace corvane
