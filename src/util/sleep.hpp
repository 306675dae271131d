#pragma once
// The one stop-aware sleep on real time, for a thread that waits between rounds and must end at
// once when asked:
//   while (sleep_unless_stopped(stop, poll)) check();
// Code that reads time through a `Clock` uses `clock.sleep_for(duration, stop)` instead; the real
// clock's is this one.

#include <chrono>
#include <stop_token>

namespace corvane {

// Sleeps `duration` of real time, waking at once when `stop` is asked for; false when it was.
bool sleep_unless_stopped(std::stop_token const& stop, std::chrono::nanoseconds duration);

}  // namespace corvane
