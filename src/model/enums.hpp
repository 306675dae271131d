#pragma once

// Every plain enumeration of the session model: a closed list of values, each written as one
// lower-case string. The position of a value in its list is its number; the string tables below
// keep the declaration order, which the unknown-variant texts and the adapter table rely on.
//
// `EnumStrings<E>` is the one table per enumeration; `wire_string(e)` gives a value's string and
// `enum_from_string<E>(s)` matches a string byte for byte (no other spelling or case). The JSON
// engine finds the same table through `json_strings(E)`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// Whether an enumeration is ever read back. Written-only enumerations have no reader.
enum class EnumReading : std::uint8_t { Read, WrittenOnly };

template <class E>
struct EnumStrings;  // specialised once per enumeration below

template <class E>
[[nodiscard]] constexpr std::string_view wire_string(E value) {
    return EnumStrings<E>::names[static_cast<std::size_t>(value)];
}

template <class E>
[[nodiscard]] constexpr std::optional<E> enum_from_string(std::string_view text) {
    auto const& names = EnumStrings<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

template <class E>
inline constexpr std::size_t enum_count = EnumStrings<E>::names.size();

#define CORVANE_ENUM_STRINGS(Type, reading, ...)                                          \
    template <>                                                                           \
    struct EnumStrings<Type> {                                                            \
        static constexpr std::string_view type_name = #Type;                              \
        static constexpr EnumReading read = EnumReading::reading;                         \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});      \
    };                                                                                    \
    constexpr auto json_strings(Type) { return EnumStrings<Type>::names; }                \
    static_assert(true)


// ---- The transcript and its entries ----

enum class Role : std::uint8_t { Person, Claude };
CORVANE_ENUM_STRINGS(Role, Read, "person", "claude");

enum class Via : std::uint8_t { DecideRun, Watch, Mod, SideChat, TheSession };
CORVANE_ENUM_STRINGS(Via, Read, "decide-run", "watch", "mod", "side-chat", "the-session");

