/*
 * Runs slow follow-up work on threads owned by the supervisor, and turns a spawned sign-in program
 * into a stream of events. For a sign-in, one reader per output pipe sends lines into a channel
 * while a waiter polls the child until it exits, the limit passes or a stop is requested. The two
 * sides share a ReaderCount: readers count themselves out through it and the waiter tells them to
 * give up through it. The waiter joins the readers before it sends the outcome, so the outcome is
 * the last event.
 */
#include "supervisor/readiness/agent_rechecks.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "supervisor/at_rest.hpp"
#include "supervisor/projects/pull_request_refresh.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "util/scope_exit.hpp"
#include "util/sleep.hpp"

namespace corvane {

void install_session_life_hooks(Supervisor& supervisor) {
    supervisor.install_dispatch_hooks([&supervisor](DispatchHooks& hooks) {
        // The agent and the time are captured by value because the hook returns before its thread
        // has run.
        hooks.recheck_sign_in = [&supervisor](AgentId agent, Clock::Instant seen_at) {
            (void)supervisor.start_owned_thread(
                [&supervisor, agent, seen_at](std::stop_token) { recheck_agent_sign_in(supervisor, agent, seen_at); });
        };
        hooks.refresh_pull_requests = [&supervisor](std::string const& session_id) {
            request_pull_request_refresh(supervisor, session_id);
        };
    });
    supervisor.install_pull_request_reader([&supervisor](std::string const& session_id) {
        (void)refresh_pull_requests(supervisor, session_id);
    });
}

void agent_recheck_thread(Supervisor& supervisor, AgentId agent, bool refresh_path_first) {
    // Declared before the work so that it runs last, whether the check returns, or the PATH
    // refresh or the check throws.
    ScopeExit const check_mark([&] { clear_agent_check_mark(supervisor, agent); });
    if (refresh_path_first) refresh_path(supervisor);
    check_agent(supervisor, agent);
}

namespace {

// How many output readers still run, for the waiter to wait on with a deadline.
struct ReaderCount {
    std::mutex mutex;
    // The _any variant is needed because the waiter's wait also takes a stop token, which
    // std::condition_variable does not accept.
    std::condition_variable_any done;
    int running = 0;
    // Atomic because readers look at it between polls without taking the mutex.
    std::atomic<bool> stop{false};

    // Counted before its thread starts; a reader may finish while the next one is being counted.
    void started() {
        std::lock_guard lock(mutex);
        ++running;
    }

