/*
 * Tests the handling of JSON with comments and trailing commas: reading it, finding where a value
 * ends, merging values and editing a configuration text in place. Reading and merging work on
 * parsed values, whereas the editor must leave the user's comments and spacing alone. The edited
 * text is fed back to the reader to confirm that it still parses.
 */
#include <gtest/gtest.h>

#include "agents/jsonc.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(JsoncTest, ReadsCommentsAndTrailingCommas) {
    struct Case {
        std::string_view text;
        std::optional<json> expected;
    };
    // A trailing comma is fine inside an object or array but not after the top-level value.
    // Comment marks inside strings are plain text, a block comment left open at the end is
    // tolerated, and the last of two equal keys wins.
    Case const cases[] = {
        {"{\"url\": \"http://a//b\" // note\n}", json{{"url", "http://a//b"}}},
        {"{/* a */ \"a\": [1, 2,], \"b\": {\"c\": 1 , } ,}", json{{"a", {1, 2}}, {"b", {{"c", 1}}}}},
        {"{\"a\": \"/* not a comment */\"}", json{{"a", "/* not a comment */"}}},
        {"{\"a\": 1},", std::nullopt},
        {"{\"a\": \"open}", std::nullopt},
        {"{\"a\": 1} /* never closed", json{{"a", 1}}},
        {"{\"a\": 1, \"a\": 2}", json{{"a", 2}}},
        {"[1,2", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_jsonc(c.text), c.expected) << c.text;
}

// The result is the index just past the value: the quoted text with its escaped quote is 6
// characters long, so 6. Brackets must pair up by kind, and a lone comma is no value.
TEST(JsoncTest, SkipsValues) {
    EXPECT_EQ(skip_json_value(R"("a\"b" x)", 0), 6u);
    EXPECT_EQ(skip_json_value("{\"a\": [1, // c\n 2]} x", 0), 19u);
    EXPECT_EQ(skip_json_value("{\"a\": [1}", 0), std::nullopt);
    EXPECT_EQ(skip_json_value("-1.5e+3,", 0), 7u);
    EXPECT_EQ(skip_json_value(",", 0), std::nullopt);
}

// Objects merge key by key, so url survives a change to enabled. Arrays are replaced whole: [1, 2]
// becomes [3].
TEST(JsoncTest, MergesObjectsAndReplacesTheRest) {
    json target{{"mcp", {{"a", {{"url", "u"}, {"enabled", true}}}}}, {"list", {1, 2}}};
    merge_json(target, json{{"mcp", {{"a", {{"enabled", false}}}}}, {"list", {3}}});
    EXPECT_EQ(target, (json{{"mcp", {{"a", {{"url", "u"}, {"enabled", false}}}}}, {"list", {3}}}));
}

// An empty expected means that the edit must be refused.
struct EditCase {
    std::string_view name;
    std::string_view text;
    std::optional<std::string_view> expected;
};

TEST(JsoncTest, EditsKeepEveryOtherByte) {
    std::vector<std::string> const keys{"mcp", "s"};
    json const value{{"url", "u"}, {"type", "remote"}};
    // Blank input yields a new document with $schema, while an existing {} gets just the entry. A
    // new server goes directly after the last value, ahead of its old comma and comment. With a
    // repeated key the second one is edited, matching the reader's rule. An mcp value of another
    // type is refused, not overwritten.
    EditCase const cases[] = {
        {"empty", "", "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"s\": "
                      "{\"type\":\"remote\",\"url\":\"u\"}\n  }\n}\n"},
        {"blank lines", "\n \n", "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"s\": "
                                 "{\"type\":\"remote\",\"url\":\"u\"}\n  }\n}\n"},
        {"empty object", "{}", "{\n  \"mcp\": {\n    \"s\": {\"type\":\"remote\",\"url\":\"u\"}\n  }\n}"},
        {"other servers",
         "{\n  // mine\n  \"mcp\": {\n    \"x\":   {\"url\": \"y\"}, // keep\n  },\n}\n",
         "{\n  // mine\n  \"mcp\": {\n    \"x\":   {\"url\": \"y\"},\n    \"s\": {\"type\":\"remote\",\"url\":\"u\"}, "
         "// keep\n  },\n}\n"},
        {"replace", "{\"mcp\": {\"s\": {\"old\": 1} /* c */}}",
         "{\"mcp\": {\"s\": {\"type\":\"remote\",\"url\":\"u\"} /* c */}}"},
        {"repeated key", "{\"mcp\": {}, \"mcp\": {\"t\": 1}}",
         "{\"mcp\": {}, \"mcp\": {\"t\": 1,\n    \"s\": {\"type\":\"remote\",\"url\":\"u\"}}}"},
        {"mcp array", "{\"mcp\": []}", std::nullopt},
        {"mcp string", "{\"mcp\": \"x\"}", std::nullopt},
        {"top array", "[]", std::nullopt},
        {"trailing text", "{} x", std::nullopt},
        {"trailing comment", "{} // fine", "{\n  \"mcp\": {\n    \"s\": {\"type\":\"remote\",\"url\":\"u\"}\n  }\n} // fine"},
        {"does not parse", "{\"a\": }", std::nullopt},
    };
    for (auto const& c : cases) {
        auto const edited = write_opencode_config(c.text, keys, value);
        if (c.expected) {
            EXPECT_EQ(edited, std::string(*c.expected)) << c.name;
        } else {
            EXPECT_EQ(edited, std::nullopt) << c.name;
        }
        if (edited) {
            EXPECT_TRUE(parse_jsonc(*edited).has_value()) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane
