/*
 * Parses one small document and dumps it again; the object's keys come out sorted.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace json = corvane::json;

TEST(Smoke, Parses) {
    auto v = json::parse_value(R"({"b":1,"a":[true,null,1.5,"x"]})");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(json::dump(*v), R"({"a":[true,null,1.5,"x"],"b":1})");
}
