#pragma once

// Changes of a session pushed to the page (`SessionEvent`, tagged by "type", written only), and
// the records of the notice events.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "model/page_records.hpp"
#include "model/session.hpp"
#include "model/side_chat_state.hpp"
#include "model/transcript_entry.hpp"

namespace corvane {

struct SessionEvent {
    struct SessionChanged {  // "session": the whole record follows
        Session session;
        bool operator==(SessionChanged const&) const = default;
    };
    // The text an entry's new text adds after its previous text, and where it starts, counted
    // in UTF-16 code units as the page's strings count. Set by transcript building when an
    // entry only grew; never part of the full form (only of the short "entry-text" form).
    struct AppendedText {
        std::string text;
        std::uint64_t from = 0;
        bool operator==(AppendedText const&) const = default;
    };
    struct Entry {  // "entry": an entry was added or replaced
        std::string session_id;
        TranscriptEntry entry;
        std::optional<std::string> subagent_id;
        std::optional<std::string> before;
        std::optional<std::string> after;
        std::optional<AppendedText> appended;  // not written in the full form
        bool operator==(Entry const&) const = default;
    };
    struct EntryRemoved {  // "entry-removed"
        std::string session_id;
        std::string entry_id;
        std::optional<std::string> subagent_id;
        bool operator==(EntryRemoved const&) const = default;
    };
    struct Removed {  // "removed": the session was removed
        std::string session_id;
        bool operator==(Removed const&) const = default;
    };
    struct Commands {  // "commands": the session's slash commands changed
        std::string session_id;
        std::vector<SlashCommand> commands;
        bool operator==(Commands const&) const = default;
    };
    struct Notice {  // "notice": an ask waits, a turn ended or failed
        std::string session_id;
        std::string project_id;
        NoticeKind kind = NoticeKind::Ask;
        std::string at;
        bool side = false;  // the notice concerns the session's side chat
        bool operator==(Notice const&) const = default;
    };
    struct Runner {  // "runner": the agents' state changed
        bool operator==(Runner const&) const = default;
    };
    struct Limits {  // "limits": the rate limits changed
        RateLimits limits;
        bool operator==(Limits const&) const = default;
    };
    struct Side {  // "side": the session's side chat changed
        std::string session_id;
        SideChat side;
        bool operator==(Side const&) const = default;
    };

    using Type = std::variant<SessionChanged, Entry, EntryRemoved, Removed, Commands, Notice, Runner, Limits, Side>;
    Type type;

    bool operator==(SessionEvent const&) const = default;
};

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

    bool operator==(SessionNotice const&) const = default;
};

// One element of the `sessions:asks-unseen` payload.
struct UnseenAskProject {
    std::string project_id;
    std::optional<std::string> organisation;  // the organisation's id

    bool operator==(UnseenAskProject const&) const = default;
};

}  // namespace corvane
