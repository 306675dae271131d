#include "supervisor/shared_transcript.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <utility>

#include "../transcript/entry_builders.hpp"
#include "transcript/entries.hpp"
#include "transcript/live_session.hpp"

namespace corvane {
namespace {

SharedEntry shared_message(std::size_t n) {
    entry::Message message;
    message.id = "m-" + std::to_string(n);
    message.role = Role::Claude;
    message.text = "entry " + std::to_string(n);
    return {std::make_shared<TranscriptEntry const>(std::move(message)), nullptr};
}

template <class List>
std::vector<TranscriptEntry const*> pointers_of(List const& list) {
    std::vector<TranscriptEntry const*> out;
    for (auto const& entry : list) out.push_back(entry.entry.get());
    return out;
}

// Insertions, removals and replacements at random places, across many chunks, against a plain
// vector; copies taken along the way keep what they held however the list changes after them.
TEST(SharedTranscript, FollowsAPlainListAndItsCopiesKeepWhatTheyHeld) {
    std::mt19937 random(58);
    SharedTranscript list;
    std::vector<SharedEntry> expected;
    std::vector<std::pair<SharedTranscript, std::vector<SharedEntry>>> copies;
    std::size_t made = 0;
    for (int step = 0; step < 20'000; ++step) {
        auto const roll = random() % 10;
        auto const place = [&](std::size_t extra) { return static_cast<std::size_t>(random() % (expected.size() + extra)); };
        if (roll < 4 || expected.empty()) {
            auto entry = shared_message(made++);
            expected.push_back(entry);
            list.push_back(entry);
        } else if (roll < 6) {
            std::size_t const at = place(1);
            auto entry = shared_message(made++);
            expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), entry);
            list.insert(at, entry);
        } else if (roll < 8) {
            std::size_t const at = place(0);
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
            list.erase(at);
        } else {
            std::size_t const at = place(0);
            expected[at] = shared_message(made++);
            list.set(at, expected[at]);
        }
        ASSERT_EQ(list.size(), expected.size());
        if (step % 997 == 0) {
            ASSERT_EQ(pointers_of(list), pointers_of(expected)) << "step " << step;
            copies.emplace_back(list, expected);
        }
    }
    EXPECT_EQ(pointers_of(list), pointers_of(expected));
    for (std::size_t i = 0; i < expected.size(); i += 101) {
        EXPECT_EQ(list[i].entry, expected[i].entry) << i;
        EXPECT_EQ(list.at(i)->entry, expected[i].entry) << i;
    }
    EXPECT_TRUE(list.at(list.size()) == list.end());
    for (auto const& [copy, held] : copies) EXPECT_EQ(pointers_of(copy), pointers_of(held));
}

// Emptied down to nothing from the front and grown again.
TEST(SharedTranscript, EmptiesFromTheFrontAndGrowsAgain) {
    SharedTranscript list;
    for (std::size_t i = 0; i < 3 * SharedTranscript::piece_size; ++i) list.push_back(shared_message(i));
    SharedTranscript const copy = list;
    while (!list.empty()) list.erase(0);
    EXPECT_TRUE(list.begin() == list.end());
    list.insert(0, shared_message(7));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<entry::Message>(*list[0].entry).id, "m-7");
    ASSERT_EQ(copy.size(), 3 * SharedTranscript::piece_size);
    EXPECT_EQ(std::get<entry::Message>(*copy[copy.size() - 1].entry).id,
              "m-" + std::to_string(3 * SharedTranscript::piece_size - 1));
}


entry::Tool tool_call(std::string id, ToolStatus status) {
    entry::Tool tool;
    tool.id = std::move(id);
    tool.title = "a command";
    tool.status = status;
    return tool;
}

// The ids the entry events name, as the supervisor notes them for its mirror.
std::vector<std::string> changed_ids(LiveSession& live) {
    std::vector<std::string> ids;
    for (auto const& event : std::exchange(live.events, {}))
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&event)) ids.push_back(entry->entry.id());
    return ids;
}

// A second entry with a call's id put in before the call (the id is not checked for an entry put
// before another), while the call itself completes in the same stretch between two syncs: the view
// holds the completed call, whichever came first, and wherever the second entry went.
TEST(TranscriptView, ACallCompletedBesideASecondEntryOfItsIdIsSharedCompleted) {
    struct Case {
        char const* name;
        bool completed_first;
        char const* before;  // the entry the second one goes before
    };
    Case const cases[] = {
        {"put in before the call, then completed", false, "a"},
        {"completed, then put in before the call", true, "a"},
        {"put in right before the call, then completed", false, "call"},
        {"put in after the call, then completed", false, "b"},
        {"completed, then put in after the call", true, "b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LiveSession live;
        for (auto const& id : {"a", "call", "b"}) {
            if (std::string_view(id) == "call") upsert_entry(live, std::nullopt, tool_call(id, ToolStatus::InProgress));
            else upsert_entry(live, std::nullopt, testing_support::message(id, "text"));
        }
        TranscriptView view;
        auto changed = changed_ids(live);
        (void)view.sync(live.entries, live.main_layout, &live.main_ids, changed, {});
        ASSERT_EQ(entries_of(*view.snapshot()), live.entries.to_vector());

        auto const complete = [&] { upsert_entry(live, std::nullopt, tool_call("call", ToolStatus::Completed)); };
        if (c.completed_first) complete();
        insert_entry_before(live, tool_call("call", ToolStatus::Pending), std::string(c.before));
        if (!c.completed_first) complete();
        changed = changed_ids(live);
        (void)view.sync(live.entries, live.main_layout, &live.main_ids, changed, {});
        EXPECT_EQ(entries_of(*view.snapshot()), live.entries.to_vector());
    }
}

}  // namespace
}  // namespace corvane
