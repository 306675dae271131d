#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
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

namespace corvane {
namespace {

// The places a plain list gives for an id: the first, the last and how many entries hold it.
struct Places {
    std::optional<std::size_t> first;
    std::optional<std::size_t> last;
    std::size_t count = 0;
    bool operator==(Places const&) const = default;
};

Places places_in(std::vector<TranscriptEntry> const& entries, std::string const& id) {
    Places places;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id() != id) continue;
        if (!places.first) places.first = i;
        places.last = i;
        ++places.count;
    }
    return places;
}

// The places of every id of a plain list, in one walk.
std::unordered_map<std::string, Places> all_places_in(std::vector<TranscriptEntry> const& entries) {
    std::unordered_map<std::string, Places> all;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Places& places = all[entries[i].id()];
        if (!places.first) places.first = i;
        places.last = i;
        ++places.count;
    }
    return all;
}

Places places_in(EntryList const& entries, std::string const& id) {
    return {entries.find_first(id), entries.find_last(id), entries.count(id)};
}

// Every way the list is changed, at places chosen to fall on the edges of its pieces (an
// insertion that splits a piece past twice its size, removals that empty one, ranges across
// several) and with ids that repeat: after each change every id is found where a plain list has
// it, so an entry replaced by its id is the one the transcript holds.
TEST(EntryList, FindsEveryIdWhereAPlainListHasItAcrossSplitsAndEmptiedPieces) {
    constexpr std::size_t piece = EntryList::piece_size;
    struct Case {
        char const* name;
        std::size_t start;     // entries appended first, each with an id of its own
        std::size_t window;    // insertions and removals fall within this many places of `around`
        std::size_t around;
        std::size_t ids;       // the ids later entries take, so that some repeat (0: always new)
        std::uint32_t seed;
    };
    Case const cases[] = {
        {"a middle piece split again and again", 3 * piece, 8, piece + piece / 2, 0, 1},
        {"the first piece split at its front", piece, 4, 0, 0, 2},
        {"the edges of the pieces, ids repeated", 4 * piece, 3 * piece, 2 * piece, 40, 3},
        {"a short list emptied and grown again", piece / 2, piece, 0, 12, 4},
        {"the last piece at its end", 2 * piece, 16, 2 * piece, 0, 5},
        {"many ids repeated over a long list", 6 * piece, 6 * piece, 0, 300, 6},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(c.seed);
        std::vector<TranscriptEntry> expected;
        EntryList list;
        std::size_t made = 0;
        std::vector<std::string> named;  // every id used so far
        auto const fresh = [&] {
            std::string id = c.ids == 0 ? "e-" + std::to_string(made) : "e-" + std::to_string(random() % c.ids);
            ++made;
            if (std::ranges::find(named, id) == named.end()) named.push_back(id);
            return TranscriptEntry(message(std::move(id), "text " + std::to_string(made)));
        };
        for (std::size_t i = 0; i < c.start; ++i) {
            auto entry = TranscriptEntry(message("s-" + std::to_string(i), "start"));
            named.push_back(entry.id());
            expected.push_back(entry);
            list.push_back(std::move(entry));
        }
        // A place near `around` (clamped to the list), or anywhere up to the end when `extra`.
        auto const near = [&](std::size_t extra) -> std::size_t {
            std::size_t const size = expected.size() + extra;
            if (size == 0) return 0;
            std::size_t const low = c.around >= c.window ? c.around - c.window : 0;
            std::size_t const at = low + random() % (2 * c.window + 1);
            return std::min(at, size - 1);
        };
        for (int step = 0; step < 4000; ++step) {
            auto const roll = random() % 16;
            std::string done;
            std::vector<std::string> touched;  // the ids the step adds, removes or changes
            if (roll < 5 || expected.empty()) {
                std::size_t const at = near(1);
                auto entry = fresh();
                done = "insert at " + std::to_string(at) + " " + entry.id();
                touched.push_back(entry.id());
                expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), entry);
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
            } else if (roll < 7) {
                auto entry = fresh();
                done = "append " + entry.id();
                touched.push_back(entry.id());
                expected.push_back(entry);
                list.push_back(std::move(entry));
            } else if (roll < 9) {
                std::size_t const at = near(0);
                done = "erase at " + std::to_string(at);
                touched.push_back(expected[at].id());
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (roll < 10) {
                std::size_t const at = near(0);
                done = "take at " + std::to_string(at);
                touched.push_back(expected[at].id());
                auto const taken = list.take(at);
                EXPECT_EQ(taken, expected[at]);
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (roll < 11) {
                std::size_t const first = near(0);
                std::size_t const last = std::min(expected.size(), first + random() % (piece + 8));
                done = "erase from " + std::to_string(first) + " to " + std::to_string(last);
                for (std::size_t i = first; i < last; ++i) touched.push_back(expected[i].id());
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(first),
                               expected.begin() + static_cast<std::ptrdiff_t>(last));
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(first),
                           list.begin() + static_cast<std::ptrdiff_t>(last));
            } else if (roll < 13) {
                // Replaced in place by its id, as an update of the entry is.
                std::size_t const at = near(0);
                done = "replace at " + std::to_string(at);
                touched.push_back(expected[at].id());
                auto entry = TranscriptEntry(message(expected[at].id(), "changed " + std::to_string(step)));
                expected[at] = entry;
                list[at] = std::move(entry);
            } else if (roll < 14) {
                std::size_t const at = near(0);
                auto entry = fresh();
                done = "set at " + std::to_string(at) + " " + entry.id();
                touched.push_back(expected[at].id());
                touched.push_back(entry.id());
                expected[at] = entry;
                list.set(at, std::move(entry));
            } else if (roll < 15) {
                std::size_t const at = near(0);
                // An entry moved: taken out and put back elsewhere.
                auto moved = list.take(at);
                auto kept = expected[at];
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
                std::size_t const to = near(1);
                done = "move from " + std::to_string(at) + " to " + std::to_string(to);
                touched.push_back(kept.id());
                expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(to), kept);
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
            } else {
                auto const mark = std::to_string(random() % 10);
                done = "erase_if ending " + mark;
                auto const ends = [&](TranscriptEntry const& e) { return e.id().ends_with(mark); };
                for (auto const& e : expected)
                    if (ends(e)) touched.push_back(e.id());
                std::erase_if(expected, ends);
                (void)erase_if(list, ends);
            }
            ASSERT_EQ(list.size(), expected.size()) << "step " << step << ": " << done;
            // The ids the step named and a few others after each step, every id now and then.
            auto const all = all_places_in(expected);
            auto const check = [&](std::string const& id) {
                auto const found = all.find(id);
                ASSERT_EQ(places_in(list, id), found == all.end() ? Places{} : found->second)
                    << "step " << step << ": " << done << "; id " << id;
            };
            if (step % 500 == 0) {
                for (auto const& id : named) check(id);
            } else {
                for (auto const& id : touched) check(id);
                for (int k = 0; k < 16 && !named.empty(); ++k) check(named[random() % named.size()]);
                for (std::size_t k = 0; k < 8 && !expected.empty(); ++k) check(std::string(expected[random() % expected.size()].id()));
            }
            if (testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(list, expected);
    }
}

// Entries rewritten through references (their ids changed, or swapped by an algorithm of the
// standard library) are found again after `reindex`, and before it an id is never found at an
// entry that does not hold it.
TEST(EntryList, IdsRewrittenThroughReferencesAreNeverFoundAtAnotherEntry) {
    EntryList list;
    for (std::size_t i = 0; i < 3 * EntryList::piece_size; ++i) list.push_back(message("e-" + std::to_string(i), "text"));
    std::ranges::reverse(list);
    list[5] = message("renamed", "text");
    for (std::string const& id : {std::string("e-0"), std::string("e-700"), std::string("e-100"), std::string("renamed"),
                                  "e-" + std::to_string(3 * EntryList::piece_size - 6)}) {
        for (auto const place : {list.find_first(id), list.find_last(id)}) {
            if (place) {
                EXPECT_EQ(list[*place].id(), id);
            }
        }
    }
    list.reindex();
    std::vector<TranscriptEntry> const plain = list.to_vector();
    for (std::string const id : {"e-0", "e-700", "e-100", "renamed"})
        EXPECT_EQ(places_in(list, id), places_in(plain, id)) << id;
}

}  // namespace
}  // namespace corvane
