/*
 * Checks the JSON engine by writing the example records to text and reading them back from three
 * sources: the text itself, a buffered document and a parsed value. Most tests compare two routes
 * that must agree, such as tag first and tag later, plain and escaped keys, or members in place
 * and on the heap. Records are compared by writing them again with text_of, so they need no
 * equality operator. Failures are compared by error text, with the position left out where the two
 * inputs differ in layout.
 */
#include "example_records.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace json = corvane::json;
using namespace example;

namespace {

// Reads `text` through all three sources; the parsed source goes through
// parse_value first, the buffered one through parse_buffered.
template <class T>
struct ThreeWays {
    std::expected<T, json::ReadError> text, buffered, parsed;
};

template <class T>
ThreeWays<T> read_three(std::string_view text) {
    // std::expected has no empty state, so the last two results start as placeholder errors. If
    // parse_buffered or parse_value refuses the text, "no document" or "no value" stays in place
    // and the caller sees a failed read; the parser's own error is not kept.
    ThreeWays<T> out{json::from_text<T>(text), std::unexpected(json::ReadError{"no document", std::nullopt}),
                     std::unexpected(json::ReadError{"no value", std::nullopt})};
    if (auto doc = json::parse_buffered(text))
        out.buffered = json::from_buffered<T>(doc->root());
    if (auto v = json::parse_value(text))
        out.parsed = json::from_value<T>(*v);
    return out;
}

// EXPECT_TRUE does not stop the test, so a failed write goes on as an empty string instead of
// reading a missing value.
std::string text_of(auto const& value) {
    auto t = json::to_text(value);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
}

}  // namespace

TEST(Records, WritesInDeclarationOrderWithPresenceRules) {
    Session s;
    s.id = "s1";
    s.state = State::Working;
    // Shows which unset members still appear: title and extra as null, writtenOnly as an empty
    // string. Lists, maps, origin, archived, turns and cost stay out because they are empty,
    // absent, false or zero.
    EXPECT_EQ(text_of(s), R"({"id":"s1","state":"working","agent":"claude-code","title":null,"extra":null,"writtenOnly":""})");
    s.title = "T";
    s.cards = {"c"};
    // Inserted as b, a but expected as a, b: std::map keeps its keys sorted.
    s.labels = {{"b", "2"}, {"a", "1"}};
    s.chosen = {{Agent::Kiro, Choice{"m", "M", std::nullopt}}};
    s.origin = SessionOrigin{origin::Card{"k", std::nullopt}};
    s.peers = {peer::Main{}, peer::Other{"x"}};
    // The object inside extra is sorted by key as well, and 1.0 must keep its fraction instead of
    // turning into 1.
    s.extra = nlohmann::json{{"z", 1}, {"a", 1.0}};
    s.archived = true;
    s.turns = 3;
    s.cost = 0.5;
    s.images = {"i"};
    EXPECT_EQ(text_of(s),
              R"({"id":"s1","state":"working","agent":"claude-code","title":"T","cards":["c"],"labels":{"a":"1","b":"2"},)"
              R"("chosen":{"kiro":{"id":"m","name":"M","description":null}},"origin":{"kind":"card","cardId":"k","title":null},)"
              R"("peers":[{"kind":"main"},{"kind":"other","name":"x"}],"extra":{"a":1.0,"z":1},"archived":true,"turns":3,)"
              R"("cost":0.5,"writtenOnly":"","pictures":["i"]})");

    // Round trip through every source.
    std::string const text = text_of(s);
    // The texts can match only because written_only is empty here. It is not read back, so a value
    // set above would be lost on the way.
    auto three = read_three<Session>(text);
    for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(text_of(**r), text);
    }
}

TEST(Records, ValueFormHasKeysInByteOrder) {
    auto v = json::to_value(QuestionAnswer{answer::Accept{nlohmann::json{{"b", 1}}}});
    EXPECT_EQ(json::dump(v), R"({"action":"accept","content":{"b":1}})");
    // The value form sorts its keys, so "optionId" comes before "outcome" ('p' is below 'u') and
    // the tag loses its first place. The text form two lines down writes the tag first.
    auto p = json::to_value(PermissionOutcome{answer::Selected{"o1"}});
    EXPECT_EQ(json::dump(p), R"({"optionId":"o1","outcome":"selected"})");
    EXPECT_EQ(text_of(PermissionOutcome{answer::Selected{"o1"}}), R"({"outcome":"selected","optionId":"o1"})");
}

