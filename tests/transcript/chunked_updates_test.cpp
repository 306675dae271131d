// A message streamed in chunks builds the transcript that the same message in one update builds,
// whatever its shape; an Agent call's changes kept as its calls complete are the changes a walk of
// its whole tree gives.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "transcript/changes.hpp"
#include "transcript/entries.hpp"
#include "transcript/message_limit.hpp"
#include "transcript/updates.hpp"
#include "util/pull_request_links.hpp"
#include "util/utf8.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

struct Fixture {
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 56)};
    LiveSession live;
    explicit Fixture(bool hold = false) {
        live.clock = &clock;
        live.session.id = "s-1";
        live.session.project_id = "project-1";
        live.turns_in_flight = 1;
        live.session.state = SessionState::Working;
        live.read_names = true;
        live.hold_reply = hold;
    }
};

Json chunk(std::string_view message_id, std::string_view text, std::optional<std::string> const& key = std::nullopt) {
    Json update = {{"sessionUpdate", "agent_message_chunk"},
                   {"messageId", message_id},
                   {"content", {{"type", "text"}, {"text", text}}}};
    if (key) update["_meta"] = {{"claudeCode", {{"parentToolUseId", *key}}}};
    return update;
}

// The pull-request addresses listed after each chunk, as the whole text before the chunk decides
// where the search starts: from its last white space.
std::vector<std::string> links_by_whole_texts(std::vector<std::string> const& chunks) {
    std::vector<std::string> links;
    std::string text;
    for (auto const& piece : chunks) {
        std::size_t start = 0;
        for (std::size_t i = text.size(); i-- > 0;)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && is_white_space(decode_utf8(text, i).code_point)) {
                start = i;
                break;
            }
        text += piece;
        for (auto& link : github_pull_request_link(std::string_view(text).substr(start)))
            if (std::ranges::find(links, link) == links.end()) links.push_back(std::move(link));
    }
    return links;
}

std::vector<std::string> split(std::string_view text, std::size_t size) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.size(), at + size);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        chunks.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return chunks;
}

TEST(ChunkedMessages, BuildTheTranscriptOneUpdateBuilds) {
    std::string base64 = "/9j/4AAQSkZJRgABAQ";
    for (int i = 0; i < 60; ++i) base64 += "Zm9vYmFyYmF6cXV4+/0123456789";
    struct Shape {
        std::string name;
        std::string text;
        std::size_t chunk_size;
        bool hold = false;
    };
    Shape const shapes[] = {
        {"paragraph", "a long paragraph that names /tmp/shot.png and https://github.com/o/r/pull/12 and then goes "
                      "on and on without a line feed, naming C:\\x\\y.jpg as well",
         10},
        {"no white space", base64 + "https://github.com/o/r/pull/345" + base64, 100},
        {"lines and fences", "one\n```\n/tmp/in_code.png\n```\n- /tmp/listed.gif\n> quoted /tmp/q.webp\nend\n", 7},
        // Addresses whose run of link characters spans many chunks: the search resumes inside them.
        {"an address that runs on", "see https://github.com/o/r/pull/7" + std::string(3000, 'a') + "-_/x" +
                                        "https://github.com/o/r/pull/8 and https://github.com/" + std::string(600, 'o') +
                                        "/r/pull/9 https://github.com/o/r/pull/" + std::string(1000, '1') + " end",
         3},
        {"an address at the very end", "done: https://github.com/own.er/re_po/pull/1234/files", 2},
        {"held reply", "checked the build\nit is green\nneeds input: merge it now?", 9, true},
        {"held reply without an ending", "checked the build\nresult: all green\nmore prose", 5, true},
    };
    for (auto const& shape : shapes) {
        auto const chunks = split(shape.text, shape.chunk_size);
        Fixture chunked(shape.hold);
        for (auto const& piece : chunks) apply_session_update(chunked.live, chunk("msg_1", piece), false);
        Fixture whole(shape.hold);
        apply_session_update(whole.live, chunk("msg_1", shape.text), false);

        EXPECT_EQ(chunked.live.entries, whole.live.entries) << shape.name;
        EXPECT_EQ(chunked.live.session.last_message, whole.live.session.last_message) << shape.name;
        EXPECT_EQ(chunked.live.hold_reply, whole.live.hold_reply) << shape.name;
        EXPECT_EQ(chunked.live.pull_request_links, links_by_whole_texts(chunks)) << shape.name;
    }
}

