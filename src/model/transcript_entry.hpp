/*
 * Holds a transcript entry as a variant with one plain struct per kind, and declares the read that
 * turns a whole file into a list of them. In JSON an entry is one object whose `kind` names the
 * struct by its `json_tag`; the struct's `json_fields` table maps the remaining keys. The
 * variant's own methods reach the two strings all kinds have in common, so callers that need just
 * those do not have to visit. An element of the list is as large as the largest kind, which is why
 * big or seldom set parts sit behind `json::Held` or `json::Boxed`.
 */
#pragma once

// One entry of a session's transcript: what the person and the agent said, tool calls, answers
// to asks, errors, notices, messages between peers, compactions, restarts, background commands,
// workflows and switches. Tagged by "kind"; the 21 kinds keep their declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "model/asks.hpp"
#include "model/background_work.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "model/shared_text.hpp"

namespace corvane {

namespace entry {
// The first kind in the variant, so a default-constructed `TranscriptEntry` is one of these: a
// message by the person with an empty id and empty text. It has to stay default-constructible for
// that.
struct Message {
    std::string id;
    Role role = Role::Person;
    // While a second copy of the entry is alive, an append first makes a text of its own and
    // leaves the other's alone; with one holder left it writes in place.
    SharedText text;  // copies of the entry share it
    std::string at;
    bool queued = false;
    bool joined = false;
    bool unread = false;
    std::optional<Via> via;
    // Text read with the key `images` comes out with `pictures` when written again. Dropping the
    // second key would leave the images of files not yet rewritten unread.
    std::vector<MessageImage> images;  // written under "pictures", read under either key
    std::vector<NamedImage> named;
    std::optional<Ending> ending;
    std::optional<std::string> agent_id;
    std::optional<std::string> follows;

    // The value of `kind` in the file: `{"kind":"message",...}` picks this struct. It must differ
    // from the tags of the other kinds, and changing it leaves files already written with a tag
    // that no struct claims.
    static constexpr std::string_view json_tag = "message";
    static constexpr std::string_view json_name = "Message";
    // The key need not match the member's name, as `agentId` for `agent_id`. A member without a
    // row is not saved and has its initial value after a read. With `OmitWhenEmpty` a missing list
    // and an empty one are the same state.
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Message::id),
        json::field("role", &Message::role),
        json::field("text", &Message::text),
        json::field("at", &Message::at),
        json::field("queued", &Message::queued),
        json::field("joined", &Message::joined, json::Presence::OmitWhenFalse),
        json::field("unread", &Message::unread, json::Presence::OmitWhenFalse),
        json::field("via", &Message::via, json::Presence::NullWhenAbsent),
        json::field("pictures", &Message::images, json::Presence::OmitWhenEmpty, json::read_key("images")),
        json::field("named", &Message::named, json::Presence::OmitWhenEmpty),
        json::field("ending", &Message::ending, json::Presence::OmitWhenAbsent),
        json::field("agentId", &Message::agent_id, json::Presence::OmitWhenAbsent),
        json::field("follows", &Message::follows, json::Presence::OmitWhenAbsent),
    };
    // Compares member by member, lists element by element and in order. A new member joins the
    // comparison without a change here, so one that has no row in the table makes an entry differ
    // from itself after a write and a read, once it is set.
    bool operator==(Message const&) const = default;
};
// A later entry with the same id takes this one's place, which lets a call stored as pending give
// way to one with a later status. A fresh id would leave both in the transcript.
struct Tool {
    std::string id;
    std::string title;
    std::optional<ToolKind> tool_kind;
    std::optional<std::string> tool_name;
    ToolStatus status = ToolStatus::Pending;
    // Written as `[]` when empty, while an empty `changes` leaves its key out.
    std::vector<std::string> locations;
    std::string at;
    std::optional<std::string> skill;
    std::optional<std::string> purpose;
    bool background = false;
    FileChangeList changes;
    json::Boxed<CheckIn> checkin;  // seldom set: kept apart

