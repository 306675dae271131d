/*
 * Maps an in-memory session to JSON and back through constexpr tables that pair each key with a
 * member pointer, so a struct and its text form are kept in step by hand. `session_text` writes
 * the whole `Session` into a fresh string, and `read_session` builds a new one or returns a
 * `json::ReadError`. `write_session_reference` first copies five members out through
 * `SessionReference::of` and then appends that smaller record to the caller's string. The
 * functions keep no state between calls, so they can be called in any order.
 */
#pragma once

// The record of one local agent session, what it was started from, and the short reference that
// names a session without its live state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "model/asks.hpp"
#include "model/background_work.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "model/shared_text.hpp"

namespace corvane {

// What a session was started from, tagged by "kind".
struct SessionOriginCard {
    std::string card_id{};
    // Left out of the text when absent, so an untitled card is told apart from one whose title is
    // an empty string.
    std::optional<std::string> card_title{};

    // `SessionOrigin` compares through `std::variant`, which compares the held values when both
    // sides hold the same alternative, so each alternative needs its own `==`.
    bool operator==(SessionOriginCard const&) const = default;

    static constexpr std::string_view json_tag = "card";
    static constexpr std::string_view json_name = "Card";
    // The table has to stand below the members: a static member's initializer sees only the names
    // declared before it.
    static constexpr auto json_fields = std::tuple{
        json::field("cardId", &SessionOriginCard::card_id),
        json::field("cardTitle", &SessionOriginCard::card_title, json::Presence::OmitWhenAbsent),
    };
};
// Has no members and no field table, so the tag is all it carries, and two of them are always
// equal.
struct SessionOriginTask {
    bool operator==(SessionOriginTask const&) const = default;

    static constexpr std::string_view json_tag = "task";
    static constexpr std::string_view json_name = "Task";
};

// Inherits the variant's constructors, so either alternative converts to it directly. The order of
// alternatives matters: a default-constructed origin holds the first one, a card with an empty
// `card_id`, not a task.
struct SessionOrigin : std::variant<SessionOriginCard, SessionOriginTask> {
    using variant::variant;
    using Card = SessionOriginCard;
    using Task = SessionOriginTask;

    static constexpr std::string_view json_tag_key = "kind";
    static constexpr std::string_view json_name = "SessionOrigin";
};

// 44 fields; the last two (`beside`, `side_waits`) are live state that is written but never read
// back, so a stored session reads 42 keys (its array form: 21 to 42 elements).
struct Session {
    std::string id{};
    std::string project_id{};
    std::optional<std::string> title{};
    std::string first_prompt{};
    SessionOrigin origin{};
    SessionState state{};
    // Kept as plain text, as `started_at` is; nothing in this record checks its format, and a new
    // record starts with both empty.
    std::string state_since{};
    std::optional<SetupStage> setup{};
    std::optional<std::string> waiting_for{};
    std::optional<Choice> model{};
    std::optional<std::string> asked_model{};
    std::optional<Choice> mode{};
    std::vector<PendingRequest> pending{};
    // Absent and empty differ: no message is written as null, an empty one as "". Copying a
    // session copies only a reference to these bytes, while its plain strings and vectors are
    // copied in full. Reading from text makes new bytes, so sharing does not survive a round trip.
    std::optional<SharedText> last_message{};  // shared with the message it is the text of, once that stops growing
    std::optional<StopReason> stop_reason{};
    std::optional<Outcome> outcome{};
    std::vector<SessionCard> cards{};
    std::vector<PullRequest> pull_requests{};
    std::vector<SessionArtifact> artifacts{};
    SessionFolder folder{};
    std::string started_at{};
    std::vector<Subagent> subagents{};
    std::vector<BackgroundCommand> background_commands{};
    std::vector<Workflow> workflows{};
    std::optional<std::string> backgroundable{};
    // These three flags are written even when false, whereas `restarting` and `restart_armed`
    // below are left out when false.
    bool free = false;
    bool standing_down = false;
    bool answering = false;
    std::optional<InterruptScope> interrupt{};
    AgentId agent = AgentId::ClaudeCode;
    std::vector<RepositoryStart> starts{};
    std::vector<CardWrite> written{};
    std::optional<RemoteControl> remote{};
    std::optional<Chrome> chrome{};
    bool restarting = false;
    bool restart_armed = false;
    std::vector<HeldCheckIn> checkins{};
    std::vector<std::string> rewindable{};
    std::uint64_t rewinds = 0;
    // Three states: absent leaves the key out, but false is still written, so it must not be
    // folded into a plain bool.
    std::optional<bool> landed{};
    std::optional<ContextUse> context{};
    std::vector<SessionTask> tasks{};
    std::vector<BesideKind> beside{};
    std::optional<std::string> side_waits{};

    // Compares the live fields too. A session with a non-empty `beside` that is written and read
    // back is therefore unequal to the original, because `beside` comes back empty.
    bool operator==(Session const&) const = default;

