#pragma once

#include <optional>
#include <string>

namespace corvane::bench {

// Prints the transcript figures, warm (medians in this process) and cold (fresh processes).
void print_transcript_read_figures();

// In a fresh process: the seconds of one cold read named `name` of the transcript in `path`, or
// none when `name` is not a transcript read.
std::optional<double> transcript_cold_read(std::string const& name, std::string const& path);

}  // namespace corvane::bench