enum class ToolKind : std::uint8_t { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
CORVANE_ENUM_STRINGS(ToolKind, Read, "read", "edit", "delete", "move", "search", "execute",
                     "think", "fetch", "switch_mode", "other");

enum class ToolStatus : std::uint8_t { Pending, InProgress, Completed, Failed };
CORVANE_ENUM_STRINGS(ToolStatus, Read, "pending", "in_progress", "completed", "failed");

enum class CompactionStatus : std::uint8_t { InProgress, Completed, Failed, Cancelled };
CORVANE_ENUM_STRINGS(CompactionStatus, Read, "in_progress", "completed", "failed", "cancelled");

enum class CommandEnd : std::uint8_t { Finished, Failed, Stopped };
CORVANE_ENUM_STRINGS(CommandEnd, Read, "finished", "failed", "stopped");

enum class SwitchLine : std::uint8_t { Model, Mode, Chrome };
CORVANE_ENUM_STRINGS(SwitchLine, Read, "model", "mode", "chrome");

enum class SubagentState : std::uint8_t { Running, Idle, Done, Failed, Stopped };
CORVANE_ENUM_STRINGS(SubagentState, Read, "running", "idle", "done", "failed", "stopped");

enum class CorvaneAct : std::uint8_t { Claimed, Released, Filed, Updated, Commented };
CORVANE_ENUM_STRINGS(CorvaneAct, Read, "claimed", "released", "filed", "updated", "commented");

// ---- The session record and its parts ----

enum class SessionState : std::uint8_t { Waiting, Review, Working, Finished };
CORVANE_ENUM_STRINGS(SessionState, Read, "waiting", "review", "working", "finished");

enum class SetupStage : std::uint8_t { Folder, Runner, Waiting };
CORVANE_ENUM_STRINGS(SetupStage, Read, "folder", "runner", "waiting");

enum class InterruptScope : std::uint8_t { Turn, Main, All };
CORVANE_ENUM_STRINGS(InterruptScope, Read, "turn", "main", "all");

enum class BesideKind : std::uint8_t { SideChat, ShowMe };
CORVANE_ENUM_STRINGS(BesideKind, WrittenOnly, "side-chat", "show-me");

enum class StopReason : std::uint8_t { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled, Failed };
CORVANE_ENUM_STRINGS(StopReason, Read, "end_turn", "max_tokens", "max_turn_requests", "refusal",
                     "cancelled", "failed");

enum class PullRequestState : std::uint8_t { Draft, Open, Merged, Closed };
CORVANE_ENUM_STRINGS(PullRequestState, Read, "draft", "open", "merged", "closed");

enum class TaskStatus : std::uint8_t { Pending, InProgress, Completed };
CORVANE_ENUM_STRINGS(TaskStatus, Read, "pending", "in_progress", "completed");

enum class WorkflowAgentState : std::uint8_t { Running, Done, Failed };
CORVANE_ENUM_STRINGS(WorkflowAgentState, Read, "running", "done", "failed");

enum class OutcomeKind : std::uint8_t { Result, NeedsInput, Failed };
CORVANE_ENUM_STRINGS(OutcomeKind, Read, "result", "needs_input", "failed");

// ---- Agents, projects and the store ----

// The position also selects the agent's adapter: 0 Claude Code, 1 Codex, 2 opencode, 3 GitHub Copilot, 4 Kiro.
enum class AgentId : std::uint8_t { ClaudeCode, Codex, Opencode, Copilot, Kiro };
CORVANE_ENUM_STRINGS(AgentId, Read, "claude-code", "codex", "opencode", "copilot", "kiro");

enum class SessionsIn : std::uint8_t { Copy, Checkout };
CORVANE_ENUM_STRINGS(SessionsIn, Read, "copy", "checkout");

enum class RepositorySource : std::uint8_t { Github, Local };
CORVANE_ENUM_STRINGS(RepositorySource, Read, "github", "local");

enum class RemoteKind : std::uint8_t { Github, Other, None };
CORVANE_ENUM_STRINGS(RemoteKind, Read, "github", "other", "none");

enum class McpServerState : std::uint8_t { Connected, Pending, Failed, NeedsAuth, Disabled };
CORVANE_ENUM_STRINGS(McpServerState, WrittenOnly, "connected", "pending", "failed", "needs-auth",
                     "disabled");

// ---- Commands, answers and other records ----

enum class RewindWhat : std::uint8_t { Conversation, Files, Both };
CORVANE_ENUM_STRINGS(RewindWhat, Read, "conversation", "files", "both");

enum class ChangeScope : std::uint8_t { Uncommitted, Branch };
CORVANE_ENUM_STRINGS(ChangeScope, Read, "uncommitted", "branch");

enum class ChangeStatus : std::uint8_t { Modified, Added, Deleted, Renamed };
CORVANE_ENUM_STRINGS(ChangeStatus, WrittenOnly, "modified", "added", "deleted", "renamed");

enum class Renderer : std::uint8_t { Views, Page };
CORVANE_ENUM_STRINGS(Renderer, Read, "views", "page");

enum class NoticeKind : std::uint8_t { Ask, Done, Failed };
CORVANE_ENUM_STRINGS(NoticeKind, WrittenOnly, "ask", "done", "failed");

enum class GitHubToolState : std::uint8_t { Checking, Ready, Missing, SignedOut };
CORVANE_ENUM_STRINGS(GitHubToolState, WrittenOnly, "checking", "ready", "missing", "signed-out");

enum class GitToolState : std::uint8_t { Checking, Ready, Missing };
CORVANE_ENUM_STRINGS(GitToolState, WrittenOnly, "checking", "ready", "missing");

enum class ListenerKind : std::uint8_t { Web, Service };
CORVANE_ENUM_STRINGS(ListenerKind, WrittenOnly, "web", "service");

enum class RestartWhen : std::uint8_t { Now, Waits, Armed };
CORVANE_ENUM_STRINGS(RestartWhen, WrittenOnly, "now", "waits", "armed");

#undef CORVANE_ENUM_STRINGS

}  // namespace corvane
