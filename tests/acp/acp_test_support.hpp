#pragma once
// Shared helpers of the protocol client's tests: a peer on the other end of a socket pair, a
// collector of delivered messages, temporary folders and fake-agent scripts.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acp/connection.hpp"
#include "../support/temp_folder.hpp"

namespace corvane::acp::testing {

// Waits in tests end after this long so a fault fails the test instead of hanging it; nothing is
// asserted about how long anything takes.
inline constexpr auto hang_guard = std::chrono::seconds(60);

// Collects what a reader delivers.
class Delivered {
public:
    AgentMessageSink sink() {
        return [this](std::vector<AgentMessage>&& batch) {
            {
                std::lock_guard lock(m_mutex);
                for (auto& message : batch) {
                    if (std::holds_alternative<AgentEnded>(message)) ++m_ended;
                    m_messages.push_back(std::move(message));
                }
                ++m_batches;
            }
            m_changed.notify_all();
        };
    }
    bool wait_for_count(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_guard, [&] { return m_messages.size() >= count; });
    }
    bool wait_ended() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, hang_guard, [&] { return m_ended > 0; });
    }
    std::vector<AgentMessage> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_messages.size();
    }
    int ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<AgentMessage> m_messages;
    int m_ended = 0;
    int m_batches = 0;
};

// The agent's side of a connection made over a socket pair.
class SocketPeer {
public:
    SocketPeer() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        m_ours = fds[0];
        m_theirs = fds[1];
        // A line that never comes fails the test instead of hanging it.
        timeval limit{};
        limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(hang_guard).count();
        ::setsockopt(m_ours, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~SocketPeer() {
        close();
        if (m_theirs >= 0) ::close(m_theirs);
    }

    // The connection's streams: input and output are both our socket's other end.
    AgentStreams streams() {
        AgentStreams streams;
        streams.input = platform::UniqueFd(::fcntl(m_theirs, F_DUPFD_CLOEXEC, 0));
        streams.output = platform::UniqueFd(::fcntl(m_theirs, F_DUPFD_CLOEXEC, 0));
        ::close(m_theirs);
        m_theirs = -1;
        return streams;
    }

    void send(std::string const& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::send(m_ours, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // The next line the client wrote, line feed included; empty at the end.
    std::string read_line() {
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl + 1);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            char bytes[65536];
            ssize_t n = ::read(m_ours, bytes, sizeof bytes);
            if (n <= 0) return std::exchange(m_buffer, {});
            m_buffer.append(bytes, static_cast<std::size_t>(n));
        }
    }
    // Ends the agent's side: the client sees the end of the output and a closed input.
    void close() {
        if (m_ours >= 0) ::close(m_ours);
        m_ours = -1;
    }
    void shut_output() { ::shutdown(m_ours, SHUT_WR); }
    void shut_reading() { ::shutdown(m_ours, SHUT_RD); }

private:
    int m_ours = -1;
    int m_theirs = -1;
    std::string m_buffer;
};

using TempDir = corvane::tests::TempFolder;

inline std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename T>
std::optional<T> wait_reply(ReplyReceiver<T>& receiver) {
    return receiver.wait_for(hang_guard);
}

}  // namespace corvane::acp::testing
