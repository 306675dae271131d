// The engine's behaviour case by case: for each source (JSON text, buffered
// value, parsed value) the exact error text, positions included.

#include "example_records.hpp"
#include "json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = corvane::json;
using namespace example;

namespace {

// Returned by outcome for a read that succeeded, so a row can hold either this or an error text
// and one string comparison settles both.
constexpr std::string_view ok = "OK";
// The input does not get that far on this source (the text is not JSON).
constexpr std::string_view na = "-";

// One input and the result expected from each of the three sources. The text column ends in "at
// line L column C" when the read fails; the other two columns carry no position, because those
// readers walk a value that is already built. Where the wording or the verdict differs between
// sources, the row records that difference.
struct Case {
    std::string_view input;
    std::string_view text;      // from_text<T>
    std::string_view buffered;  // from_buffered<T> over parse_buffered
    std::string_view parsed;    // from_value<T> over parse_value
};

// Success collapses to ok, so a row marked ok states that the read succeeded and nothing about the
// value that came out. Tests that care about the value read it themselves, as the labels and free
// value checks further down do.
template <class T>
std::string outcome(std::expected<T, json::ReadError> const& r) {
    return r ? std::string(ok) : r.error().to_string();
}

// Runs each row through the three sources. The text read happens for every row; the other two need
// the input to parse first, so a row with broken JSON must hold na there. A failed ASSERT_TRUE
// returns from this function, which drops the remaining rows of that call, while a failed
// EXPECT_EQ lets them go on.
template <class T>
void check(std::initializer_list<Case> cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(outcome(json::from_text<T>(c.input)), c.text);
        // Compared by content, so "-" in this column skips the source, and a row could not expect
        // that text as a real result.
        if (c.buffered != na) {
            auto doc = json::parse_buffered(c.input);
            ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
            // The root is read while doc is still in scope, so the parsed document outlives the
            // read.
            EXPECT_EQ(outcome(json::from_buffered<T>(doc->root())), c.buffered);
        }
        if (c.parsed != na) {
            auto v = json::parse_value(c.input);
            ASSERT_TRUE(v.has_value()) << v.error().to_string();
            EXPECT_EQ(outcome(json::from_value<T>(*v)), c.parsed);
        }
    }
}

}  // namespace

// Both parsers must refuse each input with the same text. Lines count from 1 and columns count
// bytes, the offending byte included: in "[1,]" the bracket that makes the comma a trailing one is
// byte 4. When input runs out, the column is that of the last byte, so "[1,2" gives 4, and empty
// input gives 0.
TEST(Conformance, SyntaxMessagesWithPositions) {
    struct Row {
        std::string_view input;
        std::string_view error;
    };
    Row const rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1,2})", "key must be a string at line 1 column 8"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"falze", "expected ident at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {R"("a\)", "EOF while parsing a string at line 1 column 3"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc3(\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]x", "trailing characters at line 1 column 4"},
        {"{\n  \"a\":\n}", "expected value at line 3 column 1"},
        {"[\r\n1,\r\n]", "trailing comma at line 3 column 1"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.input));
        auto v = json::parse_value(row.input);
        // Calling error() on a result that holds a value is undefined, so the test has to stop
        // here if the parse succeeded.
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().to_string(), row.error);
        auto b = json::parse_buffered(row.input);
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error().to_string(), row.error);
    }
}

TEST(Conformance, StringsAndNumbersRead) {
    auto v = json::parse_value(R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", 18446744073709551615, -9223372036854775808,)"
                               R"( 18446744073709551616, -0, 1.5, 2.0, 1e2, "é😀"])");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    auto const& a = *v;
    EXPECT_EQ(a[0].get<std::string>(), "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    // 18446744073709551615 is 2^64 - 1, the largest value the unsigned kind can hold. The element
    // two places on is one larger and has to become a float.
    EXPECT_TRUE(a[1].is_number_unsigned());
    EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
    // nlohmann's is_number_integer is true for unsigned numbers as well, so the second test is
    // what shows that the signed kind was chosen.
    EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
    EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[3].is_number_float());  // beyond both 64-bit ranges
    EXPECT_TRUE(a[4].is_number_float());  // -0 is a float
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_EQ(a[8].get<std::string>(), "é😀");
}

