/*
 * Declares plain structs, enums and unions and describes them to the JSON engine through static
 * constexpr members and functions, so the types hold no reading or writing code of their own. A
 * record's json_fields pairs keys with member pointers; a tagged union names its tag key, and its
 * alternatives bring the tag texts. The records nest: Session holds SessionOrigin, Peer and
 * Choice, while AgentStatus holds NotReady and Choice. The order inside a json_fields tuple is
 * part of the format, because text is written in that order and the array form is read by
 * position.
 */
#pragma once

// Small records in the shape of the model's, used by the engine's tests.

#include "json/json.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace example {

namespace json = corvane::json;
using json::Presence;

enum class State { Waiting, Review, Working, Finished };
// The argument only selects the overload by its type; its value is not used. The strings stand in
// enumerator order, so State::Working, number 2, goes with "working". A new enumerator needs its
// string at the same place and a larger array size.
constexpr std::array<std::string_view, 4> json_strings(State) { return {"waiting", "review", "working", "finished"}; }

enum class Role { Person, Claude };
constexpr std::array<std::string_view, 2> json_strings(Role) { return {"person", "claude"}; }

enum class Agent { ClaudeCode, Codex, Opencode, Copilot, Kiro };
// These strings also serve as object keys: in Session::chosen, Agent::Kiro becomes the key "kiro".
constexpr std::array<std::string_view, 5> json_strings(Agent) {
    return {"claude-code", "codex", "opencode", "copilot", "kiro"};
}

// In array form the elements go by position, and description must be there too, if only as null:
// two elements fail with "invalid length 2, expected struct Choice with 3 elements".
struct Choice {
    std::string id;
    std::string name;
    std::optional<std::string> description;

    static constexpr std::string_view json_name = "Choice";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Choice::id),
        json::field("name", &Choice::name),
        json::field("description", &Choice::description, Presence::NullWhenAbsent),
    };
};

struct Outcome {
    std::string kind;
    std::uint32_t count = 0;
    bool done = false;

    static constexpr std::string_view json_name = "Outcome";
    static constexpr auto json_fields = std::tuple{
        json::field("kind", &Outcome::kind),
        json::field("count", &Outcome::count),
        json::field("done", &Outcome::done),
    };
};

// A tagged union: tag "kind", variants with and without fields.
namespace origin {
// The tag is written before the members: card_id "k" without a title gives
// {"kind":"card","cardId":"k","title":null}. The key "kind" comes from the enclosing union, not
// from here.
struct Card {
    static constexpr std::string_view json_tag = "card";
    static constexpr std::string_view json_name = "Card";
    std::string card_id;
    std::optional<std::string> title;
    static constexpr auto json_fields = std::tuple{
        json::field("cardId", &Card::card_id),
        json::field("title", &Card::title, Presence::NullWhenAbsent),
    };
};
struct Task {
    static constexpr std::string_view json_tag = "task";
    static constexpr std::string_view json_name = "Task";
};
}  // namespace origin

// Deriving from std::variant, instead of using an alias, gives the union a place for its own
// static members, while std::get and std::holds_alternative still work on it through the base. A
// default-built one holds an empty Card, the first alternative.
struct SessionOrigin : std::variant<origin::Card, origin::Task> {
    using variant::variant;
    static constexpr std::string_view json_name = "SessionOrigin";
    static constexpr std::string_view json_tag_key = "kind";
};

// A union whose tag may be the variant's number inside a buffered value.
namespace peer {
struct Main {
    static constexpr std::string_view json_tag = "main";
    static constexpr std::string_view json_name = "Main";
};
struct Other {
    static constexpr std::string_view json_tag = "other";
    static constexpr std::string_view json_name = "Other";
    std::string name;
    static constexpr auto json_fields = std::tuple{json::field("name", &Other::name)};
};
struct SideChat {
    static constexpr std::string_view json_tag = "side-chat";
    static constexpr std::string_view json_name = "SideChat";
};
}  // namespace peer

struct Peer : std::variant<peer::Main, peer::Other, peer::SideChat> {
    using variant::variant;
    static constexpr std::string_view json_name = "Peer";
    static constexpr std::string_view json_tag_key = "kind";
    static constexpr bool json_number_tags = true;
};

// Untagged: the first alternative that reads wins.
namespace answer {
struct Accept {
    static constexpr std::string_view json_tag = "accept";
    static constexpr std::string_view json_name = "Accept";
    nlohmann::json content;
    static constexpr auto json_fields = std::tuple{json::field("content", &Accept::content)};
};
struct Decline {
    static constexpr std::string_view json_tag = "decline";
    static constexpr std::string_view json_name = "Decline";
};
struct Selected {
    static constexpr std::string_view json_tag = "selected";
    static constexpr std::string_view json_name = "Selected";
    std::string option_id;
    static constexpr auto json_fields = std::tuple{json::field("optionId", &Selected::option_id)};
};
struct Cancelled {
    static constexpr std::string_view json_tag = "cancelled";
    static constexpr std::string_view json_name = "Cancelled";
};
}  // namespace answer

