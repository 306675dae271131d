#include "store/transcript_texts.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane
