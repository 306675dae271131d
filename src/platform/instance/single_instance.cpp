#include "platform/instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/folders/private_folder.hpp"
#include "platform/log/log_lines.hpp"
#include "platform/process/unique_fd.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;
using Deadline = std::chrono::steady_clock::time_point;

namespace {

// The primary's receipt: the launch was read whole and taken.
constexpr char receipt = 'k';
// A later launch's pause between attempts while the primary is not yet listening.
constexpr std::chrono::milliseconds retry_pause{100};

// Where the instance listens: its socket file in the private folder, or, where that path does
// not fit a socket address (a long runtime folder), an abstract socket named after the folder and
// the user. Anyone may reach an abstract name, so there each side checks the other's uid.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    bool abstract = false;
};

SocketAddress socket_address(fs::path const& path) {
    SocketAddress out;
    out.address.sun_family = AF_UNIX;
    auto const text = path.string();
    if (text.size() < sizeof(out.address.sun_path)) {
        std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
        out.length = sizeof out.address;
        return out;
    }
    std::string const name = *abstract_socket_name(path.parent_path());
    std::memcpy(out.address.sun_path + 1, name.data(), name.size());  // sun_path[0] stays NUL
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    out.abstract = true;
    return out;
}

bool from_our_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// Milliseconds left until `deadline` for poll (0 once it has passed, rounded up before).
int poll_timeout(Deadline deadline) {
    auto const left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for `events` on `fd` until the deadline; false when it passed first.
bool wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int const ready = ::poll(&entry, 1, poll_timeout(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the next call report it
    }
}

enum class Attempt : std::uint8_t {
    Answered,     // the primary sent its receipt
    NotListening, // nobody accepts yet (the primary may still be binding its socket)
    Dropped,      // the primary closed without a receipt (busy, or it refused the launch)
    TimedOut,
};

// One attempt to hand the launch's bytes over before the deadline.
std::expected<Attempt, InstanceError> hand_over(SocketAddress const& address, std::string_view bytes,
                                                Deadline deadline) {
    UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd) return std::unexpected(InstanceError::from_errno("socket"));
    // A Unix socket connects at once or not at all (EAGAIN: its backlog is full).
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address.address), address.length) < 0)
        return Attempt::NotListening;
    // The launch (a sign-in link, say) goes to no one but our own user's instance: whoever listens
    // on an abstract name may have bound it first.
    if (!from_our_user(fd.get())) return std::unexpected(InstanceError::foreign_listener());
    while (!bytes.empty()) {
        if (!wait_for(fd.get(), POLLOUT, deadline)) return Attempt::TimedOut;
        ssize_t const n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Attempt::Dropped;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd.get(), SHUT_WR);
    for (;;) {
        if (!wait_for(fd.get(), POLLIN, deadline)) return Attempt::TimedOut;
        char byte = 0;
        ssize_t const n = ::recv(fd.get(), &byte, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n == 1 && byte == receipt ? Attempt::Answered : Attempt::Dropped;
    }
}

// A connection the primary is reading.
struct Incoming {
    UniqueFd fd;
    std::string bytes;
    Deadline deadline;
};

enum class ReadState : std::uint8_t { More, Whole, Failed };

// Reads what has arrived; Whole at the sender's end of input.
ReadState read_available(Incoming& incoming) {
    char buffer[4096];
    for (;;) {
        ssize_t const n = ::recv(incoming.fd.get(), buffer, sizeof buffer, 0);
        if (n == 0) return ReadState::Whole;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN ? ReadState::More : ReadState::Failed;
        }
        incoming.bytes.append(buffer, static_cast<std::size_t>(n));
        if (incoming.bytes.size() > max_launch_bytes) return ReadState::Failed;
    }
}

}  // namespace

std::optional<std::string> abstract_socket_name(fs::path const& folder) {
    auto const text = (folder / "instance.sock").string();
    if (text.size() < sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the path: one name per folder
    for (unsigned char const c : text) hash = (hash ^ c) * 1099511628211ull;
    return fmt::format("corvane-instance-{}-{:016x}", ::geteuid(), hash);
}

InstanceError InstanceError::no_folder(fs::path const& folder, std::error_code error) {
    return {Kind::NoFolder, fmt::format("{}: {}", folder.string(), error.message())};
}

InstanceError InstanceError::from_errno(std::string_view call) {
    return {Kind::System, fmt::format("{}: {}", call, std::strerror(errno))};
}

InstanceError InstanceError::foreign_listener() {
    return {Kind::ForeignListener, "the instance socket is another user's"};
}

InstanceError InstanceError::no_answer() { return {Kind::NoAnswer, "the running instance did not answer"}; }

InstanceError InstanceError::still_quitting() {
    return {Kind::NoAnswer, "the running instance is still quitting; start the program again once it has ended"};
}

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
    auto folder = private_runtime_folder(identifier);
    if (!folder) return std::unexpected(InstanceError::no_folder(identifier, folder.error()));
    return *folder;
}

