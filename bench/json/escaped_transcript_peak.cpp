// Peak memory of reading a transcript whose one message holds 50 MB of escaped text. Run it
// under `/usr/bin/time -v` (or read its own lines): the read should stay below twice the input's
// size over the input, since an escaped string is decoded once, into the member that keeps it.
//   escaped_transcript_peak [megabytes]

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/transcript_entry.hpp"

namespace {

long peak_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t const megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    std::string const head = R"([{"kind":"message","id":"m","role":"claude","text":")";
    std::string const tail = R"(","at":"t","queued":false,"via":null}])";
    std::string_view const piece = R"(line\n\"quoted\"\t\u00e9 )";
    std::string input;
    input.reserve(megabytes * 1024 * 1024 + head.size() + tail.size() + piece.size());
    input += head;
    while (input.size() + piece.size() <= megabytes * 1024 * 1024 + head.size())
        input += piece;
    input += tail;
    long const before = peak_kb();
    auto const entries = corvane::read_transcript(input);
    long const after = peak_kb();
    if (!entries || entries->size() != 1) {
        std::fprintf(stderr, "the transcript did not read\n");
        return 1;
    }
    std::printf("input_bytes: %zu\n", input.size());
    std::printf("decoded_text_bytes: %zu\n", std::get<corvane::entry::Message>((*entries)[0]).text.size());
    std::printf("peak_rss_before_read_kb: %ld\n", before);
    std::printf("peak_rss_after_read_kb: %ld\n", after);
    std::printf("read_peak_over_input_ratio: %.2f\n",
                static_cast<double>(after - before) * 1024.0 / static_cast<double>(input.size()));
    return 0;
}
