#pragma once
// The one writer of diagnostic lines on standard error. Every line the program writes there goes
// through `log_line`: one write per line, and a write that fails (a terminal that was closed, a
// pipe whose reader has gone, a full disk) is ignored. Nothing here throws, and a pipe without a
// reader raises no SIGPIPE, whatever the program does with that signal.
//
//   log_line(fmt::format("[window] {}: the web process crashed", label));
//
//   // A line an agent can cause at will: written the first time, then only a running count.
//   CountedLine foreign_drops{"corvane sessions: {} messages for another agent session were dropped so far"};
//   foreign_drops.note([&] { return fmt::format("corvane sessions: ... {}", quote_outside(named)); });
//
//   { auto state = supervisor->lock();   // holds a LogHold: lines wait until the lock is released
//     log_line("...");                    // not written yet
//   }                                     // written here, after the unlock
//
// A line written while the thread holds a `LogHold` is kept in memory and written when the thread's
// last hold ends, so no lock is held while standard error (a pipe nobody reads, say) blocks. A
// `CountedLine` bounds what one kind of line can cost: the first occurrence is written whole, later
// ones only as a count, when the count reaches ten times the one last written (10, 100, 1000, ...;
// a batch under one hold gives at most one count line, with the total at its end).
//
// The rooms above the platform include it through util/log_lines.hpp, which adds `quote_outside`,
// the one way outside text enters a line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// Writes `line` (a line feed is added when it has none) to standard error in one write, or keeps it
// until the thread's holds have ended. A line that cannot be kept (no memory) is dropped.
void log_line(std::string line) noexcept;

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

    // Counts one occurrence; `first_line` is asked for only the first time (a line it cannot make
    // is dropped, the occurrence still counted).
    void note(std::function<std::string()> const& first_line) noexcept;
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
