#pragma once

namespace corvane::bench {

// Prints the transcript figures ("transcript_read_speedup_vs_nlohmann: X").
void print_transcript_read_figures();

}  // namespace corvane::bench