    static constexpr std::string_view json_tag = "tool";
    static constexpr std::string_view json_name = "Tool";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Tool::id),
        json::field("title", &Tool::title),
        json::field("toolKind", &Tool::tool_kind, json::Presence::NullWhenAbsent),
        json::field("toolName", &Tool::tool_name, json::Presence::NullWhenAbsent),
        json::field("status", &Tool::status),
        json::field("locations", &Tool::locations),
        json::field("at", &Tool::at),
        json::field("skill", &Tool::skill, json::Presence::OmitWhenAbsent),
        json::field("purpose", &Tool::purpose, json::Presence::OmitWhenAbsent),
        json::field("background", &Tool::background, json::Presence::OmitWhenFalse),
        json::field("changes", &Tool::changes, json::Presence::OmitWhenEmpty),
        json::field("checkin", &Tool::checkin, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Tool const&) const = default;
};
struct Corvane {
    std::string id;
    CorvaneAct act = CorvaneAct::Claimed;
    std::string project_id;
    std::optional<std::string> card_id;
    std::optional<std::string> status;
    std::optional<std::string> title;
    std::optional<std::string> note;
    // Seldom set: kept apart.
    json::Boxed<std::string> status_reason;
    // An unset list and an empty one differ here: the row leaves the key out for an unset list
    // only, so one that is set but empty is written as `[]`.
    json::Boxed<std::vector<std::string>> fields_set;
    json::Boxed<std::string> comment;
    bool ok = false;
    std::string at;

    static constexpr std::string_view json_tag = "corvane";
    static constexpr std::string_view json_name = "Corvane";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Corvane::id),
        json::field("act", &Corvane::act),
        json::field("projectId", &Corvane::project_id),
        json::field("cardId", &Corvane::card_id, json::Presence::NullWhenAbsent),
        json::field("status", &Corvane::status, json::Presence::NullWhenAbsent),
        json::field("title", &Corvane::title, json::Presence::NullWhenAbsent),
        json::field("note", &Corvane::note, json::Presence::NullWhenAbsent),
        json::field("statusReason", &Corvane::status_reason, json::Presence::OmitWhenAbsent),
        json::field("fieldsSet", &Corvane::fields_set, json::Presence::OmitWhenAbsent),
        json::field("comment", &Corvane::comment, json::Presence::OmitWhenAbsent),
        json::field("ok", &Corvane::ok),
        json::field("at", &Corvane::at),
    };
    bool operator==(Corvane const&) const = default;
};
struct Answer {
    std::string id;
    // Not optional, unlike the boxed parts of other kinds: its row has no mark, so the request
    // goes into the file with the answer and need not be looked up elsewhere.
    json::Held<PendingRequest> request;  // large: kept apart, so every entry is smaller
    AnswerResponse response;
    std::string at;

    static constexpr std::string_view json_tag = "answer";
    static constexpr std::string_view json_name = "Answer";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Answer::id),
        json::field("request", &Answer::request),
        json::field("response", &Answer::response),
        json::field("at", &Answer::at),
    };
    bool operator==(Answer const&) const = default;
};
// The smallest error in the file has `kind`, `id`, `text` and `at`. `not_ready` and `turn` do not
// depend on each other, so an entry can have both, one or neither.
struct Error {
    std::string id;
    std::string text;
    std::string at;
    json::Boxed<AgentStatus> not_ready;  // a whole status, its reason folded in (seldom set: kept apart)
    bool turn = false;  // the error that ended the agent's turn

    static constexpr std::string_view json_tag = "error";
    static constexpr std::string_view json_name = "Error";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Error::id),
        json::field("text", &Error::text),
        json::field("at", &Error::at),
        json::field("notReady", &Error::not_ready, json::Presence::OmitWhenAbsent),
        json::field("turn", &Error::turn, json::Presence::OmitWhenFalse),
    };
    bool operator==(Error const&) const = default;
};
// The text is a plain `std::string`, so copying the entry copies it, unlike a `Message`, whose
// copies share theirs.
struct Prompt {
    std::string id;
    std::string text;
    std::string at;

    static constexpr std::string_view json_tag = "prompt";
    static constexpr std::string_view json_name = "Prompt";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Prompt::id),
        json::field("text", &Prompt::text),
        json::field("at", &Prompt::at),
    };
    bool operator==(Prompt const&) const = default;
};
// Has a field for the receiver and none for the sender; `Received` and `Report` are the other way
// round, with `from` in place of `to`.
struct Sent {
    std::string id;
    Peer to;
    std::string text;
    std::string at;

    static constexpr std::string_view json_tag = "sent";
    static constexpr std::string_view json_name = "Sent";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Sent::id),
        json::field("to", &Sent::to),
        json::field("text", &Sent::text),
        json::field("at", &Sent::at),
    };
    bool operator==(Sent const&) const = default;
};
// Has the same members as `Report`. The tag tells the two apart in the file and the variant's
// index does in memory, so entries of the two kinds are unequal even when all their members match.
struct Received {
    std::string id;
    Peer from;
    std::string text;
    std::string at;

