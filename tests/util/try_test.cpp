/*
 * Checks TRY inside functions that return std::expected: a success yields the value, even a
 * move-only one, and an error makes the enclosing function return it.
 */
#include "util/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::expected<std::unique_ptr<int>, std::string> make(bool ok) {
    if (!ok)
        return std::unexpected(std::string("no value"));
    return std::make_unique<int>(7);
}

std::expected<int, std::string> use(bool ok) {
    auto value = TRY(make(ok));
    return *value + 1;
}

std::expected<void, std::string> check(bool ok) {
    if (!ok)
        return std::unexpected(std::string("failed"));
    return {};
}

std::expected<int, std::string> use_void(bool ok) {
    // The checked value is void, so TRY stands as a plain statement.
    TRY(check(ok));
    return 1;
}

TEST(Try, YieldsMoveOnlyValueOrPropagatesError) {
    EXPECT_EQ(use(true).value(), 8);
    EXPECT_EQ(use(false).error(), "no value");
    EXPECT_EQ(use_void(true).value(), 1);
    EXPECT_EQ(use_void(false).error(), "failed");
}

} // namespace
