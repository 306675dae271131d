#pragma once
// Turn endings: the agent closes each turn with one outcome line ("result:", "needs input:",
// "failed:"), optionally preceded by up to two "next:" suggestion lines.
//   instructions += turn_ending_rules;                       // what the agent is told
//   if (auto ending = read_turn_ending(message_text)) {
//       entry.ending = ending->ending;  session.outcome = ending->outcome;
//   } else if (auto lines = text_when_no_ending(message_text)) {
//       fmt::print(stderr, "corvane sessions: {} ended on marker-like lines read as no ending:\n{}\n", id, *lines);
//   }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// For a message without a valid ending: its last lines that look like a failed attempt at one,
// trimmed, cut to 60 characters and joined by line feeds; nothing when there are none.
[[nodiscard]] std::optional<std::string> text_when_no_ending(std::string_view message);

}  // namespace corvane
