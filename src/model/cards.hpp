/*
 * Describes plain value records whose JSON form is set by data rather than code: a constexpr tuple
 * pairs each key with a member pointer, and the JSON layer works from that tuple. A record that
 * holds others, as SessionFolder holds FolderRepository, relies on their tables in turn.
 * RemoteControl is the one choice between types, told apart by a tag instead of a table of its
 * own. A member added without a table row would still count in the defaulted equality but would
 * not reach the JSON. Nothing here checks values or ties one field to another, so the code that
 * fills a record has to keep its fields consistent.
 */
#pragma once

// What a session holds about the world around its conversation: the service's cards, pull requests,
// artifacts, its folder and where each repository started, the agent's tasks and slash commands,
// context use, the remote-control and Chrome switches, and the result of a rewind.
//
// Each record carries its field table (json_fields): keys in declaration order with their presence
// rules; where reading departs from what the presence rule implies, the table says so (ReadAs).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "model/accounts.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"

namespace corvane {

// Has two kinds of missing value: without a last act the JSON still has lastAct as null, while
// watchedTo and claimNote lose their keys altogether. Code that reads the JSON must allow for
// both.
struct SessionCard {
    std::string project_id{};
    std::string card_id{};
    bool holding = false;
    bool filed = false;
    std::optional<CorvaneAct> last_act{};
    std::string at{};
    bool watching = false;
    // Optional rather than a plain number, so a stored 0 stays distinct from having no value.
    std::optional<std::uint64_t> watched_to{};
    std::optional<std::string> claim_note{};

    bool operator==(SessionCard const&) const = default;

    static constexpr std::string_view json_name = "SessionCard";
    // The Defaulted mark on watching lets a record without that key read as false instead of
    // failing. The holding and filed rows have no such mark, so their keys are required.
    static constexpr auto json_fields = std::tuple{
        json::field("projectId", &SessionCard::project_id),
        json::field("cardId", &SessionCard::card_id),
        json::field("holding", &SessionCard::holding),
        json::field("filed", &SessionCard::filed),
        json::field("lastAct", &SessionCard::last_act, json::Presence::NullWhenAbsent),
        json::field("at", &SessionCard::at),
        json::field("watching", &SessionCard::watching, json::ReadAs::Defaulted),
        json::field("watchedTo", &SessionCard::watched_to, json::Presence::OmitWhenAbsent),
        json::field("claimNote", &SessionCard::claim_note, json::Presence::OmitWhenAbsent),
    };
};

// Both ids are always written. The version and the comment id are independent of each other:
// either, both or neither may be present, and an empty one leaves no key behind.
struct CardWrite {
    std::string project_id{};
    std::string card_id{};
    std::optional<std::uint64_t> version{};
    std::optional<std::string> comment_id{};

    bool operator==(CardWrite const&) const = default;

    static constexpr std::string_view json_name = "CardWrite";
    static constexpr auto json_fields = std::tuple{
        json::field("projectId", &CardWrite::project_id),
        json::field("cardId", &CardWrite::card_id),
        json::field("version", &CardWrite::version, json::Presence::OmitWhenAbsent),
        json::field("commentId", &CardWrite::comment_id, json::Presence::OmitWhenAbsent),
    };
};

// Equality compares every member, not just the id, so two snapshots of one pull request differ as
// soon as its title or state does. That suits detecting a change; to ask whether two records mean
// the same pull request, compare the id.
struct PullRequest {
    std::string id{};
    GitHubName repository{};
    std::uint64_t number = 0;
    std::string title{};
    PullRequestState state{};
    std::string url{};
    // These three are left out of the JSON when empty, never written as null. An empty string is
    // still a value here and would be written, so use nullopt for "not known".
    std::optional<std::string> base{};
    std::optional<std::string> merge_commit{};
    std::optional<std::string> head_commit{};

    bool operator==(PullRequest const&) const = default;

