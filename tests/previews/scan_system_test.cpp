/*
 * Scans the real system for a Python web server started the way a session's background command
 * would be, using the installed lsof and ps. The server must be found and tied to its command
 * through the address in its log, and must vanish from the scan once its process group is killed.
 * Polling with deadlines covers the time the server takes to start and stop.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process/spawn.hpp"
#include "previews/listeners.hpp"
#include "../support/temp_folder.hpp"
#include "util/programs.hpp"

namespace corvane::previews {
namespace {

namespace fs = std::filesystem;

// A port free right now, taken from the system.
std::uint16_t free_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, which getsockname then reads back. It
    // is free again after the close, so the caller should use it soon.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(ScanListenersSystem, ServerStartedByABackgroundCommand) {
    auto const environment = platform::current_environment();
    for (auto const* tool : {"python3", "lsof", "ps"}) {
        // Without these tools a scan would find nothing, so the test is skipped rather than
        // failed.
        if (!find_executable(environment, tool)) GTEST_SKIP() << tool << " is missing: run scripts/setup";
    }
    tests::TempFolder const temp("scan-system");
    fs::path const& folder = temp.path();
    auto const port = free_port();
    // Written before the server starts, so the address is there however late the server prints.
    // The command appends with >>, as a plain > would truncate this line away.
    std::ofstream(folder / "out.log") << "  Local: http://localhost:" << port << "/\n";
    std::string const text = "python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1";
    std::string const script = text + " >> out.log 2>&1";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With no group set, the shell leads a new process group numbered by its own pid. The kill of
    // -shell below then reaches the shell and the server but not the test.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    char const* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t shell = 0;
    ASSERT_EQ(posix_spawnp(&shell, "sh", &actions, &attributes, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    BackgroundCommand command;
    command.id = "b1";
    command.command = text;
    std::vector<ScanSession> const sessions{{"s", folder, {}, {command}}};

    ListenerScan found;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        found = scan_listeners(environment, sessions);
        if (!found.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Listener expected;
    expected.port = port;
    expected.command = text;
    expected.command_id = "b1";
    expected.ours = true;
    expected.kind = ListenerKind::Web;
    EXPECT_EQ(found, (ListenerScan{{"s", {expected}}}));
    EXPECT_EQ(output_tail_count(), 1U);

    // Something else keeps listening (outside the session's folder), so the scans below go past
    // their first step and forget the file they no longer read.
    int const other = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is zero again, so this listener gets one of its own from the system.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(other, 1), 0);

    ::kill(-shell, SIGTERM);
    int status = 0;
    ::waitpid(shell, &status, 0);
    // The port may take a moment to close after the server ends.
    auto const quiet_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Scans at least once after the kill, so the checks below never rest on the result from before
    // it.
    do {
        found = scan_listeners(environment, sessions);
    } while (!found.empty() && std::chrono::steady_clock::now() < quiet_by);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(output_tail_count(), 0U);
    ::close(other);
}

}  // namespace
}  // namespace corvane::previews
