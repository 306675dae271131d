/*
 * Turns loosely shaped JSON about workflows into phase and agent records, and recognises outcome
 * lines. Text is walked one UTF-8 code point at a time through a shared decoder, on which
 * trimming, word splitting and the letter test rest. A missing or wrongly typed optional member is
 * left out, while a missing title or label drops the whole record. The functions keep no state
 * between calls.
 */
#include "model/background_work.hpp"

// Reading workflow declarations and progress messages, and telling outcome lines apart.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json/ascii.hpp"
#include "json/members.hpp"

namespace corvane {
namespace {

// Decodes the code point at `pos`, moving `pos` past it; a malformed sequence gives a negative value.
UChar32 next_code_point(std::string_view text, std::size_t& pos) {
    UChar32 c = 0;
    // U8_NEXT counts in 32-bit offsets and reads before it checks the length, so `pos` must be
    // below the text's size and the text under 2 GiB. It moves on by at least one byte even over
    // malformed input, which is what ends the callers' loops.
    auto i = static_cast<std::int32_t>(pos);
    U8_NEXT(reinterpret_cast<std::uint8_t const*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    return c;
}

// Malformed bytes count as visible text, so trimming keeps them and they can form words.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(next_code_point(text, next))) break;
        start = next;
    }
    std::size_t end = start;
    // UTF-8 is decoded forwards only here, so `end` follows the last visible character instead of
    // searching from the back: "  a b " gives start 2 and end 5, hence "a b". For blank text,
    // start equals the size and the result is empty.
    for (std::size_t pos = start; pos < text.size();) {
        UChar32 c = next_code_point(text, pos);
        if (!is_white_space(c)) end = pos;
    }
    return text.substr(start, end - start);
}

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t const here = pos;
        bool const space = is_white_space(next_code_point(text, pos));
        if (space && word_start != std::string_view::npos) {
            result.push_back(text.substr(word_start, here - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = here;
        }
    }
    if (word_start != std::string_view::npos) result.push_back(text.substr(word_start));
    return result;
}

// The first line that holds more than white space, trimmed.
std::optional<std::string> first_filled_line(nlohmann::json const& object, char const* key) {
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    std::string_view rest = found->get_ref<std::string const&>();
    while (true) {
        auto const newline = rest.find('\n');
        // Trimming also removes the carriage return of a CRLF ending: "\n  Fix it\r\nmore" gives
        // "Fix it".
        auto const line = trim_white_space(rest.substr(0, newline));
        if (!line.empty()) return std::string(line);
        if (newline == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(newline + 1);
    }
}

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ"; instants past year 9999 have no such text.
std::optional<std::string> millis_timestamp(std::uint64_t millis) {
    constexpr std::uint64_t last_representable = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
    // Checked before the cast below, so the value also fits the signed 64-bit count.
    if (millis > last_representable) return std::nullopt;
    using namespace std::chrono;
    auto const instant = sys_time<milliseconds>(milliseconds(static_cast<std::int64_t>(millis)));
    auto const day = floor<days>(instant);
    year_month_day const date(day);
    hh_mm_ss const time(instant - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

bool is_alphanumeric(UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80) return json::is_ascii_alnum(static_cast<char>(c));
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto const category = u_charType(c);
    // The alphabetic property leaves out most digits, so the number categories are added; "½"
    // counts through U_OTHER_NUMBER.
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::optional<WorkflowPhase> phase_from_json_value(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto const title = value.find("title");
    if (title == value.end() || !title->is_string()) return std::nullopt;
    WorkflowPhase phase;
    phase.title = title->get<std::string>();
    auto const detail = value.find("detail");
    // Trimming only decides whether the detail is kept; the stored text keeps its outer white
    // space.
    if (detail != value.end() && detail->is_string() &&
        !trim_white_space(detail->get_ref<std::string const&>()).empty())
        phase.detail = detail->get<std::string>();
    return phase;
}

std::optional<WorkflowAgent> workflow_agent_from_json_value(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto label = first_filled_line(value, "label");
    // A label that is present but blank also falls back to the prompt preview.
    if (!label) label = first_filled_line(value, "promptPreview");
    if (!label) return std::nullopt;

    WorkflowAgent agent;
    agent.label = std::move(*label);
    if (auto const state = value.find("state"); state != value.end() && state->is_string()) {
        auto const& text = state->get_ref<std::string const&>();
        // Any other state, or none, leaves the default Running.
        if (text == "error") agent.state = WorkflowAgentState::Failed;
        else if (text == "done") agent.state = WorkflowAgentState::Done;
    }
    if (auto name = json_read::nonempty_string_at(value, "lastToolName")) {
        agent.doing = std::move(*name);
        if (auto const summary = value.find("lastToolSummary"); summary != value.end() && summary->is_string()) {
            // Splitting and joining puts the summary on one line: tool "Bash" with summary "npm
            // \n test" gives "Bash npm test". Without a tool name the summary is ignored.
            auto const parts = words(summary->get_ref<std::string const&>());
            if (!parts.empty()) agent.doing = fmt::format("{} {}", *agent.doing, fmt::join(parts, " "));
        }
    }
    agent.phase = json_read::nonempty_string_at(value, "phaseTitle");
    agent.model = json_read::nonempty_string_at(value, "model");
    if (auto const started = json_read::unsigned_at(value, "startedAt")) agent.started_at = millis_timestamp(*started);
    // Needs the state settled above: a duration sent for a running agent is dropped.
    if (agent.state != WorkflowAgentState::Running) agent.ran_ms = json_read::unsigned_at(value, "durationMs");
    return agent;
}

bool is_outcome_line(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t next = pos;
        if (is_alphanumeric(next_code_point(line, next))) break;
        // Moves only past skipped characters, so `pos` stops at the first letter or digit: 2 for
        // "**Result:** done".
        pos = next;
    }
    auto const rest = line.substr(pos);
    for (std::string_view const word : {"result", "needs", "failed"}) {
        if (rest.size() < word.size() || !json::equals_ignoring_ascii_case(rest.substr(0, word.size()), word)) continue;
        std::size_t after = word.size();
        // A word that ends the line must return here, because the decoder may not be called at the
        // end of the text.
        if (after == rest.size()) return true;
        // "Results: 3" fails on the "s", while "failed: tests" passes on the colon. Returning at
        // once is enough, since no listed word begins with another.
        return !is_alphanumeric(next_code_point(rest, after));
    }
    return false;
}

}  // namespace corvane
