#include "platform/instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/programs.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

InstanceError sys_failure(std::string_view call) {
    return InstanceError{fmt::format("{}: {}", call, std::strerror(errno))};
}

std::expected<sockaddr_un, InstanceError> socket_address(fs::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto const text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        return std::unexpected(InstanceError{fmt::format("socket path too long: {}", text)});
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Connects and hands the launch over; false when nobody listens.
std::expected<bool, InstanceError> hand_over(fs::path const& socket_path, Launch const& launch) {
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_failure("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&*address), sizeof(*address)) < 0) {
        ::close(fd);
        return false;
    }
    bool const sent = write_all(fd, encode_launch(launch));
    ::shutdown(fd, SHUT_WR);
    // Wait for the primary to close its end, so the hand-over is read before this process ends.
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
    if (!sent) return std::unexpected(InstanceError{"the running instance closed the hand-over"});
    return true;
}

std::optional<std::string> read_launch_bytes(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_launch_bytes) return std::nullopt;
    }
}

}  // namespace

std::string encode_launch(Launch const& launch) {
    std::string out = launch.working_folder;
    out.push_back('\0');
    for (auto const& argument : launch.arguments) {
        out += argument;
        out.push_back('\0');
    }
    return out;
}

std::optional<Launch> decode_launch(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
    Launch launch;
    bool first = true;
    while (!bytes.empty()) {
        auto const end = bytes.find('\0');
        std::string part(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        if (first) launch.working_folder = std::move(part);
        else launch.arguments.push_back(std::move(part));
        first = false;
    }
    return launch;
}

std::expected<fs::path, InstanceError> SingleInstance::default_folder(std::string const& identifier) {
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path folder;
    if (runtime != nullptr && runtime[0] == '/') {
        folder = fs::path(runtime) / identifier;
    } else {
        std::error_code error;
        fs::path const temp = fs::temp_directory_path(error);
        if (error) return std::unexpected(InstanceError{error.message()});
        folder = temp / fmt::format("{}-{}", identifier, ::geteuid());
    }
    auto checked = private_folder(folder);
    if (!checked) return std::unexpected(InstanceError{fmt::format("{}: {}", folder.string(), checked.error().message())});
    return *checked;
}

std::expected<SingleInstance::Claim, InstanceError> SingleInstance::claim(fs::path const& folder, Launch const& launch) {
    fs::path const lock_path = folder / "instance.lock";
    fs::path const socket_path = folder / "instance.sock";
    int const lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::unexpected(sys_failure("open lock file"));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) < 0) {
        int const error = errno;
        ::close(lock_fd);
        if (error != EWOULDBLOCK) {
            errno = error;
            return std::unexpected(sys_failure("flock"));
        }
        // Another instance holds the lock; it may still be binding its socket: try a few times.
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto handed = hand_over(socket_path, launch);
            if (!handed) return std::unexpected(handed.error());
            if (*handed) return Claim{};
            ::usleep(100'000);
        }
        return std::unexpected(InstanceError{"the running instance does not answer"});
    }
    // We hold the lock: any socket file is a crashed primary's.
    ::unlink(socket_path.c_str());
    auto address = socket_address(socket_path);
    if (!address) {
        ::close(lock_fd);
        return std::unexpected(address.error());
    }
    int const listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr const*>(&*address), sizeof(*address)) < 0 ||
        ::listen(listen_fd, 16) < 0) {
        auto error = sys_failure("bind instance socket");
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(error);
    }
    ::chmod(socket_path.c_str(), 0600);
    return Claim{std::make_unique<Primary>(lock_fd, listen_fd, socket_path)};
}

SingleInstance::Primary::Primary(int lock_fd, int listen_fd, fs::path socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {
    if (::pipe2(m_wake, O_CLOEXEC) < 0) m_wake[0] = m_wake[1] = -1;
}

SingleInstance::Primary::~Primary() {
    if (m_thread.joinable()) {
        m_thread.request_stop();
        if (m_wake[1] >= 0) {
            char const byte = 0;
            [[maybe_unused]] auto n = ::write(m_wake[1], &byte, 1);
        }
        m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
    ::close(m_lock_fd);
}

void SingleInstance::Primary::listen(std::function<void(Launch)> on_launch) {
    m_thread = std::jthread([this, on_launch = std::move(on_launch)](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            int const ready = ::poll(fds, m_wake[0] >= 0 ? 2 : 1, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            int const fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ucred peer{};
            socklen_t length = sizeof peer;
            bool const ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
            std::optional<std::string> bytes;
            if (ours) bytes = read_launch_bytes(fd);
            ::close(fd);
            if (!ours) {
                fmt::print(stderr, "[single-instance] refused a hand-over from another user\n");
                continue;
            }
            if (!bytes) continue;
            if (auto launch = decode_launch(*bytes)) on_launch(std::move(*launch));
        }
    });
}

}  // namespace corvane::platform
