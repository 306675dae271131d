// Writes the index and a transcript in a loop until it is killed; each round continues from the
// round the files on disk hold. Usage: store_crash_child DATA_FOLDER

#include <cstdio>
#include <string>

#include "crash_records.hpp"
#include "store/session_store.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto store = corvane::SessionStore::open(argv[1]);
    unsigned long n = 0;
    if (auto index = store.read_index(); !index.empty()) n = std::stoul(index[0].session.first_prompt);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) {
        ++n;
        store.write_index(corvane::crash_records::index(n));
        store.write_transcript("s-1", corvane::crash_records::transcript(n));
    }
}
