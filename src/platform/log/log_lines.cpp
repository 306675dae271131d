#include "platform/log/log_lines.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace corvane {

namespace {

struct Held {
    int depth = 0;
    std::vector<std::variant<std::string, CountedLine*>> pending;
};

thread_local Held held;

// Writes the whole text to standard error: one write, unless the system takes it in parts. A
// failure ends it and is not reported; the caller's errno is kept.
void write_now(std::string_view text) noexcept {
    int const saved_errno = errno;
    // A pipe whose reader has gone must give EPIPE here, not end the program: SIGPIPE is blocked on
    // this thread for the write, and the one the write raised is taken before the mask goes back.
    sigset_t pipe_only;
    sigset_t before;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    bool const masked = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before) == 0;
    bool broken_pipe = false;
    while (!text.empty()) {
        ssize_t const wrote = ::write(STDERR_FILENO, text.data(), text.size());
        if (wrote > 0) {
            text.remove_prefix(static_cast<std::size_t>(wrote));
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        broken_pipe = wrote < 0 && errno == EPIPE;
        break;  // a closed terminal (EIO), a full disk (ENOSPC), ...: the line is lost
    }
    if (masked) {
        if (broken_pipe) {
            timespec const zero{};
            (void)::sigtimedwait(&pipe_only, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    errno = saved_errno;
}

}  // namespace

struct CountedFlush {
    static std::string take(CountedLine& line) { return line.take_count_line(); }
};

void log_line(std::string line) noexcept {
    try {
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        if (held.depth > 0) {
            held.pending.emplace_back(std::move(line));
            return;
        }
    } catch (...) {
        return;  // no memory for it: dropped, and the caller goes on
    }
    write_now(line);
}

LogHold::LogHold() { ++held.depth; }

LogHold::~LogHold() {
    if (!m_active || --held.depth > 0) return;
    // Taken out first: a line written while these are written goes straight out.
    auto pending = std::exchange(held.pending, {});
    if (pending.empty()) return;
    std::string lines;
    try {
        for (auto& item : pending) {
            if (auto* line = std::get_if<std::string>(&item)) lines += *line;
            else lines += CountedFlush::take(*std::get<CountedLine*>(item));
        }
    } catch (...) {
        // No memory to join them all: the ones joined so far still go out.
    }
    write_now(lines);  // one write: the lines of one hold stay together
}

void CountedLine::note(std::function<std::string()> const& first_line) noexcept {
    auto const count = ++m_count;
    if (count == 1) {
        try {
            log_line(first_line());
        } catch (...) {
            // The line could not be made: the occurrence is counted all the same.
        }
        return;
    }
    auto next = m_next_report.load();
    if (count < next || !m_next_report.compare_exchange_strong(next, next * 10)) return;
    if (m_count_pending.exchange(true)) return;  // already waiting to be written, with the total then
    try {
        if (held.depth > 0) {
            held.pending.emplace_back(this);
            return;
        }
        if (auto text = take_count_line(); !text.empty()) write_now(text);
    } catch (...) {
        m_count_pending = false;
    }
}

std::string CountedLine::take_count_line() {
    if (!m_count_pending.exchange(false)) return {};
    auto const total = m_count.load();
    // The next count line comes at ten times this one.
    auto next = m_next_report.load();
    while (next < total * 10 && !m_next_report.compare_exchange_weak(next, total * 10)) {
    }
    return fmt::format(fmt::runtime(m_count_format), total) + "\n";
}

}  // namespace corvane
