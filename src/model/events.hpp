#pragma once

// Changes of a session pushed to the page (`SessionEvent`, tagged by "type", written only), and
// the records of the notice events.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "model/page_records.hpp"
#include "model/session.hpp"
#include "model/side_chat_state.hpp"
#include "model/transcript_entry.hpp"

namespace corvane {

namespace session_event {

// "session": the session's record changed; the whole record follows.
struct SessionChanged {
    static constexpr std::string_view json_tag = "session";
    static constexpr std::string_view json_name = "Session";
    Session session;
    static constexpr auto json_fields = std::tuple{json::field("session", &SessionChanged::session)};
    bool operator==(SessionChanged const&) const = default;
};

// The text an entry's new text adds after its previous text, and where it starts, counted in UTF-16
// code units as the page's strings count. Set by transcript building when an entry only grew; it
// travels only in the short "entry-text" form, never in the full form.
struct AppendedText {
    std::string text;
    std::uint64_t from = 0;
    bool operator==(AppendedText const&) const = default;
};

// The text of a Message that grows chunk by chunk, shared between the live transcript and the
// events of its chunks: each piece holds one appended text and points at the pieces before it, so
// an event keeps the whole text without copying it. The text is put together only when a window
// needs the full form of the event.
struct TextPiece {
    std::shared_ptr<TextPiece const> before;
    std::string text;
    std::size_t size = 0;  // bytes of the whole text up to the end of this piece