    static constexpr std::string_view json_name = "PullRequest";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &PullRequest::id),
        json::field("repository", &PullRequest::repository),
        json::field("number", &PullRequest::number),
        json::field("title", &PullRequest::title),
        json::field("state", &PullRequest::state),
        json::field("url", &PullRequest::url),
        json::field("base", &PullRequest::base, json::Presence::OmitWhenAbsent),
        json::field("mergeCommit", &PullRequest::merge_commit, json::Presence::OmitWhenAbsent),
        json::field("headCommit", &PullRequest::head_commit, json::Presence::OmitWhenAbsent),
    };
};

// The short form a session's changes record holds under `pr`. Written only.
struct PullRequestSummary {
    std::uint64_t number = 0;
    bool draft = false;

    bool operator==(PullRequestSummary const&) const = default;

    static constexpr std::string_view json_name = "PullRequestSummary";
    // The draft row has no presence rule, so false is written out as well, unlike the
    // OmitWhenFalse flags of other records.
    static constexpr auto json_fields = std::tuple{
        json::field("number", &PullRequestSummary::number),
        json::field("draft", &PullRequestSummary::draft),
    };
};

// All three strings are plain members with no absent state, so a value that is not known can only
// appear as an empty string, and its key is still written.
struct SessionArtifact {
    std::string artifact_id{};
    std::string title{};
    std::string url{};

    bool operator==(SessionArtifact const&) const = default;

    static constexpr std::string_view json_name = "SessionArtifact";
    static constexpr auto json_fields = std::tuple{
        json::field("artifactId", &SessionArtifact::artifact_id),
        json::field("title", &SessionArtifact::title),
        json::field("url", &SessionArtifact::url),
    };
};

// Declared ahead of SessionFolder, which holds a vector of these by value.
struct FolderRepository {
    std::string id{};
    std::string name{};

    bool operator==(FolderRepository const&) const = default;

    static constexpr std::string_view json_name = "FolderRepository";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &FolderRepository::id),
        json::field("name", &FolderRepository::name),
    };
};

// A folder with no name and no branch still writes both keys as null, but in_checkout appears only
// when true. A missing inCheckout therefore means false, not unknown.
struct SessionFolder {
    std::optional<std::string> name{};
    std::optional<std::string> branch{};
    // Order counts in equality: the same repositories listed in another order make two folders
    // unequal.
    std::vector<FolderRepository> repositories{};
    std::string display_path;  // home written "~"
    bool in_checkout = false;  // the session works in the person's own checkout

    bool operator==(SessionFolder const&) const = default;

    static constexpr std::string_view json_name = "SessionFolder";
    static constexpr auto json_fields = std::tuple{
        json::field("name", &SessionFolder::name, json::Presence::NullWhenAbsent),
        json::field("branch", &SessionFolder::branch, json::Presence::NullWhenAbsent),
        json::field("repositories", &SessionFolder::repositories),
        json::field("displayPath", &SessionFolder::display_path),
        json::field("inCheckout", &SessionFolder::in_checkout, json::Presence::OmitWhenFalse),
    };
};

// Where one repository of the session started: the kind of remote its branch has, the branch, the
// commit, and the notes of the git code that made it.
struct RepositoryStart {
    std::string repository{};
    RemoteKind remote{};
    // May be none, written as null, while the commit beside it is a plain string that is always
    // written.
    std::optional<std::string> branch{};
    std::string commit{};
    std::optional<std::string> gone{};
    std::optional<std::string> unfetched{};
    bool local = false;

    bool operator==(RepositoryStart const&) const = default;

