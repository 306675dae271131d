#include "util/run_captured.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>

#include "util/clock_moves.hpp"

namespace corvane {

namespace {

// The runs' own stop: every run without a stop of its own takes its token, from the process's
// first run on, and it is asked once the stop it is tied to is. A run that starts before the
// running supervisor's stop is tied (a start-up check that races the tie) still ends with it.
struct RunsStop {
    // Requests the runs' stop; kept by the tie's callback, never by the runs.
    struct Ask {
        std::stop_source source;
        void operator()() const { (void)source.request_stop(); }
    };
    std::mutex mutex;
    std::stop_source source;
    std::optional<std::stop_callback<Ask>> tie;
};

[[nodiscard]] RunsStop& runs_stop() {
    // Never destroyed: a run may still read it while the program ends.
    static auto* const held = new RunsStop();
    return *held;
}

// One eventfd that anything may ring from any thread (a stop request, a move of a clock that moves
// only when told to); the waiting loop wakes and looks again.
class Bell {
public:
    Bell() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    [[nodiscard]] explicit operator bool() const { return static_cast<bool>(m_fd); }
    [[nodiscard]] int fd() const { return m_fd.get(); }
    void ring() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_fd.get(), &one, sizeof one);
    }
    // Taken down before the loop looks again, so that a ring after the look wakes the next wait.
    void clear() const {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(m_fd.get(), &count, sizeof count);
    }

private:
    platform::UniqueFd m_fd;
};

// One piped stream of the program, read as the loop finds it readable. Past `cap` bytes the pipe
// is closed, or with `drain_past_cap` the rest is read and dropped (the program neither blocks
// nor dies of a closed pipe).
struct Stream {
    platform::UniqueFd fd;
    std::optional<std::size_t> cap;
    bool drain_past_cap = false;
    std::string bytes{};

    [[nodiscard]] bool open() const { return static_cast<bool>(fd); }

    // One read; the stream closes at its end, at an error (what was read is kept) and at a cap.
    void read_some() {
        constexpr std::size_t chunk = 65536;
        bool const full = cap && bytes.size() >= *cap;
        std::size_t want = chunk;
        if (cap && !full) want = std::min(want, *cap - bytes.size());
        ssize_t got;
        if (full) {
            std::array<char, chunk> dropped;
            got = ::read(fd.get(), dropped.data(), dropped.size());
        } else {
            std::size_t const had = bytes.size();
            bytes.resize(had + want);
            got = ::read(fd.get(), bytes.data() + had, want);
            bytes.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got <= 0) {
            fd.reset();
            return;
        }
        if (cap && bytes.size() >= *cap && !drain_past_cap) fd.reset();
    }
};

// `span` as ppoll takes it (never below zero). Callers keep it to about an hour: a longer limit
// waits an hour and looks again.
[[nodiscard]] timespec wait_span(std::chrono::nanoseconds span) {
    span = std::max(span, std::chrono::nanoseconds::zero());
    auto const whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(whole.count()), static_cast<long>((span - whole).count())};
}

}  // namespace

