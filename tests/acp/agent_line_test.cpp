#include <gtest/gtest.h>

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

TEST(AgentLine, ParseKeepsTheLastOfARepeatedMember) {
    auto value = parse_agent_line(R"({"id":1,"id":2})");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["id"], 2);
    EXPECT_FALSE(parse_agent_line(R"({"id":1} x)"));
    EXPECT_FALSE(parse_agent_line(R"({"id":)"));
}

}  // namespace
}  // namespace corvane::acp
