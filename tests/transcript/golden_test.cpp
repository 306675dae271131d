// Golden files: each fixture is a JSON-lines file of session updates or Claude Code stream messages
// (with a few setup lines); the
// transcript, keyed transcripts, session record, drained events and other results after every line
// are compared with the ".expected" file beside it. Entry ids made from random ids are numbered in
// order of first appearance so that the files do not change from run to run.
//
// CORVANE_UPDATE_GOLDEN=1 rewrites the expected files (review the diff before committing it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "store/session_event_json.hpp"
#include "transcript/changes.hpp"
#include "transcript/claude_stream.hpp"
#include "transcript/json_read.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// run_fixture puts this folder's text in for "$FIXTURES" before parsing and takes it out of the
// result again, so both directions must use this one spelling of the path.
fs::path fixtures_root() { return fs::path(CORVANE_FIXTURES_DIR); }

// Fixtures name files under the fixtures folder as "$FIXTURES", so that the expected files do not
// depend on where the tree lies.
std::string replace_all(std::string text, std::string const& from, std::string const& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // a second time. `from` must not be empty: it would match at every position and the loop would
    // not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Binary mode keeps line endings as they are stored, which matters because check_golden compares
// whole texts. A file that cannot be opened reads as empty text.
std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A value that cannot be written becomes a marker in the output, so the failure shows up as a
// difference in the golden text instead of ending the run.
template <class T>
std::string text_of(T const& value) {
    auto text = json::to_text(value);
    return text ? *text : std::string("<write error>");
}

// Replaces the 16 hexadecimal digits after each id prefix by a number in order of first appearance.
std::string number_ids(std::string const& text) {
    // Group 1 is the prefix and group 2 the digits. Only exactly sixteen lowercase hexadecimal
    // digits match, so fixed ids such as "s-1" pass through unchanged.
    static std::regex const id_pattern("\\b(m|p|e|n|u|sw|int|rs|rc|clear|teammate|command|workflow)-([0-9a-f]{16})\\b");
    // The key is the digits without the prefix, and one count serves all prefixes. If "e-" with
    // digits X comes first and "m-" with digits Y next, they become "e-#1" and "m-#2"; a later
    // "p-" with digits X becomes "p-#1", so the link between the ids stays visible.
    std::map<std::string, int> numbers;
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), id_pattern);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        auto const& match = *it;
        out.append(text, last, static_cast<std::size_t>(match.position()) - last);
        // The candidate number is worked out before the insertion, so the first id gets 0 + 1. For
        // digits already in the map nothing is inserted and `found` points at their earlier
        // number.
        auto const [found, inserted] = numbers.try_emplace(match[2].str(), static_cast<int>(numbers.size()) + 1);
        out += match[1].str() + "-#" + std::to_string(found->second);
        last = static_cast<std::size_t>(match.position() + match.length());
    }
    // Copies what follows the last match, or the whole text when nothing matched.
    out.append(text, last);
    return out;
}

// Writes the fields directly instead of going through the update functions. Each key sets a
// different field, so the order of the keys does not matter. An unknown key fails the test, but
// the remaining keys are still applied.
void apply_setup(LiveSession& live, Json const& setup) {
    for (auto const& [key, value] : setup.items()) {
        if (key == "agent") live.session.agent = *enum_from_string<AgentId>(value.get<std::string>());
        else if (key == "state") live.session.state = *enum_from_string<SessionState>(value.get<std::string>());
        else if (key == "free") live.session.free = value.get<bool>();
        else if (key == "folder") live.folder_path = value.get<std::string>();
        else if (key == "read_names") live.read_names = value.get<bool>();
        else if (key == "turns_in_flight") live.turns_in_flight = value.get<std::uint32_t>();
        else if (key == "hold_reply") live.hold_reply = value.get<bool>();
        else if (key == "insert_cursor") live.insert_cursor = value.get<std::size_t>();
        else if (key == "subagents") live.session.subagents = *json::from_value<std::vector<Subagent>>(value);
        else if (key == "standing_down") live.session.standing_down = value.get<bool>();
        else if (key == "turn_answered") live.turn_answered = value.get<bool>();
        else if (key == "pending_clear_prompt") live.pending_clear_prompt = value.get<std::string>();
        else if (key == "task_output_folder") live.task_output_folder = value.get<std::string>();
        else if (key == "peer_link")
            live.peer_link = PeerLink{*json::from_value<Peer>(value["peer"]), value["name"].get<std::string>()};
        else ADD_FAILURE() << "unknown setup key " << key;
    }
}

// What the stream leaves for the supervisor and the turn flags it moves.
void write_stream_state(std::ostringstream& out, LiveSession const& live) {
    for (auto const& task : live.tasks_to_stop) out << "task-to-stop " << task << "\n";
    out << "flags";
    // Only flags that are set are named, so a bare "flags" line means that none is. A flag missing
    // from this list can change without any golden file showing it.
    for (auto const& [name, value] :
         {std::pair{"turn_answered", live.turn_answered}, std::pair{"resumed_after_answer", live.resumed_after_answer},
          std::pair{"working_unprompted", live.working_unprompted}, std::pair{"woken_by_task", live.woken_by_task},
          std::pair{"hold_reply", live.hold_reply}, std::pair{"follow_up_due", live.follow_up_due},
          std::pair{"pr_refresh_due", live.pr_refresh_due},
          std::pair{"conversation_confirmed", live.conversation_confirmed}})
        if (value) out << " " << name;
    out << "\n";
    for (auto const& [task_id, report] : live.task_reports) out << "task-report " << task_id << " " << report << "\n";
}

