#pragma once
// One instance of the application per user. The first launch holds a lock file and listens on a
// Unix socket beside it, in a private folder (mode 0700, ours); a later launch connects, hands over
// its arguments and working folder, and ends. The primary accepts only senders of its own uid
// (SO_PEERCRED). A socket left by a crashed primary is replaced: the kernel drops the lock with
// the process, so whoever takes the lock owns the socket path.
//
//   auto claim = SingleInstance::claim(folder, args, cwd);
//   if (claim->handed_over()) return 0;            // the running instance has our arguments
//   claim->instance().listen([](Launch launch) { ... });   // on a thread of its own

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform {

// What a second launch hands over.
struct Launch {
    std::vector<std::string> arguments;  // the program's path first
    std::string working_folder;
};

struct InstanceError {
    std::string message;
};

// Larger hand-overs are refused: a command line is far smaller.
inline constexpr std::size_t max_launch_bytes = 256 * 1024;

class SingleInstance {
public:
    // The running primary: holds the lock and the listening socket until destroyed.
    class Primary;

    // The folder for `identifier`: "{identifier}" under $XDG_RUNTIME_DIR when set, else
    // "{identifier}-{uid}" under the temporary folder; made private (0700) and checked.
    [[nodiscard]] static std::expected<std::filesystem::path, InstanceError> default_folder(std::string const& identifier);

    struct Claim {
        std::unique_ptr<Primary> primary;  // none: the launch was handed over
        [[nodiscard]] bool handed_over() const { return primary == nullptr; }
    };

    // Becomes the primary, or hands `launch` to the one that runs.
    [[nodiscard]] static std::expected<Claim, InstanceError> claim(std::filesystem::path const& folder,
                                                                   Launch const& launch);
};

class SingleInstance::Primary {
public:
    Primary(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    ~Primary();
    Primary(Primary const&) = delete;
    Primary& operator=(Primary const&) = delete;

    // Starts the listening thread; `on_launch` runs on it for each hand-over from our own uid.
    void listen(std::function<void(Launch)> on_launch);

private:
    int m_lock_fd;
    int m_listen_fd;
    int m_wake[2] = {-1, -1};
    std::filesystem::path m_socket_path;
    std::jthread m_thread;
};

// The hand-over's bytes: the working folder and each argument, each followed by a NUL.
[[nodiscard]] std::string encode_launch(Launch const& launch);
[[nodiscard]] std::optional<Launch> decode_launch(std::string_view bytes);

}  // namespace corvane::platform
