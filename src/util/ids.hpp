#pragma once
// Ids: 16 lower-case hexadecimal digits, unpredictable and distinct within the process.
//   std::string const id = new_random_id();          // "3f9a0c5e1b2d4e67"
//   std::string const request = "r-" + new_random_id();

#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace corvane {

// A keyed hash (SipHash-1-3, per-thread random key) of the wall time in nanoseconds and a
// process-wide counter. Takes no lock.
[[nodiscard]] std::string new_random_id(Clock const& clock = real_clock());

// SipHash with the given compression and finalization rounds (ids use 1 and 3) of the bytes
// under the key (k0, k1); the round counts are open so the reference vectors of 2-4 can test it.
[[nodiscard]] std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                                    unsigned char const* data, std::size_t size);

}  // namespace corvane
