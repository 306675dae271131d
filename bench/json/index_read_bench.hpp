#pragma once

namespace corvane::bench {

// Prints the session index figures ("index_read_speedup_vs_nlohmann: X").
void print_index_read_figures();

}  // namespace corvane::bench