TEST(Records, DefaultsAliasesAndArrayForm) {
    // The object leaves out agent, which then falls back to ClaudeCode. The array fills id, state,
    // agent and title by position and stops there, which is allowed because the later members may
    // be absent.
    for (std::string_view text : {R"({"state":"review","id":"a"})", R"(["a","review","claude-code",null])"}) {
        SCOPED_TRACE(text);
        auto three = read_three<Session>(text);
        for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
            ASSERT_TRUE(r->has_value()) << r->error().to_string();
            EXPECT_EQ((*r)->id, "a");
            EXPECT_EQ((*r)->state, State::Review);
            EXPECT_EQ((*r)->agent, Agent::ClaudeCode);
        }
    }
    // The number 5 would be a type error for a string member, but writtenOnly is skipped on
    // reading.
    auto s = json::from_text<Session>(R"({"id":"a","state":"review","images":["x"],"writtenOnly":5})");
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->images, std::vector<std::string>{"x"});
    EXPECT_EQ(s->written_only, "");
    // The error names the read key `images` although the repeated key is spelled "pictures".
    // Column 49 is the closing quote of "pictures", just after the second key has been read.
    EXPECT_EQ(json::from_text<Session>(R"({"id":"a","state":"review","images":[],"pictures":[]})").error().to_string(),
              "duplicate field `images` at line 1 column 49");
}

TEST(Records, UnionsOnThreeSources) {
    auto three = read_three<SessionOrigin>(R"({"cardId":"c","title":null,"kind":"card"})");
    for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(std::get<origin::Card>(**r).card_id, "c");
    }
    auto arr = read_three<SessionOrigin>(R"(["task"])");
    for (auto* r : {&arr.text, &arr.buffered, &arr.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_TRUE(std::holds_alternative<origin::Task>(**r));
    }
    // QuestionAnswer is tried first and fails for want of "action", so the result is a
    // PermissionOutcome inside an AnswerResponse; hence the two nested std::get calls.
    auto untagged = read_three<AnswerResponse>(R"({"optionId":"o","outcome":"selected"})");
    for (auto* r : {&untagged.text, &untagged.buffered, &untagged.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(std::get<answer::Selected>(std::get<PermissionOutcome>(**r)).option_id, "o");
    }
}

TEST(Records, FlattenedUnion) {
    AgentStatus s;
    s.id = Agent::Codex;
    s.name = "Codex";
    s.version = "1";
    s.not_ready = NotReady{reason::Missing{"codex"}};
    std::string const text = text_of(s);
    EXPECT_EQ(text, R"({"id":"codex","name":"Codex","ready":false,"version":"1","reason":"missing","program":"codex"})");
    auto three = read_three<AgentStatus>(text);
    for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(text_of(**r), text);
    }
    // A reason that does not read is left out without error.
    auto bad = read_three<AgentStatus>(R"({"id":"codex","name":"C","ready":true,"reason":"missing"})");
    // Missing needs "program", which this text lacks, so the flattened reason fails. The record
    // must still read, with not_ready empty.
    for (auto* r : {&bad.text, &bad.buffered, &bad.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_FALSE((*r)->not_ready.has_value());
    }
    EXPECT_EQ(json::from_text<AgentStatus>("[]").error().to_string(),
              "invalid type: sequence, expected struct AgentStatus at line 1 column 0");
}

// A union whose tag comes first is read straight from the text; anything else, or any failure,
// the general way. Both ways give the same records and the same error texts.
TEST(Records, TagFirstReadsAsTagLater) {
    struct Pair {
        std::string_view first, later;
    };
    // Each pair holds the same members with the tag moved. Besides good input there are a missing,
    // a repeated and a mistyped cardId, a second tag, an unknown tag, a trailing comma and an
    // object that is never closed.
    Pair const cases[] = {
        {R"({"kind":"card","cardId":"c","title":"t"})", R"({"cardId":"c","title":"t","kind":"card"})"},
        {R"({"kind":"card","cardId":"c\u00e9\n\"x\""})", R"({"cardId":"c\u00e9\n\"x\"","kind":"card"})"},
        {R"({"kind":"task","extra":[1,{"a":2}],"cardId":"x"})", R"({"extra":[1,{"a":2}],"cardId":"x","kind":"task"})"},
        {R"({"kind":"card"})", R"({"kind":"card"})"},
        {R"({"kind":"card","cardId":"c","cardId":"d"})", R"({"cardId":"c","cardId":"d","kind":"card"})"},
        {R"({"kind":"card","cardId":"c","kind":"task"})", R"({"cardId":"c","kind":"task","kind":"card"})"},
        {R"({"kind":"card","cardId":5})", R"({"cardId":5,"kind":"card"})"},
        {R"({"kind":"card","cardId":"c",})", R"({"cardId":"c","kind":"card",})"},
        {R"({"kind":"nope","cardId":"c"})", R"({"cardId":"c","kind":"nope"})"},
        {R"({"kind":"card","cardId":"c")", R"({"cardId":"c","kind":"card")"},
    };
    // Only the messages are compared, because moving the tag also moves the column of an error.
    // The ASSERT must come before the branch, which relies on both reads having ended the same
    // way.
    for (auto const& c : cases) {
        auto const first = json::from_text<SessionOrigin>(c.first);
        auto const later = json::from_text<SessionOrigin>(c.later);
        ASSERT_EQ(first.has_value(), later.has_value()) << c.first;
        if (first)
            EXPECT_EQ(text_of(*first), text_of(*later)) << c.first;
        else
            EXPECT_EQ(first.error().message, later.error().message) << c.first;
    }
    // Several in a list: one that fails to read the quick way does not disturb the next.
    auto list = json::from_text<std::vector<SessionOrigin>>(
        R"([{"kind":"card","cardId":"a"},{"kind":"card","cardId":"b","title":null,"kind2":{}},{"kind":"task"}])");
    ASSERT_TRUE(list) << list.error().to_string();
    // The key "kind2" begins like the tag key but is unknown, so it is dropped. Both cards come
    // back with a null title, whether it was missing or null in the input.
    EXPECT_EQ(text_of(*list), R"([{"kind":"card","cardId":"a","title":null},{"kind":"card","cardId":"b","title":null},{"kind":"task"}])");
}

