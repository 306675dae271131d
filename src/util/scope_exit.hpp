#pragma once
// Runs an action once when its scope ends, however it ends (return, exception, a stop):
//   ScopeExit const clear_mark([&] { clear_agent_check_mark(supervisor, agent); });
//   std::optional<ScopeExit<>> held;  held.emplace([&] { release(); });  held.reset();   // ends it early
// A moved-from guard does nothing; the action must not throw.

#include <functional>
#include <utility>

namespace corvane {

template <typename Action = std::function<void()>>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : m_action(std::move(action)) {}
    ScopeExit(ScopeExit&& other) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : m_action(std::move(other.m_action)), m_armed(std::exchange(other.m_armed, false)) {}
    ScopeExit(ScopeExit const&) = delete;
    ScopeExit& operator=(ScopeExit const&) = delete;
    ScopeExit& operator=(ScopeExit&&) = delete;
    ~ScopeExit() {
        if (m_armed) m_action();
    }

private:
    Action m_action;
    bool m_armed = true;
};

}  // namespace corvane
