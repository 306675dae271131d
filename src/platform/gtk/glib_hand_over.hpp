#pragma once
// GLib hands work between threads (a job posted to the main loop, a task run on its thread pool)
// under locks of its own, made of bare futexes that the race checker cannot see. Where our code
// hands an object over that way, it tells the checker, so that the object's bytes are not taken for
// a race; in every other build these do nothing.
//   handed_over_to_glib(job);  g_idle_add_full(..., job, ...);
//   ... on the other thread:   taken_over_from_glib(job);  use(job);

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace corvane::platform::gtk {

inline void handed_over_to_glib([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#endif
}

inline void taken_over_from_glib([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#endif
}

}  // namespace corvane::platform::gtk