    static constexpr std::string_view json_name = "RepositoryStart";
    // Row order matters because the record can also be read from an array, by position. Five
    // elements, up to gone, are enough: unfetched then reads as none and local as false. Four
    // elements fail, since gone needs its element even if that is null. A new row belongs at the
    // end and marked Defaulted, or shorter arrays stop reading.
    static constexpr auto json_fields = std::tuple{
        json::field("repository", &RepositoryStart::repository),
        json::field("remote", &RepositoryStart::remote),
        json::field("branch", &RepositoryStart::branch, json::Presence::NullWhenAbsent),
        json::field("commit", &RepositoryStart::commit),
        json::field("gone", &RepositoryStart::gone, json::Presence::NullWhenAbsent),
        // Unlike `gone`, its array element may be left off.
        json::field("unfetched", &RepositoryStart::unfetched, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("local", &RepositoryStart::local, json::ReadAs::Defaulted),
    };
};

// Carries no id, so two tasks with the same content and status compare equal, and only their place
// in a list tells them apart.
struct SessionTask {
    std::string content{};
    TaskStatus status{};

    bool operator==(SessionTask const&) const = default;

    static constexpr std::string_view json_name = "SessionTask";
    static constexpr auto json_fields = std::tuple{
        json::field("content", &SessionTask::content),
        json::field("status", &SessionTask::status),
    };
};

struct SlashCommand {
    std::string name{};
    std::string description{};
    // None is written as null, so the key is always there; an empty hint is a different value and
    // stays an empty string.
    std::optional<std::string> hint{};

    bool operator==(SlashCommand const&) const = default;

    static constexpr std::string_view json_name = "SlashCommand";
    static constexpr auto json_fields = std::tuple{
        json::field("name", &SlashCommand::name),
        json::field("description", &SlashCommand::description),
        json::field("hint", &SlashCommand::hint, json::Presence::NullWhenAbsent),
    };
};

// Both numbers are unsigned and start at 0, and nothing here keeps used within size. Test size
// before dividing by it, and compare before subtracting: with used 150 and size 100, size - used
// wraps round to a huge number instead of giving -50.
struct ContextUse {
    std::uint64_t used = 0;
    std::uint64_t size = 0;

    bool operator==(ContextUse const&) const = default;

    static constexpr std::string_view json_name = "ContextUse";
    static constexpr auto json_fields = std::tuple{
        json::field("used", &ContextUse::used),
        json::field("size", &ContextUse::size),
    };
};

// The two flags are independent, so on keeps its own value while switching is true. With on true
// and switching false the JSON holds only the on key.
struct Chrome {
    bool on = false;
    bool switching = false;

    bool operator==(Chrome const&) const = default;