// Plays one fixture into a fresh session and returns everything observed as one text. Ids are
// numbered over the finished text, not per line, so an id has the same number in an event and in
// the final listing.
std::string run_fixture(std::string const& folder, std::string const& name) {
    bool const stream = folder == "claude_stream";
    std::string const root = fixtures_root().string();
    // A fixed start, 24 * 365 * 56 = 490560 hours after the zero time. Here only "advance_ms"
    // steps move the clock, so times written into entries are equal in every run.
    ManualClock clock(Clock::WallTime{} + std::chrono::hours(24 * 365 * 56));
    LiveSession live;
    // The session holds a pointer to the clock, which is declared first and therefore outlives it.
    live.clock = &clock;
    live.session.id = "s-1";
    live.session.project_id = "project-1";
    live.session.agent = AgentId::ClaudeCode;
    live.session.state = SessionState::Working;

    std::ostringstream out;
    std::istringstream lines(replace_all(read_file(fixtures_root() / folder / (name + ".jsonl")), "$FIXTURES", root));
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty() || line.starts_with("//")) continue;
        auto const step = json::parse_value(line);
        // A line that does not parse fails the test without stopping it, so the later lines still
        // run.
        if (!step) {
            ADD_FAILURE() << name << ":" << number << " does not read";
            continue;
        }
        // Setup and clock steps write no "# line" heading and do not drain. Whatever they leave
        // pending is reported under the next update or message.
        if (auto const* setup = json_read::member(*step, "setup")) {
            apply_setup(live, *setup);
            continue;
        }
        if (auto const* ms = json_read::member(*step, "advance_ms")) {
            clock.advance(std::chrono::milliseconds(ms->get<std::int64_t>()));
            continue;
        }
        // The key on the line picks the path, not the folder, so one fixture can mix stream
        // messages and session updates. The folder only decides whether the stream state is added
        // at the end.
        if (auto const* message = json_read::member(*step, "stream")) {
            apply_claude_stream_message(live, *message, json_read::is_true_at(*step, "new_conversation"));
        } else {
            bool const replayed = json_read::is_true_at(*step, "replayed");
            apply_session_update(live, (*step)["update"], replayed);
        }
        out << "# line " << number << "\n";
        for (auto const& event : drain_session_changes(live)) {
            auto full = write_session_event(event);
            out << "event " << (full ? *full : "<write error>") << "\n";
            // An entry event that carries appended text is written by both serializers, so the
            // golden file covers the full form and the short one.
            if (auto const* entry = std::get_if<SessionEvent::Entry>(&event); entry != nullptr && entry->appended) {
                auto short_form = session_event_json(event);
                out << "short " << (short_form ? *short_form : "<write error>") << "\n";
            }
        }
    }
    out << "# end\n";
    for (auto const& entry : live.entries) out << "entry " << text_of(entry) << "\n";
    for (auto const& [key, list] : live.keyed_transcripts)
        for (auto const& entry : list) out << "keyed " << key << " " << text_of(entry) << "\n";
    out << "session " << text_of(live.session) << "\n";
    for (auto const& command : live.agent_commands) out << "command " << text_of(command) << "\n";
    for (auto const& link : live.pull_request_links) out << "pull-request " << link << "\n";
    for (auto const& ref : live.named_images.to_keep) out << "named-image " << ref.entry_id << " " << ref.path << "\n";
    for (auto const& text : live.peer_outbox) out << "peer-outbox " << text << "\n";
    for (auto const& [id, call] : live.tool_calls)
        out << "tool-call " << id << " " << wire_string(call.status) << " " << call.tool_name.value_or("-") << "\n";
    if (stream) write_stream_state(out, live);
    return replace_all(number_ids(out.str()), root, "$FIXTURES");
}

void check_golden(std::string const& folder, std::string const& name) {
    std::string const actual = run_fixture(folder, name);
    fs::path const expected_path = fixtures_root() / folder / (name + ".expected");
    char const* update = std::getenv("CORVANE_UPDATE_GOLDEN");
    // Only the exact value "1" turns on rewriting. Such a run returns before any comparison, so it
    // passes whatever the output is.
    if (update != nullptr && std::string_view(update) == "1") {
        std::ofstream(expected_path, std::ios::binary) << actual;
        return;
    }
    // Stops here when the expected file is absent, so that the failure names the path instead of
    // printing the whole output as a difference.
    ASSERT_TRUE(fs::exists(expected_path)) << expected_path;
    EXPECT_EQ(actual, read_file(expected_path));
}

class Golden : public testing::TestWithParam<char const*> {};

TEST_P(Golden, MatchesExpected) { check_golden("transcript", GetParam()); }

class StreamGolden : public testing::TestWithParam<char const*> {};

TEST_P(StreamGolden, MatchesExpected) { check_golden("claude_stream", GetParam()); }

// Each name is a file stem: "messages" stands for messages.jsonl and messages.expected. The folder
// is not scanned, so a new fixture runs only once its name is listed.
INSTANTIATE_TEST_SUITE_P(Transcript, Golden,
                         testing::Values("messages", "commands", "plan_usage", "tool_calls", "mcp_names",
                                         "failed_mcp_start", "cards", "peers"));

INSTANTIATE_TEST_SUITE_P(ClaudeStream, StreamGolden,
                         testing::Values("command_tasks", "monitors", "subagent_tasks", "workflows", "stand_down"));

}  // namespace
}  // namespace corvane
