/*
 * Keeps the set of window labels that registered for short appends, under one mutex, and decides
 * from it whether the full event is still needed.
 */
#include "shell/commands/appends_windows.hpp"

#include "shell/commands/dispatcher.hpp"
#include "shell/windows.hpp"

namespace corvane::shell {

void AppendsWindows::note_appends_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    m_labels.emplace(label);
}

void AppendsWindows::forget_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_labels.find(label); it != m_labels.end()) m_labels.erase(it);
}

bool AppendsWindows::need_plain(std::span<std::string const> open_windows) const {
    std::lock_guard lock(m_mutex);
    for (auto const& label : open_windows) {
        if (is_look_window(label)) continue;
        // One unregistered ordinary window is enough: with a and b open and only a registered, the
        // answer is true. With no windows open it is false.
        if (!m_labels.contains(label)) return true;
    }
    return false;
}

bool AppendsWindows::contains(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    return m_labels.contains(label);
}

void register_appends_command(Dispatcher& dispatcher, AppendsWindows& appends) {
    dispatcher.add("sessions_take_appends", Runs::OnPool, [&appends](CommandContext const& call) -> Answer {
        appends.note_appends_window(call.window());
        return answer_null();
    });
}

}  // namespace corvane::shell
