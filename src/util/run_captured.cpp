#include "util/run_captured.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

namespace corvane {

namespace {

// One stream's reader: owns its end of the pipe and its buffer, so that after a time-out it may
// finish on its own while the caller has already returned.
struct StreamReader {
    platform::UniqueFd fd;
    std::optional<std::size_t> cap;
    std::string bytes;

    void run() {
        char buffer[65536];
        for (;;) {
            std::size_t want = sizeof buffer;
            if (cap) {
                if (bytes.size() >= *cap) break;
                want = std::min(want, *cap - bytes.size());
            }
            ssize_t const got = ::read(fd.get(), buffer, want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // end of stream, or an error: keep what was read
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        fd.reset();
    }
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
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
    auto spawned = platform::spawn(request);
    if (!spawned) return std::nullopt;
    platform::ChildProcess child = std::move(*spawned);

    auto out = std::make_shared<StreamReader>(StreamReader{child.take_stdout(), options.stdout_cap, {}});
    auto err = std::make_shared<StreamReader>(StreamReader{child.take_stderr(), std::nullopt, {}});
    std::thread out_thread;
    std::thread err_thread;
    try {
        out_thread = std::thread([out] { out->run(); });
        err_thread = std::thread([err] { err->run(); });
    } catch (std::system_error const&) {
        // No thread to read with: the program cannot be run. Killing it ends a started reader.
        child.close();
        if (out_thread.joinable()) out_thread.join();
        return std::nullopt;
    }

    auto const start = clock.now();
    for (;;) {
        auto const status = child.try_wait();
        if (!status) {
            // The child's state cannot be read. Dropping it kills its group, which ends the readers.
            out_thread.detach();
            err_thread.detach();
            return std::nullopt;
        }
        if (*status) {
            // What the program left running in its group would keep the pipes open and the
            // readers waiting: it goes now, as it would when the job closes after the call.
            child.kill();
            out_thread.join();
            err_thread.join();
            CapturedOutput captured{std::move(out->bytes), std::move(err->bytes), (*status)->code()};
            child.close();
            return captured;
        }
        if (clock.now() - start > time_limit) {
            // The whole group, so that no descendant keeps running or keeps the pipes open.
            child.close();
            out_thread.detach();
            err_thread.detach();
            return std::nullopt;
        }
        clock.sleep_for(run_poll_interval);
    }
}

}  // namespace corvane