struct QuestionAnswer : std::variant<answer::Accept, answer::Decline> {
    using variant::variant;
    static constexpr std::string_view json_name = "QuestionAnswer";
    static constexpr std::string_view json_tag_key = "action";
};
struct PermissionOutcome : std::variant<answer::Selected, answer::Cancelled> {
    using variant::variant;
    static constexpr std::string_view json_name = "PermissionOutcome";
    static constexpr std::string_view json_tag_key = "outcome";
};
// The two alternatives have different tag keys, which tells them apart:
// {"optionId":"o","outcome":"selected"} has no "action", so QuestionAnswer fails and
// PermissionOutcome is tried. Order matters, since input that both could read becomes a
// QuestionAnswer.
struct AnswerResponse : std::variant<QuestionAnswer, PermissionOutcome> {
    using variant::variant;
    static constexpr std::string_view json_untagged = "AnswerResponse";
};

// A flattened union: its tag and members stand in the status object itself.
namespace reason {
struct Missing {
    static constexpr std::string_view json_tag = "missing";
    static constexpr std::string_view json_name = "Missing";
    std::string program;
    static constexpr auto json_fields = std::tuple{json::field("program", &Missing::program)};
};
struct SignedOut {
    static constexpr std::string_view json_tag = "signed-out";
    static constexpr std::string_view json_name = "SignedOut";
};
}  // namespace reason
struct NotReady : std::variant<reason::Missing, reason::SignedOut> {
    using variant::variant;
    static constexpr std::string_view json_name = "NotReady";
    static constexpr std::string_view json_tag_key = "reason";
};

struct AgentStatus {
    Agent id = Agent::ClaudeCode;
    std::string name;
    bool ready = false;
    std::optional<std::string> version;
    // Has no key of its own: a held Missing{"codex"} adds "reason":"missing","program":"codex"
    // between version and choices. A reason that cannot be read leaves this empty without an
    // error, so an empty value does not prove that the input had no reason.
    std::optional<NotReady> not_ready;
    std::optional<std::vector<Choice>> choices;
    bool chrome = false;

    static constexpr std::string_view json_name = "AgentStatus";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &AgentStatus::id),
        json::field("name", &AgentStatus::name),
        json::field("ready", &AgentStatus::ready),
        json::field("version", &AgentStatus::version, Presence::NullWhenAbsent),
        json::flatten(&AgentStatus::not_ready),
        json::field("choices", &AgentStatus::choices, Presence::OmitWhenAbsent),
        json::field("chrome", &AgentStatus::chrome, Presence::OmitWhenFalse),
    };
};

// A record with every kind of member.
struct Session {
    // In array form the first four members, up to title, are given by position; the later ones may
    // be left off, as their presence or read rules let them be absent.
    std::string id;
    State state = State::Waiting;
    Agent agent = Agent::ClaudeCode;  // defaulted: absent reads as claude-code
    std::optional<std::string> title;
    std::vector<std::string> cards;
    std::map<std::string, std::string> labels;
    std::map<Agent, Choice> chosen;
    std::optional<SessionOrigin> origin;
    std::vector<Peer> peers;
    // Has a read rule but no presence rule: the key may be missing on reading, yet an unset value
    // is still written as "extra":null.
    nlohmann::json extra;
    bool archived = false;
    std::uint64_t turns = 0;
    double cost = 0;
    // A "writtenOnly" in the input is skipped whatever its type, and the member keeps its empty
    // string.
    std::string written_only;
    // Written as "pictures", read under that key or "images". Both in one object count as one key
    // given twice, even when both lists are empty.
    std::vector<std::string> images;

    static constexpr std::string_view json_name = "Session";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Session::id),
        json::field("state", &Session::state),
        json::field("agent", &Session::agent, json::ReadAs::Defaulted),
        json::field("title", &Session::title, Presence::NullWhenAbsent),
        json::field("cards", &Session::cards, Presence::OmitWhenEmpty),
        json::field("labels", &Session::labels, Presence::OmitWhenEmpty),
        json::field("chosen", &Session::chosen, Presence::OmitWhenEmpty),
        json::field("origin", &Session::origin, Presence::OmitWhenAbsent),
        json::field("peers", &Session::peers, Presence::OmitWhenEmpty),
        json::field("extra", &Session::extra, json::ReadAs::Defaulted),
        json::field("archived", &Session::archived, Presence::OmitWhenFalse),
        json::field("turns", &Session::turns, Presence::OmitWhenZero),
        json::field("cost", &Session::cost, Presence::OmitWhenZero),
        json::field("writtenOnly", &Session::written_only, json::ReadAs::Never),
        json::field("pictures", &Session::images, Presence::OmitWhenEmpty, json::read_key("images")),
    };
};

// Sizes whose errors name "usize", through the custom-codec hook.
struct Ending {
    std::uint64_t at = 0;
    std::optional<std::uint64_t> from;

    static constexpr std::string_view json_name = "Ending";
    static constexpr auto json_fields = std::tuple{
        json::custom_field<json::UsizeCodec>("at", &Ending::at),
        json::custom_field<json::OptionalCodec<std::uint64_t, json::UsizeCodec>>("from", &Ending::from,
                                                                                 Presence::OmitWhenAbsent),
    };
};

}  // namespace example