    void finished() {
        {
            // Lowered under the mutex, so the waiter cannot test the count and then miss the
            // notification before it sleeps.
            std::lock_guard lock(mutex);
            --running;
        }
        done.notify_all();
    }
};

// Forwards the stream's lines until it ends or the waiter gives up on it. Polls, so that a stream
// held open by something the waiter cannot end does not keep the reader.
void read_lines(platform::UniqueFd fd, Sender<SignInEvent> events, std::shared_ptr<ReaderCount> count) {
    std::string pending;
    char buffer[4096];
    while (!count->stop.load()) {
        pollfd watched{fd.get(), POLLIN, 0};
        // The 100 ms timeout bounds how long a silent stream keeps the reader from seeing the stop
        // flag.
        int const ready = ::poll(&watched, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        auto const got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        // One read may hold several lines or part of one: "ab\ncd" sends "ab" and keeps "cd" until
        // a later read brings its newline.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            (void)events.send(SignInLine{std::move(line)});
            pending.erase(0, end + 1);
        }
    }
    // Output that ends without a newline still counts as a line.
    if (!pending.empty()) (void)events.send(SignInLine{std::move(pending)});
    // Comes after the last send, so a count of zero means that the readers' lines are already in
    // the channel.
    count->finished();
}

struct Waited {
    std::vector<std::jthread> readers;
    std::shared_ptr<ReaderCount> count;
};

// The waiter's body: the child's end (or the limit), then its readers, then the slot, then the outcome.
void wait_for_sign_in(platform::ChildProcess& child, Waited& waited, Sender<SignInEvent> events,
                      std::optional<SignInSlot>& slot, SignInWaitTimes times, std::stop_token const& stop) {
    // One deadline covers both the child's run and the draining of its output.
    auto const deadline = std::chrono::steady_clock::now() + times.limit;
    bool outcome = false;
    for (;;) {
        // A failed wait ends the loop as a failed sign-in; a result holding no status means the
        // child still runs.
        auto const status = child.try_wait();
        if (!status) break;
        if (*status) {
            outcome = (*status)->code() == 0;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline || stop.stop_requested()) {
            child.kill();
            (void)child.wait();
            break;
        }
        (void)sleep_unless_stopped(stop, times.poll);
    }
    {
        // Every line forwarded before the outcome; a descendant that holds the output open past the
        // limit is ended with the child's whole job, and the sign-in counts as failed.
        std::unique_lock lock(waited.count->mutex);
        bool const drained = waited.count->done.wait_until(lock, stop, deadline, [&] { return waited.count->running == 0; });
        if (!drained) {
            // Released before the kill because readers need this mutex to count themselves out.
            lock.unlock();
            outcome = false;
            child.kill();
            // Ends readers whose stream stays open even after the kill; without it the joins below
            // could block.
            waited.count->stop.store(true);
        }
    }
    for (auto& reader : waited.readers) reader.join();
    // Freed before the outcome is sent, so that a receiver reacting to the outcome can claim the
    // slot again.
    slot.reset();
    (void)events.send(outcome);
    child.close();
}

}  // namespace

std::expected<Receiver<SignInEvent>, CommandError> open_corvane_sign_in(Supervisor& supervisor, AgentId agent,
                                                                        platform::SpawnRequest request,
                                                                        SignInWaitTimes times) {
    auto slot = SignInSlot::claim(supervisor, agent);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return open_corvane_sign_in(std::move(*slot), std::move(request), times);
}

std::expected<Receiver<SignInEvent>, CommandError> open_corvane_sign_in(SignInSlot slot, platform::SpawnRequest request,
                                                                        SignInWaitTimes times) {
    Supervisor& supervisor = slot.supervisor();
    request.stdin_mode = platform::Stdio::Null;
    request.stdout_mode = platform::Stdio::Pipe;
    request.stderr_mode = platform::Stdio::Pipe;
    auto spawned = platform::spawn(request);
    if (!spawned) return std::unexpected(CommandError::make(ErrorCode::Internal, spawned.error().message()));

    auto [sender, receiver] = channel<SignInEvent>();
    auto child = std::make_shared<platform::ChildProcess>(std::move(*spawned));
    auto waited = std::make_shared<Waited>();
    waited->count = std::make_shared<ReaderCount>();
    platform::UniqueFd streams[] = {child->take_stdout(), child->take_stderr()};
    for (auto& fd : streams) {
        if (!fd) continue;
        waited->count->started();
        try {
            waited->readers.emplace_back(read_lines, std::move(fd), sender, waited->count);
        } catch (std::system_error const&) {
            // Takes back the count of a reader that never started; otherwise the waiter would sit
            // out the whole limit and report failure.
            waited->count->finished();
        }
    }
    // Held by the waiter from here; released here when no waiter starts.
    auto shared_slot = std::make_shared<std::optional<SignInSlot>>(std::move(slot));
    bool const started = supervisor.start_owned_thread(
        [child, waited, sender, shared_slot, times](std::stop_token stop) mutable {
            wait_for_sign_in(*child, *waited, std::move(sender), *shared_slot, times, stop);
        });
    if (!started) {
        // Set before the joins, since a reader on a quiet, open stream would otherwise not return.
        waited->count->stop.store(true);
        child->close();
        for (auto& reader : waited->readers) reader.join();
        shared_slot->reset();
        return std::unexpected(CommandError::make(ErrorCode::Internal, "failed to spawn thread"));
    }
    return std::move(receiver);
}

}  // namespace corvane
