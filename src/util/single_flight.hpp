#pragma once
// Work that runs at most once at a time per key, and callers that find it running and wait for
// its end: the finisher wakes them, nobody polls.
//
//   // under the lock that guards what the work fills (the owner's):
//   if (state->checks.claim(key)) {
//       ...release the lock, run the check, take the lock, store the answer...;
//       state->checks.finish(key);                 // wakes every waiter
//   } else {
//       auto const seen = state->checks.ticket();  // still under the lock
//       ...release the lock...;
//       switch (checks.wait(seen, clock, deadline, stop)) { ... }   // then look again
//   }
//
// Or, with the caller loop and a claim that ends the work even when it throws:
//   FlightClaim<Key> claim;
//   auto const end = join_flight([&](bool waited) -> std::optional<FlightWait> {
//       auto state = lock();
//       if (answer_is_fresh(*state)) return std::nullopt;             // done looking
//       return state->checks.join_or_claim(key, claim, [&](Key const& k) { lock()->checks.finish(k); });
//   }, clock, deadline, stop);
//   if (end != WaitEnd::Ended || !claim.claimed()) return ...;        // gave up, or found its answer
//   ...run the check; then, under the lock, store the answer and claim.finish(state->checks)...
//
// The running keys belong to the owner's lock: `claim`, `running`, `idle`, `finish` and `ticket`
// are called under it. The wake-up has a lock of its own, so `wait` (the one call made without
// the owner's lock) never holds the owner's lock while it waits. A ticket taken under the owner's
// lock before a finish sees that finish: no end is missed between the look and the wait.
//
// Deadlines are read on the injected clock: a real clock is waited for with a timeout, a clock
// that moves only when told to (a test's) wakes the wait at each of its moves.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include "util/clock.hpp"
#include "util/clock_moves.hpp"
#include "util/scope_exit.hpp"

namespace corvane {

// How a wait for an end came back.
enum class WaitEnd : std::uint8_t { Ended, TimedOut, Stopped };

// A count of ends that waiters wait to see move. Safe from any thread.
class EndSignal {
public:
    using Ticket = std::uint64_t;

    EndSignal() = default;
    EndSignal(EndSignal const&) = delete;
    EndSignal& operator=(EndSignal const&) = delete;

    // The ends so far: a wait given it returns at the next end.
    [[nodiscard]] Ticket ticket() const {
        std::lock_guard lock(m_mutex);
        return m_ends;
    }

    // One more end; wakes every wait.
    void notify() {
        {
            std::lock_guard lock(m_mutex);
            ++m_ends;
        }
        m_changed.notify_all();
    }

    // Waits until an end after `seen`, the clock reaching `deadline` (none: no limit), or `stop`.
    // An end already seen, or a stop already asked for, comes back at once.
    [[nodiscard]] WaitEnd wait(Ticket seen, Clock& clock, std::optional<Clock::Instant> deadline,
                               std::stop_token const& stop) const {
        // Registered before the lock is taken and removed after it is left: the clock calls its
        // listeners under a lock of its own, and a listener takes ours.
        ClockMoves const moves(clock, deadline.has_value() ? std::function<void()>([this] { poke(); }) : nullptr);
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        ScopeExit const leave([this] { --m_waiting; });
        auto const ended = [&] { return m_ends != seen; };
        for (;;) {
            if (ended()) return WaitEnd::Ended;
            if (stop.stop_requested()) return WaitEnd::Stopped;
            if (deadline && clock.now() >= *deadline) return WaitEnd::TimedOut;
            if (!deadline) {
                m_changed.wait(lock, stop, ended);
            } else if (clock.moves_by_itself()) {
                m_changed.wait_for(lock, stop, *deadline - clock.now(), ended);
            } else {
                m_changed.wait(lock, stop, [&] { return ended() || clock.now() >= *deadline; });
            }
        }
    }

    // How many waits wait now (for a test to know a waiter sleeps before it acts).
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    // Wakes the waits to look again. The lock is passed through so that a waiter between its look
    // and its sleep is not missed.
    void poke() const {
        { std::lock_guard lock(m_mutex); }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    Ticket m_ends = 0;
    mutable std::size_t m_waiting = 0;
};

// A stop asked for when `outer` is, or at the move of a clock that moves only when told to which
// reaches `deadline`. A wait that takes a stop token and a limit of real time (a reply, a channel)
// is given `left()` and `token()`, and so ends at the deadline on either kind of clock: the real
// one by its limit, a test's by its move, with no polling of the clock.
//   DeadlineStop const until(clock, deadline, stop);
//   if (auto got = reply.wait_for(until.left(), until.token())) ...
class DeadlineStop {
public:
    DeadlineStop(Clock& clock, Clock::Instant deadline, std::stop_token const& outer)
        : m_clock(clock), m_deadline(deadline), m_outer(outer, Ask{&m_source}), m_moves(clock, [this] {
              if (m_clock.now() >= m_deadline) m_source.request_stop();
          }) {
        if (clock.now() >= deadline) m_source.request_stop();
    }
    DeadlineStop(DeadlineStop const&) = delete;
    DeadlineStop& operator=(DeadlineStop const&) = delete;

    [[nodiscard]] std::stop_token token() const { return m_source.get_token(); }
    // The time to the deadline on the clock (none left: zero), as a limit of real time.
    [[nodiscard]] std::chrono::nanoseconds left() const {
        return std::max(m_deadline - m_clock.now(), Clock::Instant::duration::zero());
    }

private:
    struct Ask {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    Clock& m_clock;
    Clock::Instant m_deadline;
    std::stop_source m_source;
    std::stop_callback<Ask> m_outer;
    ClockMoves const m_moves;  // last: it goes first, before what its listener reads
};

// A look that found the work running: the ticket taken under the owner's lock, and what to wait on
// with it once the lock is left.
struct FlightWait {
    EndSignal const* ends = nullptr;
    EndSignal::Ticket seen = 0;

