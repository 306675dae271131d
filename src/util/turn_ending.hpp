#pragma once
// Turn endings: the agent closes each turn with one outcome line ("result:", "needs input:",
// "failed:"), optionally preceded by up to two "next:" suggestion lines.
//   instructions += turn_ending_rules;                       // what the agent is told
//   if (auto ending = read_turn_ending(message_text)) {
//       entry.ending = ending->ending;  session.outcome = ending->outcome;
//   } else if (auto lines = text_when_no_ending(message_text)) {
//       log_line(fmt::format("corvane sessions: {} ended on marker-like lines read as no ending: {}", id,
//                            quote_outside(*lines)));
//   }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/background_work.hpp"
#include "model/entry_parts.hpp"

namespace corvane {

// The limits the rules state and the reader applies.
inline constexpr std::size_t max_next_lines = 2;
inline constexpr std::size_t max_next_chars = 60;

// The rules given to agents, exactly.
inline constexpr std::string_view turn_ending_rules =
    R"rules(The person follows this session in a list ordered by whose move it is, read from the last line of your last message when a turn ends. End every turn with one of these, on a line of its own, last:

result: <what you delivered and where it is, in one line>
needs input: <exactly what you need from the person, in one line>
failed: <why the task cannot be done as asked, in one line>

`result:` means what was asked is delivered; an answer to a question is a delivery. If you stop with part of it undone, it is `needs input:`, saying what you need to go on. `needs input:` means you cannot go on until the person answers, decides or gives permission. `failed:` means the task is impossible as framed, not that a step went wrong and can be tried again. One of them, never two: a turn that delivered something and then stops for the person is `needs input:`, and what was delivered goes in the prose above it.

When the turn ends in `result:` or `needs input:`, you may put up to 2 lines directly above it. When it is `result:`, steps the person might ask for next; when it is `needs input:`, answers they might give. Each in a few words, at most 60 characters, written as they would send it to you:

next: <a short step or answer>

Write `result:`, `needs input:`, `failed:` and `next:` in lowercase, exactly as shown.)rules";

enum class EndingLineKind : std::uint8_t { Outcome, Next, Prose };

struct EndingLine {
    EndingLineKind kind = EndingLineKind::Prose;
    OutcomeKind outcome = OutcomeKind::Result;  // for an outcome line
    std::string text;                           // for an outcome or next line

    bool operator==(EndingLine const&) const = default;
};

struct TurnEnding {
    Ending ending;
    Outcome outcome;

    bool operator==(TurnEnding const&) const = default;
};

// The text after a marker word ("result", "needs input", "next") and its colon, allowing Markdown
// marks around it; nothing when the line is no marker line for the word.
[[nodiscard]] std::optional<std::string> marker_text(std::string_view line, std::string_view word, bool any_case);

[[nodiscard]] EndingLine classify_ending_line(std::string_view line);

// The outcome and suggestions at the end of an agent's message, or nothing.
[[nodiscard]] std::optional<TurnEnding> read_turn_ending(std::string_view message);

// The ending of a message that grows at its end, read as the message grows: each call reads only
// the lines the previous call had not seen whole, and gives what `read_turn_ending` gives for the
// whole text.
//   TurnEndingReader reader;
//   reader.read(id, text, old_size);   // text extends the text of the previous call for `id`
class TurnEndingReader {
public:
    // `text` is the message's text; `previous_size` the length of the text it extends (0 when it
    // is new). Anything but the continuation of the previous call's text is read from its start.
    [[nodiscard]] std::optional<TurnEnding> read(std::string_view id, std::string_view text, std::size_t previous_size);

private:
    struct Marker {
        std::size_t number = 0;
        EndingLine line;
    };
    // The markers of one run of lines that the walk up from an outcome line gathers.
    struct Block {
        std::optional<std::size_t> front;  // the first marker line
        std::optional<Marker> needs_input;  // the first needs-input line with text
        std::optional<Marker> last_outcome;  // the bottommost outcome line with text
        std::vector<std::string> next;      // the first suggestions that fit
    };
    struct Anchor {
        std::size_t number = 0;
        Block block;
    };
    void reset(std::string_view id);
    void add_line(std::string_view line);
    static void add_marker(Block& block, std::size_t number, EndingLine line);
    [[nodiscard]] static std::optional<TurnEnding> ending_of(Block const& block, std::size_t anchor);

    std::string m_id;
    std::size_t m_size = 0;        // bytes of the text read so far
    std::size_t m_line_start = 0;  // where the line not yet ended starts
    std::size_t m_lines = 0;       // lines ended so far
    bool m_inside_fence = false;
    Block m_run;                                  // the run the ended lines close with
    std::optional<Anchor> m_last_marker;          // the last marker line among the ended lines
    std::optional<bool> m_prose_after_is_next;    // the first prose line after it: a "Next:" line?
};

// For a message without a valid ending: its last lines that look like a failed attempt at one,
// trimmed, cut to 60 characters and joined by line feeds; nothing when there are none.
[[nodiscard]] std::optional<std::string> text_when_no_ending(std::string_view message);

}  // namespace corvane