// The two parsers treat a repeated key differently on purpose of the cases below: the parsed value
// holds one entry per key, the later one, while the buffered form still has both. That is why a
// repeated record field is an error when read from a buffer and passes when read from a parsed
// value.
TEST(Conformance, RepeatedKeysInParsedValuesLastWins) {
    auto v = json::parse_value(R"({"b":1,"a":2,"b":{"c":3}})");
    ASSERT_TRUE(v.has_value());
    // The keys come out sorted, a before b, although b stood first in the text. The surviving b is
    // the object and not the 1.
    EXPECT_EQ(json::dump(*v), R"({"a":2,"b":{"c":3}})");
    // The buffered form keeps both, in order.
    auto doc = json::parse_buffered(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(doc.has_value());
    // The size counts pairs, not distinct keys: b, a, b makes 3. It must hold before the next line
    // looks at index 2.
    ASSERT_EQ(doc->root().size, 3u);
    EXPECT_EQ(doc->root().members[2].key, "b");
}

// 127 open levels are accepted and the 128th opening bracket is refused, which is why the error
// column is 128 for plain nested lists. Both parsers and the typed readers share this limit.
TEST(Conformance, NestingLimit) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(json::parse_value(nested(127)).has_value());
    EXPECT_EQ(json::parse_value(nested(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(json::parse_buffered(nested(127)).has_value());
    EXPECT_EQ(json::parse_buffered(nested(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
    // Lists of lists count one level each, like any kept value.
    using Deep = std::vector<std::vector<std::vector<nlohmann::json>>>;
    // Three typed levels and 124 free ones make 127, which fits. With 125 the total is 128 and the
    // last opening bracket fails.
    EXPECT_TRUE(json::from_text<Deep>("[[[" + nested(124) + "]]]").has_value());
    EXPECT_EQ(json::from_text<Deep>("[[[" + nested(125) + "]]]").error().to_string(),
              "recursion limit exceeded at line 1 column 128");
    // A record's own object counts too: 1 (record) + 127 (free value) fails.
    std::string const deep_extra = R"({"id":"a","state":"review","extra":)" + nested(127) + "}";
    // The text before the brackets is 35 bytes long, so the 127th bracket stands at column 35 +
    // 127 = 162. It is level 128, because the record's own brace took the first level.
    EXPECT_EQ(json::from_text<Session>(deep_extra).error().to_string(),
              "recursion limit exceeded at line 1 column 162");
    // One list less: 1 level for the record and 126 for the free value make 127, the deepest that
    // passes.
    std::string const fits = R"({"id":"a","state":"review","extra":)" + nested(126) + "}";
    EXPECT_TRUE(json::from_text<Session>(fits).has_value());
}

// The nesting limit holds for values that are kept, not for those under an unknown key. Here
// 200000 lists and 100000 objects are passed over, and id and name stand behind them, so the
// record can be complete only if the skipping ends at exactly the right byte.
TEST(Conformance, DeepUnknownValueIsSkippedWithoutRecursion) {
    std::string deep = R"({"unknown":)" + std::string(200000, '[') + std::string(200000, ']') +
                       R"(,"other":)" + std::string(100000, '{') ;
    // Close the nested objects: {"a":{"a":...{}}}
    std::string objects;
    // Each round opens one object and leaves its value pending. The innermost value is 1, and the
    // same number of closing braces follows, so the text is well formed.
    for (int i = 0; i < 100000; ++i)
        objects += R"({"a":)";
    objects += "1";
    objects += std::string(100000, '}');
    std::string const text = R"({"unknown":)" + std::string(200000, '[') + std::string(200000, ']') +
                             R"(,"other":)" + objects + R"(,"id":"x","name":"y"})";
    auto r = json::from_text<Choice>(text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->id, "x");
    // Still well-formed JSON is required there.
    EXPECT_EQ(json::from_text<Choice>(R"({"unknown":[[1,]],"id":"x","name":"y"})").error().to_string(),
              "trailing comma at line 1 column 16");
    (void)deep;
}

// A missing key is reported at the closing brace, since only there is it known to be missing. A
// repeated key is reported at the closing quote of its second appearance, column 14, before the
// value or even the end of input is looked at. A wrong scalar is reported at its last byte, while
// a list is reported just before its bracket: column 6 for {"id":[1]}.
TEST(Conformance, RecordErrors) {
    // In {"id":null,"id":"a"} the text and buffered readers stop at the null; the parsed value has
    // already replaced it with "a", so the complaint there is the missing name. Unknown keys may
    // repeat freely. In array form the optional description still needs its place, so two elements
    // are too few, and a fourth one is refused with a different wording by each source.
    check<Choice>({
        {R"({"id":"a","name":"n"})", ok, ok, ok},
        {R"({"name":"n","id":"a","description":null,"zzz":{"deep":[1,{"x":null}]},"zzz":1})", ok, ok, ok},
        {R"({"name":"n"})", "missing field `id` at line 1 column 12", "missing field `id`", "missing field `id`"},
        {R"({})", "missing field `id` at line 1 column 2", "missing field `id`", "missing field `id`"},
        {R"({"id":"a","id":"a","name":"n"})", "duplicate field `id` at line 1 column 14", "duplicate field `id`", ok},
        {R"({"id":null,"id":"a"})", "invalid type: null, expected a string at line 1 column 10",
         "invalid type: null, expected a string", "missing field `name`"},
        {R"({"id":"a","id")", "duplicate field `id` at line 1 column 14", na, na},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7",
         "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
        {R"({"id":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 9",
         "invalid type: floating point `1.5`, expected a string", "invalid type: floating point `1.5`, expected a string"},
        {R"({"id":"a","name":"n","description":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 40",
         "invalid type: boolean `false`, expected a string", "invalid type: boolean `false`, expected a string"},
        {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6",
         "invalid type: sequence, expected a string", "invalid type: sequence, expected a string"},
        {R"({"Id":"a","name":"n"})", "missing field `id` at line 1 column 21", "missing field `id`", "missing field `id`"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9",
         "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
        {R"(["a","n",null])", ok, ok, ok},
        {R"(["a","n"])", "invalid length 2, expected struct Choice with 3 elements at line 1 column 9",
         "invalid length 2, expected struct Choice with 3 elements",
         "invalid length 2, expected struct Choice with 3 elements"},
        {R"([])", "invalid length 0, expected struct Choice with 3 elements at line 1 column 2",
         "invalid length 0, expected struct Choice with 3 elements",
         "invalid length 0, expected struct Choice with 3 elements"},
        {R"(["a","n",null,1])", "trailing characters at line 1 column 15", "invalid length 4, expected 3 elements in sequence",
         "invalid length 4, expected fewer elements in array"},
        {R"(["a","n",null,])", "trailing comma at line 1 column 15", na, na},
        {R"(null)", "invalid type: null, expected struct Choice at line 1 column 4",
         "invalid type: null, expected struct Choice", "invalid type: null, expected struct Choice"},
        {R"("x\"y")", R"(invalid type: string "x\"y", expected struct Choice at line 1 column 6)",
         R"(invalid type: string "x\"y", expected struct Choice)", R"(invalid type: string "x\"y", expected struct Choice)"},
    });
    // The number's kind is tested before its range: 2.0 is refused as a floating point although it
    // is whole, while -1 and 4294967296 (2^32, one past the largest u32) have the right type and
    // an invalid value. These rows also lack the done key, yet the value error comes first.
    check<Outcome>({
        {R"(["a",1,true])", ok, ok, ok},
        {R"(["a",1])", "invalid length 2, expected struct Outcome with 3 elements at line 1 column 7",
         "invalid length 2, expected struct Outcome with 3 elements",
         "invalid length 2, expected struct Outcome with 3 elements"},
        {R"({"kind":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30",
         "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 23",
         "invalid type: floating point `2.0`, expected u32", "invalid type: floating point `2.0`, expected u32"},
        {R"({"kind":"a","count":1,"done":null})", "invalid type: null, expected a boolean at line 1 column 33",
         "invalid type: null, expected a boolean", "invalid type: null, expected a boolean"},
        // A wrongly typed value wins over a missing key.
        {R"({"count":"x"})", R"(invalid type: string "x", expected u32 at line 1 column 12)",
         R"(invalid type: string "x", expected u32)", R"(invalid type: string "x", expected u32)"},
    });
}

// A negative u64 is an invalid value, just as with u32. The keys of chosen are agent names and are
// checked exactly, so "Kiro" fails at the closing quote of the key, column 43, before its value is
// read. The array row gives two elements but reports length 3: the third is filled from its
// default and counted, and the fourth is the first that may not be missing.
TEST(Conformance, DefaultedAndOptionalKeys) {
    // cards is defaulted: absent gives empty, null is refused.
    check<Session>({
        {R"({"id":"a","state":"review"})", ok, ok, ok},
        {R"({"id":"a","state":"review","cards":null})", "invalid type: null, expected a sequence at line 1 column 39",
         "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
        {R"({"id":"a","state":"review","title":null,"origin":null})", ok, ok, ok},
        {R"({"id":"a","state":"review","turns":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 37",
         "invalid value: integer `-5`, expected u64", "invalid value: integer `-5`, expected u64"},
        {R"({"id":"a","state":"review","chosen":{"kiro":["m","M",null],"codex":["c","C",null]}})", ok, ok, ok},
        {R"({"id":"a","state":"review","chosen":{"Kiro":["m","M",null]}})",
         "unknown variant `Kiro`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro` at line 1 column 43",
         "unknown variant `Kiro`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`",
         "unknown variant `Kiro`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {R"({"id":"a","state":"review","labels":[]})", "invalid type: sequence, expected a map at line 1 column 36",
         "invalid type: sequence, expected a map", "invalid type: sequence, expected a map"},
        // Defaulted keys may be left off the end of the array form; optional ones may not.
        {R"(["a","review"])", "invalid length 3, expected struct Session with 14 elements at line 1 column 14",
         "invalid length 3, expected struct Session with 14 elements",
         "invalid length 3, expected struct Session with 14 elements"},
    });
    // Repeated keys inside a map field are data, not record fields, so reading from text raises no
    // duplicate error and the later entry replaces the earlier one.
    auto labels = json::from_text<Session>(R"({"id":"a","state":"review","labels":{"k":"1","k":"2"}})");
    ASSERT_TRUE(labels.has_value());
    EXPECT_EQ(labels->labels.at("k"), "2");
}

// The sizes name usize in their errors and take no floating point, not even one that arises from
// overflow: 18446744073709551616 is 2^64, fits no 64-bit integer, and so reaches the codec as
// 1.8446744073709552e19. The array form [3] may leave off from, unlike the optional description of
// Choice, which must have its place.
TEST(Conformance, CustomCodecForSizes) {
    check<Ending>({
        {R"({"at":3,"from":null})", ok, ok, ok},
        {R"([3])", ok, ok, ok},
        {R"({"at":-1})", "invalid value: integer `-1`, expected usize at line 1 column 8",
         "invalid value: integer `-1`, expected usize", "invalid value: integer `-1`, expected usize"},
        {R"({"at":2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 9",
         "invalid type: floating point `2.5`, expected usize", "invalid type: floating point `2.5`, expected usize"},
        {R"({"at":"3"})", R"(invalid type: string "3", expected usize at line 1 column 9)",
         R"(invalid type: string "3", expected usize)", R"(invalid type: string "3", expected usize)"},
        {R"({"at":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 26",
         "invalid type: floating point `1.8446744073709552e19`, expected usize",
         "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {R"({"at":1,"from":-2})", "invalid value: integer `-2`, expected usize at line 1 column 17",
         "invalid value: integer `-2`, expected usize", "invalid value: integer `-2`, expected usize"},
    });
    // An empty from is left out of the output instead of being written as null.
    EXPECT_EQ(json::to_text(Ending{7, std::nullopt}).value(), R"({"at":7})");
}

// An enumeration value is either its name as a string or an object with that name as its single
// key and null as the value. The text reader goes by the first byte and answers "expected value"
// for anything else, whereas the other two can name the type they found. An empty object in place
// of null passes on the buffered path and on no other. A second key is noticed at the comma,
// column 16.
TEST(Conformance, PlainEnumerations) {
    check<State>({
        {R"("working")", ok, ok, ok},
        {R"({"working":null})", ok, ok, ok},
        {R"({"working":{}})", "invalid type: map, expected unit at line 1 column 11", ok,
         "invalid type: map, expected unit"},
        {R"({"working":true})", "invalid type: boolean `true`, expected unit at line 1 column 15",
         "invalid type: boolean `true`, expected unit", "invalid type: boolean `true`, expected unit"},
        {R"({"working":null,"review":null})", "invalid value: map, expected map with a single key at line 1 column 16",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key at line 1 column 2",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {R"("Working")", "unknown variant `Working`, expected one of `waiting`, `review`, `working`, `finished` at line 1 column 9",
         "unknown variant `Working`, expected one of `waiting`, `review`, `working`, `finished`",
         "unknown variant `Working`, expected one of `waiting`, `review`, `working`, `finished`"},
        {R"({"Working":null})", "unknown variant `Working`, expected one of `waiting`, `review`, `working`, `finished` at line 1 column 10",
         "unknown variant `Working`, expected one of `waiting`, `review`, `working`, `finished`",
         "unknown variant `Working`, expected one of `waiting`, `review`, `working`, `finished`"},
        {R"(2)", "expected value at line 1 column 1", "invalid type: integer `2`, expected string or map",
         "invalid type: integer `2`, expected string or map"},
        {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map",
         "invalid type: null, expected string or map"},
        {R"(["working"])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map",
         "invalid type: sequence, expected string or map"},
    });
    // With two names the message reads "expected A or B"; the enumerations with more names use
    // "expected one of" and a list.
    check<Role>({
        {R"("x")", "unknown variant `x`, expected `person` or `claude` at line 1 column 3",
         "unknown variant `x`, expected `person` or `claude`", "unknown variant `x`, expected `person` or `claude`"},
    });
    // The spelling on the wire has a hyphen, and the underscore form is refused, not treated as an
    // alias.
    check<Agent>({
        {R"("kiro")", ok, ok, ok},
        {R"("claude_code")", "unknown variant `claude_code`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro` at line 1 column 13",
         "unknown variant `claude_code`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`",
         "unknown variant `claude_code`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {R"(4)", "expected value at line 1 column 1", "invalid type: integer `4`, expected string or map",
         "invalid type: integer `4`, expected string or map"},
    });
    // The name lookup works without a reader. It matches exactly, so a difference in case gives
    // nullopt and not an error text.
    EXPECT_EQ(json::enum_string(Agent::ClaudeCode), "claude-code");
    EXPECT_EQ(json::enum_from_string<Agent>("kiro"), Agent::Kiro);
    EXPECT_EQ(json::enum_from_string<Agent>("KIRO"), std::nullopt);
}

// The tag may stand anywhere in the object, so the members met before it have to be kept until the
// variant is known. In array form the tag comes first and is not counted in the lengths:
// ["card","c"] has length 1 where 2 are needed. The task variant ignores extra members in an
// object but refuses extra elements in an array.
TEST(Conformance, TaggedUnions) {
    // Errors met while looking for the tag keep their own position: the second kind is reported at
    // its closing quote, column 21. Broken JSON does so too, as the trailing comma at column 28
    // shows. A repeated cardId is found later, in the kept members, and so gets the union's last
    // byte, column 54.
    check<SessionOrigin>({
        {R"({"kind":"card","cardId":"c","title":null})", ok, ok, ok},
        {R"({"title":"t","cardId":"c","kind":"card","zzz":[1]})", ok, ok, ok},
        {R"(["card","c",null])", ok, ok, ok},
        {R"({"kind":"task","anything":[{"x":1}]})", ok, ok, ok},
        {R"({"cardId":"c"})", "missing field `kind` at line 1 column 14", "missing field `kind`", "missing field `kind`"},
        {R"([])", "missing field `kind` at line 1 column 2", "missing field `kind`", "missing field `kind`"},
        {R"({"kind":"card","kind":"card","cardId":"c","title":null})", "duplicate field `kind` at line 1 column 21",
         "duplicate field `kind`", ok},
        {R"({"kind":"cards"})", "unknown variant `cards`, expected `card` or `task` at line 1 column 15",
         "unknown variant `cards`, expected `card` or `task`", "unknown variant `cards`, expected `card` or `task`"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12",
         "invalid type: null, expected variant identifier", "invalid type: null, expected variant identifier"},
        {R"({"kind":0,"cardId":"c","title":null})", "invalid type: integer `0`, expected variant identifier at line 1 column 9",
         "invalid type: integer `0`, expected variant identifier", "invalid type: integer `0`, expected variant identifier"},
        {R"("card")", R"(invalid type: string "card", expected internally tagged enum SessionOrigin at line 1 column 6)",
         R"(invalid type: string "card", expected internally tagged enum SessionOrigin)",
         R"(invalid type: string "card", expected internally tagged enum SessionOrigin)"},
        // Errors found in the buffered copy stand after the union's last byte.
        {R"({"kind":"card" , "title":null} )", "missing field `cardId` at line 1 column 30", "missing field `cardId`",
         "missing field `cardId`"},
        {R"({"kind":"card","cardId":"c","cardId":"c","title":null})", "duplicate field `cardId` at line 1 column 54",
         "duplicate field `cardId`", ok},
        {R"({"kind":"card","cardId":5})", "invalid type: integer `5`, expected a string at line 1 column 26",
         "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
        {R"(["card","c"])", "invalid length 1, expected struct variant SessionOrigin::Card with 2 elements at line 1 column 12",
         "invalid length 1, expected struct variant SessionOrigin::Card with 2 elements",
         "invalid length 1, expected struct variant SessionOrigin::Card with 2 elements"},
        {R"(["card","c",null,1])", "invalid length 3, expected 2 elements in sequence at line 1 column 19",
         "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected 2 elements in sequence"},
        {R"(["task",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10",
         "invalid length 1, expected 0 elements in sequence", "invalid length 1, expected 0 elements in sequence"},
        {R"({"kind":"card","cardId":[1,]})", "trailing comma at line 1 column 28", na, na},
    });
    // Number tags: only on the buffered path, only where the union allows them.
    check<Peer>({
        {R"({"kind":1,"name":"x"})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", ok,
         "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9",
         "invalid value: integer `3`, expected variant index 0 <= i < 3",
         "invalid type: integer `3`, expected variant identifier"},
        {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12",
         "invalid type: boolean `true`, expected variant identifier",
         "invalid type: boolean `true`, expected variant identifier"},
        {R"(["other","x","y"])", "invalid length 2, expected 1 element in sequence at line 1 column 17",
         "invalid length 2, expected 1 element in sequence", "invalid length 2, expected 1 element in sequence"},
        {R"({"kind":"other"})", "missing field `name` at line 1 column 16", "missing field `name`", "missing field `name`"},
    });
    // Inside a list read from text, the position is that of the failing union.
    EXPECT_EQ(json::from_text<std::vector<Peer>>("[{\"kind\":\"main\"},\n {\"kind\":\"other\"}]").error().to_string(),
              "missing field `name` at line 2 column 17");
}

// The variants are tried against the same value, and the reason each one failed is not passed on,
// so there is a single message for an unknown action and for a bare number. In text it stands at
// the last byte of the value, 18 for {"action":"maybe"}.
TEST(Conformance, UntaggedUnion) {
    check<AnswerResponse>({
        {R"({"action":"decline"})", ok, ok, ok},
        {R"({"outcome":"cancelled"})", ok, ok, ok},
        {R"({"action":"maybe"})", "data did not match any variant of untagged enum AnswerResponse at line 1 column 18",
         "data did not match any variant of untagged enum AnswerResponse",
         "data did not match any variant of untagged enum AnswerResponse"},
        {R"(5)", "data did not match any variant of untagged enum AnswerResponse at line 1 column 1",
         "data did not match any variant of untagged enum AnswerResponse",
         "data did not match any variant of untagged enum AnswerResponse"},
    });
}

// An object in place of a list is refused before its brace is consumed, hence column 0, while null
// is read through first and gives 4. The elements may mix array and object form; the third one
// here ends at column 41, where its missing name is reported.
TEST(Conformance, ListsAndFreeValues) {
    check<std::vector<Choice>>({
        {R"([])", ok, ok, ok},
        {R"(null)", "invalid type: null, expected a sequence at line 1 column 4", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 0", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {R"([["a","b",null],["a","b",null],{"id":"c"}])", "missing field `name` at line 1 column 41",
         "missing field `name`", "missing field `name`"},
    });
    // A free value follows the rules of a parsed one: the later b wins and the keys are sorted.
    // The float 1.0 keeps its fraction and does not turn into 1.
    auto v = json::from_text<nlohmann::json>(R"({"b":1,"a":[1.0,-2,"x"],"b":true})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::dump(*v), R"({"a":[1.0,-2,"x"],"b":true})");
}

// The writer appends to the string it is given. Quote, backslash and the control bytes below 0x20
// are escaped, with the short form where JSON has one and lowercase hex otherwise. The slash, 0x7f
// and valid UTF-8 go out as they are.
TEST(Conformance, WriterEscapesAndNumbers) {
    std::string out;
    json::Writer w(out);
    w.string("\"\\/\b\f\n\r\t\x01\x1f\x7f é\xf0\x9f\x98\x80");
    EXPECT_EQ(out, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\xf0\x9f\x98\x80\"");

    struct Row {
        double value;
        std::string_view text;
    };
    // Doubles are written with the digits needed to read the same value back. From 1e-5 up to
    // below 1e16 they use plain notation, so 1e15 gets sixteen digits and ".0" while 1e16 takes an
    // exponent, as does 1e-6. The ".0" keeps a whole number a float on the way back. NaN and the
    // infinities have no JSON form and become null.
    Row const rows[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {100.0, "100.0"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e20, "1e20"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto const& row : rows) {
        std::string t;
        json::Writer tw(t);
        tw.f64(row.value);
        EXPECT_EQ(t, row.text);
        // A null cannot be read back as a double, so those rows end with the comparison of the
        // text.
        if (row.text != "null") {
            auto back = json::parse_value(t);
            ASSERT_TRUE(back.has_value());
            // -0.0 == 0.0 is true, so the value comparison below would miss a lost sign.
            EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(row.value));
            EXPECT_EQ(back->get<double>(), row.value);
        }
    }
    // The largest unsigned and the smallest signed integer must come out digit for digit; a detour
    // through double would round the first to 2^64.
    EXPECT_EQ(json::dump(nlohmann::json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(json::dump(nlohmann::json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(json::dump(json::to_value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(Conformance, WriterRepairsBytesThatAreNotUtf8WhereverTheyStand) {
    // Wherever a bad byte stands (in the first block, after an escape, in the short tail, far
    // into a long text), the string is written as its repaired text is, and the output reads back.
    std::string const long_plain(40, 'a');
    // The 40 plain bytes push the bad byte away from the start or the end of the text. \xe6\x97 is
    // a three-byte character cut short in the middle, \xed\xa0\x80 an encoded surrogate, and the
    // last row is valid throughout, so there the repair must change nothing.
    std::string const cases[] = {
        "\xff",
        "ab\xc3",
        "\xff\"x",
        "x\"\xff",
        "\n" + long_plain + "\xe6\x97" + long_plain,
        long_plain + "\"" + long_plain + "\x80",
        long_plain + "\xed\xa0\x80\t",
        long_plain + "\xc3\xa9\"\xf0\x9f\x98\x80" + long_plain,
    };
    for (auto const& text : cases) {
        // The text may hold bytes that are not printable, so the trace shows it in gtest's escaped
        // form.
        SCOPED_TRACE(::testing::PrintToString(text));
        std::string written, repaired;
        json::Writer(written).string(text);
        // This writer gets text that was repaired beforehand and has nothing left to fix. Equal
        // output therefore means that repairing while writing and repairing up front agree byte
        // for byte, escapes included.
        json::Writer(repaired).string(json::to_valid_utf8(text));
        EXPECT_EQ(written, repaired);
        auto back = json::parse_value(written);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(back->get<std::string>(), json::to_valid_utf8(text));
    }
}

// Keys are ordered by their bytes as unsigned values, not by insertion or by alphabet: Z is 0x5A
// and precedes a at 0x61, a precedes the longer ab, and é begins with 0xC3 and comes last.
TEST(Conformance, ValueFormKeyOrderAndStrictEquality) {
    nlohmann::json v = nlohmann::json::object();
    v["outcome"] = "selected";
    v["optionId"] = "o";
    v["ab"] = 1;
    v["a"] = 2;
    v["\xc3\xa9"] = 3;
    v["Z"] = 4;
    EXPECT_EQ(json::dump(v), "{\"Z\":4,\"a\":2,\"ab\":1,\"optionId\":\"o\",\"outcome\":\"selected\",\"\xc3\xa9\":3}");

    auto one = *json::parse_value("1");
    auto one_float = *json::parse_value("1.0");
    EXPECT_TRUE(one == one_float);  // nlohmann's own ==
    // Strict equality keeps integers and floats apart, also deep inside objects and lists, where
    // nlohmann's own comparison would convert. The signed or unsigned storage of an integer makes
    // no difference as long as the number is the same.
    EXPECT_FALSE(json::strict_equal(one, one_float));
    EXPECT_TRUE(json::strict_equal(one, nlohmann::json(std::int64_t{1})));
    EXPECT_FALSE(json::strict_equal(*json::parse_value(R"({"a":[1]})"), *json::parse_value(R"({"a":[1.0]})")));
    EXPECT_TRUE(json::strict_equal(*json::parse_value(R"({"a":[1,"x",null]})"), *json::parse_value(R"({"a":[1,"x",null]})")));
    EXPECT_FALSE(json::strict_equal(*json::parse_value(R"({"a":1})"), *json::parse_value(R"({"b":1})")));
    // -1 and 18446744073709551615 share the same 64 bits, so a comparison that merely casts one to
    // the other's type would call them equal.
    EXPECT_FALSE(json::strict_equal(*json::parse_value("-1"), *json::parse_value("18446744073709551615")));
}

namespace {
// A record with a path as its single field. The two static members describe it to the reader and
// writer: the record's name, and the key that goes with each member pointer. Being static, they
// leave it an aggregate, so Place{"/home/é"} sets the folder.
struct Place {
    std::filesystem::path folder;
    static constexpr std::string_view json_name = "Place";
    static constexpr auto json_fields = std::tuple{json::field("folder", &Place::folder)};
};
}  // namespace

// A path with bad bytes makes the whole write fail, unlike a string, whose bad bytes are replaced:
// a replaced byte would turn the path into a different one. When reading, a wrong type is
// described as "expected path string".
TEST(Conformance, PathsMustBeUtf8ToWrite) {
    EXPECT_EQ(json::to_text(Place{"/home/é"}).value(), "{\"folder\":\"/home/é\"}");
    auto bad = json::to_text(Place{std::string("/home/\xff")});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(json::from_text<Place>(R"({"folder":1})").error().to_string(),
              "invalid type: integer `1`, expected path string at line 1 column 11");
}

TEST(Conformance, InvalidUtf8IsWrittenAsReplacementCharacters) {
    struct Row {
        std::string_view bytes;
        std::string_view written;  // the JSON string as written
        std::string_view read;     // what reads back
    };
    // A sequence that begins correctly and is cut short counts as one bad unit, so f0 9f 98 gives
    // a single U+FFFD. Bytes that can never go together are replaced one by one: ed may not be
    // followed by a0, which makes three for ed a0 80, and c0 is no lead byte, which makes two for
    // c0 80.
    Row const rows[] = {
        {"x\xe2\x82", "\"x\xef\xbf\xbd\"", "x\xef\xbf\xbd"},  // a character cut short: one U+FFFD
        {"\xff", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
        {"a\xed\xa0\x80z", "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
        {"\xc3(\xf0\x9f\x98", "\"\xef\xbf\xbd(\xef\xbf\xbd\"", "\xef\xbf\xbd(\xef\xbf\xbd"},
        {"\"\xc0\x80\"", "\"\\\"\xef\xbf\xbd\xef\xbf\xbd\\\"\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},  // valid: as is
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string(row.bytes)));
        // The three fields get the same bytes, so one expected string serves for each, the
        // optional description included.
        Choice const choice{std::string(row.bytes), std::string(row.bytes), std::string(row.bytes)};
        std::string const field = std::string(row.written);
        auto text = json::to_text(choice);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "{\"id\":" + field + ",\"name\":" + field + ",\"description\":" + field + "}");
        auto back = json::from_text<Choice>(*text);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(back->id, row.read);
        EXPECT_EQ(back->description, std::optional<std::string>(row.read));
        // Keys and free values too.
        nlohmann::json free = nlohmann::json::object();
        // The bytes serve as key and as value, since object keys go through the same repair.
        free[std::string(row.bytes)] = std::string(row.bytes);
        EXPECT_EQ(json::dump(free), "{" + field + ":" + field + "}");
        EXPECT_TRUE(json::parse_value(json::dump(free)).has_value());
    }
}

// Error messages quote input, and input can be huge, so a quoted value is cut to max_quoted_bytes
// and marked with an ellipsis. The tag here is 50 MiB.
TEST(Conformance, QuotedValuesAreCut) {
    std::string const tag(50 * 1024 * 1024, 't');
    auto unknown = json::from_text<SessionOrigin>(R"({"kind":")" + tag + R"("})");
    ASSERT_FALSE(unknown.has_value());
    std::string const message = unknown.error().to_string();
    EXPECT_LT(message.size(), 2 * json::text::max_quoted_bytes);
    // The column still counts the whole tag: 9 bytes up to and including its opening quote,
    // 52428800 for the tag and 1 for the closing quote give 52428810.
    EXPECT_EQ(message, "unknown variant `" + std::string(json::text::max_quoted_bytes, 't') +
                           "\u2026`, expected `card` or `task` at line 1 column 52428810");
    // Cut at a character boundary, never inside one.
    std::string const wide = "\"" + std::string(json::text::max_quoted_bytes - 1, 'a') + "\xc3\xa9\xc3\xa9\"";
    // The first é would take the last allowed byte and the one after it, so the cut moves back and
    // the quote ends after max_quoted_bytes - 1 letters.
    EXPECT_EQ(json::from_text<Choice>(wide).error().message,
              "invalid type: string \"" + std::string(json::text::max_quoted_bytes - 1, 'a') +
                  "\u2026\", expected struct Choice");
    // A value that fits is quoted whole.
    std::string const fits(json::text::max_quoted_bytes, 'b');
    // The limit is inclusive: exactly max_quoted_bytes are quoted without an ellipsis.
    EXPECT_EQ(json::from_text<Role>("\"" + fits + "\"").error().message,
              "unknown variant `" + fits + "`, expected `person` or `claude`");
}
