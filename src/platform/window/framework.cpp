#include "platform/window/framework.hpp"

#include <cstdlib>

namespace corvane::platform {

Window* WindowFramework::window(std::string const& label) {
    for (Window* w : windows())
        if (w->label() == label)
            return w;
    return nullptr;
}

void WindowFramework::emit_all(std::string const& event, std::string const& payload_json) {
    for (Window* w : windows())
        w->emit(event, payload_json);
}

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string text = "{\"event\":";
    text += json_quote(event);
    text += ",\"payload\":";
    text += payload_json;
    text += '}';
    return text;
}

std::expected<std::filesystem::path, WindowError> default_app_data_dir(std::string const& identifier) {
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg) / identifier;
    char const* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return std::unexpected(WindowError::because("no home folder: HOME is not set to an absolute path"));
    return std::filesystem::path(home) / ".local" / "share" / identifier;
}

} // namespace corvane::platform