// Escaped strings of every length read back as written: short ones, ones past the kept decoding
// buffer's first sizes, and ones longer than it may grow to (decoded straight into the member).
TEST(Records, EscapedStringsOfEveryLength) {
    std::string const piece = "a \"quoted\" line\twith caf\xc3\xa9, \xf0\x9f\x98\x80 and a \\ back\nslash ";
    for (std::size_t length : {1u, 40u, 255u, 256u, 300u, 5000u, 70000u, 200000u}) {
        // Whole pieces of 52 bytes are added, so the value ends at the first multiple of 52 that
        // reaches the length: 1 gives 52 bytes and 300 gives 312. No multi-byte character is cut.
        std::string value;
        while (value.size() < length) value += piece;
        std::string text = text_of(value);
        auto read = json::from_text<std::string>(text);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, value) << length;
        // The same with \u escapes, which decode to fewer bytes than they spell.
        std::string spelled = "\"\\u00e9\\ud83d\\ude00" + text.substr(1);
        // The prefix brings its own opening quote, so substr(1) drops the one in text. The 18
        // characters of escapes decode to 6 bytes: two for the first letter and four for the
        // surrogate pair.
        auto unicode = json::from_text<std::string>(spelled);
        ASSERT_TRUE(unicode) << unicode.error().to_string();
        EXPECT_EQ(*unicode, "\xc3\xa9\xf0\x9f\x98\x80" + value) << length;
    }
    // A string that ends inside its decoding reports where, as before.
    EXPECT_EQ(json::from_text<std::string>("\"ab\\n" + std::string(300, 'x')).error().message,
              json::from_text<std::string>("\"ab\\n").error().message);
}

namespace {
// The same members kept in place and kept on the heap.
struct InPlace {
    std::optional<std::string> note;
    std::optional<SessionOrigin> origin;
    SessionOrigin first;
    // Both structs carry the name "Kept", so an error text that names the record is the same for
    // either.
    static constexpr std::string_view json_name = "Kept";
    static constexpr auto json_fields = std::tuple{
        json::field("note", &InPlace::note, json::Presence::OmitWhenAbsent),
        json::field("origin", &InPlace::origin, json::Presence::NullWhenAbsent),
        json::field("first", &InPlace::first),
    };
};
struct OnHeap {
    // Boxed stands in for std::optional and may be empty; Held stands in for a plain member.
    json::Boxed<std::string> note;
    json::Boxed<SessionOrigin> origin;
    json::Held<SessionOrigin> first;
    static constexpr std::string_view json_name = "Kept";
    static constexpr auto json_fields = std::tuple{
        json::field("note", &OnHeap::note, json::Presence::OmitWhenAbsent),
        json::field("origin", &OnHeap::origin, json::Presence::NullWhenAbsent),
        json::field("first", &OnHeap::first),
    };
};
}  // namespace

