/*
 * Passes the supervisor's calls to a target host until close clears the target, and gives fixed
 * answers after that. Most calls hold the mutex shared for their whole length, so they run side by
 * side, while close takes it exclusively and thus waits for them. open_keychain also takes it
 * exclusively, because it changes m_keychain.
 */
#include "shell/forwarding_host.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "shell/host_services.hpp"

namespace corvane::shell {

// Must not be called from inside a forwarded call: that thread already holds the mutex, and close
// would wait for its own caller.
void ForwardingHost::close() {
    std::unique_lock lock(m_mutex);
    m_target = nullptr;
}

void ForwardingHost::publish_session_event(SessionEvent event) {
    std::shared_lock lock(m_mutex);
    if (m_target != nullptr) m_target->publish_session_event(std::move(event));
}

std::optional<std::string> ForwardingHost::choose_folder(std::string const& title) {
    std::shared_lock lock(m_mutex);
    if (m_target == nullptr) return std::nullopt;
    return m_target->choose_folder(title);
}

std::optional<std::string> ForwardingHost::ask_with_buttons(std::string const& title, std::string const& message,
                                                            std::vector<std::string> const& labels) {
    std::shared_lock lock(m_mutex);
    if (m_target == nullptr) return std::nullopt;
    return m_target->ask_with_buttons(title, message, labels);
}

std::optional<std::string> ForwardingHost::open_target(std::string const& target) {
    std::shared_lock lock(m_mutex);
    if (m_target == nullptr) return std::string(host_closed_text);
    return m_target->open_target(target);
}

void ForwardingHost::close_on_screen_ask() {
    std::shared_lock lock(m_mutex);
    if (m_target != nullptr) m_target->close_on_screen_ask();
}

std::optional<std::vector<std::string>> ForwardingHost::run_look(std::string const& page, std::vector<std::uint32_t> const& widths) {
    std::shared_lock lock(m_mutex);
    if (m_target == nullptr) return std::nullopt;
    return m_target->run_look(page, widths);
}

std::shared_ptr<KeyValueStore> ForwardingHost::open_keychain() {
    std::unique_lock lock(m_mutex);
    // Replaced at each call while the host is open; after close, the latest one is given back
    // every time.
    if (m_target != nullptr) m_keychain = m_target->open_keychain();
    // Closed before any keychain was handed out: one of its own, in memory, touching nothing else.
    else if (!m_keychain) m_keychain = std::make_shared<MemoryKeychain>();
    return m_keychain;
}

ForwardingHost& lasting_forwarding_host(SupervisorHost& target) {
    // Kept reachable from a static that is never destroyed: not a leak, and never gone while a
    // thread of the program can still call it.
    static std::mutex mutex;
    static auto* const hosts = new std::vector<ForwardingHost*>();
    // Each call makes another host, closed on its own, even for the same target. Only the shared
    // vector needs the lock.
    auto* host = new ForwardingHost(target);
    std::lock_guard lock(mutex);
    hosts->push_back(host);
    return *host;
}

}  // namespace corvane::shell
