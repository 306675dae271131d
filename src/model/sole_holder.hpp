#pragma once
// Copy-on-write holders (`SharedText`, `SharedPieces`, the transcript view) write in place when
// `use_count() == 1`. That count is read without ordering, so the reads that other holders made
// before letting go, possibly on other threads, must be ordered before the writes that follow:
//
//   if (held.use_count() > 1) held = std::make_shared<T>(*held);
//   else order_after_other_holders(held);
//   held->append(...);

#include <atomic>
#include <memory>

namespace corvane {

template <class T>
inline void order_after_other_holders([[maybe_unused]] std::shared_ptr<T> const& held) noexcept {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see fences. A copy's step of the count is a read-modify-write of the
    // counter every holder's let-go released into, which it does see, and orders as the fence does.
    std::shared_ptr<T> const step = held;
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace corvane
