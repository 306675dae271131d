/*
 * Finds how a message ends: the outcome line near its bottom, the suggestions beside it and their
 * line numbers. `marker_text` recognises a marker through its Markdown dressing, and
 * `classify_ending_line` sorts a line with it. `read_turn_ending` walks a whole message upward
 * from its end; `TurnEndingReader` reads downward and keeps state, so text that only grows is not
 * read again from the top. The two follow the same rules, so a change to one belongs in the other.
 * `text_when_no_ending` gathers outcome-like lines when no ending is found.
 */
#include "util/turn_ending.hpp"

#include <algorithm>
#include <vector>

#include "json/ascii.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

bool is_mark(char c) { return c == '*' || c == '_' || c == '`'; }

// Drops leading characters while `drop` says so, whole characters at a time.
template <typename Drop>
std::string_view drop_leading(std::string_view text, Drop drop) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto const c = decode_utf8(text, at);
        if (!drop(c)) break;
        at += c.length;
    }
    return text.substr(at);
}

}  // namespace

std::optional<std::string> marker_text(std::string_view line, std::string_view word, bool any_case) {
    std::string_view rest = trim_white_space_start(line);
    // A list item is no marker. The check must come before the marks are dropped, or "* Result:
    // done" would lose its bullet and pass; "**Result:** done" goes on, having no space after the
    // first star.
    if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) return std::nullopt;

    std::string opening;  // which of '*', '_' and '`' opened the line
    rest = drop_leading(rest, [&](DecodedChar const& c) {
        if (c.valid && is_white_space(c.code_point)) return true;
        if (c.code_point == '#' || c.code_point == '>') return true;
        if (c.code_point == '*' || c.code_point == '_' || c.code_point == '`') {
            // Kept to tell closing marks from the text's own at the end: "**Result: done**" gives
            // "done", while "Result: run `make`" keeps its last backtick.
            if (opening.find(static_cast<char>(c.code_point)) == std::string::npos) opening += static_cast<char>(c.code_point);
            return true;
        }
        return false;
    });

    bool first_part = true;
    // Matches the word part by part, needing at least one space, '-' or '_' between parts:
    // "needs-input" and "NEEDS_INPUT" match "needs input" when case is ignored, "needsinput" does
    // not.
    for (std::string_view parts = word; !parts.empty();) {
        auto const space = parts.find(' ');
        std::string_view const part = parts.substr(0, space);
        parts = space == std::string_view::npos ? std::string_view{} : parts.substr(space + 1);
        if (!first_part) {
            std::size_t gap = 0;
            while (gap < rest.size() && (rest[gap] == ' ' || rest[gap] == '-' || rest[gap] == '_')) ++gap;
            if (gap == 0) return std::nullopt;
            rest.remove_prefix(gap);
        }
        first_part = false;
        if (rest.size() < part.size()) return std::nullopt;
        for (std::size_t i = 0; i < part.size(); ++i) {
            bool const same = any_case ? json::ascii_lower(rest[i]) == json::ascii_lower(part[i]) : rest[i] == part[i];
            if (!same) return std::nullopt;
        }
        rest.remove_prefix(part.size());
    }
    while (!rest.empty() && is_mark(rest.front())) rest.remove_prefix(1);
    // Just marks may stand between word and colon, so "Results: x" and "Result : x" are refused.
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);

    // Marks right after the colon close the ones around the word, as in "**Result:** done", so the
    // text's own trailing marks stay.
    if (!rest.empty() && is_mark(rest.front())) {
        while (!rest.empty() && is_mark(rest.front())) rest.remove_prefix(1);
        return std::string(trim_white_space(rest));
    }
    rest = trim_white_space(rest);
    while (!rest.empty() && opening.find(rest.back()) != std::string::npos) rest.remove_suffix(1);
    return std::string(trim_white_space_end(rest));
}

EndingLine classify_ending_line(std::string_view line) {
    struct Word {
        std::string_view word;
        OutcomeKind kind;
    };
    static constexpr Word outcome_words[] = {
        {"result", OutcomeKind::Result}, {"needs input", OutcomeKind::NeedsInput}, {"failed", OutcomeKind::Failed}};
    for (auto const& [word, kind] : outcome_words) {
        auto text = marker_text(line, word, true);
        if (!text) continue;
        // 'Failed: 3' or 'result: 100%' is a count, not an outcome.
        bool const count = !text->empty() && text->find_first_not_of("0123456789.,%") == std::string::npos;
        // The outcome word has matched, so the other words need no try. An empty text is no count
        // and stays an outcome.
        if (count) break;
        return {EndingLineKind::Outcome, kind, std::move(*text)};
    }
    if (auto text = marker_text(line, "next", false)) return {EndingLineKind::Next, OutcomeKind::Result, std::move(*text)};
    return {};
}

