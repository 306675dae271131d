#pragma once
// Calls `wake` at every move of a clock that moves only when told to (a test's clock), for as long
// as it lives; a clock that moves by itself is waited for with a timeout instead, so nothing is
// added to it. A wait that sleeps until a deadline on an injected clock keeps one beside it:
//   ClockMoves const moves(clock, [&bell] { bell.ring(); });

#include <functional>

#include "util/clock.hpp"

namespace corvane {

class ClockMoves {
public:
    ClockMoves(Clock& clock, std::function<void()> wake) : m_clock(clock) {
        if (wake && !clock.moves_by_itself()) m_listener = clock.add_listener(std::move(wake));
    }
    ~ClockMoves() {
        if (m_listener != 0) m_clock.remove_listener(m_listener);
    }
    ClockMoves(ClockMoves const&) = delete;
    ClockMoves& operator=(ClockMoves const&) = delete;

private:
    Clock& m_clock;
    Clock::ListenerId m_listener = 0;
};

}  // namespace corvane
