#include <gtest/gtest.h>

#include <vector>

#include "acp/agent_line.hpp"

namespace corvane::acp {
namespace {

TEST(AgentLine, Utf8Check) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain ascii text that is longer than eight bytes"));
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("abcdefgh\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));                // cut short
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));            // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));        // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));    // beyond U+10FFFF
}

TEST(AgentLine, BlankLinesAreUnicodeWhiteSpaceOnly) {
    EXPECT_TRUE(is_blank_line(""));
    EXPECT_TRUE(is_blank_line("\r"));
    EXPECT_TRUE(is_blank_line("   \t "));
    EXPECT_TRUE(is_blank_line("\xC2\xA0\xE3\x80\x80"));  // no-break space, ideographic space
    EXPECT_FALSE(is_blank_line(" {} "));
    EXPECT_FALSE(is_blank_line("\xE2\x80\x8B"));         // zero-width space is not white space
}

TEST(AgentLine, ReadsTheRoutedMembersAndKeepsTheLastOfARepeatedOne) {
    auto line = read_agent_line(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,{"b":null}]},"id":"x"})");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "m");
    EXPECT_EQ(line->id, Json("x"));
    EXPECT_EQ(line->params, Json::parse(R"({"a":[1,{"b":null}]})"));
    EXPECT_FALSE(line->result);

    auto reply = read_agent_line(R"({"result":1,"error":null,"method":{"not":"text"},"id":null})");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->method);  // not text: no method
    EXPECT_FALSE(reply->id);      // null: no id
    EXPECT_EQ(reply->error, Json(nullptr));

    auto later_text = read_agent_line(R"({"method":7,"method":"m"})");
    ASSERT_TRUE(later_text);
    EXPECT_EQ(later_text->method, "m");
    auto escaped = read_agent_line(R"({"meth\u006fd":"a\/b"})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->method, "a/b");
}

TEST(AgentLine, RefusesWhatIsNotOneJsonObject) {
    for (std::string bad : std::vector<std::string>{R"({"id":1} x)", R"({"id":)", "[1]", "7", R"({"a":"\uZZZZ"})", R"({"a":1,})",
                            std::string(R"({"x":)") + std::string(130, '[') + std::string(130, ']') + "}"})
        EXPECT_FALSE(read_agent_line(bad)) << bad;
    EXPECT_TRUE(read_agent_line(std::string(R"({"x":)") + std::string(100, '[') + std::string(100, ']') + "}"));
}

// A JavaScript agent that cuts a string between the halves of a surrogate pair writes a lone
// surrogate escape: the line still reads, the lone half as U+FFFD, and what follows it as itself.
TEST(AgentLine, LoneSurrogateEscapesReadAsReplacementCharacters) {
    std::string const fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string escaped;
        std::string text;
    } const cases[] = {
        {R"(\ud83d)", fffd},
        {R"(a\ud83db)", "a" + fffd + "b"},
        {R"(\udc00x)", fffd + "x"},
        {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
        {R"(\ud83d\u0041)", fffd + "A"},
        {R"(\ud83d\n)", fffd + "\n"},
        {R"(\ud83d\\)", fffd + "\\"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a whole pair is unchanged
    };
    json::TextReader look(std::string_view(), agent_lone_surrogate);
    for (auto const& c : cases) {
        std::string const line = R"({"method":"session/update","params":{"text":")" + c.escaped + R"("},"id":3})";
        auto read = read_agent_line(line);
        ASSERT_TRUE(read) << c.escaped;
        EXPECT_EQ(read->params, (Json{{"text", c.text}})) << c.escaped;
        auto looked = look_at_agent_line(look, line);
        ASSERT_TRUE(looked) << c.escaped;
        EXPECT_EQ(looked->kind, LineLook::Kind::Request);
    }
    // The engine's own reading still refuses them.
    json::TextReader strict(R"("\ud83d")");
    EXPECT_FALSE(strict.skip_value());
}

}  // namespace
}  // namespace corvane::acp