    static constexpr std::string_view json_name = "Session";
    // The order here sets the positions in the array form. `startedAt` is entry 21 and the last
    // one that must be present, which gives the lower bound of 21; `tasks` is entry 42. A new
    // stored field belongs between `tasks` and `beside`, with a way to be missing: placed earlier,
    // it would shift the elements of arrays already stored.
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Session::id),
        json::field("projectId", &Session::project_id),
        json::field("title", &Session::title, json::Presence::NullWhenAbsent),
        json::field("firstPrompt", &Session::first_prompt),
        json::field("origin", &Session::origin),
        json::field("state", &Session::state),
        json::field("stateSince", &Session::state_since),
        json::field("setup", &Session::setup, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("waitingFor", &Session::waiting_for, json::Presence::OmitWhenAbsent),
        json::field("model", &Session::model, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("askedModel", &Session::asked_model, json::Presence::OmitWhenAbsent),
        json::field("mode", &Session::mode, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("pending", &Session::pending),
        json::field("lastMessage", &Session::last_message, json::Presence::NullWhenAbsent),
        json::field("stopReason", &Session::stop_reason, json::Presence::NullWhenAbsent),
        json::field("outcome", &Session::outcome, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("cards", &Session::cards),
        json::field("pullRequests", &Session::pull_requests),
        json::field("artifacts", &Session::artifacts, json::ReadAs::Defaulted),
        json::field("folder", &Session::folder),
        json::field("startedAt", &Session::started_at),
        json::field("subagents", &Session::subagents, json::ReadAs::Defaulted),
        json::field("backgroundCommands", &Session::background_commands, json::ReadAs::Defaulted),
        json::field("workflows", &Session::workflows, json::Presence::OmitWhenEmpty),
        json::field("backgroundable", &Session::backgroundable, json::Presence::OmitWhenAbsent),
        json::field("free", &Session::free, json::ReadAs::Defaulted),
        json::field("standingDown", &Session::standing_down, json::ReadAs::Defaulted),
        json::field("answering", &Session::answering, json::ReadAs::Defaulted),
        json::field("interrupt", &Session::interrupt, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("agent", &Session::agent, json::ReadAs::Defaulted),
        json::field("starts", &Session::starts, json::ReadAs::Defaulted),
        json::field("written", &Session::written, json::ReadAs::Defaulted),
        json::field("remote", &Session::remote, json::Presence::OmitWhenAbsent),
        json::field("chrome", &Session::chrome, json::Presence::OmitWhenAbsent),
        json::field("restarting", &Session::restarting, json::Presence::OmitWhenFalse),
        json::field("restartArmed", &Session::restart_armed, json::Presence::OmitWhenFalse),
        json::field("checkins", &Session::checkins, json::Presence::OmitWhenEmpty),
        json::field("rewindable", &Session::rewindable, json::Presence::OmitWhenEmpty),
        json::field("rewinds", &Session::rewinds, json::Presence::OmitWhenZero),
        json::field("landed", &Session::landed, json::Presence::OmitWhenAbsent),
        json::field("context", &Session::context, json::Presence::OmitWhenAbsent),
        json::field("tasks", &Session::tasks, json::Presence::OmitWhenEmpty),
        json::field("beside", &Session::beside, json::Presence::OmitWhenEmpty, json::ReadAs::Never),
        json::field("sideWaits", &Session::side_waits, json::Presence::OmitWhenAbsent, json::ReadAs::Never),
    };
};

// A session named without its live state (the answer of `sessions_chrome_on` is a list of them).
// `origin` comes before `firstPrompt` here, the other way round from `Session`. Written only.
struct SessionReference {
    // `of` fills these members by position, so their order must match its list. `id` and
    // `project_id` are both strings: swapping them here alone would still compile but put each
    // value under the other's key.
    std::string id{};
    std::string project_id{};
    std::optional<std::string> title{};
    SessionOrigin origin{};
    std::string first_prompt{};

    // Copies the five values, so the result owns its strings and stays valid after the session
    // changes or is gone.
    [[nodiscard]] static SessionReference of(Session const& session);

    bool operator==(SessionReference const&) const = default;

    static constexpr std::string_view json_name = "SessionReference";
    // An absent title is written as null rather than left out, as in `Session`, so all five keys
    // are present in each reference.
    static constexpr auto json_fields = std::tuple{
        json::field("id", &SessionReference::id),
        json::field("projectId", &SessionReference::project_id),
        json::field("title", &SessionReference::title, json::Presence::NullWhenAbsent),
        json::field("origin", &SessionReference::origin),
        json::field("firstPrompt", &SessionReference::first_prompt),
    };
};

// Appends the session's reference to `out`; it never fails.
void write_session_reference(std::string& out, Session const& session);

// The text form of a session (the answer of `sessions_get`, and inside the session index).
[[nodiscard]] std::string session_text(Session const& session);
// Reads a stored session from a whole JSON text.
[[nodiscard]] std::expected<Session, json::ReadError> read_session(std::string_view text);

}  // namespace corvane
