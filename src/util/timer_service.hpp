#pragma once
// One thread that runs every timer of a service: a queue of deadlines read on the service's
// injectable clock, instead of a sleeping thread per timer. An entry runs once, on the service's
// thread, when the clock reaches its deadline, unless it was cancelled first; its token cancels it.
//
//   TimerService timers(clock);
//   auto const token = timers.after(10min, [&supervisor, id] { release_at_rest(supervisor, id, 1); });
//   ...
//   timers.cancel(token);   // no-op once it ran
//   timers.stop();          // refuses new entries, drops the pending ones, joins the thread
//
// Actions must be short and must not stop the service; they run without the service's lock held,
// so they may add or cancel entries. With a clock that moves only when told to (a test's), entries
// run when the clock is moved past their deadline.
//
// Why one thread with a deadline queue and not Asio timers on the runtime's pool: the deadlines
// are read on the service's own clock, so a test moves the time by hand and every timer follows,
// which Asio's steady timers (bound to the real steady clock) cannot do; and the supervisor's
// layer owns no runtime.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "util/clock.hpp"

namespace corvane {

class TimerService {
public:
    using Token = std::uint64_t;
    using Action = std::move_only_function<void()>;
    // A token no entry has.
    static constexpr Token no_timer = 0;

    explicit TimerService(Clock& clock);
    ~TimerService();
    TimerService(TimerService const&) = delete;
    TimerService& operator=(TimerService const&) = delete;

    // Runs `action` once the clock reaches `due`; `no_timer` (and nothing runs) once stopped.
    [[nodiscard]] Token at(Clock::Instant due, Action action);
    [[nodiscard]] Token after(std::chrono::nanoseconds delay, Action action);
    // Removes the entry; true when it had not started to run.
    bool cancel(Token token);
    // Refuses new entries, drops the pending ones and joins the thread (waiting for an action that
    // runs). Not from an action.
    void stop();

    // Entries waiting to run.
    [[nodiscard]] std::size_t pending() const;

private:
    void run();

    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // Ordered by deadline, then by token (the order they were added).
    std::map<std::pair<Clock::Instant, Token>, Action> m_entries;
    std::map<Token, Clock::Instant> m_due;
    Token m_next = 1;
    bool m_stopping = false;
    std::uint64_t m_moves = 0;  // moves of a hand-moved clock
    Clock::ListenerId m_listener = 0;
    std::thread m_thread;  // last: started once the rest is made
};

}  // namespace corvane
