// ASCII case folding: letters fold, every other byte (UTF-8 included) stays as it is. The letter
// and digit tests: only the 62 ASCII letters and digits, whatever the locale.

#include "json/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::json {
namespace {

TEST(AsciiLower, FoldsOnlyAsciiCapitals) {
    EXPECT_EQ(ascii_lower('A'), 'a');
    EXPECT_EQ(ascii_lower('Z'), 'z');
    EXPECT_EQ(ascii_lower('a'), 'a');
    // The neighbours of 'A'-'Z' are no letters.
    EXPECT_EQ(ascii_lower('@'), '@');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_EQ(ascii_lower('\xC3'), '\xC3');  // a UTF-8 lead byte
    EXPECT_EQ(ascii_lower('\x80'), '\x80');
}

TEST(AsciiLetterAndDigit, RangeEndsAndTheirNeighbours) {
    for (char const c : {'0', '9', 'A', 'Z', 'a', 'z'}) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(is_ascii_alnum(c));
    }
    EXPECT_TRUE(is_ascii_digit('5') && !is_ascii_letter('5'));
    EXPECT_TRUE(is_ascii_letter('q') && !is_ascii_digit('q'));
    // The bytes just outside each range, a UTF-8 lead byte and a continuation byte (negative chars).
    for (char const c : {'/', ':', '@', '[', '`', '{', '\0', '\xC3', '\x80', '\xFF'}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
        EXPECT_FALSE(is_ascii_alnum(c));
        EXPECT_FALSE(is_ascii_letter(c));
        EXPECT_FALSE(is_ascii_digit(c));
    }
}

TEST(EqualsIgnoringAsciiCase, Cases) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    for (auto const& c : {
             Case{"", "", true},
             Case{"PATH", "path", true},
             Case{"Path", "pAtH", true},
             Case{"path", "paths", false},
             Case{"", "a", false},
             Case{"@", "`", false},  // one below 'A' and one below 'a'
             Case{"[", "{", false},  // one above 'Z' and one above 'z'
             Case{"\xC3\x89", "\xC3\xA9", false},  // É and é: Unicode case is not folded
             Case{"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", true},
         }) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.same);
        EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.same);
    }
}

TEST(StartsWithIgnoringAsciiCase, Cases) {
    struct Case {
        std::string_view text;
        std::string_view prefix;
        bool starts;
    };
    for (auto const& c : {
             Case{"HTTPS://x", "https://", true},
             Case{"file:", "FILE:", true},
             Case{"Localhost:3000", "localhost", true},
             Case{"anything", "", true},
             Case{"http", "https", false},  // shorter than the prefix
             Case{"http:/", "https", false},
             Case{"\xC3\x89tat", "\xC3\xA9", false},
         }) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.prefix));
        EXPECT_EQ(starts_with_ignoring_ascii_case(c.text, c.prefix), c.starts);
    }
}

TEST(ToAsciiLower, KeepsLengthAndNonAsciiBytes) {
    EXPECT_EQ(to_ascii_lower(""), "");
    EXPECT_EQ(to_ascii_lower("<ANALYSIS>"), "<analysis>");
    EXPECT_EQ(to_ascii_lower("\xC3\x89T\xC3\xA9 Z"), "\xC3\x89t\xC3\xA9 z");
    std::string const with_nul("A\0B", 3);
    EXPECT_EQ(to_ascii_lower(with_nul), std::string("a\0b", 3));
}

}  // namespace
}  // namespace corvane::json
