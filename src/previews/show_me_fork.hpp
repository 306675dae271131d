#pragma once
// Opening the Show me fork: a second process of the session's agent that continues the session's
// conversation from where it stands, may only read and write its one scratch file, and is guarded
// by a PreToolUse hook over that file (so Claude Code's hooks must be on). It is opened with the
// fork module's steps, the same ones a side chat takes; only its start differs.
//
//   auto reply = start_redraw(supervisor, std::move(ask), show_me_fork_opener());

#include <cstdint>

#include "agents/runner_spec.hpp"
#include "previews/show_me.hpp"

namespace corvane {

// Every start forks the session's conversation afresh; the fork never reopens a conversation of
// its own.
inline constexpr std::uint8_t show_me_fork_kind = 1;

// The fork's start: a fork of the session's conversation, read-only through the one-file hook.
[[nodiscard]] RunnerSpec show_me_runner_start(ShowMeForkOptions const& options);

// The opener of the running program. Failures: `fork_session`'s errors as they are; "hooks-off"
// with the hooks check's sentence; "not-implemented" when the opening request cannot be built;
// "runner-unavailable" "The session runner did not start: {}"; the text of a failed opening
// exchange (also when the run was stopped meanwhile).
[[nodiscard]] ShowMeForkOpener show_me_fork_opener();

}  // namespace corvane
