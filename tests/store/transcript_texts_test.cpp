#include "store/transcript_texts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "store_test_support.hpp"

namespace corvane {
namespace {

using namespace testing_support;

// A transcript's text put together from the last write's pieces is the text of a whole write, for
// every way a transcript changes between writes, in two sessions side by side.
TEST(TranscriptTexts, GiveTheWholeWritersTextAfterEveryChange) {
    auto entry = [](int n, std::string text = "words") {
        return make_message("m-" + std::to_string(n), Role::Claude, text + " \"" + std::to_string(n) + "\"\n");
    };
    std::vector<std::vector<TranscriptEntry>> steps = {
        {},
        {entry(1)},
        {entry(1), entry(2)},
        {entry(1), entry(2), entry(3)},               // appended
        {entry(1), entry(2, "changed"), entry(3)},    // changed in the middle
        {entry(1), entry(3)},                         // removed
        {entry(3), entry(1), entry(4)},               // moved
        {entry(3)},                                   // shortened
        {},
        {entry(5)},
    };
    TranscriptTexts texts;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (std::string const session : {"s-1", "s-2"}) {
            auto const& entries = session == "s-1" ? steps[i] : steps[steps.size() - 1 - i];
            auto whole = json::to_text(entries);
            auto text = texts.text(session, std::vector<TranscriptEntry>(entries));
            ASSERT_TRUE(whole && text);
            EXPECT_EQ(*text, *whole) << session << " step " << i;
        }
    }
}

// Changes sent after a whole write (entries added at the end, entries changed in place, several
// in one batch, then a whole write again) give the text of the whole transcript each time.
TEST(TranscriptTexts, ChangesGiveTheWholeWritersText) {
    auto entry = [](int n, std::string text = "words") {
        return make_message("m-" + std::to_string(n), Role::Claude, text + " " + std::to_string(n));
    };
    using Changes = TranscriptChanges;
    struct Step {
        std::vector<TranscriptEntry> whole;  // the transcript after the step
        std::optional<Changes> changes;      // none: sent whole
        std::vector<TranscriptEntry> sent;
        bool text_now = true;                // false: the next step comes in the same batch
    };
    std::vector<Step> const steps = {
        {{entry(1), entry(2)}, std::nullopt, {entry(1), entry(2)}},
        {{entry(1), entry(2), entry(3)}, Changes{3, {2}}, {entry(3)}},
        {{entry(1), entry(2, "grown"), entry(3)}, Changes{3, {1}}, {entry(2, "grown")}},
        {{entry(1, "x"), entry(2, "grown"), entry(3), entry(4)}, Changes{4, {0, 3}}, {entry(1, "x"), entry(4)}, false},
        {{entry(1, "x"), entry(2, "grown"), entry(3, "y"), entry(4), entry(5)}, Changes{5, {2, 4}},
         {entry(3, "y"), entry(5)}},
        {{entry(6), entry(1, "x")}, std::nullopt, {entry(6), entry(1, "x")}, false},
        {{entry(6), entry(1, "x"), entry(7)}, Changes{3, {2}}, {entry(7)}},
    };
    TranscriptTexts texts;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto const& step = steps[i];
        if (step.changes) ASSERT_TRUE(texts.take_changes("s-1", *step.changes, std::vector<TranscriptEntry>(step.sent)));
        else texts.take_whole("s-1", std::vector<TranscriptEntry>(step.sent));
        if (!step.text_now) continue;
        auto whole = json::to_text(step.whole);
        auto text = texts.text("s-1");
        ASSERT_TRUE(whole && text);
        EXPECT_EQ(*text, *whole) << "step " << i;
    }
    // Changes for a transcript never sent whole, or that would shorten it, are refused.
    EXPECT_FALSE(texts.take_changes("s-2", Changes{1, {0}}, {entry(1)}));
    EXPECT_FALSE(texts.take_changes("s-1", Changes{1, {0}}, {entry(1)}));
}

// The shared entry of a message whose text grew as `pieces`: the entry without its text, and the
// chain of pieces.
SharedEntry grown_message(std::string const& id, std::vector<std::string> const& pieces) {
    std::shared_ptr<SessionEvent::TextPiece const> last;
    for (auto const& piece : pieces) last = std::make_shared<SessionEvent::TextPiece const>(std::move(last), piece);
    auto entry = make_message(id, Role::Claude, "");
    return {std::make_shared<TranscriptEntry const>(std::move(entry)), std::move(last)};
}

