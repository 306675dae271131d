/*
 * Makes ids by hashing the wall time and a shared counter under a key that belongs to the calling
 * thread. new_random_id packs both into 24 bytes, hashes them with siphash and writes the 64-bit
 * result as hexadecimal digits. The atomic counter is the only state that threads share here.
 */
#include "util/ids.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

// b must be from 1 to 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Gives the same value on any host byte order: the bytes 01 02 followed by six zeros read as
// 0x0201.
std::uint64_t read_le64(unsigned char const* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

struct IdKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    bool drawn = false;
};

thread_local IdKey t_key;
std::atomic<std::uint64_t> g_counter{0};

void draw_key(IdKey& key) {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t const n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // no random source: the counter still keeps ids distinct
        }
        got += static_cast<std::size_t>(n);
    }
    key.k0 = read_le64(bytes);
    key.k1 = read_le64(bytes + 8);
    key.drawn = true;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, unsigned char const* data,
                      std::size_t size) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    std::size_t const whole = size - size % 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t const m = read_le64(data + at);
        // Each word goes into v3 before the rounds and into v0 after them; SipHash fixes this
        // order, and another would give other hashes.
        s.v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) s.round();
        s.v0 ^= m;
    }
    // The last word carries the length modulo 256 in its top byte and the leftover bytes below it.
    // For 10 bytes, two fill the low 16 bits and the top byte is 10; for 24 none are left over,
    // but the word is still hashed.
    std::uint64_t last = static_cast<std::uint64_t>(size & 0xFF) << 56;
    for (std::size_t i = 0; i < size % 8; ++i) last |= static_cast<std::uint64_t>(data[whole + i]) << (8 * i);
    s.v3 ^= last;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string new_random_id(Clock const& clock) {
    IdKey& key = t_key;
    if (!key.drawn) draw_key(key);
    std::uint64_t const k0 = key.k0;
    std::uint64_t const k1 = key.k1;
    key.k0 = k0 + 1;  // the next id of this thread uses another key

    auto const since_epoch = clock.wall_now().time_since_epoch();
    unsigned __int128 nanos = 0;
    // A time at or before the epoch counts as 0, as with a default ManualClock; the counter still
    // changes the message from id to id.
    if (since_epoch.count() > 0)
        nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    // Relaxed order is enough: each call needs a number of its own, and no other data is published
    // through it.
    std::uint64_t const counter = g_counter.fetch_add(1, std::memory_order_relaxed);

    unsigned char message[24];
    // The shifts go up to 120 bits, which is why nanos is 128 bits wide.
    for (int i = 0; i < 16; ++i) message[i] = static_cast<unsigned char>(nanos >> (8 * i));
    for (int i = 0; i < 8; ++i) message[16 + i] = static_cast<unsigned char>(counter >> (8 * i));
    std::uint64_t const hash = siphash(1, 3, k0, k1, message, sizeof message);

    static constexpr char digits[] = "0123456789abcdef";
    std::string id(16, '0');
    // The highest four bits come first and leading zeros stay, so a hash of 0x2a ends in 2a after
    // fourteen zeros.
    for (int i = 15; i >= 0; --i) id[static_cast<std::size_t>(15 - i)] = digits[(hash >> (4 * i)) & 0xF];
    return id;
}

}  // namespace corvane
