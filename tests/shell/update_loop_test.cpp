#include <gtest/gtest.h>

#include <deque>

#include "shell/commands/dispatcher.hpp"
#include "shell/update_loop.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// Counts manifest requests and answers that the service is unreachable.
class CountingHttp final : public HttpClient {
public:
    explicit CountingHttp(int& gets) : m_gets(gets) {}
    std::expected<HttpAnswer, HttpError> get(HttpGet const&) override {
        ++m_gets;
        return std::unexpected(HttpError{HttpError::Kind::Transport, "unreachable"});
    }

private:
    int& m_gets;
};

// Timers and pool jobs are queued; the test fires them by hand and moves the clock itself.
struct FakeTimers {
    explicit FakeTimers(ManualClock& clock) : clock(clock) {}
    ManualClock& clock;
    // Each timer with the instant it is due.
    std::deque<std::pair<Clock::Instant, std::function<void()>>> timers;
    std::deque<std::function<void()>> jobs;

    UpdateTimers seam() {
        return UpdateTimers{
            .after = [this](std::chrono::nanoseconds delay, std::function<void()> job) {
                timers.emplace_back(clock.now() + delay, std::move(job));
            },
            .spawn = [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
        };
    }
    // Fires the next timer after moving the clock to its instant, then runs the pool jobs it
    // started; gives the time the clock moved.
    std::chrono::nanoseconds fire_next() {
        auto [due, job] = std::move(timers.front());
        timers.pop_front();
        auto const moved = due - clock.now();
        clock.advance(moved);
        job();
        run_jobs();
        return moved;
    }
    void run_jobs() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

struct LoopFixture : ::testing::Test {
    ManualClock clock;
    FakeTimers fake{clock};
    int gets = 0;
    int dialogs = 0;
    std::shared_ptr<UpdateLoop> loop;

    void SetUp() override {
        Updater::Hooks hooks;
        hooks.ask = [this](platform::MessageDialog) -> std::optional<std::string> {
            ++dialogs;
            return std::nullopt;
        };
        UpdateSettings settings{.endpoint = "http://127.0.0.1:9/desktop/latest.json",
                                .public_key = "",
                                .running_version = "1.0.0",
                                .service_host = "example.test",
                                .install_root = {}};
        loop = std::make_shared<UpdateLoop>(
            std::make_unique<Updater>(settings, std::make_unique<CountingHttp>(gets), hooks, clock), fake.seam());
    }
};

TEST_F(LoopFixture, FirstCheckAfterThreeSecondsThenHourlyQuietChecks) {
    loop->start();
    ASSERT_EQ(fake.timers.size(), 1u);
    EXPECT_EQ(fake.fire_next(), first_check_delay);
    EXPECT_EQ(gets, 1);
    for (int hour = 1; hour <= 3; ++hour) {
        ASSERT_EQ(fake.timers.size(), 1u);
        EXPECT_EQ(fake.fire_next(), check_interval);
        EXPECT_EQ(gets, 1 + hour);
    }
    EXPECT_EQ(dialogs, 0);  // quiet checks that fail show nothing
}

TEST_F(LoopFixture, FocusChecksOnlyWhenTheLastCheckIsOldEnough) {
    loop->start();
    fake.fire_next();  // t = 3 s
    ASSERT_EQ(gets, 1);
    auto focus = [&](std::chrono::minutes later) {
        clock.advance(later);
        loop->window_focused();
        fake.run_jobs();
    };
    focus(5min);
    EXPECT_EQ(gets, 1);
    focus(10min);  // 15 minutes since the last check
    EXPECT_EQ(gets, 2);
    fake.fire_next();  // the hourly check, 45 minutes after the focus check
    EXPECT_EQ(gets, 3);
    focus(55min);
    EXPECT_EQ(gets, 4);
    fake.fire_next();  // 5 minutes after the focus check: skipped
    EXPECT_EQ(gets, 4);
    EXPECT_EQ(fake.timers.size(), 1u);  // the loop goes on
}

TEST_F(LoopFixture, MenuCheckShowsItsFailure) {
    loop->check_now();
    fake.run_jobs();
    EXPECT_EQ(gets, 1);
    EXPECT_EQ(dialogs, 1);
}

TEST_F(LoopFixture, DroppedLoopStopsItsTimers) {
    loop->start();
    loop.reset();
    fake.fire_next();
    EXPECT_EQ(gets, 0);
    EXPECT_TRUE(fake.timers.empty());
}

TEST(UpdateCommands, RegisteredAndNullWithoutALoop) {
    Runtime runtime(2);
    Dispatcher dispatcher(runtime);
    add_update_commands(dispatcher, nullptr);
    EXPECT_TRUE(dispatcher.registered("updates_state"));
    EXPECT_TRUE(dispatcher.registered("updates_restart"));
}

TEST(InstallRoot, OnlyFromAnInstalledCopy) {
    EXPECT_EQ(install_root_of("/opt/corvane/versions/1.2.3/corvane"), std::filesystem::path("/opt/corvane"));
    // Not an installation the program may replace: a build folder, a system package.
    EXPECT_EQ(install_root_of("/home/ann/corvane/build/src/app/corvane"), std::nullopt);
    EXPECT_EQ(install_root_of("/usr/bin/corvane"), std::nullopt);
    EXPECT_EQ(install_root_of("corvane"), std::nullopt);
}

}  // namespace
}  // namespace corvane::shell
