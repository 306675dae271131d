#pragma once
// Diagnostic lines on standard error, written so that nothing from outside can forge, flood or
// stall them:
//
//   log_line(fmt::format("corvane sessions: {} could not start: {}", id, quote_outside(agent_error)));
//
//   // A line an agent can cause at will: written the first time, then only a running count.
//   CountedLine foreign_drops{"corvane sessions: {} messages for another agent session were dropped so far"};
//   foreign_drops.note([&] { return fmt::format("corvane sessions: ... {}", quote_outside(named)); });
//
//   { auto state = supervisor->lock();   // holds a LogHold: lines wait until the lock is released
//     log_line("...");                    // not written yet
//   }                                     // written here, after the unlock
//
// `quote_outside` is the one way outside text (an agent's ids and messages, a page's names, a program's
// output, a person's paths) enters a line: in double quotes, with every control character,
// non-printable character and line break written out, and cut to a length with a mark after the
// closing quote. A line written while the thread holds a `LogHold` is kept in memory and written
// when the thread's last hold ends, so no lock is held while standard error (a pipe nobody reads,
// say) blocks. A `CountedLine` bounds what one kind of line can cost: the first occurrence is
// written whole, later ones only as a count, when the count reaches ten times the one last written
// (10, 100, 1000, ...; a batch under one hold gives at most one count line, with the total at its
// end).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// Characters of outside text a line keeps before the cut.
inline constexpr std::size_t quote_outside_max_chars = 200;

// `text` in double quotes: '"' and '\' behind a backslash; "\n", "\r", "\t"; "\u{hex}" for the other
// C0 controls, DEL, the C1 controls (U+0080–U+009F), the line and paragraph separators, and the
// invisible and bidirectional formatting characters; "\x{hex}" for a byte that is not UTF-8. Past
// `max_chars` characters the quote closes and "…" follows with the whole text's size in bytes:
// "abc"… (2048 bytes).
[[nodiscard]] std::string quote_outside(std::string_view text, std::size_t max_chars = quote_outside_max_chars);

// Writes `line` (a line feed is added when it has none) to standard error in one write, or keeps it
// until the thread's holds have ended.
void log_line(std::string line);

// While one lives on a thread, that thread's log lines wait; the last to end writes them, in order.
// Ends on the thread that made it.
class LogHold {
public:
    LogHold();
    ~LogHold();
    LogHold(LogHold&& other) noexcept : m_active(std::exchange(other.m_active, false)) {}
    LogHold& operator=(LogHold&&) = delete;
    LogHold(LogHold const&) = delete;
    LogHold& operator=(LogHold const&) = delete;

private:
    bool m_active = true;
};

// One kind of line that outside peers can cause without limit (see the top). `count_format` has one
// "{}" for the number of occurrences so far. One object per kind, for the whole process.
class CountedLine {
public:
    explicit CountedLine(std::string_view count_format) : m_count_format(count_format) {}
    CountedLine(CountedLine const&) = delete;
    CountedLine& operator=(CountedLine const&) = delete;

    // Counts one occurrence; `first_line` is asked for only the first time.
    void note(std::function<std::string()> const& first_line);
    [[nodiscard]] std::uint64_t count() const { return m_count.load(); }

private:
    friend struct CountedFlush;
    // The count line, when one is still due (its total read now).
    [[nodiscard]] std::string take_count_line();

    std::string_view m_count_format;
    std::atomic<std::uint64_t> m_count{0};
    std::atomic<std::uint64_t> m_next_report{10};
    std::atomic<bool> m_count_pending{false};
};

}  // namespace corvane