    static constexpr std::string_view json_tag = "received";
    static constexpr std::string_view json_name = "Received";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Received::id),
        json::field("from", &Received::from),
        json::field("text", &Received::text),
        json::field("at", &Received::at),
    };
    bool operator==(Received const&) const = default;
};
struct Report {
    std::string id;
    Peer from;
    std::string text;
    std::string at;

    static constexpr std::string_view json_tag = "report";
    static constexpr std::string_view json_name = "Report";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Report::id),
        json::field("from", &Report::from),
        json::field("text", &Report::text),
        json::field("at", &Report::at),
    };
    bool operator==(Report const&) const = default;
};
// The members after `at` do not depend on each other: the type allows several to be set, or none.
// Their keys are left out when unset or empty, so the smallest entry is
// `{"kind":"unprompted","id":"u1","at":"..."}`.
struct Unprompted {
    std::string id;
    std::string at;
    std::vector<MarkedMonitor> monitors;
    bool beside = false;
    std::optional<std::string> origin;
    bool event = false;
    bool checkin = false;  // a check-in was due
    std::optional<std::string> artifact;
    bool schedule = false;
    json::Boxed<MarkedTask> task;  // seldom set: kept apart

    static constexpr std::string_view json_tag = "unprompted";
    static constexpr std::string_view json_name = "Unprompted";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Unprompted::id),
        json::field("at", &Unprompted::at),
        json::field("monitors", &Unprompted::monitors, json::Presence::OmitWhenEmpty),
        json::field("beside", &Unprompted::beside, json::Presence::OmitWhenFalse),
        json::field("origin", &Unprompted::origin, json::Presence::OmitWhenAbsent),
        json::field("event", &Unprompted::event, json::Presence::OmitWhenFalse),
        json::field("checkin", &Unprompted::checkin, json::Presence::OmitWhenFalse),
        json::field("artifact", &Unprompted::artifact, json::Presence::OmitWhenAbsent),
        json::field("schedule", &Unprompted::schedule, json::Presence::OmitWhenFalse),
        json::field("task", &Unprompted::task, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Unprompted const&) const = default;
};
// `subagent_id` is separate from `id` so that several entries can speak of one subagent. Using the
// subagent's id as the entry's id would make each new entry replace the one before.
struct Teammate {
    std::string id;
    std::string subagent_id;
    SubagentState state = SubagentState::Running;
    std::string text;
    std::string at;

    static constexpr std::string_view json_tag = "teammate";
    static constexpr std::string_view json_name = "Teammate";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Teammate::id),
        json::field("subagentId", &Teammate::subagent_id),
        json::field("state", &Teammate::state),
        json::field("text", &Teammate::text),
        json::field("at", &Teammate::at),
    };
    bool operator==(Teammate const&) const = default;
};
struct Interrupted {
    std::string id;
    bool workflow = false;
    std::string at;

    static constexpr std::string_view json_tag = "interrupted";
    static constexpr std::string_view json_name = "Interrupted";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Interrupted::id),
        json::field("workflow", &Interrupted::workflow, json::Presence::OmitWhenFalse),
        json::field("at", &Interrupted::at),
    };
    bool operator==(Interrupted const&) const = default;
};
// Starts as in progress with no summary. Storing another entry under the same id replaces this
// one, so the outcome can stand in for the start instead of following it.
struct Compaction {
    std::string id;
    CompactionStatus status = CompactionStatus::InProgress;
    std::string at;
    std::optional<std::string> summary;

    static constexpr std::string_view json_tag = "compaction";
    static constexpr std::string_view json_name = "Compaction";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Compaction::id),
        json::field("status", &Compaction::status),
        json::field("at", &Compaction::at),
        json::field("summary", &Compaction::summary, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Compaction const&) const = default;
};
// Has just the two strings that `TranscriptEntry::id` and `at` read. `Restarted` has the same
// shape, so in the file the tag is all that separates them.
struct Cleared {
    std::string id;
    std::string at;

    static constexpr std::string_view json_tag = "cleared";
    static constexpr std::string_view json_name = "Cleared";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Cleared::id),
        json::field("at", &Cleared::at),
    };
    bool operator==(Cleared const&) const = default;
};
struct Restarted {
    std::string id;
    std::string at;

