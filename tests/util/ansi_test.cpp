#include <gtest/gtest.h>

#include "util/ansi.hpp"

namespace corvane {
namespace {

TEST(StripAnsiEscapes, DropsWholeSequencesAndKeepsTheRest) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    Case const cases[] = {
        {"\x1b[32mready\x1b[0m", "ready"},
        {"a\x1b]0;title\x07" "b", "ab"},                 // OSC ended by BEL
        {"a\x1b]8;;http://x\x1b\\b", "ab"},           // OSC ended by ESC backslash
        {"a\x1b]0;title\nb", "a\nb"},                 // OSC ended by a line feed, which stays
        {"a\x1b]0;x\x1bq\x07" "b", "ab"},                // ESC + other char inside OSC does not end it
        {"a\x1b[1;2\x1b[0mb", "ab"},                  // CSI ended by ESC, which starts a new one
        {"a\x1b[1\xc3\xa9", "a\xc3\xa9"},             // CSI ended by a non-ASCII character, kept
        {"a\x1b(Bb", "ab"},                           // charset designation: intermediate + final
        {"a\x1b" "7b", "ab"},                         // a final byte right after ESC
        {"a\x1b\nb", "a\nb"},                         // ESC then a control: the control is kept
        {"tab\tcr\r\x07", "tab\tcr\r\x07"},           // outside sequences everything stays
        {"end\x1b[12", "end"},                        // text ends inside a sequence
        {"end\x1b", "end"},
        {"end\x1b]title", "end"},
    };
    for (auto const& c : cases) EXPECT_EQ(strip_ansi_escapes(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace corvane
