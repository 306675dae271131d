// Moves and removals in a long main transcript, and the lookups by id after them, against a plain
// list of ids: at the edges of the list's pieces, at its first and last entry, a removal that
// empties a piece, an entry moved twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "entry_builders.hpp"
#include "transcript/entries.hpp"
#include "transcript/entry_lookup.hpp"
#include "transcript/live_session.hpp"

namespace corvane {
namespace {

using testing_support::message;

// Places in the tests are worked out from the list's own piece size, so they stay on the edges of
// the pieces if that size changes.
constexpr std::size_t piece = EntryList::piece_size;

// The number is the place an entry was first appended at, not where it stands now: after a move,
// "m-5" can be anywhere.
std::string id_at(std::size_t n) { return "m-" + std::to_string(n); }

// The plain list the live one must match, with the moves and removals of the transcript's rules.
struct Model {
    std::vector<std::string> ids;

    [[nodiscard]] std::optional<std::size_t> first(std::string const& id) const {
        auto const at = std::ranges::find(ids, id);
        return at == ids.end() ? std::nullopt : std::optional(static_cast<std::size_t>(at - ids.begin()));
    }
    void move_after(std::string const id, std::string const after) {  // copies: `ids` changes below
        auto const i = first(id);
        auto const l = first(after);
        // Nothing moves when either id is absent, when an entry would go behind itself, or when it
        // already stands right behind `after` (i = 5, l = 4).
        if (!i || !l || *l == *i || *i == *l + 1) return;
        // `k` counts in the list with the entry already taken out. In [a, b, c, d], a behind c has
        // i = 0, l = 2, so k = 2 and gives [b, c, a, d]; d behind a has i = 3, l = 0, so k = 1 and
        // gives [a, d, b, c].
        std::size_t const k = *l < *i ? *l + 1 : *l;
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(*i));
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(k), id);
    }
    void remove(std::size_t at) { ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at)); }
};

// Applies each step to the live transcript through its own functions and to the model by plain
// vector edits, so that `expect_matches` can compare two independent results.
struct Rig {
    LiveSession live;
    Model model;
    std::vector<std::string> gone;

    explicit Rig(std::size_t entries) {
        for (std::size_t n = 0; n < entries; ++n) {
            upsert_entry(live, std::nullopt, message(id_at(n), "text " + std::to_string(n)));
            model.ids.push_back(id_at(n));
        }
    }
    void move_after(std::size_t from, std::size_t after) { move_id_after(model.ids.at(from), model.ids.at(after)); }
    // The ids are taken by value because callers pass elements of `model.ids`, which the model's
    // move erases and inserts into.
    void move_id_after(std::string const id, std::string const after) {
        auto const at = entry_index(live.entries, id);
        // A failed assertion leaves only this function, before either side has changed, so the
        // live list and the model still agree for the steps that follow.
        ASSERT_TRUE(at);
        move_entry_after(live, live.entries[*at], after);
        model.move_after(id, after);
    }
    void remove(std::size_t at) {
        EXPECT_EQ(remove_main_entry(live, at).id(), model.ids.at(at));
        // The id has to be read before the model drops it; afterwards `at` names the next entry,
        // or is past the end.
        gone.push_back(model.ids.at(at));
        model.remove(at);
    }
};

// Checks the order by index and again by iteration, then the lookups by id. Each id is held once
// in these cases, so the first and the last place found must both be `at`.
void expect_matches(Rig& rig, std::string const& name) {
    SCOPED_TRACE(name);
    auto const& entries = rig.live.entries;
    ASSERT_EQ(entries.size(), rig.model.ids.size());
    for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].id(), rig.model.ids[i]) << "at " << i;
    std::size_t i = 0;
    for (auto const& entry : entries) ASSERT_EQ(entry.id(), rig.model.ids[i++]);
    for (std::size_t at = 0; at < rig.model.ids.size(); ++at) {
        auto const& id = rig.model.ids[at];
        ASSERT_EQ(entry_index(entries, id), at) << id;
        ASSERT_EQ(entries.find_last(id), at) << id;
        ASSERT_TRUE(main_transcript_holds(rig.live, id)) << id;
    }
    for (auto const& id : rig.gone) {
        // An id that was removed and later put back is covered by the loop above, so only those
        // still absent must be unfound.
        if (rig.model.first(id)) continue;
        EXPECT_FALSE(entry_index(entries, id)) << id;
        EXPECT_FALSE(main_transcript_holds(rig.live, id)) << id;
    }
}