    static constexpr std::string_view json_tag = "restarted";
    static constexpr std::string_view json_name = "Restarted";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Restarted::id),
        json::field("at", &Restarted::at),
    };
    bool operator==(Restarted const&) const = default;
};
struct RestartCancelled {
    std::string id;
    // Written as `[]` when empty, since the row has no `OmitWhenEmpty`.
    std::vector<BesideWork> work;  // what ran beside the turn
    std::string at;

    static constexpr std::string_view json_tag = "restartcancelled";
    static constexpr std::string_view json_name = "RestartCancelled";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &RestartCancelled::id),
        json::field("work", &RestartCancelled::work),
        json::field("at", &RestartCancelled::at),
    };
    bool operator==(RestartCancelled const&) const = default;
};
// Not the `Continued` of `store_records.hpp`, which sits in `corvane` itself and has other fields;
// inside `namespace entry` the plain name means this one. All five strings are written, empty or
// not.
struct Continued {
    std::string id;
    std::string from;  // the session whose side chat was continued
    std::string name;  // the side chat's name
    std::string seen_at;
    std::string at;

    static constexpr std::string_view json_tag = "continued";
    static constexpr std::string_view json_name = "Continued";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Continued::id),
        json::field("from", &Continued::from),
        json::field("name", &Continued::name),
        json::field("seenAt", &Continued::seen_at),
        json::field("at", &Continued::at),
    };
    bool operator==(Continued const&) const = default;
};
struct Command {
    std::string id;
    std::string command;
    std::optional<std::string> purpose;
    // Starts as `Finished`, so whoever builds the entry for a command that ended another way has
    // to set it; nothing flags a forgotten one.
    CommandEnd end = CommandEnd::Finished;
    bool by_person = false;
    std::optional<std::string> output_file;
    std::string at;
    std::optional<MonitorEnd> monitor;

    static constexpr std::string_view json_tag = "command";
    static constexpr std::string_view json_name = "Command";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Command::id),
        json::field("command", &Command::command),
        json::field("purpose", &Command::purpose, json::Presence::OmitWhenAbsent),
        json::field("end", &Command::end),
        json::field("byPerson", &Command::by_person, json::Presence::OmitWhenFalse),
        json::field("outputFile", &Command::output_file, json::Presence::OmitWhenAbsent),
        json::field("at", &Command::at),
        json::field("monitor", &Command::monitor, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Command const&) const = default;
};
// `description` and `phases` are written even when empty, yet a file without those keys still
// reads, giving an empty text and an empty list.
struct Workflow {
    std::string id;
    std::string name;
    std::string description;
    CommandEnd end = CommandEnd::Finished;
    bool by_person = false;
    std::uint32_t agents = 0;
    // Milliseconds need the 64 bits: 32 would run over after 4,294,967,295 ms, a little under 50
    // days.
    std::uint64_t ran_ms = 0;
    // Unset is not zero: a count of 0 is written as `"tokens":0`, while an unset one leaves the
    // key out.
    std::optional<std::uint64_t> tokens;
    std::vector<WorkflowPhaseEnd> phases;
    std::optional<WorkflowPhaseEnd> unphased;
    std::string at;

    static constexpr std::string_view json_tag = "workflow";
    static constexpr std::string_view json_name = "Workflow";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Workflow::id),
        json::field("name", &Workflow::name),
        json::field("description", &Workflow::description, json::ReadAs::Defaulted),
        json::field("end", &Workflow::end),
        json::field("byPerson", &Workflow::by_person, json::Presence::OmitWhenFalse),
        json::field("agents", &Workflow::agents),
        json::field("ranMs", &Workflow::ran_ms),
        json::field("tokens", &Workflow::tokens, json::Presence::OmitWhenAbsent),
        json::field("phases", &Workflow::phases, json::ReadAs::Defaulted),
        json::field("unphased", &Workflow::unphased, json::Presence::OmitWhenAbsent),
        json::field("at", &Workflow::at),
    };
    bool operator==(Workflow const&) const = default;
};
// The type does not tie `what` to `to`, so set both together: with `what` forgotten, the entry
// says `Model` whatever choice `to` holds.
struct Switch {
    std::string id;
    SwitchLine what = SwitchLine::Model;
    Choice to;
    Role by = Role::Person;
    std::string at;