// Members kept on the heap read, write and fail exactly as the members they stand for.
TEST(Records, BoxedAndHeldMembersReadAsInPlace) {
    std::string_view const texts[] = {
        R"({"first":{"kind":"task"}})",
        R"({"note":"n","origin":{"kind":"card","cardId":"c"},"first":{"kind":"card","cardId":"d","title":"t"}})",
        R"({"note":null,"origin":null,"first":["task"]})",
        R"({"note":"n"})",
        R"({"first":null})",
        R"({"note":5,"first":{"kind":"task"}})",
        R"({"origin":{"kind":"card"},"first":{"kind":"task"}})",
    };
    for (auto text : texts) {
        auto in_place = read_three<InPlace>(text);
        auto on_heap = read_three<OnHeap>(text);
        for (auto [a, b] : {std::pair{&in_place.text, &on_heap.text}, std::pair{&in_place.buffered, &on_heap.buffered},
                            std::pair{&in_place.parsed, &on_heap.parsed}}) {
            ASSERT_EQ(a->has_value(), b->has_value()) << text;
            if (*a) {
                EXPECT_EQ(text_of(**a), text_of(**b)) << text;
                EXPECT_EQ(json::to_value(**a), json::to_value(**b)) << text;
            } else {
                // Both structs read the very same text, so the whole error is compared here, not
                // just its message.
                EXPECT_EQ(a->error(), b->error()) << text;
            }
        }
    }
    // Copies are deep, and equality looks at what is held.
    OnHeap a;
    a.note = "x";
    a.first = SessionOrigin{origin::Task{}};
    // Appending to b.note must leave a.note at "x"; a shared box would turn both into "xy".
    OnHeap b = a;
    *b.note += "y";
    EXPECT_EQ(*a.note, "x");
    EXPECT_FALSE(a.note == b.note);
    b.note = a.note;
    EXPECT_TRUE(a.note == b.note);
    EXPECT_TRUE(a.origin == std::nullopt);
    OnHeap moved = std::move(b);
    EXPECT_TRUE(std::holds_alternative<origin::Task>(*moved.first));
}

namespace {
std::string fmt_u(char c) {
    char out[8];
    std::snprintf(out, sizeof out, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return out;
}

// Every key's first letter spelled as a \u escape, so no key is read the quick way.
std::string escape_keys(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        bool const key_start = (text[i] == '{' || text[i] == ',') && i + 2 < text.size() && text[i + 1] == '"' &&
                               std::isalpha(static_cast<unsigned char>(text[i + 2]));
        if (key_start) {
            out += '"';
            out += fmt_u(text[i + 2]);
            i += 2;
        }
    }
    return out;
}
}  // namespace

// Keys are matched in place when spelled as written, in the order written; any other order,
// spelling or repetition reads exactly as the general way does.
TEST(Records, KeysReadAlikeInAnyOrderOrSpelling) {
    // Among these are reversed order, unknown keys that nearly match real ones ("idx", "i",
    // "stat", "titles"), an alias beside its main key, repeated keys, a wrong type and a missing
    // id.
    std::string_view const texts[] = {
        R"({"id":"a","state":"review","title":"t","cards":["x","y"],"origin":{"kind":"card","cardId":"c","title":null},"turns":2})",
        R"({"turns":2,"origin":{"title":"u","cardId":"c","kind":"card"},"cards":["x"],"title":"t","state":"review","id":"a"})",
        R"({"id":"a","state":"review","idx":1,"i":2,"stat":{},"titles":null,"title":null,"writtenOnly":"w"})",
        R"({"id":"a","state":"review","pictures":["p"],"images":["q"]})",
        R"({"id":"a","id":"b","state":"review"})",
        R"({"id":"a","state":"review","origin":{"kind":"card","kind":"task"}})",
        R"({"id":"a","state":"review","origin":{"kind":"card","cardId":"c","cardId":"d"}})",
        R"({"id":"a","state":5})",
        R"({"state":"review"})",
    };
    // Each escaped letter grows from 1 byte to 6, which moves later columns by 5; failures are
    // therefore compared by message only.
    for (auto text : texts) {
        auto const quick = json::from_text<Session>(text);
        auto const general = json::from_text<Session>(escape_keys(text));
        ASSERT_EQ(quick.has_value(), general.has_value()) << text;
        if (quick)
            EXPECT_EQ(text_of(*quick), text_of(*general)) << text;
        else
            EXPECT_EQ(quick.error().message, general.error().message) << text;
    }
}