    static constexpr std::string_view json_name = "Chrome";
    static constexpr auto json_fields = std::tuple{
        json::field("on", &Chrome::on),
        json::field("switching", &Chrome::switching, json::Presence::OmitWhenFalse),
    };
};

// The remote-control switch, tagged by "state". The alternatives stand outside the union so the
// union can be the variant itself; RemoteControl::On and the others name them.
struct RemoteControlOff {
    // Has no members and no field table, so the tag is all it says. Any two of these compare
    // equal.
    static constexpr std::string_view json_tag = "off";
    static constexpr std::string_view json_name = "Off";
    bool operator==(RemoteControlOff const&) const = default;
};
// Has no url yet, unlike the On and TurningOff states, so moving from here to On means supplying
// one.
struct RemoteControlTurningOn {
    static constexpr std::string_view json_tag = "turning-on";
    static constexpr std::string_view json_name = "TurningOn";
    bool operator==(RemoteControlTurningOn const&) const = default;
};
struct RemoteControlOn {
    std::string url{};
    bool operator==(RemoteControlOn const&) const = default;
    static constexpr std::string_view json_tag = "on";
    static constexpr std::string_view json_name = "On";
    static constexpr auto json_fields = std::tuple{json::field("url", &RemoteControlOn::url)};
};
struct RemoteControlTurningOff {
    // Holds its own copy of the url, so it has to be carried over from the On value before that is
    // replaced in the variant.
    std::string url{};
    bool operator==(RemoteControlTurningOff const&) const = default;
    static constexpr std::string_view json_tag = "turning-off";
    static constexpr std::string_view json_name = "TurningOff";
    static constexpr auto json_fields = std::tuple{json::field("url", &RemoteControlTurningOff::url)};
};
// With policy false and no words both rows are dropped, leaving only the tag "refused". Readers
// must therefore cope with a refusal that gives no reason.
struct RemoteControlRefused {
    bool policy = false;
    std::optional<std::string> words{};
    bool operator==(RemoteControlRefused const&) const = default;
    static constexpr std::string_view json_tag = "refused";
    static constexpr std::string_view json_name = "Refused";
    static constexpr auto json_fields = std::tuple{
        json::field("policy", &RemoteControlRefused::policy, json::Presence::OmitWhenFalse),
        json::field("words", &RemoteControlRefused::words, json::Presence::OmitWhenAbsent),
    };
};
// Like Refused it may carry words, but it has no policy flag; without words only the tag is left.
struct RemoteControlStopped {
    std::optional<std::string> words{};
    bool operator==(RemoteControlStopped const&) const = default;
    static constexpr std::string_view json_tag = "stopped";
    static constexpr std::string_view json_name = "Stopped";
    static constexpr auto json_fields = std::tuple{
        json::field("words", &RemoteControlStopped::words, json::Presence::OmitWhenAbsent),
    };
};

// Deriving from std::variant keeps std::visit, std::holds_alternative and the variant's equality
// usable, and the inherited constructors let an alternative convert straight to it. A
// default-constructed value holds the first alternative, Off, so putting another type first would
// change the starting state. A new state needs its own struct with a unique json_tag, a place in
// this list and an alias below.
struct RemoteControl : std::variant<RemoteControlOff, RemoteControlTurningOn, RemoteControlOn, RemoteControlTurningOff,
                                    RemoteControlRefused, RemoteControlStopped> {
    using variant::variant;
    using Off = RemoteControlOff;
    using TurningOn = RemoteControlTurningOn;
    using On = RemoteControlOn;
    using TurningOff = RemoteControlTurningOff;
    using Refused = RemoteControlRefused;
    using Stopped = RemoteControlStopped;

    // The key that holds the alternative's json_tag: an On value has "state" set to "on" along
    // with its url. No alternative may use "state" as a field key of its own.
    static constexpr std::string_view json_tag_key = "state";
    static constexpr std::string_view json_name = "RemoteControl";
};

// A record with only entryId, text and images still reads: restored becomes 0, skipped empty and
// handedBack false. The images row has no such allowance, so a rewind without images must carry an
// empty array.
struct Rewound {
    std::string entry_id{};
    std::string text{};
    std::vector<MessageImage> images{};
    std::uint64_t restored = 0;
    std::vector<std::string> skipped{};
    bool handed_back = false;

    bool operator==(Rewound const&) const = default;

    static constexpr std::string_view json_name = "Rewound";
    static constexpr auto json_fields = std::tuple{
        json::field("entryId", &Rewound::entry_id),
        json::field("text", &Rewound::text),
        json::field("images", &Rewound::images),
        json::field("restored", &Rewound::restored, json::ReadAs::Defaulted),
        json::field("skipped", &Rewound::skipped, json::ReadAs::Defaulted),
        json::field("handedBack", &Rewound::handed_back, json::Presence::OmitWhenFalse),
    };
};

// The answer of rewinding files. Written only.
struct FilesRewound {
    // The three lists are always written, so an empty one arrives as an empty array and the page
    // need not test for a missing key.
    std::vector<std::string> inside{};
    std::vector<std::string> memory{};
    std::vector<std::string> outside{};

    bool operator==(FilesRewound const&) const = default;

    static constexpr std::string_view json_name = "FilesRewound";
    static constexpr auto json_fields = std::tuple{
        json::field("inside", &FilesRewound::inside),
        json::field("memory", &FilesRewound::memory),
        json::field("outside", &FilesRewound::outside),
    };
};

}  // namespace corvane