struct Case {
    std::string name;
    std::function<void(Rig&)> steps;
};

TEST(EntryMoves, MovesAndRemovalsFollowAPlainListAndEveryIdIsFoundWhereItIs) {
    std::size_t const entries = 3 * piece + 10;  // three full pieces and a short last one
    std::vector<Case> const cases = {
        {"the last of a piece to the end", [](Rig& r) { r.move_after(piece - 1, r.model.ids.size() - 1); }},
        {"the first of a piece behind the first entry", [](Rig& r) { r.move_after(piece, 0); }},
        {"the first entry to the end", [](Rig& r) { r.move_after(0, r.model.ids.size() - 1); }},
        {"the last entry behind the first", [](Rig& r) { r.move_after(r.model.ids.size() - 1, 0); }},
        {"the last entry behind the one before it (stays)",
         [](Rig& r) { r.move_after(r.model.ids.size() - 1, r.model.ids.size() - 2); }},
        {"an entry behind itself (stays)", [](Rig& r) { r.move_after(piece, piece); }},
        {"into the middle of another piece", [](Rig& r) { r.move_after(5, 2 * piece + 17); }},
        {"an id moved twice",
         [](Rig& r) {
             // Copied, since the first move shifts the vector. That move also closes the gap at
             // piece + 3, so place 2 * piece then holds "m-" with the number 2 * piece + 1, and
             // the id comes back from the end to stand behind it.
             std::string const id = r.model.ids[piece + 3];
             r.move_id_after(id, r.model.ids.back());
             r.move_id_after(id, r.model.ids[2 * piece]);
         }},
        {"removals at both sides of a piece's edge",
         [](Rig& r) {
             // The higher place goes first so that the lower one keeps its number: this takes the
             // first entry of the third piece, then the last of the second.
             r.remove(2 * piece);
             r.remove(2 * piece - 1);
         }},
        {"the first and the last entry removed",
         [](Rig& r) {
             r.remove(0);
             r.remove(r.model.ids.size() - 1);
         }},
        {"removals that empty the last piece",
         [](Rig& r) {
             // The last piece starts with the 10 entries beyond 3 * piece; the size is read anew
             // each time, so every removal takes the current last entry.
             for (int n = 0; n < 10; ++n) r.remove(r.model.ids.size() - 1);
         }},
        {"removals that empty a middle piece, then a move across where it was",
         [](Rig& r) {
             // Each removal shifts the next entry into place `piece`, so the same place is removed
             // until the whole second piece is gone.
             for (std::size_t n = 0; n < piece; ++n) r.remove(piece);
             r.move_after(piece - 1, piece + 1);
             r.move_after(0, r.model.ids.size() - 1);
         }},
        {"entries inserted until a piece splits, then moved out of it",
         [](Rig& r) {
             // Each new entry goes in front of the one inserted before it, all at place piece + 1.
             // The second piece starts with `piece` entries, so piece + 5 more take it past twice
             // its size.
             for (std::size_t n = 0; n < piece + 5; ++n) {
                 std::string const id = "x-" + std::to_string(n);
                 insert_entry_before(r.live, message(id, "inserted"), r.model.ids[piece + 1]);
                 r.model.ids.insert(r.model.ids.begin() + static_cast<std::ptrdiff_t>(piece + 1), id);
             }
             r.move_after(piece + 1, r.model.ids.size() - 1);
             r.move_after(piece + 40, 3);
         }},
    };
    for (auto const& c : cases) {
        Rig rig(entries);
        c.steps(rig);
        expect_matches(rig, c.name);
        // The moved entries are found from their new places by the next steps too.
        rig.move_after(rig.model.ids.size() / 2, rig.model.ids.size() - 1);
        expect_matches(rig, c.name + ", then the middle entry to the end");
    }
}

