#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "platform/instance/single_instance.hpp"
#include "platform/process/unique_fd.hpp"
#include "../../support/temp_folder.hpp"
#include "foreign_listener.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = 10s;

class Instance : public ::testing::Test {
protected:
    // A peer that connects to the instance socket and sends nothing.
    [[nodiscard]] UniqueFd silent_peer() const {
        UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string const path = (folder / "instance.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address), 0)
            << std::strerror(errno);
        return fd;
    }

    tests::TempFolder m_folder{"corvane-instance-test"};
    fs::path folder = m_folder.path();
    Launch const launch{{"/usr/bin/corvane", "corvane://auth?ticket=a&state=main.x"}, "/home/ann"};
};

TEST_F(Instance, SilentPeersDoNotHoldUpALaterLaunch) {
    auto first = SingleInstance::claim(folder, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    std::promise<Launch> got;
    first->primary->listen([&](Launch l) { got.set_value(std::move(l)); });
    // Two silent peers, one of them after sending half a launch: the default read limit (2 s) is
    // far longer than the hand-over below may take.
    auto const quiet = silent_peer();
    auto const partial = silent_peer();
    ASSERT_EQ(::send(partial.get(), "/w", 2, MSG_NOSIGNAL), 2);

    auto const started = std::chrono::steady_clock::now();
    auto second = SingleInstance::claim(folder, launch);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->handed_over());
    EXPECT_LT(std::chrono::steady_clock::now() - started, hand_over_read_limit) << "the hand-over waited for a peer";
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(wait_limit), std::future_status::ready);
    auto const received = future.get();
    EXPECT_EQ(received.arguments, launch.arguments);
    EXPECT_EQ(received.working_folder, "/home/ann");
}

TEST_F(Instance, ASilentPeerIsDroppedAtItsDeadline) {
    auto first = SingleInstance::claim(folder, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    first->primary->listen([](Launch) {}, 100ms);
    auto const peer = silent_peer();
    pollfd entry{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(wait_limit).count())), 1)
        << "the primary kept a silent peer";
    char byte = 0;
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "closed without a receipt";
}

TEST_F(Instance, ALaterLaunchGivesUpWhenTheInstanceDoesNotAnswer) {
    // (a) The lock is held and the socket listens, but nobody reads it.
    auto first = SingleInstance::claim(folder, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    auto second = SingleInstance::claim(folder, launch, 300ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, InstanceError::Kind::NoAnswer);
    EXPECT_EQ(second.error().message, "the running instance did not answer");
    first->primary.reset();

    // (b) The lock is held and there is no socket at all.
    UniqueFd lock{::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    auto third = SingleInstance::claim(folder, launch, 300ms);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, InstanceError::Kind::NoAnswer);
}

TEST_F(Instance, ALaunchDuringAQuitRunsOnceTheQuittingInstanceHasEnded) {
    auto first = SingleInstance::claim(folder, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    bool handed = false;
    first->primary->listen([&](Launch) { handed = true; });
    // Quitting: nothing is taken any more, the lock stays until the instance is gone.
    first->primary->stop_listening();

    // A launch whose limit passes first says why it did not run.
    auto early = SingleInstance::claim(folder, launch, 300ms);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, InstanceError::Kind::NoAnswer);
    EXPECT_EQ(early.error().message,
              "the running instance is still quitting; start the program again once it has ended");

    // One that is still trying when the instance ends becomes the next instance.
    auto later = std::async(std::launch::async, [&] { return SingleInstance::claim(folder, launch, 60s); });
    EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout) << "it ran beside the quitting instance";
    first->primary.reset();
    ASSERT_EQ(later.wait_for(wait_limit), std::future_status::ready);
    auto next = later.get();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE(next->handed_over());
    EXPECT_FALSE(handed) << "the quitting instance took a launch";
}

TEST_F(Instance, AHandOverThatDoesNotReadIsRefusedAndTheNextIsTaken) {
    auto first = SingleInstance::claim(folder, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    std::promise<Launch> got;
    first->primary->listen([&](Launch l) { got.set_value(std::move(l)); });
    {
        auto const peer = silent_peer();
        ASSERT_EQ(::send(peer.get(), "no terminator", 13, MSG_NOSIGNAL), 13);
        ::shutdown(peer.get(), SHUT_WR);
        pollfd entry{peer.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(wait_limit).count())), 1);
        char byte = 0;
        EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "no receipt for a launch that does not read";
    }
    auto second = SingleInstance::claim(folder, launch);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->handed_over());
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(future.get().arguments, launch.arguments);
}