namespace {
namespace listed {
struct Many {
    static constexpr std::string_view json_tag = "many";
    static constexpr std::string_view json_name = "Many";
    std::vector<std::vector<std::string>> rows;
    std::vector<Choice> choices;
    static constexpr auto json_fields = std::tuple{
        json::field("rows", &Many::rows),
        json::field("choices", &Many::choices, Presence::OmitWhenEmpty),
    };
};
struct None {
    static constexpr std::string_view json_tag = "none";
    static constexpr std::string_view json_name = "None";
};
}  // namespace listed
struct Listed : std::variant<listed::Many, listed::None> {
    using variant::variant;
    static constexpr std::string_view json_name = "Listed";
    static constexpr std::string_view json_tag_key = "kind";
};
}  // namespace

// Lists of every short length and past it, nested, inside unions read either way, and lists
// whose element fails at any place, read as from a parsed value.
TEST(Records, ListsOfEveryLengthReadAlike) {
    std::vector<Listed> values;
    for (std::size_t n = 0; n <= 19; ++n) {
        listed::Many many;
        for (std::size_t i = 0; i < n; ++i) {
            // Builds a row of i % 10 equal strings: row 3 is three times "r3", while rows 0 and 10
            // are empty.
            many.rows.emplace_back(i % 10, "r" + std::to_string(i));
            many.choices.push_back(Choice{"c" + std::to_string(i), "long enough to be kept on the heap", std::nullopt});
        }
        values.emplace_back(std::move(many));
        values.emplace_back(listed::None{});
    }
    std::string const text = text_of(values);
    auto const read = json::from_text<std::vector<Listed>>(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(text_of(*read), text);
    // The same with every union's tag last (read the general way, after a failed quick read).
    std::string later = text;
    for (std::size_t at = 0; (at = later.find(R"({"kind":"many",)", at)) != std::string::npos;) {
        // The 15 characters replaced are the whole of {"kind":"many", with its comma, so the
        // object now opens with "rows".
        later.replace(at, 15, "{");
        auto const end = later.find(R"(]]})", at);
        // For n = 0 there are no choices, and the first "}" closes the object. For larger n that
        // "}" only ends the first choice, so the "]}" after the choices is looked up instead, and
        // the + 1 lands on the object's own brace. The tag is then inserted in front of it.
        std::size_t close = later.find('}', end == std::string::npos ? at : end + 2);
        // The object ends at the first "}" after its rows; a "choices" list follows them.
        if (auto const choices = later.find(R"(,"choices":)", at); choices != std::string::npos && choices < close)
            close = later.find("]}", choices) + 1;
        later.insert(close, R"(,"kind":"many")");
        at = close;
    }
    // These three checks test the rewriting itself: no tag is left in front, the choices still
    // follow the rows, and a tag stands after them.
    ASSERT_EQ(later.find(R"({"kind":"many")"), std::string::npos);
    ASSERT_NE(later.find(R"(]],"choices":[{"id":"c0")"), std::string::npos);
    ASSERT_NE(later.find(R"(}],"kind":"many"})"), std::string::npos);
    auto const read_later = json::from_text<std::vector<Listed>>(later);
    ASSERT_TRUE(read_later) << read_later.error().to_string() << "\n" << later;
    EXPECT_EQ(text_of(*read_later), text);

    // An element that fails, at each place of a list: the same error as the parsed value's.
    for (std::size_t bad = 0; bad < 12; ++bad) {
        std::string choices = "[";
        for (std::size_t i = 0; i < 12; ++i) {
            if (i) choices += ',';
            choices += i == bad ? R"({"id":5,"name":"n"})" : R"({"id":"c","name":"n"})";
        }
        choices += "]";
        auto const quick = json::from_text<std::vector<Choice>>(choices);
        // The list is well-formed JSON with one id of the wrong type, so parse_value succeeds and
        // can be dereferenced; only the read into Choice fails.
        auto const parsed = json::from_value<std::vector<Choice>>(*json::parse_value(choices));
        ASSERT_FALSE(quick) << bad;
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(quick.error().message, parsed.error().message) << bad;
        // The same list inside a tag-first union must give the same message as the bare list, with
        // nothing added about the union around it.
        auto const in_union = json::from_text<Listed>(R"({"kind":"many","rows":[],"choices":)" + choices + "}");
        ASSERT_FALSE(in_union) << bad;
        EXPECT_EQ(in_union.error().message, parsed.error().message) << bad;
    }
}
