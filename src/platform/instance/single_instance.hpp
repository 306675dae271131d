#pragma once
// One instance of the application per user. The first launch holds a lock file and listens on a
// Unix socket beside it, in a private folder (mode 0700, ours); a later launch connects, hands over
// its arguments and working folder, waits for the one-byte receipt, and ends. The primary accepts
// only senders of its own uid (SO_PEERCRED). A socket left by a crashed primary is replaced: the
// kernel drops the lock with the process, so whoever takes the lock owns the socket path. Where
// the socket's path would not fit a socket address (108 bytes), the instance listens on an
// abstract socket named after the folder and the uid instead. A later launch hands over only to a
// listener of its own uid.
//
// The lock alone makes the one instance: it is held for the whole run, also when the socket cannot
// be had (another user bound the abstract name first), and then a later launch cannot hand over,
// says so and ends; no launch ever runs without the lock.
//
// Neither side waits without a limit: the primary serves every connection at once, each with
// `hand_over_read_limit` to send its whole launch (a silent peer is dropped, and blocks no one);
// a later launch gives up after `hand_over_limit` with `InstanceError::Kind::NoAnswer`.
//
//   auto claim = TRY(SingleInstance::claim(folder, {args, cwd}));
//   if (claim.handed_over()) return 0;            // the running instance has our arguments
//   if (claim.socket_error) log(...);             // we are the instance, but no launch reaches us
//   claim.primary->listen([](Launch launch) { ... });   // on a thread of its own

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::platform {

// What a second launch hands over.
struct Launch {
    std::vector<std::string> arguments;  // the program's path first
    std::string working_folder;
};

struct InstanceError {
    enum class Kind : std::uint8_t {
        NoFolder,  // no private folder for the lock and the socket
        System,    // a call failed
        NoAnswer,  // another instance holds the lock but did not take the launch in time
        ForeignListener,  // the instance socket is another user's: the launch is not handed to it
    };
    Kind kind = Kind::System;
    std::string message;

    [[nodiscard]] static InstanceError no_folder(std::filesystem::path const& folder, std::error_code error);
    [[nodiscard]] static InstanceError from_errno(std::string_view call);
    [[nodiscard]] static InstanceError no_answer();
    [[nodiscard]] static InstanceError foreign_listener();
    // The lock is held but nobody listens any more, up to the limit: the instance is quitting.
    [[nodiscard]] static InstanceError still_quitting();
};

// Larger hand-overs are refused: a command line is far smaller.
inline constexpr std::size_t max_launch_bytes = 256 * 1024;
// How long the primary gives one connection to send its whole launch.
inline constexpr std::chrono::milliseconds hand_over_read_limit{2000};
// How long a later launch tries to reach the primary and hear its receipt.
inline constexpr std::chrono::milliseconds hand_over_limit{5000};
// Connections the primary reads at once; more are closed (their senders try again).
inline constexpr std::size_t max_open_hand_overs = 32;

class SingleInstance {
public:
    // The running primary: holds the lock and the listening socket until destroyed.
    class Primary;

    // The folder for `identifier`: "{identifier}" under $XDG_RUNTIME_DIR when that is a folder
    // of the user's, else "{identifier}-{uid}" under the temporary folder; made private (0700)
    // and checked.
    [[nodiscard]] static std::expected<std::filesystem::path, InstanceError> default_folder(std::string const& identifier);

    struct Claim {
        std::unique_ptr<Primary> primary;  // none: the launch was handed over
        // The primary holds the lock but has no socket: later launches cannot reach it.
        std::optional<InstanceError> socket_error;
        [[nodiscard]] bool handed_over() const { return primary == nullptr; }
    };

    // Becomes the primary, or hands `launch` to the one that runs, waiting at most `answer_limit`
    // for its receipt.
    [[nodiscard]] static std::expected<Claim, InstanceError> claim(
        std::filesystem::path const& folder, Launch const& launch,
        std::chrono::milliseconds answer_limit = hand_over_limit);
};

class SingleInstance::Primary {
public:
    Primary(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    ~Primary();
    Primary(Primary const&) = delete;
    Primary& operator=(Primary const&) = delete;

    // Starts the listening thread; `on_launch` runs on it for each hand-over from our own uid, so
    // it must not block (post the work on). Without a socket (`Claim::socket_error`), nothing.
    void listen(std::function<void(Launch)> on_launch, std::chrono::milliseconds read_limit = hand_over_read_limit);
    // At quit: no launch is taken from now on (the socket goes), while the lock stays until the
    // primary is destroyed; a later launch then waits for the lock and runs as the next instance.
    void stop_listening();

private:
    int m_lock_fd;
    int m_listen_fd;
    int m_wake[2] = {-1, -1};
    std::filesystem::path m_socket_path;
    std::jthread m_thread;
};

// The abstract socket's name (without its leading NUL) for an instance folder whose socket path does
// not fit a socket address; none where the socket is a file in the folder.
[[nodiscard]] std::optional<std::string> abstract_socket_name(std::filesystem::path const& folder);

// The hand-over's bytes: the working folder and each argument, each followed by a NUL.
[[nodiscard]] std::string encode_launch(Launch const& launch);
[[nodiscard]] std::optional<Launch> decode_launch(std::string_view bytes);

}  // namespace corvane::platform