    TextPiece(std::shared_ptr<TextPiece const> earlier, std::string piece);
    TextPiece(TextPiece const&) = delete;
    TextPiece& operator=(TextPiece const&) = delete;
    ~TextPiece();  // lets go of a long chain without recursing once per piece
};

// The whole text a chain of pieces stands for.
[[nodiscard]] std::string text_of_pieces(TextPiece const& last);
// The same, into `out`, whose room is kept: a caller that builds long texts again and again (the
// store writer, every 2 s while a message grows) reuses one buffer instead of taking and giving
// back tens of megabytes each time.
void text_of_pieces_into(TextPiece const& last, std::string& out);

// "entry": an entry of the session's transcript, or of one of its subagents', was added or replaced.
struct Entry {
    static constexpr std::string_view json_tag = "entry";
    static constexpr std::string_view json_name = "Entry";
    std::string session_id;
    TranscriptEntry entry;  // in the text form, tag "kind" first
    std::optional<std::string> subagent_id;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<AppendedText> appended;  // not in the table: never written in the full form
    // When set, `entry` is a Message whose text is left out here: its text is these pieces, put
    // together by `with_full_text` when the full form is written.
    std::shared_ptr<TextPiece const> grown_text{};
    static constexpr auto json_fields = std::tuple{
        json::field("sessionId", &Entry::session_id),
        json::field("entry", &Entry::entry),
        json::field("subagentId", &Entry::subagent_id, json::Presence::OmitWhenAbsent),
        json::field("before", &Entry::before, json::Presence::OmitWhenAbsent),
        json::field("after", &Entry::after, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Entry const&) const = default;
};

struct EntryRemoved {
    static constexpr std::string_view json_tag = "entry-removed";
    static constexpr std::string_view json_name = "EntryRemoved";
    std::string session_id;
    std::string entry_id;
    std::optional<std::string> subagent_id;
    static constexpr auto json_fields = std::tuple{
        json::field("sessionId", &EntryRemoved::session_id),
        json::field("entryId", &EntryRemoved::entry_id),
        json::field("subagentId", &EntryRemoved::subagent_id, json::Presence::OmitWhenAbsent),
    };
    bool operator==(EntryRemoved const&) const = default;
};

struct Removed {
    static constexpr std::string_view json_tag = "removed";
    static constexpr std::string_view json_name = "Removed";
    std::string session_id;
    static constexpr auto json_fields = std::tuple{json::field("sessionId", &Removed::session_id)};
    bool operator==(Removed const&) const = default;
};

// The session's slash commands changed.
struct Commands {
    static constexpr std::string_view json_tag = "commands";
    static constexpr std::string_view json_name = "Commands";
    std::string session_id;
    std::vector<SlashCommand> commands;
    static constexpr auto json_fields = std::tuple{
        json::field("sessionId", &Commands::session_id),
        json::field("commands", &Commands::commands),
    };
    bool operator==(Commands const&) const = default;
};

// An ask waits, a turn ended or failed; `side` when it concerns the side chat.
struct Notice {
    static constexpr std::string_view json_tag = "notice";
    static constexpr std::string_view json_name = "Notice";
    std::string session_id;
    std::string project_id;
    NoticeKind kind = NoticeKind::Ask;
    std::string at;
    bool side = false;
    static constexpr auto json_fields = std::tuple{
        json::field("sessionId", &Notice::session_id),
        json::field("projectId", &Notice::project_id),
        json::field("kind", &Notice::kind),
        json::field("at", &Notice::at),
        json::field("side", &Notice::side, json::Presence::OmitWhenFalse),
    };
    bool operator==(Notice const&) const = default;
};

// The agents' state that `sessions_runner` answers changed.
struct Runner {
    static constexpr std::string_view json_tag = "runner";
    static constexpr std::string_view json_name = "Runner";
    bool operator==(Runner const&) const = default;
};

struct Limits {
    static constexpr std::string_view json_tag = "limits";
    static constexpr std::string_view json_name = "Limits";
    RateLimits limits;
    static constexpr auto json_fields = std::tuple{json::field("limits", &Limits::limits)};
    bool operator==(Limits const&) const = default;
};

// The session's side chat changed.
struct Side {
    static constexpr std::string_view json_tag = "side";
    static constexpr std::string_view json_name = "Side";
    std::string session_id;
    SideChat side;
    static constexpr auto json_fields = std::tuple{
        json::field("sessionId", &Side::session_id),
        json::field("side", &Side::side),
    };
    bool operator==(Side const&) const = default;
};

}  // namespace session_event

// A change of a session pushed to every window. Tagged by "type"; written only.
struct SessionEvent
    : std::variant<session_event::SessionChanged, session_event::Entry, session_event::EntryRemoved,
                   session_event::Removed, session_event::Commands, session_event::Notice, session_event::Runner,
                   session_event::Limits, session_event::Side> {
    using variant::variant;
    using SessionChanged = session_event::SessionChanged;
    using Entry = session_event::Entry;
    using AppendedText = session_event::AppendedText;
    using TextPiece = session_event::TextPiece;
    using EntryRemoved = session_event::EntryRemoved;
    using Removed = session_event::Removed;
    using Commands = session_event::Commands;
    using Notice = session_event::Notice;
    using Runner = session_event::Runner;
    using Limits = session_event::Limits;
    using Side = session_event::Side;

    static constexpr std::string_view json_name = "SessionEvent";
    static constexpr std::string_view json_tag_key = "type";
};

// The event with a grown Message's text put back into its entry (the event itself when it has none).
[[nodiscard]] SessionEvent with_full_text(SessionEvent const& event);

// The text form of an event, as the windows receive it; fails only on a path that is not UTF-8.
[[nodiscard]] std::expected<std::string, json::WriteError> write_session_event(SessionEvent const& event);

// One element of the `sessions:notices` payload.
struct SessionNotice {
    std::string session_id;
    bool side = false;
    NoticeKind kind = NoticeKind::Ask;
    std::string at;
    std::string session;  // a short text naming the session
    std::string project_id;
    std::optional<std::string> project;
    std::optional<Organisation> organisation;

    static constexpr std::string_view json_name = "SessionNotice";
    static constexpr auto json_fields = std::tuple{
        json::field("sessionId", &SessionNotice::session_id),
        json::field("side", &SessionNotice::side, json::Presence::OmitWhenFalse),
        json::field("kind", &SessionNotice::kind),
        json::field("at", &SessionNotice::at),
        json::field("session", &SessionNotice::session),
        json::field("projectId", &SessionNotice::project_id),
        json::field("project", &SessionNotice::project, json::Presence::NullWhenAbsent),
        json::field("organisation", &SessionNotice::organisation, json::Presence::NullWhenAbsent),
    };

    bool operator==(SessionNotice const&) const = default;
};

// One element of the `sessions:asks-unseen` payload.
struct UnseenAskProject {
    std::string project_id;
    std::optional<std::string> organisation;  // the organisation's id

    static constexpr std::string_view json_name = "UnseenAskProject";
    static constexpr auto json_fields = std::tuple{
        json::field("projectId", &UnseenAskProject::project_id),
        json::field("organisation", &UnseenAskProject::organisation, json::Presence::NullWhenAbsent),
    };

    bool operator==(UnseenAskProject const&) const = default;
};

}  // namespace corvane
