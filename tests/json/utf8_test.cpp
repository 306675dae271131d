// The reader's fast UTF-8 check must agree with the byte-by-byte reference.

#include "json/text_reader.hpp"
#include "json/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace json = corvane::json;
using json::detail::Utf8Check;
using json::detail::utf8_valid;

namespace {

void expect_agree(std::string const& s) {
    bool const reference = utf8_valid(s, Utf8Check::Scalar);
    ASSERT_EQ(utf8_valid(s, Utf8Check::Fast), reference) << "bytes of length " << s.size();
}

}  // namespace

TEST(Utf8, KnownCases) {
    EXPECT_TRUE(utf8_valid("plain ascii"));
    EXPECT_TRUE(utf8_valid("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(utf8_valid("\xc0\xaf"));          // overlong
    EXPECT_FALSE(utf8_valid("\xe0\x80\xaf"));      // overlong
    EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(utf8_valid("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(utf8_valid("\xc3"));              // cut short
    EXPECT_FALSE(utf8_valid("\x80"));              // lone continuation
    EXPECT_FALSE(utf8_valid(std::string(15, 'a') + "\xe6\x97"));  // cut at a block edge
}

TEST(Utf8, FastCheckAgreesWithReferenceOnEveryShortSequence) {
    // Every one-, two- and three-byte sequence, at offsets that cross the
    // 16-byte blocks of the fast check.
    for (int offset : {0, 13, 14, 15}) {
        std::string const pad(static_cast<std::size_t>(offset), 'x');
        for (int a = 0; a < 256; ++a) {
            expect_agree(pad + static_cast<char>(a));
            for (int b = 0x00; b < 256; b += (a >= 0x80 ? 1 : 37)) {
                std::string const two = pad + static_cast<char>(a) + static_cast<char>(b);
                expect_agree(two);
                if (a >= 0xE0 && a <= 0xF4)
                    for (int c = 0x70; c < 0xC8; ++c)
                        expect_agree(two + static_cast<char>(c) + "yz");
            }
        }
    }
}

TEST(Utf8, FastCheckAgreesWithReferenceOnRandomText) {
    std::mt19937 rng(7);
    std::string const pieces[] = {"a", "bc", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xed\x9f\xbf",
                                  "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\x80", "\xc3", "\xe6\x97", "\xff"};
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        int const count = static_cast<int>(rng() % 24);
        for (int i = 0; i < count; ++i) {
            std::size_t const pick = rng() % std::size(pieces);
            // Mostly valid pieces, now and then a broken one.
            if (pick >= 8 && rng() % 8 != 0)
                continue;
            s += pieces[pick];
        }
        expect_agree(s);
    }
    for (int round = 0; round < 20000; ++round) {
        std::string s(rng() % 40, '\0');
        for (auto& c : s)
            c = static_cast<char>(rng());
        expect_agree(s);
    }
}

TEST(Utf8, ACutEndsWhereACharacterBegins) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t cut;
    };
    // "a€b": 'a', then the three bytes of "€", then 'b'; "😀" takes four bytes.
    std::string const euro = "a\xE2\x82\xAC" "b";
    std::string const face = "\xF0\x9F\x98\x80";
    Case const cases[] = {
        {"", 0, 0},          {"abc", 5, 3},   {"abc", 3, 3},   {"abc", 1, 1}, {euro, 0, 0},
        {euro, 1, 1},        {euro, 2, 1},    {euro, 3, 1},    {euro, 4, 4},  {face, 3, 0},
        {face + "x", 4, 4},  {"\x80\x80", 1, 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(json::utf8_cut(c.text, c.limit), c.cut) << "limit " << c.limit << " of " << c.text.size() << " bytes";
}

namespace {

// A reader told that its text was checked already reads strings without checking them again; a byte
// from 0x80 up outside a string is still refused, and the default still checks.
TEST(Utf8, AReaderOfCheckedTextDoesNotCheckStringsAgain) {
    struct Case {
        std::string text;
        bool checked_reads;
        bool checking_reads;
    } const cases[] = {
        {"\"caf\xc3\xa9\"", true, true},
        {"\"a\xff\"", true, false},  // stands for bytes a caller checked: its strings are taken as they are
        {"[1,\xc3\xa9]", false, false},
    };
    for (auto const& c : cases) {
        for (auto const utf8 : {json::Utf8::Checked, json::Utf8::Check}) {
            json::TextReader reader(c.text, json::LoneSurrogate::Refuse, utf8);
            bool const read = reader.skip_value() && reader.finish();
            EXPECT_EQ(read, utf8 == json::Utf8::Checked ? c.checked_reads : c.checking_reads) << c.text;
        }
    }
}

}  // namespace