namespace {

struct MessageLine {
    std::string_view text;
    bool code = false;
    bool blank = false;
};

std::vector<MessageLine> collect_lines(std::string_view message) {
    std::vector<MessageLine> lines;
    bool inside = false;
    for (std::string_view rest = message;;) {
        auto const end = rest.find('\n');
        std::string_view const text = rest.substr(0, end);
        bool const fence = trim_white_space_start(text).starts_with("```");
        // The fence lines count as code too, and a fence left open makes the rest of the message
        // code.
        bool const code = fence || inside;
        if (fence) inside = !inside;
        lines.push_back({text, code, trim_white_space(text).empty()});
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

// A "Next:" line written in another letter case: passed over, never a suggestion.
bool is_other_case_next(std::string_view line) {
    return marker_text(line, "next", true).has_value() && !marker_text(line, "next", false).has_value();
}

struct BlockLine {
    std::size_t number;
    EndingLine line;
};

}  // namespace

std::optional<TurnEnding> read_turn_ending(std::string_view message) {
    auto const lines = collect_lines(message);

    std::optional<std::size_t> anchor;
    std::optional<std::size_t> nearest_prose;
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].code || lines[i].blank) continue;
        auto const kind = classify_ending_line(lines[i].text).kind;
        if (kind == EndingLineKind::Prose) {
            // Overwritten on the way up, so it ends as the prose line closest below the anchor,
            // the one tested afterwards.
            nearest_prose = i;
            continue;
        }
        anchor = i;
        break;
    }
    if (!anchor) return std::nullopt;
    if (nearest_prose && !is_other_case_next(lines[*nearest_prose].text)) return std::nullopt;

    std::vector<BlockLine> block;  // gathered upward, used top to bottom
    // Starts at the anchor itself, so the block is never empty and its lowest entry is the anchor.
    // Code or prose ends it; blank lines and "Next:" lines do not.
    for (std::size_t i = *anchor + 1; i-- > 0;) {
        if (lines[i].code) break;
        if (lines[i].blank || is_other_case_next(lines[i].text)) continue;
        EndingLine line = classify_ending_line(lines[i].text);
        if (line.kind == EndingLineKind::Prose) break;
        block.push_back({i, std::move(line)});
    }
    std::reverse(block.begin(), block.end());

    BlockLine const* chosen = nullptr;
    for (auto const& entry : block) {
        if (entry.line.kind != EndingLineKind::Outcome || entry.line.text.empty()) continue;
        // The topmost needs-input line with text wins over other outcomes: "result: a", "needs
        // input: b", "failed: c" chooses b; without b, c.
        if (entry.line.outcome == OutcomeKind::NeedsInput) {
            chosen = &entry;
            break;
        }
        chosen = &entry;  // without a needs-input line, the bottommost outcome line
    }
    if (chosen == nullptr) return std::nullopt;

    TurnEnding result;
    result.outcome.kind = chosen->line.outcome;
    result.outcome.line = chosen->line.text;
    if (chosen->line.outcome != OutcomeKind::Failed) {
        for (auto const& entry : block) {
            if (result.outcome.next.size() == max_next_lines) break;
            if (entry.line.kind != EndingLineKind::Next) continue;
            std::size_t const length = char_count(entry.line.text);
            if (length >= 1 && length <= max_next_chars) result.outcome.next.push_back(entry.line.text);
        }
    }
    result.ending.at = chosen->number;
    result.ending.line = chosen->line.text;
    if (block.front().number != chosen->number) result.ending.from = block.front().number;
    if (block.back().number != chosen->number) result.ending.to = block.back().number;
    return result;
}

void TurnEndingReader::reset(std::string_view id) {
    m_id = std::string(id);
    m_size = 0;
    m_line_start = 0;
    m_lines = 0;
    m_inside_fence = false;
    m_run = Block{};
    m_last_marker.reset();
    m_prose_after_is_next.reset();
}

// Makes, while reading downward, the choices `read_turn_ending` makes on a finished block: the
// first needs-input line is kept and the last outcome is replaced as new ones come. `front` is set
// even by a line with no text, since that line still belongs to the block.
void TurnEndingReader::add_marker(Block& block, std::size_t number, EndingLine line) {
    if (!block.front) block.front = number;
    if (line.kind == EndingLineKind::Next) {
        std::size_t const length = char_count(line.text);
        if (block.next.size() < max_next_lines && length >= 1 && length <= max_next_chars)
            block.next.push_back(std::move(line.text));
        return;
    }
    if (line.text.empty()) return;
    Marker marker{number, std::move(line)};
    // Copied, not moved: the same marker is also the last outcome.
    if (marker.line.outcome == OutcomeKind::NeedsInput && !block.needs_input) block.needs_input = marker;
    block.last_outcome = std::move(marker);
}