std::optional<CapturedOutput> run_captured(Command const& command, std::chrono::nanoseconds time_limit,
                                           RunOptions const& options) {
    Clock& clock = options.clock != nullptr ? *options.clock : real_clock();
    platform::SpawnRequest request{.program = command.program,
                                   .args = command.args,
                                   .working_folder = command.working_folder,
                                   .environment = command.environment,
                                   .stdin_mode = platform::Stdio::Null,
                                   .stdout_mode = command.discard_stdout ? platform::Stdio::Null : platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe,
                                   .new_session = command.new_session};
    auto spawned = platform::spawn(request);
    if (!spawned) return std::nullopt;
    platform::ChildProcess child = std::move(*spawned);
    // The limit counts from the start. The clock is followed only after this look at it, so that
    // whoever moves a test's clock once the run follows it knows the start came before the move.
    auto const start = clock.now();

    // The child's end, its two streams, the limit and the stop request are waited for together:
    // the pidfd turns readable when the program ends, the bell rings at a stop or a clock move.
    platform::UniqueFd const ended_fd = child.open_pidfd();
    Bell const bell;
    if (!ended_fd || !bell) {
        // Nothing to wait on: the program's state cannot be followed, so it cannot be run.
        child.close();
        return std::nullopt;
    }
    std::stop_callback const on_stop(options.stop, [&bell] { bell.ring(); });
    ClockMoves const moves(clock, [&bell] { bell.ring(); });
    std::array<Stream, 2> streams{Stream{child.take_stdout(), options.stdout_cap},
                                  Stream{child.take_stderr(), run_error_keep, true}};
    if (options.stdout_cap == 0) streams[0].fd.reset();  // nothing wanted: closed at once

    std::optional<platform::ExitStatus> status;
    std::chrono::steady_clock::time_point drain_until{};
    for (;;) {
        std::optional<timespec> span;  // none: until something happens
        if (!status) {
            auto const elapsed = clock.now() - start;
            if (options.stop.stop_requested() || elapsed > time_limit) {
                // The whole job, so that no descendant keeps running or keeps the pipes open.
                child.close();
                return std::nullopt;
            }
            // Past the limit means beyond it: wake a nanosecond after it.
            if (clock.moves_by_itself())
                span = wait_span(std::min<std::chrono::nanoseconds>(time_limit - elapsed, std::chrono::hours(1)) +
                                 std::chrono::nanoseconds(1));
        } else {
            auto const now = std::chrono::steady_clock::now();
            bool const drained = std::ranges::none_of(streams, &Stream::open);
            // Should something we could not end still hold a pipe, what was read is the answer.
            if (drained || now >= drain_until) break;
            span = wait_span(drain_until - now);
        }

        std::array<pollfd, 4> waits{};
        nfds_t count = 0;
        waits[count++] = {bell.fd(), POLLIN, 0};
        if (!status) waits[count++] = {ended_fd.get(), POLLIN, 0};
        std::array<Stream*, 2> polled{};
        std::size_t const first_stream = count;
        for (auto& stream : streams) {
            if (!stream.open()) continue;
            polled[count - first_stream] = &stream;
            waits[count++] = {stream.fd.get(), POLLIN, 0};
        }
        int const ready = ::ppoll(waits.data(), count, span ? &*span : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            child.close();
            return std::nullopt;
        }
        if (waits[0].revents != 0) bell.clear();
        for (std::size_t i = first_stream; i < count; ++i)
            if (waits[i].revents != 0) polled[i - first_stream]->read_some();
        if (!status && waits[1].revents != 0) {
            auto const ended = child.try_wait();
            if (!ended) {
                // The child's state cannot be read: its job goes, which ends the streams.
                child.close();
                return std::nullopt;
            }
            if (*ended) {
                status = *ended;
                // What the program left running (in its group or not) would keep the pipes open:
                // the whole job goes now, as it would when it closes after the call.
                child.kill();
                drain_until = std::chrono::steady_clock::now() + run_drain_limit;
            }
        }
    }
    CapturedOutput captured{std::move(streams[0].bytes), std::move(streams[1].bytes), status->code()};
    child.close();
    return captured;
}

void stop_runs_with(std::stop_token stop) {
    auto& held = runs_stop();
    std::lock_guard lock(held.mutex);
    // Runs that took the old stop keep it. A stop already asked, or none to tie to (the run has
    // ended), gives the runs from now on a fresh one.
    held.tie.reset();
    if (held.source.stop_requested() || !stop.stop_possible()) held.source = std::stop_source();
    // A stop already asked asks the runs' at once, here.
    if (stop.stop_possible()) held.tie.emplace(std::move(stop), RunsStop::Ask{held.source});
}

RunOptions with_runs_stop(RunOptions options) {
    if (options.stop.stop_possible()) return options;
    auto& held = runs_stop();
    std::lock_guard lock(held.mutex);
    options.stop = held.source.get_token();
    return options;
}

}  // namespace corvane
