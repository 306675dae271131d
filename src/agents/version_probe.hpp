#pragma once
// Running an agent's program for its version, and the readers the adapters share:
//   auto out = run_version_probe(program, env);          // "--version", 15 s, exit code 0 only
//   auto version = out ? version_from_word(first_word(*out)) : std::nullopt;

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/run_captured.hpp"
#include "util/version.hpp"

namespace corvane {

// The standard output of `program --version` (UTF-8, invalid bytes replaced), run with exactly the
// environment and the probe's time limit; nothing when it cannot start, runs out of time or ends
// with an exit code other than 0.
[[nodiscard]] std::optional<std::string> run_version_probe(std::filesystem::path const& program,
                                                           Environment const& environment);

// The program run with the arguments, exactly the environment and the probe's time limit.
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
