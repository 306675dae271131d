#pragma once
// The host the session supervisor is given in the program: it passes every call on to the shell's
// host until the run closes it, right after the supervisor's exit step. Supervisor threads that
// outlive the windows (start-up threads, timers, waiters) then reach nothing of the shell: events
// are dropped, dialogs and the folder chooser answer none, opening fails with a text, a look does
// not run, and the keychain is the one handed out before.
//
//   ForwardingHost& host = lasting_forwarding_host(commands.host());
//   auto running = start_supervisor({.host = host, ...});
//   ...
//   shut_down(*running.supervisor);
//   host.close();   // returns once no call is still inside the shell's host

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "supervisor/host.hpp"

namespace corvane::shell {

// What `open_target` answers once the host is closed.
inline constexpr std::string_view host_closed_text = "Corvane is quitting.";

class ForwardingHost final : public SupervisorHost {
public:
    explicit ForwardingHost(SupervisorHost& target) : m_target(&target) {}
    ForwardingHost(ForwardingHost const&) = delete;
    ForwardingHost& operator=(ForwardingHost const&) = delete;

    // Waits for the calls under way to come back (the dialogs among them answer none once the
    // event loop has ended), then cuts every later call off. Idempotent.
    void close();

    void publish_session_event(SessionEvent event) override;
    std::optional<std::string> choose_folder(std::string const& title) override;
    std::optional<std::string> ask_with_buttons(std::string const& title, std::string const& message,
                                                std::vector<std::string> const& labels) override;
    std::optional<std::string> open_target(std::string const& target) override;
    void close_on_screen_ask() override;
    std::optional<std::vector<std::string>> run_look(std::string const& page, std::vector<std::uint32_t> const& widths) override;
    std::shared_ptr<KeyValueStore> open_keychain() override;

private:
    std::shared_mutex m_mutex;
    SupervisorHost* m_target;  // none once closed
    std::shared_ptr<KeyValueStore> m_keychain;  // the last one handed out
};

// A forwarding host that is never destroyed, so that a supervisor thread still running when the
// program ends never meets a destroyed host.
[[nodiscard]] ForwardingHost& lasting_forwarding_host(SupervisorHost& target);

}  // namespace corvane::shell