TEST_F(Instance, AFolderTooLongForASocketPathStillHoldsOneInstanceThatLaterLaunchesReach) {
    fs::path deep = folder;
    while ((deep / "instance.sock").string().size() < 120) deep /= "a-long-runtime-folder";
    fs::create_directories(deep);
    ASSERT_GE((deep / "instance.sock").string().size(), sizeof(sockaddr_un{}.sun_path));
    auto first = SingleInstance::claim(deep, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(first->handed_over());
    std::promise<Launch> got;
    first->primary->listen([&](Launch l) { got.set_value(std::move(l)); });
    auto second = SingleInstance::claim(deep, launch);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->handed_over());
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(wait_limit), std::future_status::ready);
    auto const taken = future.get();
    EXPECT_EQ(taken.arguments, launch.arguments);
    EXPECT_EQ(taken.working_folder, launch.working_folder);

    // Another long folder is another instance; the one that ended frees its name for the next.
    fs::path const other = deep / "b";
    fs::create_directories(other);
    auto elsewhere = SingleInstance::claim(other, launch);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    EXPECT_FALSE(elsewhere->handed_over());
    first->primary.reset();
    auto again = SingleInstance::claim(deep, launch);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->handed_over());
}

// A runtime folder whose socket path does not fit a socket address: the instance listens on an
// abstract name, which anyone may bind.
fs::path long_folder(fs::path folder) {
    while ((folder / "instance.sock").string().size() < 120) folder /= "a-long-runtime-folder";
    fs::create_directories(folder);
    return folder;
}

TEST_F(Instance, AnAbstractNameAnotherUserBoundFirstLeavesTheLaunchTheInstanceByItsLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
    fs::path const deep = long_folder(folder);
    auto const name = abstract_socket_name(deep);
    ASSERT_TRUE(name);
    tests::ForeignListener squatter(*name);
    ASSERT_TRUE(squatter.ready());

    // The launch is the instance: it holds the lock, though no later launch can reach it.
    auto first = SingleInstance::claim(deep, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(first->handed_over());
    ASSERT_TRUE(first->socket_error);
    EXPECT_NE(first->socket_error->message.find("bind instance socket"), std::string::npos);
    bool handed = false;
    first->primary->listen([&](Launch) { handed = true; });

    // A later launch reaches the squatter, gives it nothing and does not become a second instance.
    auto second = SingleInstance::claim(deep, launch, 2s);
    ASSERT_FALSE(second) << "a second instance on the same folder";
    EXPECT_EQ(second.error().kind, InstanceError::Kind::ForeignListener);
    EXPECT_EQ(second.error().message, "the instance socket is another user's");
    EXPECT_FALSE(handed);

    // Once the instance has ended, the next launch takes the lock in its place.
    first->primary.reset();
    auto next = SingleInstance::claim(deep, launch);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE(next->handed_over());
}

TEST_F(Instance, ALaunchIsNotHandedToAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
    fs::path const deep = long_folder(folder);
    // Our instance is quitting: it no longer listens, holds the lock, and the name is free for
    // whoever binds it next.
    auto first = SingleInstance::claim(deep, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(first->socket_error);
    first->primary->stop_listening();
    tests::ForeignListener squatter(*abstract_socket_name(deep));
    ASSERT_TRUE(squatter.ready());

    auto second = SingleInstance::claim(deep, launch, 2s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, InstanceError::Kind::ForeignListener);
}

TEST(InstanceNames, OnlyAFolderTooLongForASocketPathHasAnAbstractName) {
    EXPECT_FALSE(abstract_socket_name("/run/user/0/corvane"));
    auto const name = abstract_socket_name(fs::path("/") / std::string(120, 'x'));
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->starts_with("corvane-instance-" + std::to_string(::geteuid()) + "-")) << *name;
    EXPECT_NE(*name, *abstract_socket_name(fs::path("/") / std::string(121, 'x')));
}

}  // namespace
}  // namespace corvane::platform
