#include "app/hook_mode.hpp"

#include <cerrno>
#include <csignal>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include <unistd.h>

#include "json/json.hpp"
#include "store/side_chat_files.hpp"

namespace corvane::app {

namespace {

// A hook event is a few kilobytes; anything this large is not one, and gets no answer.
constexpr std::size_t hook_input_limit = std::size_t{16} << 20;

// All of standard input, or none when it holds more than the limit. A read error ends the read
// with what came before it.
[[nodiscard]] std::optional<std::string> read_standard_input() {
    std::string input;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return input;
        if (input.size() + static_cast<std::size_t>(got) > hook_input_limit) return std::nullopt;
        input.append(buffer, static_cast<std::size_t>(got));
    }
}

// Whether the event is the agent's own SendMessage to its session under `name`: a subagent's call
// (any `agent_id`, even null) is not the side chat addressing its session.
[[nodiscard]] bool is_message_to(nlohmann::json const& event, std::string_view name) {
    if (!event.is_object()) return false;
    auto const tool = event.find("tool_name");
    if (tool == event.end() || !tool->is_string() || tool->get_ref<std::string const&>() != "SendMessage") return false;
    if (event.contains("agent_id")) return false;
    auto const input = event.find("tool_input");
    if (input == event.end() || !input->is_object()) return false;
    auto const to = input->find("to");
    return to != input->end() && to->is_string() && to->get_ref<std::string const&>() == name;
}

void write_all(std::string_view text) {
    while (!text.empty()) {
        ssize_t const wrote = ::write(STDOUT_FILENO, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

}  // namespace

bool run_side_chat_hook(std::vector<std::string> const& args) {
    if (args.size() < 2 || args[1] != side_chat_hook_flag) return false;
    // A closed standard output must not end the run with a signal: the hook's exit code is 0.
    std::signal(SIGPIPE, SIG_IGN);
    std::string const name = args.size() > 2 ? args[2] : std::string();
    auto const input = read_standard_input();
    if (!input) return true;
    auto event = json::parse_value(*input);
    if (event && is_message_to(*event, name)) write_all(side_chat_hook_reply_text(name));
    return true;
}

}  // namespace corvane::app
