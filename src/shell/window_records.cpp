/*
 * Turns saved JSON text into window records; text that is absent or does not parse gives an empty
 * list.
 */
#include "shell/windows.hpp"

namespace corvane::shell {

std::vector<WindowRecord> restore_window_records(std::optional<std::string> const& text) {
    if (!text)
        return {};
    auto records = json::from_text<std::vector<WindowRecord>>(*text);
    if (!records)
        return {};
    return std::move(*records);
}

} // namespace corvane::shell
