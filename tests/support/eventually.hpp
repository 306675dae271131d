#pragma once
// A test's wait for what it can only observe by looking (a file appears, a process ends, a thread
// set a flag): the condition is polled until it holds or the limit has passed.
//   ASSERT_TRUE(tests::eventually([&] { return fs::exists(marker); })) << "the marker never came";

#include <chrono>
#include <functional>

namespace corvane::tests {

// The limit for waits that only guard against a hang: far beyond any loaded machine's delay.
inline constexpr std::chrono::milliseconds hang_guard{std::chrono::seconds(60)};

// Whether `condition` held before `limit` passed; asked at once, then every `step`.
[[nodiscard]] bool eventually(std::function<bool()> const& condition,
                              std::chrono::milliseconds limit = std::chrono::seconds(20),
                              std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace corvane::tests
