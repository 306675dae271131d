#include "util/run_captured.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "util/guarded.hpp"

namespace corvane {

namespace {

// The two stream readers of one run and what they share with the caller: a stop signal (an
// eventfd) and how many of them have finished.
class StreamReaders {
public:
    StreamReaders() : m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StreamReaders() { stop_and_join(); }
    StreamReaders(StreamReaders const&) = delete;
    StreamReaders& operator=(StreamReaders const&) = delete;

    [[nodiscard]] bool start(platform::UniqueFd out, std::optional<std::size_t> out_cap, platform::UniqueFd err) {
        if (!m_stop) return false;
        try {
            m_out_thread = std::jthread([this, fd = std::move(out), out_cap] { read_to_end(fd, out_cap, m_out); });
            m_err_thread = std::jthread([this, fd = std::move(err)] { read_to_end(fd, run_error_keep, m_err, true); });
        } catch (std::system_error const&) {
            return false;
        }
        return true;
    }

    // Waits until both readers reached the end of their streams, at most `limit`.
    bool wait_finished(std::chrono::nanoseconds limit) {
        return m_finished.wait_for(m_changed, limit, [](int finished) { return finished == 2; });
    }

    // Ends the readers (a stream still held open is left unread) and joins them.
    void stop_and_join() {
        if (m_stop) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(m_stop.get(), &one, sizeof one);
        }
        if (m_out_thread.joinable()) m_out_thread.join();
        if (m_err_thread.joinable()) m_err_thread.join();
    }

    // The bytes read; only once the readers are joined.
    std::string take_out() { return std::move(m_out); }
    std::string take_err() { return std::move(m_err); }

private:
    // A counter that can be waited on with a time limit.
    class Finished {
    public:
        void add(std::condition_variable& changed) {
            m_count.with_locked([](int& count) { ++count; });
            changed.notify_all();
        }
        template <typename Ready>
        bool wait_for(std::condition_variable& changed, std::chrono::nanoseconds limit, Ready ready) {
            auto const until = std::chrono::steady_clock::now() + limit;
            return m_count.wait_until(changed, until, ready);
        }

    private:
        Guarded<int> m_count;
    };

    // Reads until the stream ends. Past `cap` bytes the pipe is closed, or with `drain_past_cap` the
    // rest is read and dropped (the program neither blocks nor dies of a closed pipe).
    void read_to_end(platform::UniqueFd const& fd, std::optional<std::size_t> cap, std::string& bytes,
                     bool drain_past_cap = false) {
        if (!fd) {  // a stream that was not piped: nothing to read
            m_finished.add(m_changed);
            return;
        }
        char buffer[65536];
        for (;;) {
            std::size_t want = sizeof buffer;
            bool const full = cap && bytes.size() >= *cap;
            if (full && !drain_past_cap) break;
            if (cap && !full) want = std::min(want, *cap - bytes.size());
            pollfd waits[2] = {{fd.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (waits[0].revents == 0) break;  // stopped
            ssize_t const got = ::read(fd.get(), buffer, want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // end of stream, or an error: keep what was read
            if (!full) bytes.append(buffer, static_cast<std::size_t>(got));
        }
        m_finished.add(m_changed);
    }

    platform::UniqueFd m_stop;
    std::string m_out;
    std::string m_err;
    Finished m_finished;
    std::condition_variable m_changed;
    std::jthread m_out_thread;
    std::jthread m_err_thread;
};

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

    // Declared after the child: on every way out the readers are stopped and joined first, then
    // the child's job is closed.
    StreamReaders readers;
    if (!readers.start(child.take_stdout(), options.stdout_cap, child.take_stderr())) {
        // No thread to read with: the program cannot be run.
        child.close();
        return std::nullopt;
    }

    auto const start = clock.now();
    for (;;) {
        auto const status = child.try_wait();
        if (!status) {
            // The child's state cannot be read: its job goes, which ends the readers.
            child.close();
            return std::nullopt;
        }
        if (*status) {
            // What the program left running (in its group or not) would keep the pipes open and
            // the readers waiting: the whole job goes now, as it would when it closes after the call.
            child.kill();
            // Should something we could not end still hold a pipe, what was read is the answer.
            (void)readers.wait_finished(run_drain_limit);
            readers.stop_and_join();
            CapturedOutput captured{readers.take_out(), readers.take_err(), (*status)->code()};
            child.close();
            return captured;
        }
        if (clock.now() - start > time_limit || options.stop.stop_requested()) {
            // The whole job, so that no descendant keeps running or keeps the pipes open.
            child.close();
            readers.stop_and_join();
            return std::nullopt;
        }
        (void)clock.sleep_for(run_poll_interval, options.stop);
    }
}

}  // namespace corvane
