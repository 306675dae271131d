/*
 * Waits on a condition variable that nothing notifies, so the wait ends by the deadline or by a
 * stop request.
 */
#include "util/sleep.hpp"

#include <condition_variable>
#include <mutex>

namespace corvane {

bool sleep_unless_stopped(std::stop_token const& stop, std::chrono::nanoseconds duration) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    (void)woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace corvane