// The list alone, by random steps against a plain list of ids: appends, insertions, removals one
// at a time and by ranges and by a condition, replacements of another id through `set`, and ids
// held twice (found from the front, and from the end).
TEST(EntryMoves, TheListsIndexFollowsRandomStepsWithIdsHeldTwice) {
    // The fixed seed repeats the same steps on every run, so a step number in a failure can be
    // reached again.
    std::mt19937 random(67);
    EntryList list;
    std::vector<std::string> model;
    std::size_t made = 0;
    auto const fresh = [&] {
        // Now and then an id already held.
        if (!model.empty() && random() % 20 == 0) return model[random() % model.size()];
        return "e-" + std::to_string(made++);
    };
    // An insertion passes 1 so that the end is a valid place; the other uses pass 0 and need a
    // model that isn't empty, or the remainder would be by zero. The first branch below sees to
    // that by appending when it is empty.
    auto const place = [&](std::size_t extra) { return static_cast<std::size_t>(random() % (model.size() + extra)); };
    for (int step = 0; step < 6000; ++step) {
        auto const roll = random() % 20;
        if (roll < 8 || model.empty()) {
            auto const id = fresh();
            list.push_back(message(id, ""));
            model.push_back(id);
        } else if (roll < 12) {
            auto const at = place(1);
            auto const id = fresh();
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), message(id, ""));
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), id);
        } else if (roll < 16) {
            auto const at = place(0);
            EXPECT_EQ(list.take(at).id(), model[at]);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (roll < 17) {
            auto const from = place(0);
            // The range can be empty or reach across pieces, and is cut at the end: with 100
            // entries and `from` at 90, it removes at most 10.
            auto const to = std::min(model.size(), from + random() % (2 * piece));
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(from), model.begin() + static_cast<std::ptrdiff_t>(to));
        } else if (roll < 19) {
            auto const at = place(0);
            auto const id = fresh();
            list.set(at, message(id, "replaced"));
            model[at] = id;
        } else {
            auto const digit = static_cast<char>('0' + random() % 10);
            // A digit of 3 removes "e-3", "e-13" and so on, which leaves gaps throughout the list
            // in one call.
            auto const ends = [&](std::string const& id) { return id.back() == digit; };
            auto const removed = erase_if(list, [&](TranscriptEntry const& e) { return ends(e.id()); });
            EXPECT_EQ(removed, std::erase_if(model, ends));
        }
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        // The full comparison searches the model for every entry, so it runs at each fiftieth step
        // and at each of the last 100.
        if (step % 50 != 0 && step < 5900) continue;
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(list[i].id(), model[i]) << "step " << step;
            auto const first = std::ranges::find(model, model[i]) - model.begin();
            // Turns a reverse position into a forward one: for [a, b, a] and a, the reverse search
            // stops at once, and 3 - 1 gives place 2.
            auto const last = model.rend() - std::ranges::find(model.rbegin(), model.rend(), model[i]) - 1;
            ASSERT_EQ(list.find_first(model[i]), static_cast<std::size_t>(first)) << "step " << step;
            ASSERT_EQ(list.find_last(model[i]), static_cast<std::size_t>(last)) << "step " << step;
            ASSERT_EQ(list.count(model[i]), static_cast<std::size_t>(std::ranges::count(model, model[i])));
        }
        // Samples every seventh id ever made, including removed ones, which the walk over the
        // model above can't reach.
        for (std::size_t n = 0; n < made; n += 7) {
            auto const id = "e-" + std::to_string(n);
            ASSERT_EQ(list.holds(id), std::ranges::find(model, id) != model.end()) << "step " << step;
        }
    }
    // Copies and moves keep the index with the entries.
    EntryList copy = list;
    EntryList moved = std::move(list);
    for (std::size_t i = 0; i < model.size(); i += 13) {
        EXPECT_EQ(copy.find_first(model[i]), moved.find_first(model[i]));
        // Two empty results would also compare equal, so the place found is checked to hold the id
        // itself.
        EXPECT_EQ(copy[*copy.find_first(model[i])].id(), model[i]);
    }
}

}  // namespace
}  // namespace corvane
