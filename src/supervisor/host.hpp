#pragma once
// What the session supervisor asks of the program around it: the host (the
// windows and the person) and the keychain for logins (`KeyValueStore`,
// declared with the client logins). Interfaces only; the shell implements
// them, tests use doubles.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/logins/key_value_store.hpp"
#include "model/events.hpp"

namespace corvane {

// Everything the supervisor asks of the windows and the person. Called from
// any of its threads, several at once. `choose_folder` and
// `ask_with_buttons` block until the person answers: never call them with a
// lock held. `publish_session_event` never blocks and may be called under
// the supervisor's lock.
class SupervisorHost {
public:
    virtual ~SupervisorHost() = default;
    virtual void publish_session_event(SessionEvent event) = 0;
    [[nodiscard]] virtual std::optional<std::string> choose_folder(std::string const& title) = 0;
    [[nodiscard]] virtual std::optional<std::string> ask_with_buttons(std::string const& title,
                                                                      std::string const& message,
                                                                      std::vector<std::string> const& labels) = 0;
    // The failure's text, or nothing when the target was opened.
    [[nodiscard]] virtual std::optional<std::string> open_target(std::string const& target) = 0;
    virtual void close_on_screen_ask() = 0;
    // The findings text, or nothing when the look did not run.
    [[nodiscard]] virtual std::optional<std::vector<std::string>> run_look(std::string const& page,
                                                              std::vector<std::uint32_t> const& widths) = 0;
    [[nodiscard]] virtual std::shared_ptr<KeyValueStore> open_keychain() = 0;
};

}  // namespace corvane