std::expected<SingleInstance::Claim, InstanceError> SingleInstance::claim(fs::path const& folder, Launch const& launch,
                                                                          std::chrono::milliseconds answer_limit) {
    fs::path const lock_path = folder / "instance.lock";
    fs::path const socket_path = folder / "instance.sock";
    SocketAddress const address = socket_address(socket_path);
    UniqueFd lock_fd{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (!lock_fd) return std::unexpected(InstanceError::from_errno("open lock file"));
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(InstanceError::from_errno("flock"));
        // Another instance holds the lock; it may still be binding its socket, or be quitting (it
        // stops listening first and lets the lock go last): try until the limit, and take the
        // lock once it is free.
        std::string const bytes = encode_launch(launch);
        auto const deadline = std::chrono::steady_clock::now() + answer_limit;
        for (;;) {
            auto attempt = hand_over(address, bytes, deadline);
            if (!attempt) return std::unexpected(attempt.error());
            if (*attempt == Attempt::Answered) return Claim{nullptr, std::nullopt};
            if (*attempt == Attempt::NotListening && ::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) break;
            auto const now = std::chrono::steady_clock::now();
            if (*attempt == Attempt::TimedOut || now >= deadline) {
                // GCC 12 at -O3 misjudges the bounds of the inlined short-string move (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
                return std::unexpected(*attempt == Attempt::NotListening ? InstanceError::still_quitting()
                                                                         : InstanceError::no_answer());
#pragma GCC diagnostic pop
            }
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(retry_pause, deadline - now));
        }
    }
    // We hold the lock: any socket file is a crashed primary's (an abstract name goes with its
    // process; one someone else holds fails the bind).
    if (!address.abstract) ::unlink(socket_path.c_str());
    UniqueFd listen_fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!listen_fd ||
        ::bind(listen_fd.get(), reinterpret_cast<sockaddr const*>(&address.address), address.length) < 0 ||
        ::listen(listen_fd.get(), 16) < 0) {
        // The lock alone keeps this the one instance: it runs, and later launches, which cannot
        // reach it, say so and end rather than run beside it.
        auto error = InstanceError::from_errno("bind instance socket");
        return Claim{std::make_unique<Primary>(lock_fd.release(), -1, fs::path()), std::move(error)};
    }
    if (address.abstract)
        return Claim{std::make_unique<Primary>(lock_fd.release(), listen_fd.release(), fs::path()), std::nullopt};
    ::chmod(socket_path.c_str(), 0600);
    return Claim{std::make_unique<Primary>(lock_fd.release(), listen_fd.release(), socket_path), std::nullopt};
}

SingleInstance::Primary::Primary(int lock_fd, int listen_fd, fs::path socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)) {
    if (::pipe2(m_wake, O_CLOEXEC) < 0) m_wake[0] = m_wake[1] = -1;
}

SingleInstance::Primary::~Primary() {
    stop_listening();
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
    ::close(m_lock_fd);
}

void SingleInstance::Primary::stop_listening() {
    if (m_thread.joinable()) {
        m_thread.request_stop();
        if (m_wake[1] >= 0) {
            char const byte = 0;
            [[maybe_unused]] auto n = ::write(m_wake[1], &byte, 1);
        }
        m_thread.join();
    }
    if (m_listen_fd < 0) return;
    if (!m_socket_path.empty()) ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
    m_listen_fd = -1;
}

void SingleInstance::Primary::listen(std::function<void(Launch)> on_launch, std::chrono::milliseconds read_limit) {
    if (m_listen_fd < 0) return;  // no socket: no launch can reach us
    m_thread = std::jthread([this, read_limit, on_launch = std::move(on_launch)](std::stop_token stop) {
        // Every open connection is read as its bytes come, so one that stays silent delays no
        // other; it is dropped at its deadline.
        std::vector<Incoming> open;
        std::vector<pollfd> fds;
        while (!stop.stop_requested()) {
            fds.assign({{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}});
            std::optional<Deadline> nearest;
            for (auto const& incoming : open) {
                fds.push_back({incoming.fd.get(), POLLIN, 0});
                nearest = nearest ? std::min(*nearest, incoming.deadline) : incoming.deadline;
            }
            int const ready = ::poll(fds.data(), fds.size(), nearest ? poll_timeout(*nearest) : -1);
            if (ready < 0 && errno != EINTR) return;
            if (m_wake[0] >= 0 && fds[1].revents != 0) return;

            auto const now = std::chrono::steady_clock::now();
            std::vector<Launch> taken;
            std::vector<Incoming> still_open;
            for (std::size_t i = 0; i < open.size(); ++i) {
                Incoming& incoming = open[i];
                if (fds[i + 2].revents != 0) {
                    auto const state = read_available(incoming);
                    if (state == ReadState::Whole) {
                        if (auto launch = decode_launch(incoming.bytes)) {
                            // Taken only when its sender still waits for the receipt: one that
                            // gave up has already said that nobody answered.
                            if (::send(incoming.fd.get(), &receipt, 1, MSG_NOSIGNAL) == 1)
                                taken.push_back(std::move(*launch));
                            continue;
                        }
                    }
                    if (state != ReadState::More) {
                        log_line("[single-instance] refused a hand-over that did not read");
                        continue;
                    }
                }
                if (now >= incoming.deadline) {
                    log_line("[single-instance] dropped a connection that sent no launch in time");
                    continue;
                }
                still_open.push_back(std::move(incoming));
            }
            open = std::move(still_open);
            for (auto& launch : taken) on_launch(std::move(launch));

            if ((fds[0].revents & POLLIN) == 0) continue;
            for (;;) {
                UniqueFd fd{::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
                if (!fd) break;
                if (!from_our_user(fd.get())) {
                    log_line("[single-instance] refused a hand-over from another user");
                    continue;
                }
                if (open.size() >= max_open_hand_overs) {
                    log_line("[single-instance] too many hand-overs at once; closed one");
                    continue;
                }
                open.push_back(Incoming{std::move(fd), {}, std::chrono::steady_clock::now() + read_limit});
            }
        }
    });
}

}  // namespace corvane::platform
