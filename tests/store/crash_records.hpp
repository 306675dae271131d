#pragma once
// What the crash child writes in round n, so that the test can tell whole files from torn ones.

#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace corvane::crash_records {

inline std::vector<IndexedSession> index(unsigned long n) {
    auto indexed = testing_support::make_indexed("s-1");
    indexed.session.first_prompt = std::to_string(n);
    return {indexed};
}

// Sizes vary from round to round, so a file cut short or mixed from two rounds cannot pass.
inline std::vector<TranscriptEntry> transcript(unsigned long n) {
    std::vector<TranscriptEntry> entries;
    entries.push_back(testing_support::make_message("round", Role::Claude, std::to_string(n)));
    for (unsigned long i = 0; i < 20 + n % 30; ++i)
        entries.push_back(testing_support::make_message("m-" + std::to_string(i), Role::Claude,
                                                        std::string(200 + (n * 7 + i) % 300, 'a' + n % 26)));
    // Three rounds in four are large enough for the store to keep the replaced file's blocks, so
    // kills also fall among writes over a kept file and among the switches between both ways.
    if (n % 4 != 0)
        entries.push_back(testing_support::make_message("large", Role::Claude,
                                                        std::string((1u << 20) + n % 1000, 'a' + n % 26)));
    return entries;
}

}  // namespace corvane::crash_records
