#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "entry_builders.hpp"
#include "transcript/entry_list.hpp"

namespace corvane {
namespace {

using testing_support::message;

std::vector<std::string> ids_of(EntryList const& entries) {
    std::vector<std::string> ids;
    for (auto const& e : entries) ids.push_back(e.id());
    return ids;
}

// Insertions, removals and replacements at random places against a plain vector; every entry keeps
// its address however many are inserted or removed before it, and a copy is a copy of the values.
TEST(EntryList, FollowsAPlainListAndItsEntriesStayWhereTheyAre) {
    std::mt19937 random(58);
    EntryList list;
    std::vector<TranscriptEntry> expected;
    std::size_t made = 0;
    auto const fresh = [&] { return TranscriptEntry(message("m-" + std::to_string(made++), "text")); };
    for (int step = 0; step < 3000; ++step) {
        auto const roll = random() % 10;
        auto const place = [&](std::size_t extra) { return static_cast<std::size_t>(random() % (expected.size() + extra)); };
        TranscriptEntry const* watched = list.empty() ? nullptr : &list[list.size() / 2];
        std::string const watched_id = watched ? watched->id() : "";
        if (roll < 4 || expected.empty()) {
            auto entry = fresh();
            expected.push_back(entry);
            list.push_back(entry);
        } else if (roll < 6) {
            std::size_t const at = place(1);
            auto entry = fresh();
            expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), entry);
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), entry);
        } else if (roll < 8) {
            std::size_t const at = place(0);
            if (&list[at] == watched) watched = nullptr;
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            std::size_t const at = place(0);
            expected[at] = fresh();
            list[at] = expected[at];
        }
        ASSERT_EQ(list.size(), expected.size());
        if (watched != nullptr) {
            auto const still = std::ranges::find_if(list, [&](TranscriptEntry const& e) { return &e == watched; });
            ASSERT_NE(still, list.end()) << "step " << step;
            if (roll < 8) {
                EXPECT_EQ(watched->id(), watched_id);  // not replaced in place
            }
        }
    }
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list.to_vector(), expected);

    EntryList const copy = list;
    ASSERT_EQ(copy, list);
    EXPECT_NE(&copy.front(), &list.front());
    list.erase(list.begin(), list.begin() + 10);
    EXPECT_EQ(copy, expected);

    // The algorithms of the standard library see the entries themselves.
    auto const before = list.size();
    auto const odd = [](TranscriptEntry const& e) { return e.id().back() % 2 == 1; };
    auto const removed = erase_if(list, odd);
    EXPECT_EQ(list.size() + removed, before);
    EXPECT_TRUE(std::ranges::none_of(list, odd));
    EXPECT_EQ(std::ranges::distance(list.rbegin(), list.rend()), static_cast<std::ptrdiff_t>(list.size()));
}

TEST(EntryList, InsertsARangeAndBuildsFromValues) {
    EntryList list = std::vector<TranscriptEntry>{message("a", "1"), message("d", "4")};
    std::vector<TranscriptEntry> const middle = {message("b", "2"), message("c", "3")};
    auto const at = list.insert(list.begin() + 1, middle.begin(), middle.end());
    EXPECT_EQ(at->id(), "b");
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(EntryList(list.begin() + 2, list.end()), (std::vector<TranscriptEntry>{message("c", "3"), message("d", "4")}));
    list.clear();
    EXPECT_TRUE(list.empty());
}

// The store writes the live list where it stands: its text is that of the vector of its entries.
TEST(EntryList, IsWrittenAsTheVectorOfItsEntries) {
    for (EntryList const& list : {EntryList{}, EntryList{message("a", "one \"quoted\"\n")},
                                  EntryList{message("a", "1"), message("b", "2"), message("c", "")}})
        EXPECT_EQ(json::sequence_to_text(list), json::to_text(list.to_vector()));
}

}  // namespace
}  // namespace corvane
