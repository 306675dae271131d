/*
 * Decides whether a person's text is a command, and gathers the names to decide by.
 * `command_names` copies them under the state lock, and `is_slash_command` then compares the first
 * word with them without any lock. An empty list makes it judge by the word's shape instead. The
 * remote-control test needs no names and uses its own set of spaces.
 */
#include "supervisor/person_messages.hpp"

#include "agents/agent_adapter.hpp"
#include "supervisor/supervisor.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

// Steps by decoded length, so spaces of several bytes are skipped whole: "  /help me" gives
// "/help". Blank text gives an empty view; the result points into `text`.
[[nodiscard]] std::string_view first_word(std::string_view text) {
    std::size_t at = 0;
    auto const space_at = [&](std::size_t i) {
        auto const decoded = decode_utf8(text, i);
        return std::pair{is_white_space(decoded.code_point), std::size_t(decoded.length)};
    };
    while (at < text.size()) {
        auto const [space, length] = space_at(at);
        if (!space) break;
        at += length;
    }
    std::size_t end = at;
    while (end < text.size()) {
        auto const [space, length] = space_at(end);
        if (space) break;
        end += length;
    }
    return text.substr(at, end - at);
}

// The same set as `\s` in JavaScript regular expressions: U+FEFF counts, U+0085 does not.
bool is_command_space(char32_t c) {
    switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_slash_command(std::string_view text, std::vector<std::string> const& names) {
    std::string_view const word = first_word(text);
    if (word.size() < 2 || word.front() != '/') return false;
    std::string_view const rest = word.substr(1);
    // "/help" passes; "/usr/bin" and "/notes.txt" do not.
    if (names.empty()) return rest.find_first_of("/.") == std::string_view::npos;
    // Names may be listed with or without their slash. The rest must match exactly, case included,
    // so "/help," is not "help".
    for (std::string_view name : names) {
        while (name.starts_with('/')) name.remove_prefix(1);
        if (name == rest) return true;
    }
    return false;
}

bool is_remote_control_command(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto const c = decode_utf8(text, at);
        if (!c.valid || !is_command_space(c.code_point)) break;
        at += c.length;
    }
    constexpr std::string_view command = "/remote-control";
    if (!text.substr(at).starts_with(command)) return false;
    at += command.size();
    if (at == text.size()) return true;
    // The command must end at a space or the end of the text: "/remote-control now" passes,
    // "/remote-controls" does not.
    auto const next = decode_utf8(text, at);
    return next.valid && is_command_space(next.code_point);
}

std::vector<std::string> Supervisor::command_names(std::string const& session_id) {
    std::vector<std::string> names;
    auto state = lock();
    auto slot = find_session(*state, session_id);
    // An unknown session gives no names, which `is_slash_command` takes as a reason to judge by
    // shape.
    if (!slot) return names;
    LiveSession const& live = (*slot)->live;
    for (auto const& command : live.agent_commands) names.push_back(command.name);
    for (auto const& command : adapter_for(live.session.agent).slash_commands()) names.push_back(command.name);
    return names;
}

}  // namespace corvane
