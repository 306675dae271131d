/*
 * Runs an agent's program with bounded time and output, and cuts version text into pieces. The
 * readers that return views point into the caller's text, which must outlive them.
 */
#include "agents/version_probe.hpp"

#include "agents/agent_adapter.hpp"
#include "util/utf8.hpp"

namespace corvane {

std::optional<CapturedOutput> run_agent_probe(std::filesystem::path const& program, std::vector<std::string> args,
                                              Environment const& environment) {
    Command const command{.program = program.string(), .args = std::move(args), .environment = environment};
    // A probe that never answers must not hold the quit for its limit: it takes the runs' stop.
    return run_captured(command, agent_probe_time_limit, with_runs_stop({.stdout_cap = agent_probe_output_limit}));
}

std::optional<std::string> run_version_probe(std::filesystem::path const& program, Environment const& environment) {
    auto const answer = run_agent_probe(program, {"--version"}, environment);
    // Output that filled the cap was cut off: whatever the exit code says, it is no version.
    if (!answer || answer->exit_code != 0 || answer->out.size() >= agent_probe_output_limit) return std::nullopt;
    return to_valid_utf8(answer->out);
}

std::optional<VersionTriple> version_from_word(std::string_view word) {
    std::size_t end = 0;
    for (int part = 0; part < 3; ++part) {
        auto const dot = word.find('.', end);
        if (part < 2) {
            if (dot == std::string_view::npos) return std::nullopt;
            end = dot + 1;
        } else {
            end = dot == std::string_view::npos ? word.size() : dot;
        }
    }
    return parse_version(word.substr(0, end));
}

std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The line is shorter than the text only when a line feed was found, so a carriage return that
    // ends a text without one stays.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> white_space_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // Steps by whole code points, so a multi-byte space is dropped entire. `start` marks the
        // current word; at a second space in a row it equals `at` and no empty word is added.
        auto const c = decode_utf8(text, at);
        if (is_white_space(c.code_point)) {
            if (at > start) words.push_back(text.substr(start, at - start));
            start = at + c.length;
        }
        at += c.length;
    }
    if (text.size() > start) words.push_back(text.substr(start));
    return words;
}

// When none of the characters occurs, the whole text comes back.
std::string_view cut_at_any(std::string_view text, std::string_view characters) {
    return text.substr(0, text.find_first_of(characters));
}

}  // namespace corvane