// A message kept as the pieces it grew by is written as its whole text would be, whatever the
// pieces hold and wherever they are cut, also after the writer let go of its buffers and when an
// entry follows it.
TEST(TranscriptTexts, AGrownMessageIsWrittenAsItsWholeText) {
    std::string const euro = "\xE2\x82\xAC";
    struct Case {
        char const* name;
        std::string id;
        std::vector<std::string> pieces;
    };
    std::vector<Case> const cases = {
        {"plain pieces", "m-1", {"The agent ", "read the file ", "and wrote."}},
        {"escapes across the cuts", "m-1", {"a \"quoted", "\" word\\", "\n\ttab\x01", "\x1f end"}},
        {"a character cut between two pieces", "m-1", {"price: " + euro.substr(0, 1), euro.substr(1) + " each"}},
        {"a piece not UTF-8 at all", "m-1", {"ok ", "\xFF\xFE", " ok"}},
        {"one piece", "m-1", {"only"}},
        {"the writer's stand-in in the id", "m-\x1e" "the text's pieces" "\x1e", {"first ", "second"}},
        {"the writer's stand-in in the text", "m-1", {"\x1e" "the text's pieces" "\x1e", " and more"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole_text;
        for (auto const& piece : c.pieces) whole_text += piece;
        std::vector<TranscriptEntry> const whole_entries = {make_message("m-0", Role::Person, "before"),
                                                            make_message(c.id, Role::Claude, whole_text)};
        auto const expected = json::to_text(whole_entries);
        ASSERT_TRUE(expected);

        auto shared = std::make_shared<SharedTranscript>();
        shared->push_back({std::make_shared<TranscriptEntry const>(whole_entries[0]), nullptr});
        shared->push_back(grown_message(c.id, c.pieces));
        TranscriptTexts texts;
        texts.take_shared("s-1", shared, 0);
        auto text = texts.text("s-1");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, *expected);

        // Let go of, then written again whole; then an entry appended builds on that.
        texts.release_room("s-1");
        texts.take_shared("s-1", shared, 0);
        text = texts.text("s-1");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, *expected);
        auto longer = std::make_shared<SharedTranscript>(*shared);
        longer->push_back({std::make_shared<TranscriptEntry const>(make_message("m-2", Role::Person, "after")), nullptr});
        auto with_after = whole_entries;
        with_after.push_back(make_message("m-2", Role::Person, "after"));
        texts.take_shared("s-1", longer, 0);
        text = texts.text("s-1");
        auto const expected_after = json::to_text(with_after);
        ASSERT_TRUE(text && expected_after);
        EXPECT_EQ(*text, *expected_after);
    }
}

// After the writer let go of a long file's kept text (and kept a short one's), the next write of
// each, changed after its first entry, is the whole writer's text.
TEST(TranscriptTexts, ALongTextLetGoIsWrittenWholeNextTime) {
    std::vector<TranscriptEntry> entries;
    std::string const long_text(TranscriptTexts::kept_text_bytes, 'x');
    entries.push_back(make_message("m-1", Role::Claude, long_text));
    entries.push_back(make_message("m-2", Role::Person, "short"));
    TranscriptTexts texts;
    ASSERT_TRUE(texts.text("s-long", std::vector<TranscriptEntry>(entries)));
    ASSERT_TRUE(texts.text("s-short", {make_message("m-3", Role::Person, "short")}));
    texts.release_room("s-long");
    texts.release_room("s-short");
    entries[1] = make_message("m-2", Role::Person, "changed");
    auto text = texts.text("s-long", std::vector<TranscriptEntry>(entries));
    auto expected = json::to_text(entries);
    ASSERT_TRUE(text && expected);
    EXPECT_EQ(*text, *expected);
    std::vector<TranscriptEntry> const short_entries = {make_message("m-3", Role::Person, "short"),
                                                        make_message("m-4", Role::Claude, "more")};
    text = texts.text("s-short", std::vector<TranscriptEntry>(short_entries));
    expected = json::to_text(short_entries);
    ASSERT_TRUE(text && expected);
    EXPECT_EQ(*text, *expected);
}

}  // namespace
}  // namespace corvane