TEST(ChunkedMessages, TwoMessagesInTurnEachBuildTheirOwn) {
    std::string const main_text = "the main agent writes\nline after line\nof its own message\n";
    std::string const sub_text = "the subagent writes its report in pieces that interleave with the main one";
    auto const main_chunks = split(main_text, 6);
    auto const sub_chunks = split(sub_text, 5);
    Fixture chunked;
    Fixture whole;
    std::string const key = "toolu_agent_1";
    // A subagent that speaks first gets its record; both fixtures start the same way.
    for (auto* f : {&chunked, &whole}) apply_session_update(f->live, chunk("sub_1", sub_chunks[0], key), false);
    std::vector<SessionEvent> events;
    for (std::size_t i = 0; i < std::max(main_chunks.size(), sub_chunks.size()); ++i) {
        if (i < main_chunks.size()) apply_session_update(chunked.live, chunk("main_1", main_chunks[i]), false);
        if (i + 1 < sub_chunks.size()) apply_session_update(chunked.live, chunk("sub_1", sub_chunks[i + 1], key), false);
        for (auto& event : drain_session_changes(chunked.live)) events.push_back(std::move(event));
    }
    apply_session_update(whole.live, chunk("main_1", main_text), false);
    apply_session_update(whole.live, chunk("sub_1", sub_text.substr(sub_chunks[0].size()), key), false);

    EXPECT_EQ(chunked.live.entries, whole.live.entries);
    EXPECT_EQ(chunked.live.keyed_transcripts, whole.live.keyed_transcripts);
    // The last event of each message, written whole, carries the message's whole text.
    auto const last_text = [&](std::string_view id) {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (auto const* entry = std::get_if<SessionEvent::Entry>(&*it); entry && entry->entry.id() == id) {
                auto const full = with_full_text(*it);
                return std::get<entry::Message>(std::get<SessionEvent::Entry>(full).entry).text.str();
            }
        return std::string();
    };
    EXPECT_EQ(last_text("main_1"), main_text);
    EXPECT_EQ(last_text("sub_1"), sub_text);
}

TEST(ChunkedMessages, AKeyedTranscriptFindsItsEntriesByIdAfterChangesBehindItsBack) {
    Fixture f;
    std::string const key = "toolu_agent_1";
    upsert_entry(f.live, key, entry::Error{"e-1", "first", "t", std::nullopt, false});
    upsert_entry(f.live, key, entry::Error{"e-2", "second", "t", std::nullopt, false});
    // The list replaced as a whole (as a restore does), with the same length.
    f.live.keyed_transcripts[key] = {entry::Error{"e-3", "third", "t", std::nullopt, false},
                                     entry::Error{"e-1", "first again", "t", std::nullopt, false}};
    f.live.keyed_transcripts[key].push_back(entry::Error{"e-4", "fourth", "t", std::nullopt, false});
    upsert_entry(f.live, key, entry::Error{"e-1", "replaced", "t", std::nullopt, false});
    upsert_entry(f.live, key, entry::Error{"e-5", "new", "t", std::nullopt, false});
    auto const& list = f.live.keyed_transcripts[key];
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(std::get<entry::Error>(list[1]).text, "replaced");
    EXPECT_EQ(list[3].id(), "e-5");
}

