#pragma once
// An unbounded multi-producer channel. Senders are copyable and may live on any thread; the one
// Receiver is movable. The channel closes for the receiver when every Sender is gone, and for
// senders when the Receiver is gone (send then gives false).
//
//   auto [sender, receiver] = corvane::channel<AgentMessage>();
//   std::jthread reader([sender = std::move(sender)] { ...; sender.send(message); });
//   while (auto message = receiver.recv()) handle(*message);   // nullopt: all senders gone, queue drained
//
// try_recv() never blocks; recv(stop_token) also returns nullopt when stopped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace corvane {

namespace channel_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender(Sender const& other) : m_state(other.m_state) {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { drop(); }

    // Queues the value; false when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive) return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return true;
    }

    [[nodiscard]] bool receiver_alive() const {
        if (!m_state) return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : m_state(std::move(state)) {}

    void drop() {
        if (!m_state) return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last) m_state->ready.notify_all();
        m_state.reset();
    }

    std::shared_ptr<channel_detail::State<T>> m_state;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() { close(); }

    // Blocks for the next value; nullopt when every sender is gone and the queue is empty, or
    // when `stop` is requested.
    std::optional<T> recv(std::stop_token stop = {}) {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, stop, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return pop_locked();
    }

    // As recv(), giving up at `deadline` (of the steady clock); nullopt then too.
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
        if (!m_state) return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait_until(lock, stop, deadline,
                                  [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return pop_locked();
    }

    // The next value if one is queued, without waiting.
    std::optional<T> try_recv() {
        if (!m_state) return std::nullopt;
        std::lock_guard lock(m_state->mutex);
        return pop_locked();
    }

    // Whether no sender is left and the queue is empty: recv() would return nullopt at once.
    [[nodiscard]] bool closed() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0 && m_state->queue.empty();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : m_state(std::move(state)) {}

    std::optional<T> pop_locked() {
        if (m_state->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        return value;
    }

    void close() {
        if (!m_state) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            dropped.swap(m_state->queue);
        }
        m_state.reset();
    }

    std::shared_ptr<channel_detail::State<T>> m_state;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane
