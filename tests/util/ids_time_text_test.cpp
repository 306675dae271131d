#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(Ids, AreSixteenLowerHexDigitsAndDifferEvenWhenTheClockStands) {
    ManualClock clock(system_clock::time_point{} + 1000s);
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string const id = new_random_id(clock);
        ASSERT_EQ(id.size(), 16u) << id;
        for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, AClockBeforeTheEpochStillGivesIds) {
    ManualClock clock(system_clock::time_point{} - 10s);
    EXPECT_NE(new_random_id(clock), new_random_id(clock));
}

TEST(Ids, SipHashMatchesTheReferenceVectors) {
    // The reference key 00..0f and messages 00, 01, ... of SipHash-2-4; ids use the same code with
    // one compression and three finalization rounds.
    std::uint64_t const k0 = 0x0706050403020100ULL;
    std::uint64_t const k1 = 0x0f0e0d0c0b0a0908ULL;
    unsigned char message[64];
    for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(siphash(2, 4, k0, k1, message, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, message, 1), 0x74f839c593dc67fdULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, message, 8), 0x93f5f5799a932462ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, message, 15), 0xa129ca6149be45e5ULL);
}

TEST(TimestampText, EdgeCases) {
    struct Case {
        system_clock::duration since_epoch;
        char const* text;
    };
    auto const days = [](long n) { return std::chrono::duration_cast<system_clock::duration>(std::chrono::days(n)); };
    Case const cases[] = {
        {0ns, "1970-01-01T00:00:00.000Z"},
        {-1ns, "1970-01-01T00:00:00.000Z"},
        {-days(400), "1970-01-01T00:00:00.000Z"},
        {999'999'999ns, "1970-01-01T00:00:00.999Z"},
        {1s + 999'999'999ns, "1970-01-01T00:00:01.999Z"},
        {days(10956) + 86399s, "1999-12-31T23:59:59.000Z"},
        // 2000 is a leap year (divisible by 400), 1900 and 2100 are not.
        {days(11016), "2000-02-29T00:00:00.000Z"},
        {days(11017), "2000-03-01T00:00:00.000Z"},
        {days(19416), "2023-02-28T00:00:00.000Z"},
        {days(19417), "2023-03-01T00:00:00.000Z"},
        {days(19782), "2024-02-29T00:00:00.000Z"},
        {days(47540), "2100-02-28T00:00:00.000Z"},
        {days(47541), "2100-03-01T00:00:00.000Z"},
        {days(20439) + 9h + 41min + 7s + 123'456'789ns, "2025-12-17T09:41:07.123Z"},
    };
    for (auto const& c : cases) EXPECT_EQ(timestamp_text(system_clock::time_point{} + c.since_epoch), c.text);
}

TEST(TimestampText, NowReadsTheGivenClock) {
    ManualClock clock(system_clock::time_point{} + 86400s + 5ms);
    EXPECT_EQ(now_timestamp(clock), "1970-01-02T00:00:00.005Z");
}

TEST(Text, FirstChars) {
    EXPECT_EQ(first_chars("héllo wörld", 2), "hé");
    EXPECT_EQ(first_chars("日本語", 2), "日本");
    EXPECT_EQ(first_chars("日本語", 10), "日本語");
    EXPECT_EQ(first_chars("abc", 0), "");
    EXPECT_EQ(first_chars("", 3), "");
    EXPECT_EQ(first_chars("😀😀x", 1), "😀");
}

TEST(Text, EscapeControlsKeepsOneLine) {
    EXPECT_EQ(escape_controls("a\nb\tc\rd"), "a\\nb\\tc\\rd");
    EXPECT_EQ(escape_controls(std::string("x\0y\x1b\x7f", 5)), "x\\u{0}y\\u{1b}\\u{7f}");
    EXPECT_EQ(escape_controls("h\u00e9 \"q\" \\"), "h\u00e9 \"q\" \\");
    EXPECT_EQ(escape_controls("\"q\" \\", "\"\\"), "\\\"q\\\" \\\\");
}

