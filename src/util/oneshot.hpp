#pragma once
// A one-shot reply: one value, sent at most once, from any thread to one waiter.
// Dropping the sender without sending abandons the reply: the waiter wakes with nullopt.
//
//   auto [reply, answer] = corvane::oneshot<RpcReply>();
//   pending.emplace(id, std::move(reply));        // the reader thread later calls reply.send(...)
//   if (auto got = answer.wait_for(std::chrono::seconds(120))) use(*got);
//
// wait(stop_token) blocks until the value, abandonment or the stop; try_take() never blocks.
// stop_when_settled(source) lets a waiter that sleeps on something else wake when the reply
// settles: the value's arrival (or the sender's end) requests a stop on that source.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace corvane {

namespace oneshot_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::stop_source on_settled{std::nostopstate};  // none noted: no stop state
};

// Requests the stop noted for the settling, outside the state's lock.
template <typename T>
void settled(State<T>& state, std::unique_lock<std::mutex>& lock) {
    std::stop_source wake = std::exchange(state.on_settled, std::stop_source(std::nostopstate));
    lock.unlock();
    state.ready.notify_all();
    wake.request_stop();
}

}  // namespace oneshot_detail

template <typename T>
class ReplyReceiver;

template <typename T>
class ReplySender {
public:
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            abandon();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ReplySender(ReplySender const&) = delete;
    ReplySender& operator=(ReplySender const&) = delete;
    ~ReplySender() { abandon(); }

    // Delivers the value. False when it was already sent or the receiver is gone; a reply is
    // answered exactly once.
    bool send(T value) {
        if (!m_state) return false;
        auto state = std::move(m_state);
        bool delivered = false;
        std::unique_lock lock(state->mutex);
        state->sender_gone = true;
        if (!state->receiver_gone) {
            state->value.emplace(std::move(value));
            delivered = true;
        }
        oneshot_detail::settled(*state, lock);
        return delivered;
    }

    // Whether the reply can still be sent (not yet sent, and someone still waits for it).
    [[nodiscard]] bool is_open() const {
        if (!m_state) return false;
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_gone;
    }

private:
    template <typename U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
    explicit ReplySender(std::shared_ptr<oneshot_detail::State<T>> state) : m_state(std::move(state)) {}

    void abandon() {
        if (!m_state) return;
        std::unique_lock lock(m_state->mutex);
        m_state->sender_gone = true;
        oneshot_detail::settled(*m_state, lock);
        m_state.reset();
    }

    std::shared_ptr<oneshot_detail::State<T>> m_state;
};

template <typename T>
class ReplyReceiver {
public:
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ReplyReceiver(ReplyReceiver const&) = delete;
    ReplyReceiver& operator=(ReplyReceiver const&) = delete;
    ~ReplyReceiver() { leave(); }

    // Blocks until the value arrives (given once), the sender is dropped, or `stop` is requested.
    std::optional<T> wait(std::stop_token stop = {}) {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, stop, [&] { return m_state->sender_gone; });
        return take_locked();
    }

    // As wait(), giving up after `limit` of real time.
    template <typename Rep, typename Period>
    std::optional<T> wait_for(std::chrono::duration<Rep, Period> limit, std::stop_token stop = {}) {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait_for(lock, stop, limit, [&] { return m_state->sender_gone; });
        return take_locked();
    }

    // The value if it has arrived, without waiting.
    std::optional<T> try_take() {
        if (!m_state) return std::nullopt;
        std::lock_guard lock(m_state->mutex);
        return take_locked();
    }

    // Requests a stop on `source` once the reply settles (at once when it already has): a waiter
    // that sleeps on something else with that source's token wakes for the reply too. One source
    // at a time; a later call replaces the earlier one.
    void stop_when_settled(std::stop_source source) {
        if (!m_state) {
            source.request_stop();
            return;
        }
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->sender_gone) {
                m_state->on_settled = std::move(source);
                return;
            }
        }
        source.request_stop();
    }

    // Whether waiting is over: the value arrived (and was not taken yet) or never will.
    [[nodiscard]] bool settled() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->sender_gone;
    }

private:
    template <typename U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
    explicit ReplyReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : m_state(std::move(state)) {}

    std::optional<T> take_locked() {
        std::optional<T> value = std::move(m_state->value);
        m_state->value.reset();
        return value;
    }

    void leave() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
            m_state->on_settled = std::stop_source(std::nostopstate);
        }
        m_state.reset();
    }

    std::shared_ptr<oneshot_detail::State<T>> m_state;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot() {
    auto state = std::make_shared<oneshot_detail::State<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace corvane
