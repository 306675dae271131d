#pragma once
// Running an agent's program for its version, and the readers the adapters share:
//   auto out = run_version_probe(program, env);          // "--version", 15 s, exit code 0 only
//   auto version = out ? version_from_word(first_word(*out)) : std::nullopt;

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/run_captured.hpp"
#include "util/version.hpp"

namespace corvane {

// The most standard output a probe or check keeps: a program that prints more is cut off there
// (its pipe closes), so what an agent's program prints never grows the program's memory beyond it.
inline constexpr std::size_t agent_probe_output_limit = std::size_t{1} << 20;

// The standard output of `program --version` (UTF-8, invalid bytes replaced), run with exactly the
// environment and the probe's time limit; nothing when it cannot start, runs out of time, ends with
// an exit code other than 0, prints `agent_probe_output_limit` bytes or more, or the runs' stop
// (`with_runs_stop`) is asked.
[[nodiscard]] std::optional<std::string> run_version_probe(std::filesystem::path const& program,
                                                           Environment const& environment);

// The program run with the arguments, exactly the environment, the probe's time limit and at most
// `agent_probe_output_limit` bytes of its standard output kept; it ends with the runs' stop.
[[nodiscard]] std::optional<CapturedOutput> run_agent_probe(std::filesystem::path const& program,
                                                            std::vector<std::string> args,
                                                            Environment const& environment);

// A version word of at least three "."-parts: the first three read with `parse_version`, later
// parts ignored ("2.1.328.7" reads as 2.1.328).
[[nodiscard]] std::optional<VersionTriple> version_from_word(std::string_view word);

// The text up to the first line feed, without a carriage return before it.
[[nodiscard]] std::string_view first_line(std::string_view text);

// The pieces of the text split at Unicode white space, empty pieces skipped.
[[nodiscard]] std::vector<std::string_view> white_space_words(std::string_view text);

// The text cut before the first of the characters.
[[nodiscard]] std::string_view cut_at_any(std::string_view text, std::string_view characters);

}  // namespace corvane
