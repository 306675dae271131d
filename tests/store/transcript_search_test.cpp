/*
 * Checks the search for a query in a session's messages, over parsed entries and over the kept
 * JSON text. The tests over entries fix the rules: one hit for a role, which messages count, and
 * how a long line is cut around the match. The last test takes that search as its reference and
 * expects the same hits from the kept text, so a change to the rules has to reach both searches.
 */
#include "store/transcript_search.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "store/kept_transcript.hpp"

#include "store_test_support.hpp"

namespace corvane {
namespace {

using testing_support::make_message;

std::string const ellipsis = "\xE2\x80\xA6";

std::vector<std::string> lines_of(std::vector<FindHit> const& hits) {
    std::vector<std::string> lines;
    for (auto const& hit : hits) lines.push_back(hit.line);
    return lines;
}

TEST(TranscriptSearch, NewestLineOfEachRole) {
    // Claude matches in m-1 and m-3, and only the later one gives a hit. The query "build" also
    // finds "Build", as case is ignored.
    std::vector<TranscriptEntry> const entries{
        make_message("m-1", Role::Claude, "build failed", std::nullopt, "t1"),
        make_message("m-2", Role::Person, "please build it", std::nullopt, "t2"),
        make_message("m-3", Role::Claude, "Build done", std::nullopt, "t3"),
    };
    auto const hits = find_in_transcripts("s-1", entries, "build");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (FindHit{.session_id = "s-1", .role = Role::Claude, .at = "t3", .line = "Build done"}));
    EXPECT_EQ(hits[1], (FindHit{.session_id = "s-1", .role = Role::Person, .at = "t2", .line = "please build it"}));
    // An empty query gives no hits, although it is contained in every text.
    EXPECT_TRUE(find_in_transcripts("s-1", entries, "").empty());
}

TEST(TranscriptSearch, WhatIsNotSearched) {
    TranscriptEntry::Notice notice;
    notice.id = "n-1";
    notice.title = "build";
    // Each entry is left out for its own reason: it came via a side chat, it is a notice and not a
    // message, or the query is split over two lines, which are searched separately.
    std::vector<TranscriptEntry> const entries{
        make_message("m-1", Role::Person, "build via side chat", Via::SideChat),
        TranscriptEntry{notice},
        make_message("m-2", Role::Claude, "bu\nild"),
    };
    EXPECT_TRUE(find_in_transcripts("s-1", entries, "build").empty());
}

TEST(TranscriptSearch, Lines) {
    struct Case {
        std::string text;
        std::string query;
        std::vector<std::string> lines;
    };
    // 200 characters stand before the match and 194 after it; 150 are kept on each side, so both
    // ends get an ellipsis.
    std::string const long_line = std::string(200, 'a') + "needle" + std::string(194, 'b');
    // The 150 and 151 cases pin the edge: 150 characters before the match stay whole, while with
    // 151 one is dropped and an ellipsis takes its place. Within a message the first matching line
    // wins, without its line ending. Case is ignored beyond ASCII too (É finds é), but ß does not
    // match SS.
    std::vector<Case> const cases{
        {long_line, "needle",
         {ellipsis + std::string(150, 'a') + "needle" + std::string(150, 'b') + ellipsis}},
        {"0123456789needle1234567890abcd", "needle", {"0123456789needle1234567890abcd"}},
        {"   \t  leading " + std::string(100, 'x') + " needle", "needle",
         {"leading " + std::string(100, 'x') + " needle"}},
        {std::string(150, 'a') + "needle", "needle", {std::string(150, 'a') + "needle"}},
        {std::string(151, 'a') + "needle", "needle", {ellipsis + std::string(150, 'a') + "needle"}},
        {"first\r\nsecond NEEDLE here\r\nneedle again\n", "needle", {"second NEEDLE here"}},
        {"Die Straße ist lang", "straße", {"Die Straße ist lang"}},
        {"DIE STRASSE", "straße", {}},
        {"ÉCOLE", "école", {"ÉCOLE"}},
        {std::string(200, 'e') + "é" + std::string(200, 'e'), "é",
         {ellipsis + std::string(150, 'e') + "é" + std::string(150, 'e') + ellipsis}},
        {"short", "much longer query", {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(lines_of(find_in_transcripts("s", std::vector{make_message("m", Role::Claude, c.text)}, c.query)),
                  c.lines)
            << c.text;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A kept transcript is searched in its text where the messages stand: the hits are those of the
// same search over the entries the text reads as, whatever the text's escapes and spacing.
TEST(KeptTranscriptSearch, FindsWhatTheSearchOfItsEntriesFinds) {
    // The notice's title holds the query, so a search of the raw text that ignored the kind of
    // entry would give itself away.
    TranscriptEntry::Notice notice;
    notice.id = "n-1";
    notice.title = "needle in a notice";
    // m-4 stands last but has the earliest time, so the two searches must agree on which of
    // Claude's messages is the newest.
    std::vector<TranscriptEntry> const entries{
        make_message("m-1", Role::Person, "the Needle \"quoted\"\nover two lines", std::nullopt, "t1"),
        TranscriptEntry{notice},
        make_message("m-2", Role::Person, "needle by a side chat", Via::SideChat, "t2"),
        make_message("m-3", Role::Claude, "NÉEDLE and needle \\ done", std::nullopt, "t3"),
        make_message("m-4", Role::Claude, "older needle", std::nullopt, "t0"),
    };
    std::string const compact = json::sequence_to_text(entries).value();
    std::string spaced = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        spaced += (i > 0 ? " ,\n  " : "  ") + json::to_text(entries[i]).value();
    spaced += "\n]";
    // Keys and values spelt with escapes read the same.
    std::string const escaped = R"([{"kind":"message","id":"m-1","role":"\u0070erson","\u0074ext":"a\u0020needle","at":"t\u0031","queued":false,"via":null}])";
    for (std::string const& text : {compact, spaced, escaped}) {
        // The reference entries are read from the very text being searched. For the escaped text
        // and "needle", that means a person's message at "t1" with the line "a needle".
        auto const read = read_transcript(text).value();
        KeptTranscript const kept(text, read.size());
        // Quotes, the newline and the backslash are escaped in the JSON, so these queries must be
        // compared with the decoded text.
        for (std::string_view const query : {"needle", "needle \"quoted\"\nover", "néedle", "\\ done", "absent", ""})
            EXPECT_EQ(find_in_kept_transcript("s-1", kept, query),
                      find_in_transcripts("s-1", std::span<TranscriptEntry const>(read), query))
                << text << " / " << query;
    }
    EXPECT_EQ(find_in_kept_transcript("s-1", KeptTranscript(), "needle"), std::vector<FindHit>{});
}

}  // namespace
}  // namespace corvane
