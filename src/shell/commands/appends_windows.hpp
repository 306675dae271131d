#pragma once
// The windows whose pages take the short "entry-text" form of streamed text.

#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace corvane::shell {

class Dispatcher;

class AppendsWindows {
public:
    // The page in `label` has said it takes the short form (`sessions_take_appends`).
    void note_appends_window(std::string_view label);

    // A page starts loading in `label`: the new page gets whole events until it
    // registers again.
    void forget_window(std::string_view label);

    // True when some ordinary window among `open_windows` has not registered,
    // so the full "sessions:event" must still be sent. Look windows never
    // count: they run no page that listens.
    [[nodiscard]] bool need_plain(std::span<std::string const> open_windows) const;

    [[nodiscard]] bool contains(std::string_view label) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_labels;
};

// Registers `sessions_take_appends`: the calling window takes the short form
// from now on; answers null.
void register_appends_command(Dispatcher& dispatcher, AppendsWindows& appends);

}  // namespace corvane::shell
