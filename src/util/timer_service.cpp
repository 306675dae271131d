#include "util/timer_service.hpp"

#include <system_error>
#include <vector>

#include "util/log_lines.hpp"

namespace corvane {

TimerService::TimerService(Clock& clock) : m_clock(clock) {
    if (!m_clock.moves_by_itself()) {
        // The clock's move is seen under the service's lock, so a wait that is about to start
        // cannot miss it.
        m_listener = m_clock.add_listener([this] {
            {
                std::lock_guard lock(m_mutex);
                ++m_moves;
            }
            m_wake.notify_all();
        });
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (std::system_error const&) {
        log_line("corvane: the timer thread could not start; timers will not run");
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
}

TimerService::~TimerService() { stop(); }

TimerService::Token TimerService::at(Clock::Instant due, Action action) {
    Token token = no_timer;
    bool earliest = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return no_timer;
        token = m_next++;
        m_entries.emplace(std::pair{due, token}, std::move(action));
        m_due.emplace(token, due);
        earliest = m_entries.begin()->first.second == token;
    }
    if (earliest) m_wake.notify_all();
    return token;
}

TimerService::Token TimerService::after(std::chrono::nanoseconds delay, Action action) {
    return at(m_clock.now() + delay, std::move(action));
}

bool TimerService::cancel(Token token) {
    // No entry has it. Callers cancel "no timer" on every change of a session, under their own
    // lock: the service's lock is not taken for it, so such a change never waits on this thread.
    if (token == no_timer) return false;
    Action dropped;  // destroyed outside the lock: it may own what takes other locks to let go
    {
        std::lock_guard lock(m_mutex);
        auto const due = m_due.find(token);
        if (due == m_due.end()) return false;
        auto const entry = m_entries.find({due->second, token});
        dropped = std::move(entry->second);
        m_entries.erase(entry);
        m_due.erase(due);
    }
    return true;
}

void TimerService::stop() {
    std::map<std::pair<Clock::Instant, Token>, Action> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped = std::exchange(m_entries, {});
        m_due.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_listener != 0) m_clock.remove_listener(std::exchange(m_listener, 0));
}

std::size_t TimerService::pending() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void TimerService::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_entries.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto const due = m_entries.begin()->first.first;
        if (m_clock.now() < due) {
            if (m_clock.moves_by_itself()) {
                m_wake.wait_until(lock, due);
            } else {
                auto const moves = m_moves;
                m_wake.wait(lock, [&] { return m_stopping || m_moves != moves || m_entries.empty() ||
                                               m_entries.begin()->first.first != due; });
            }
            continue;
        }
        auto entry = m_entries.extract(m_entries.begin());
        m_due.erase(entry.key().second);
        lock.unlock();
        entry.mapped()();
        {
            // The action and what it owns go before the lock is taken again.
            auto gone = std::move(entry);
        }
        lock.lock();
    }
}

}  // namespace corvane