    static constexpr std::string_view json_tag = "switch";
    static constexpr std::string_view json_name = "Switch";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Switch::id),
        json::field("what", &Switch::what),
        json::field("to", &Switch::to),
        json::field("by", &Switch::by),
        json::field("at", &Switch::at),
    };
    bool operator==(Switch const&) const = default;
};
// A `description` that is set but empty is not the same as an unset one: the two entries compare
// unequal.
struct Notice {
    std::string id;
    std::string title;
    std::optional<std::string> description;
    std::string at;

    static constexpr std::string_view json_tag = "notice";
    static constexpr std::string_view json_name = "Notice";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Notice::id),
        json::field("title", &Notice::title),
        json::field("description", &Notice::description, json::Presence::OmitWhenAbsent),
        json::field("at", &Notice::at),
    };
    bool operator==(Notice const&) const = default;
};
}  // namespace entry

// `index()` follows the order of this list: `Message` is 0, `Tool` 1, `Notice` 20. A new kind
// needs a struct with a tag of its own and the strings `id` and `at`, a place in this list and an
// alias below. A large member added to one kind costs memory for all of them: a reserve for 1,000
// entries asks for 1,000 times `sizeof(TranscriptEntry)`, whatever kinds they turn out to be.
struct TranscriptEntry : std::variant<entry::Message, entry::Tool, entry::Corvane, entry::Answer, entry::Error, entry::Prompt, entry::Sent, entry::Received, entry::Report, entry::Unprompted, entry::Teammate, entry::Interrupted, entry::Compaction, entry::Cleared, entry::Restarted, entry::RestartCancelled, entry::Continued, entry::Command, entry::Workflow, entry::Switch, entry::Notice> {
    using variant::variant;
    using Message = entry::Message;
    using Tool = entry::Tool;
    using Corvane = entry::Corvane;
    using Answer = entry::Answer;
    using Error = entry::Error;
    using Prompt = entry::Prompt;
    using Sent = entry::Sent;
    using Received = entry::Received;
    using Report = entry::Report;
    using Unprompted = entry::Unprompted;
    using Teammate = entry::Teammate;
    using Interrupted = entry::Interrupted;
    using Compaction = entry::Compaction;
    using Cleared = entry::Cleared;
    using Restarted = entry::Restarted;
    using RestartCancelled = entry::RestartCancelled;
    using Continued = entry::Continued;
    using Command = entry::Command;
    using Workflow = entry::Workflow;
    using Switch = entry::Switch;
    using Notice = entry::Notice;

    // Every kind has an id (an entry stored under the id of an earlier one replaces it) and the
    // time it was made.
    [[nodiscard]] std::string const& id() const {
        // The lambda's return type is spelled out because a deduced one would give back a copy,
        // and the reference returned here would then point at a string already gone. The cast
        // hands `std::visit` the variant itself instead of a type derived from it. The reference
        // lasts until the entry is changed, moved or destroyed.
        return std::visit([](auto const& e) -> std::string const& { return e.id; }, static_cast<variant const&>(*this));
    }
    // Works as `id()` does, with the same limit on how long the reference is good. The text comes
    // back as stored; nothing here checks that it is a time.
    [[nodiscard]] std::string const& at() const {
        return std::visit([](auto const& e) -> std::string const& { return e.at; }, static_cast<variant const&>(*this));
    }

    // `entry_heads` in the source file counts entries by the text `{"kind":"` and asserts this key
    // at compile time, so a change here stops the build until both are changed there. The tag also
    // has to be written first in its object: with another key ahead of it the count comes out low
    // and the list grows during the read.
    static constexpr std::string_view json_tag_key = "kind";
    static constexpr std::string_view json_name = "TranscriptEntry";
};

// Whether a read reserves its list from an estimate of the entries the text holds.
enum class ListReserve { FromTextSize, None };

// A transcript file: a JSON array of entries. One entry that does not read fails the whole file.
// The list is reserved from the entries the text is estimated to hold (counted in a few stretches
// of it and scaled to its size, leaning high), so the entries are seldom moved while the file is
// read: a transcript is read once, at start-up, in fresh memory, where growing the list by
// doubling was measured as most of the read's time. The estimate is kept close because a list far
// larger than its entries is mapped afresh by the allocator on every read. A text the estimate
// misjudges still reads whole: the list then grows as it goes.
[[nodiscard]] std::expected<std::vector<TranscriptEntry>, json::ReadError> read_transcript(
    std::string_view text, ListReserve reserve = ListReserve::FromTextSize);

}  // namespace corvane
