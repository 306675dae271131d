/*
 * Polls on the calling thread against a deadline on the monotonic clock.
 */
#include "support/eventually.hpp"

#include <thread>

namespace corvane::tests {

bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Looked at only after a failed try, so a limit of 0ms still asks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace corvane::tests