    [[nodiscard]] WaitEnd wait(Clock& clock, std::optional<Clock::Instant> deadline,
                               std::stop_token const& stop) const {
        return ends->wait(seen, clock, deadline, stop);
    }
};

template <typename Key>
class SingleFlight;

// A claim of a key's work that ends the work however it ends. The work's own end calls `finish`
// under the owner's lock (beside what it stores there); a claim dropped unfinished (a throw, an
// early return) ends the work through `release`, which takes the owner's lock itself, so no
// caller waits on work that nobody runs any more. An empty claim (nothing claimed) does nothing.
template <typename Key>
class FlightClaim {
public:
    // Takes the owner's lock and calls `finish(key)` on the flights.
    using Release = std::function<void(Key const&)>;

    FlightClaim() = default;
    FlightClaim(Key key, Release release) : m_key(std::move(key)), m_release(std::move(release)) {}
    FlightClaim(FlightClaim&& other) noexcept
        : m_key(std::move(other.m_key)), m_release(std::exchange(other.m_release, nullptr)) {}
    FlightClaim& operator=(FlightClaim&& other) noexcept {
        if (this != &other) {
            end_unfinished();
            m_key = std::move(other.m_key);
            m_release = std::exchange(other.m_release, nullptr);
        }
        return *this;
    }
    FlightClaim(FlightClaim const&) = delete;
    FlightClaim& operator=(FlightClaim const&) = delete;
    ~FlightClaim() { end_unfinished(); }

    [[nodiscard]] bool claimed() const { return m_release != nullptr; }
    // Under the owner's lock: ends the claimed work and wakes its waiters (nothing when empty).
    void finish(SingleFlight<Key>& flights) {
        if (!m_release) return;
        m_release = nullptr;
        flights.finish(m_key);
    }

private:
    void end_unfinished() {
        if (auto release = std::exchange(m_release, nullptr)) release(m_key);
    }

    Key m_key{};
    Release m_release;
};

// The keys whose work runs, under the owner's lock, and the signal their ends give.
template <typename Key>
class SingleFlight {
public:
    using Ticket = EndSignal::Ticket;

    SingleFlight() = default;
    SingleFlight(SingleFlight const&) = delete;
    SingleFlight& operator=(SingleFlight const&) = delete;

    // True when no work of `key` ran: the caller now runs it and ends it with `finish`.
    [[nodiscard]] bool claim(Key const& key) { return m_running.insert(key).second; }
    [[nodiscard]] bool running(Key const& key) const { return m_running.contains(key); }
    [[nodiscard]] bool idle() const { return m_running.empty(); }
    // Ends the work of `key` (nothing when none ran) and wakes every waiter.
    void finish(Key const& key) {
        if (m_running.erase(key) > 0) m_ends.notify();
    }
    // Taken under the owner's lock, before it is released for `wait`.
    [[nodiscard]] Ticket ticket() const { return m_ends.ticket(); }
    // Without the owner's lock: until some work ends after `seen` (look again then: it may have
    // been another key's), `deadline` or `stop`.
    [[nodiscard]] WaitEnd wait(Ticket seen, Clock& clock, std::optional<Clock::Instant> deadline,
                               std::stop_token const& stop) const {
        return m_ends.wait(seen, clock, deadline, stop);
    }
    [[nodiscard]] std::size_t waiting() const { return m_ends.waiting(); }

    // Under the owner's lock: the work of `key` as a claim that ends it however it ends (see
    // `FlightClaim`); an empty claim when it runs already.
    [[nodiscard]] FlightClaim<Key> claim_guarded(Key const& key, typename FlightClaim<Key>::Release release) {
        if (!claim(key)) return {};
        return FlightClaim<Key>(key, std::move(release));
    }
    // Under the owner's lock: a running key's work is joined (what to wait on once the lock is
    // left); one that does not run is claimed into `claim`, which must be empty (nothing to wait on
    // then).
    [[nodiscard]] std::optional<FlightWait> join_or_claim(Key const& key, FlightClaim<Key>& claim,
                                                          typename FlightClaim<Key>::Release release) {
        if (running(key)) return waiter();
        claim = claim_guarded(key, std::move(release));
        return std::nullopt;
    }
    // Under the owner's lock: what a caller that found work running waits on.
    [[nodiscard]] FlightWait waiter() const { return FlightWait{&m_ends, m_ends.ticket()}; }

private:
    std::set<Key> m_running;
    EndSignal m_ends;
};

// The caller loop of a single flight: `look(waited)` takes the owner's lock and looks (it may
// claim the work, or find what it came for); it gives what to wait on when the work runs, nothing
// when the caller is done looking. The loop waits without the lock and looks again after each
// end; `waited` tells a look whether a wait came before it. Ended once a look is done; else why a
// wait gave up (the deadline, the stop).
template <typename Look>
[[nodiscard]] WaitEnd join_flight(Look&& look, Clock& clock, std::optional<Clock::Instant> deadline,
                                  std::stop_token const& stop) {
    for (bool waited = false;; waited = true) {
        std::optional<FlightWait> const running = look(waited);
        if (!running) return WaitEnd::Ended;
        if (auto const end = running->wait(clock, deadline, stop); end != WaitEnd::Ended) return end;
    }
}

}  // namespace corvane
