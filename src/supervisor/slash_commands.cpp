#include "supervisor/person_messages.hpp"

#include "agents/agent_adapter.hpp"
#include "supervisor/supervisor.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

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

}  // namespace

bool is_slash_command(std::string_view text, std::vector<std::string> const& names) {
    std::string_view const word = first_word(text);
    if (word.size() < 2 || word.front() != '/') return false;
    std::string_view const rest = word.substr(1);
    if (names.empty()) return rest.find_first_of("/.") == std::string_view::npos;
    for (std::string_view name : names) {
        while (name.starts_with('/')) name.remove_prefix(1);
        if (name == rest) return true;
    }
    return false;
}

std::vector<std::string> Supervisor::command_names(std::string const& session_id) {
    std::vector<std::string> names;
    auto state = lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return names;
    LiveSession const& live = (*slot)->live;
    for (auto const& command : live.agent_commands) names.push_back(command.name);
    for (auto const& command : adapter_for(live.session.agent).slash_commands()) names.push_back(command.name);
    return names;
}

}  // namespace corvane