TEST(Text, StripInvisibleCharacters) {
    EXPECT_EQ(strip_invisible_characters("a\u202Eb\u200Dc"), "abc");
    EXPECT_EQ(strip_invisible_characters("\uFEFFx\u061Cy\u2066z\u2069\u2060"), "xyz");
    // Hair space and the line separator are visible white space and stay; so do line breaks.
    EXPECT_EQ(strip_invisible_characters("a\u200Ab\u2028c\nd e"), "a\u200Ab\u2028c\nd e");
}

TEST(Text, SplitWords) {
    EXPECT_EQ(split_words("  a\tb  "), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(split_words("one\u00A0two\u3000three"), (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_EQ(split_words(" \t\n\u2028"), std::vector<std::string_view>{});
    EXPECT_EQ(split_words(""), std::vector<std::string_view>{});
    EXPECT_EQ(split_words("x\u200By"), (std::vector<std::string_view>{"x\u200By"}));  // not White_Space
}

TEST(Text, LeadingLinkCharsAndDigits) {
    EXPECT_EQ(leading_link_chars("owner/name/pull/12#issue"), "owner/name/pull/12");
    EXPECT_EQ(leading_link_chars("a_b.c-d/e)"), "a_b.c-d/e");
    EXPECT_EQ(leading_link_chars(" owner/name"), "");
    EXPECT_EQ(leading_link_chars("naïve"), "na");
    EXPECT_EQ(leading_digits("42abc"), "42");
    EXPECT_EQ(leading_digits("abc"), "");
    EXPECT_EQ(leading_digits("٤٢"), "");  // only ASCII digits
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(to_valid_utf8("a\xFF" "b\xC3"), "a\uFFFD" "b\uFFFD");
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is no character
    EXPECT_TRUE(is_valid_utf8("ünï"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));  // overlong
    EXPECT_EQ(trim_white_space("\u00A0 x y \n"), "x y");
    EXPECT_EQ(char_count("aé😀"), 3u);
}

// Trailing white space goes, whatever comes before it: white space beyond ASCII, a character of
// several bytes, bytes that are no character (kept as they are), or a text with no ASCII at all.
TEST(Utf8, TrimWhiteSpaceEndKeepsEverythingBeforeTheTrailingWhiteSpace) {
    struct Case {
        std::string_view text;
        std::string_view kept;
    };
    for (auto const& c : {Case{"", ""}, Case{" \t\n", ""}, Case{"x", "x"}, Case{"x  ", "x"}, Case{" x y \n", " x y"},
                          Case{"x\u00A0", "x"}, Case{"x\u3000 \u2009", "x"}, Case{"\u00A0\u3000", ""},
                          Case{"x é ", "x é"}, Case{"é", "é"}, Case{"😀\u00A0", "😀"}, Case{"x\xC3", "x\xC3"},
                          Case{"x\xC2 ", "x\xC2"}, Case{"x\xC2\xA0", "x"}, Case{"x\xE3\x80", "x\xE3\x80"},
                          Case{"\x80\x80", "\x80\x80"}, Case{"ééé\u2028", "ééé"}, Case{"\u0085x\u0085", "\u0085x"}})
        EXPECT_EQ(trim_white_space_end(c.text), c.kept) << c.text;
    // A long line is read from its end: the same answer as for a short one.
    std::string const long_line = std::string(1 << 20, 'y') + " \u00A0\n";
    EXPECT_EQ(trim_white_space_end(long_line).size(), std::size_t{1} << 20);
}

// The page counts text in UTF-16 units: a delta's offset must match its count, not bytes or
// characters.
TEST(Utf8, Utf16LengthCountsSurrogatePairsTwice) {
    struct Case {
        std::string_view text;
        std::size_t units;
    };
    for (auto const& c : {Case{"", 0}, Case{"abc", 3}, Case{"é", 1}, Case{"€", 1}, Case{"😀", 2},
                          Case{"aé😀", 4}, Case{"x€y😀😀", 7}})
        EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace corvane