// One line read whole, as the walks of `read_turn_ending` see it: a code or blank line, prose
// (which ends the run of marker lines above an outcome, unless it is a "Next:" line), or a marker.
void TurnEndingReader::add_line(std::string_view line) {
    // Code and blank lines are counted too, so the numbers agree with the indexes of
    // `collect_lines`.
    std::size_t const number = m_lines++;
    bool const fence = trim_white_space_start(line).starts_with("```");
    bool const code = fence || m_inside_fence;
    if (fence) m_inside_fence = !m_inside_fence;
    if (code) {
        // Code cuts the run but leaves `m_last_marker`, because code below an anchor does not undo
        // the ending.
        m_run = Block{};
        return;
    }
    if (trim_white_space(line).empty()) return;
    EndingLine classified = classify_ending_line(line);
    if (classified.kind == EndingLineKind::Prose) {
        bool const other_case_next = is_other_case_next(line);
        // Recorded once per anchor: the first prose below it is the closest, and later prose does
        // not change the answer.
        if (m_last_marker && !m_prose_after_is_next) m_prose_after_is_next = other_case_next;
        if (!other_case_next) m_run = Block{};
        return;
    }
    add_marker(m_run, number, std::move(classified));
    // Holds a copy of the run, since later prose or code clears `m_run` while the ending may still
    // stand.
    m_last_marker = Anchor{number, m_run};
    m_prose_after_is_next.reset();
}

std::optional<TurnEnding> TurnEndingReader::ending_of(Block const& block, std::size_t anchor) {
    Marker const* chosen = block.needs_input ? &*block.needs_input : block.last_outcome ? &*block.last_outcome : nullptr;
    if (chosen == nullptr) return std::nullopt;
    TurnEnding result;
    result.outcome.kind = chosen->line.outcome;
    result.outcome.line = chosen->line.text;
    if (chosen->line.outcome != OutcomeKind::Failed) result.outcome.next = block.next;
    result.ending.at = chosen->number;
    result.ending.line = chosen->line.text;
    if (*block.front != chosen->number) result.ending.from = *block.front;
    if (anchor != chosen->number) result.ending.to = anchor;
    return result;
}

std::optional<TurnEnding> TurnEndingReader::read(std::string_view id, std::string_view text, std::size_t previous_size) {
    // The kept state fits only the text read last with more added at its end. Just the id and the
    // sizes are compared, so the caller must not alter bytes already read.
    if (m_id != id || m_size != previous_size || text.size() < m_size) reset(id);
    // The search resumes after the bytes already seen, but a line is taken from its own start:
    // "result: do" grown to "result: done\n" searches from 10, finds 12 and reads "result: done"
    // whole.
    for (std::size_t from = m_size;;) {
        auto const feed = text.find('\n', from);
        if (feed == std::string_view::npos) break;
        add_line(text.substr(m_line_start, feed - m_line_start));
        m_line_start = feed + 1;
        from = feed + 1;
    }
    m_size = text.size();

    // The line not yet ended, read as the last line of the text.
    std::string_view const last = text.substr(m_line_start);
    bool const code = m_inside_fence || trim_white_space_start(last).starts_with("```");
    if (!code && !trim_white_space(last).empty()) {
        EndingLine classified = classify_ending_line(last);
        if (classified.kind != EndingLineKind::Prose) {
            // Works on a copy, because this line may still grow and must not enter the kept state.
            Block block = m_run;
            add_marker(block, m_lines, std::move(classified));
            return ending_of(block, m_lines);
        }
        // Prose after the anchor: only a "Next:" line in another case lets the ending stand.
        bool const nearest_is_next = m_prose_after_is_next ? *m_prose_after_is_next : is_other_case_next(last);
        // `m_prose_after_is_next` goes first, being about prose closer to the anchor than the last
        // line.
        if (!m_last_marker || !nearest_is_next) return std::nullopt;
        return ending_of(m_last_marker->block, m_last_marker->number);
    }
    if (!m_last_marker || (m_prose_after_is_next && !*m_prose_after_is_next)) return std::nullopt;
    return ending_of(m_last_marker->block, m_last_marker->number);
}

// How much of each marker-like line the diagnostic shows.
constexpr std::size_t marker_line_chars = 60;

std::optional<std::string> text_when_no_ending(std::string_view message) {
    if (read_turn_ending(message)) return std::nullopt;
    auto const lines = collect_lines(message);
    std::vector<std::string_view> prose;
    for (auto const& line : lines) {
        if (!line.code && !line.blank) prose.push_back(line.text);
    }
    // Looks at the last six lines that are neither code nor blank: of 8, indexes 2 to 7.
    std::size_t const from = prose.size() > 6 ? prose.size() - 6 : 0;
    std::string joined;
    bool any = false;
    for (std::size_t i = from; i < prose.size(); ++i) {
        if (!is_outcome_line(prose[i])) continue;
        if (any) joined += '\n';
        joined += first_chars(trim_white_space(prose[i]), marker_line_chars);
        any = true;
    }
    if (!any) return std::nullopt;
    return joined;
}

}  // namespace corvane