// Calls inside an Agent call (and inside an Agent call inside it) that start and complete in a
// random order, some twice, some failing, several on the same paths, in half the rounds many
// started in the same millisecond (their ids then order them): after every update the changes
// kept for each Agent call are those a walk of its whole tree gives.
TEST(CallTreeChanges, KeptChangesAreTheWalkedChanges) {
    auto const agent = [](std::string const& id, std::optional<std::string> const& parent) {
        Json meta = {{"toolName", "Agent"}};
        if (parent) meta["parentToolUseId"] = *parent;
        return Json{{"sessionUpdate", "tool_call"}, {"toolCallId", id},     {"title", "Work"},
                    {"kind", "think"},             {"status", "pending"}, {"_meta", {{"claudeCode", meta}}}};
    };
    std::mt19937 random(35);
    for (int round = 0; round < 30; ++round) {
        Fixture f;
        apply_session_update(f.live, agent("agent_a", std::nullopt), false);
        apply_session_update(f.live, agent("agent_b", "agent_a"), false);
        std::vector<std::string> const agents = {"agent_a", "agent_b"};
        std::vector<std::pair<std::string, std::string>> calls;  // id, parent
        for (int step = 0; step < 60; ++step) {
            Json update;
            if (calls.empty() || random() % 3 == 0) {
                std::string const id = "edit_" + std::to_string(calls.size());
                std::string const parent = agents[random() % agents.size()];
                calls.emplace_back(id, parent);
                f.clock.advance(std::chrono::milliseconds(round % 2 == 0 ? 1 + random() % 3 : random() % 2));
                update = {{"sessionUpdate", "tool_call"},
                          {"toolCallId", id},
                          {"title", "Edit"},
                          {"kind", "edit"},
                          {"status", "pending"},
                          {"_meta", {{"claudeCode", {{"toolName", "Edit"}, {"parentToolUseId", parent}}}}}};
            } else {
                auto const& [id, parent] = calls[random() % calls.size()];
                std::string const path = "/work/file_" + std::to_string(random() % 5) + ".txt";
                std::string new_text;
                for (std::uint32_t i = 0; i < random() % 4; ++i) new_text += "line\n";
                update = {{"sessionUpdate", "tool_call_update"},
                          {"toolCallId", id},
                          {"status", random() % 6 == 0 ? "failed" : "completed"},
                          {"content", {{{"type", "diff"}, {"path", path}, {"oldText", "old\n"}, {"newText", new_text}}}},
                          {"_meta", {{"claudeCode", {{"toolName", "Edit"}, {"parentToolUseId", parent}}}}}};
                if (random() % 5 == 0) update["content"][0]["_meta"] = {{"kind", "delete"}};
            }
            apply_session_update(f.live, update, false);
            for (auto const& id : agents) {
                auto const& record = f.live.tool_calls.at(id);
                std::vector<FileChange> walked;
                collect_call_tree_changes(f.live, id, record, walked, 0);
                ASSERT_EQ(call_tree_changes(f.live, id, record), walked) << "round " << round << " step " << step;
            }
        }
        // What the transcript shows for the outer call is the walked list as well.
        auto const& outer = f.live.tool_calls.at("agent_a");
        std::vector<FileChange> walked;
        collect_call_tree_changes(f.live, "agent_a", outer, walked, 0);
        auto const at = entry_index(f.live.entries, "agent_a");
        ASSERT_TRUE(at);
        if (!walked.empty()) {
            EXPECT_EQ(std::get<entry::Tool>(f.live.entries[*at]).changes, walked);
        }
    }
}

// One message holds at most the limit: the chunk that crosses it is cut at a character's start,
// one error entry says so, later chunks of that message add nothing, and the turn goes on.
TEST(ChunkedMessages, AMessagePastItsLimitIsCutOnceAndTheTurnGoesOn) {
    Fixture f;
    std::size_t const limit = message_text_limit;
    std::string const block(std::size_t{4} << 20, 'x');
    for (std::size_t sent = 0; sent + block.size() <= limit - 2; sent += block.size())
        apply_session_update(f.live, chunk("msg_1", block), false);
    std::size_t const held = std::get<entry::Message>(f.live.entries.back()).text.size();
    std::string crossing(limit - 1 - held, 'y');
    crossing += "é and more";  // "é" would end one byte past the limit
    apply_session_update(f.live, chunk("msg_1", crossing), false);
    apply_session_update(f.live, chunk("msg_1", "still more"), false);
    apply_session_update(f.live, chunk("msg_2", "the next message"), false);

    ASSERT_EQ(f.live.entries.size(), 3u);
    auto const& cut = std::get<entry::Message>(f.live.entries[0]);
    EXPECT_EQ(cut.text.size(), limit - 1);
    EXPECT_TRUE(cut.text.ends_with("yy"));
    auto const* error = std::get_if<entry::Error>(&f.live.entries[1]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text, "This message grew past 64 MiB; the rest of its text is left out.");
    EXPECT_EQ(std::get<entry::Message>(f.live.entries[2]).text, "the next message");
}

}  // namespace
}  // namespace corvane
