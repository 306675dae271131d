/*
 * Pins how the last lines of a message become an outcome with suggestions, from the smallest step
 * up. marker_text matches one line against one word, classify_ending_line sorts a line into
 * outcome, next or prose, and read_turn_ending chooses the outcome of a whole text.
 * text_when_no_ending gives a fallback text from lines that only resemble markers. The last
 * reading test holds the incremental TurnEndingReader to read_turn_ending, so a change to the
 * rules must reach both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "util/turn_ending.hpp"

namespace corvane {
namespace {

TEST(MarkerText, MarkdownAroundTheWord) {
    struct Case {
        char const* line;
        char const* word;
        bool any_case;
        std::optional<std::string> text;
    };
    // A nullopt means the line is no marker, while an empty string means a marker with nothing
    // after it. Emphasis, code ticks, a quote sign and heading signs around the word are dropped,
    // but a list bullet makes the line no marker. The space in "needs input" also matches one
    // hyphen or underscore, yet not a missing separator.
    Case const cases[] = {
        {"**Result:** done", "result", true, "done"},
        {"**result: done**", "result", true, "done"},
        {"`result:` done", "result", true, "done"},
        {"> result: done", "result", true, "done"},
        {"### Needs-Input: which branch?", "needs input", true, "which branch?"},
        {"needs_input: x", "needs input", true, "x"},
        {"needs   input : x", "needs input", true, std::nullopt},
        {"needsinput: x", "needs input", true, std::nullopt},
        {"_result:_ fine", "result", true, "fine"},
        {"  result:   spaced  ", "result", true, "spaced"},
        {"result:", "result", true, ""},
        {"- result: done", "result", true, std::nullopt},
        {"* result: done", "result", true, std::nullopt},
        {"results: done", "result", true, std::nullopt},
        {"result done", "result", true, std::nullopt},
        {"Result: done", "result", false, std::nullopt},
        {"Next: later", "next", false, std::nullopt},
        {"next: later", "next", false, "later"},
    };
    for (auto const& c : cases) EXPECT_EQ(marker_text(c.line, c.word, c.any_case), c.text) << c.line;
}

TEST(ClassifyEndingLine, OutcomesNextAndProse) {
    EXPECT_EQ(classify_ending_line("failed: no access"), (EndingLine{EndingLineKind::Outcome, OutcomeKind::Failed, "no access"}));
    EXPECT_EQ(classify_ending_line("Needs input: a name"),
              (EndingLine{EndingLineKind::Outcome, OutcomeKind::NeedsInput, "a name"}));
    EXPECT_EQ(classify_ending_line("next: ship it").kind, EndingLineKind::Next);
    // A bare count or percentage after the colon reads as a report, such as a test summary, so the
    // line is prose. An empty text still classifies as an outcome; read_turn_ending is what
    // refuses it.
    EXPECT_EQ(classify_ending_line("Failed: 3").kind, EndingLineKind::Prose);
    EXPECT_EQ(classify_ending_line("result: 100%").kind, EndingLineKind::Prose);
    EXPECT_EQ(classify_ending_line("- result: done").kind, EndingLineKind::Prose);
    EXPECT_EQ(classify_ending_line("result:"), (EndingLine{EndingLineKind::Outcome, OutcomeKind::Result, ""}));
}

std::optional<TurnEnding> ending_of(std::initializer_list<char const*> lines) {
    std::string text;
    // Each line gets its own newline, so an index in the list is the line index that Ending
    // reports, counted from zero with blank lines included.
    for (auto const* line : lines) text += std::string(line) + "\n";
    return read_turn_ending(text);
}

TEST(ReadTurnEnding, TheExamples) {
    auto const plain = ending_of({"Wrote it.", "", "result: The page is in docs/guide.md"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->outcome, (Outcome{OutcomeKind::Result, "The page is in docs/guide.md", {}}));
    EXPECT_EQ(plain->ending, (Ending{2, "The page is in docs/guide.md", std::nullopt, std::nullopt}));

    auto const suggested = ending_of({"next: Publish it", "next: Add a test", "next: Open a pull request", "result: Done"});
    ASSERT_TRUE(suggested);
    EXPECT_EQ(suggested->outcome, (Outcome{OutcomeKind::Result, "Done", {"Publish it", "Add a test"}}));
    EXPECT_EQ(suggested->ending, (Ending{3, "Done", 0, std::nullopt}));

    // The lower outcome is chosen, and the result above it becomes the start of the block, hence
    // the 0 in the third field.
    auto const needs = ending_of({"result: Merged", "needs input: Which branch next?"});
    ASSERT_TRUE(needs);
    EXPECT_EQ(needs->outcome, (Outcome{OutcomeKind::NeedsInput, "Which branch next?", {}}));
    EXPECT_EQ(needs->ending, (Ending{1, "Which branch next?", 0, std::nullopt}));

    auto const failed = ending_of({"next: Try again", "failed: The repository is archived"});
    ASSERT_TRUE(failed);
    // A failed outcome carries no suggestions, even with a valid one directly above it.
    EXPECT_EQ(failed->outcome, (Outcome{OutcomeKind::Failed, "The repository is archived", {}}));
}

TEST(ReadTurnEnding, NeedsInputAboveAResultWinsAndNextBelowCounts) {
    auto const ending = ending_of({"needs input: Which one?", "next: The first", "result: Built it"});
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->outcome, (Outcome{OutcomeKind::NeedsInput, "Which one?", {"The first"}}));
    EXPECT_EQ(ending->ending, (Ending{0, "Which one?", std::nullopt, 2}));
}

TEST(ReadTurnEnding, ProseBelowEndsItUnlessItIsANextInAnotherCase) {
    EXPECT_FALSE(ending_of({"result: done", "All good now."}));
    auto const ending = ending_of({"result: done", "Next: tidy up"});
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->outcome, (Outcome{OutcomeKind::Result, "done", {}}));
    // The capitalised Next does not cancel the result as prose would, but it gives no suggestion
    // and does not extend the block either.
    EXPECT_EQ(ending->ending, (Ending{0, "done", std::nullopt, std::nullopt}));
}

TEST(ReadTurnEnding, CodeBlocksAreSkipped) {
    auto const ending = ending_of({"result: real", "```", "result: in code", "```"});
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->outcome.line, "real");
    EXPECT_EQ(ending->ending.at, 0u);
    // The block stops at code above the anchor.
    auto const stopped = ending_of({"next: above code", "```", "x", "```", "next: kept", "result: ok"});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->outcome.next, (std::vector<std::string>{"kept"}));
    EXPECT_EQ(stopped->ending.from, 4u);
}

TEST(ReadTurnEnding, LinesThatCannotBeChosen) {
    EXPECT_FALSE(ending_of({"Failed: 3"}));
    EXPECT_FALSE(ending_of({"- result: done"}));
    // Two markers with empty text give no ending, since neither has anything to show.
    EXPECT_FALSE(ending_of({"result:", "needs input:"}));
    EXPECT_FALSE(ending_of({"next: only a suggestion"}));
    EXPECT_FALSE(read_turn_ending(""));
}

TEST(ReadTurnEnding, SuggestionsAreOneToSixtyCharacters) {
    std::string const sixty(60, 'a');
    std::string wide(59, 'c');
    wide.append("é");  // 60 characters, 61 bytes
    std::string message = "next: ";
    // The 61-character suggestion and the empty one are dropped without using up either of the two
    // places, so both valid ones below them are kept. The accented letter shows that the limit
    // counts characters and not bytes.
    message.append(61, 'b').append("\nnext:\nnext: ").append(wide).append("\nnext: ").append(sixty).append("\nresult: ok\n");
    auto const ending = read_turn_ending(message);
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->outcome.next, (std::vector<std::string>{wide, sixty}));
}

TEST(ReadTurnEnding, CarriageReturnsAreWhiteSpace) {
    auto const ending = read_turn_ending("Done.\r\n\r\nresult: shipped\r\n");
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->outcome.line, "shipped");
    EXPECT_EQ(ending->ending.at, 2u);
}

TEST(TextWhenNoEnding, MarkerLikeLines) {
    EXPECT_EQ(text_when_no_ending("Work log\nResult - it builds\nNeeds a review\n"),
              "Result - it builds\nNeeds a review");
    // A line in the exact marker form yields no fallback text here.
    EXPECT_EQ(text_when_no_ending("stuff\nresult: done\n"), std::nullopt);
    EXPECT_EQ(text_when_no_ending("nothing to see\n"), std::nullopt);
    // The word must stand whole: "resulting" and "needs2" do not count, while case and emphasis do
    // not matter and the emphasis stays in the text.
    EXPECT_EQ(text_when_no_ending("**FAILED** twice\nresulting mess\nneeds2 x\n"), "**FAILED** twice");
    // Only the last six lines that are neither code nor blank are looked at.
    EXPECT_EQ(text_when_no_ending("failed early\n1\n2\n3\n4\n5\n6\n"), std::nullopt);
    std::string long_line = "  needs ";
    long_line.append(100, 'x').append("\nmore");
    std::string cut = "needs ";
    // The leading blanks go first, then the line is cut at 60 characters: 6 for "needs " and 54 of
    // the 100 letters.
    cut.append(54, 'x');
    EXPECT_EQ(text_when_no_ending(long_line), cut);
}

// Messages made of the lines that move the reading (outcomes, suggestions in both cases, counts,
// fences, blank lines and prose), streamed in chunks of random sizes: after every chunk the
// reader that reads only what is new gives what a reading of the whole text gives.
TEST(TurnEndingReader, ReadsAsTheWholeTextReads) {
    static constexpr std::string_view pieces[] = {
        "result: shipped it", "needs input: which branch?", "failed: no access", "next: run the tests",
        "Next: other case", "next: ", "failed: 3", "result:", "**result:** bold", "- result: a bullet",
        "```", "```sh", "  ", "", "prose in between", "> quoted", "next: a suggestion that is far too long to be shown as one",
    };
    // The fixed seed makes a failing message come up again on the next run.
    std::mt19937 random(35);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        std::size_t const count = 1 + random() % 12;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += '\n';
            text += pieces[random() % std::size(pieces)];
        }
        // About half the texts end inside an unfinished last line, the others after a newline.
        if (random() % 2 == 0) text += '\n';
        TurnEndingReader reader;
        std::size_t previous = 0;
        for (std::size_t end = 0; end < text.size();) {
            // Steps of 1 to 9 bytes cut through markers and fences, so a line may first look like
            // prose and change its kind in a later chunk. The min keeps the last step within the
            // text.
            end = std::min(text.size(), end + 1 + random() % 9);
            std::string_view const so_far = std::string_view(text).substr(0, end);
            ASSERT_EQ(reader.read("m-1", so_far, previous), read_turn_ending(so_far)) << text << "\nafter " << end;
            // The reader is told how long the text was at the previous read, which is how it knows
            // where the new part starts.
            previous = end;
        }
    }
    // Another message, or a text that is not the continuation, is read from its start.
    TurnEndingReader reader;
    EXPECT_EQ(reader.read("m-1", "result: a", 0), read_turn_ending("result: a"));
    EXPECT_EQ(reader.read("m-2", "failed: b", 0), read_turn_ending("failed: b"));
    // The length 3 does not match the 9 bytes of "failed: b" read just before, so the reader
    // cannot continue and starts over.
    EXPECT_EQ(reader.read("m-2", "prose\nneeds input: c", 3), read_turn_ending("prose\nneeds input: c"));
}

TEST(TurnEndingRules, StateTheReadersLimits) {
    EXPECT_TRUE(turn_ending_rules.starts_with("The person follows this session"));
    // The numbers in this text are the limits tested above, two suggestions of at most 60
    // characters, so a change to either limit has to change the text too.
    EXPECT_NE(turn_ending_rules.find("up to 2 lines"), std::string_view::npos);
    EXPECT_NE(turn_ending_rules.find("at most 60 characters"), std::string_view::npos);
    EXPECT_TRUE(turn_ending_rules.ends_with("exactly as shown."));
}

}  // namespace
}  // namespace corvane
