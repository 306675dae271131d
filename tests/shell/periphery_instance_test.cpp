// The shell's claim of the single instance: a launch runs only as the instance, holding its lock;
// one that cannot reach the running instance ends instead of running beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/instance/single_instance.hpp"
#include "shell/context.hpp"
#include "shell/periphery.hpp"
#include "../platform/instance/foreign_listener.hpp"
#include "../support/scoped_environment.hpp"
#include "../support/temp_folder.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

TEST(ClaimInstance, ALaunchNeverRunsBesideAnInstanceItCannotReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root";
    tests::TempFolder root{"corvane-claim-test"};
    // A runtime folder so long that the instance's socket is an abstract name.
    fs::path runtime = root.path() / "run";
    while (runtime.string().size() < 110) runtime /= "a-long-runtime-folder";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    tests::ScopedEnvironment const environment(
        {{"XDG_RUNTIME_DIR", runtime.string()}, {"XDG_DATA_HOME", (root.path() / "data").string()}});
    AppContext const context = build_context();
    std::vector<std::string> const arguments{"corvane", "corvane://auth?ticket=t&state=main.x"};

    auto first = claim_instance(context, "corvane", {"corvane"});
    ASSERT_TRUE(first) << "the first launch is the instance";
    ASSERT_TRUE((*first)->instance);
    fs::path const folder = *fs::directory_iterator(runtime);
    auto const name = platform::abstract_socket_name(folder);
    ASSERT_TRUE(name) << folder;

    // While it quits, another user takes the name: a launch that reaches that listener ends.
    (*first)->instance->stop_listening();
    tests::ForeignListener squatter(*name);
    ASSERT_TRUE(squatter.ready());
    ::testing::internal::CaptureStderr();
    auto beside = claim_instance(context, "corvane", arguments);
    std::string const told = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(beside) << "ran as a second instance beside the first";
    EXPECT_EQ(beside.error().exit_code, 1);
    EXPECT_EQ(told, "[single-instance] the instance socket is another user's\n");

    // The instance has ended and the name is still taken: the next launch is the instance, by its
    // lock, and says that later launches cannot reach it; those end.
    first->reset();
    ::testing::internal::CaptureStderr();
    auto next = claim_instance(context, "corvane", {"corvane"});
    std::string const next_told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(next) << next_told;
    ASSERT_TRUE((*next)->instance);
    EXPECT_TRUE(next_told.starts_with("[single-instance] later launches cannot reach this instance: bind instance socket: "))
        << next_told;
    auto later = claim_instance(context, "corvane", arguments);
    ASSERT_FALSE(later) << "ran as a second instance";
    EXPECT_EQ(later.error().exit_code, 1);
}

}  // namespace
}  // namespace corvane::shell
