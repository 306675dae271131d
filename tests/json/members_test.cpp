// The lenient member readers over a parsed value.

#include "json/members.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json_read {
namespace {

TEST(MemberOrNull, HandsOnTheMemberItselfOrANull) {
    Json const params = Json::parse(R"({"update":{"sessionUpdate":"agent_message_chunk","big":[1,2,3]},"n":null})");
    // The member itself, never a copy: a large update is handed on as it is.
    EXPECT_EQ(&member_or_null(params, "update"), &params.at("update"));
    EXPECT_EQ(&member_or_null(params, "n"), &params.at("n"));
    struct Case {
        std::string name;
        Json value;
        char const* key;
    };
    for (auto const& c : {Case{"missing member", params, "message"}, Case{"an array", Json::array({1}), "update"},
                          Case{"a text", Json("update"), "update"}, Case{"null", Json(), "update"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(member_or_null(c.value, c.key).is_null());
    }
}

TEST(AtPath, StepsThroughObjectsOnly) {
    Json const result = Json::parse(
        R"({"_meta":{"corvane":{"uuid":"u-1","n":null,"list":[{"a":1}]},"text":"x"},"top":3})");
    // The value itself, never a copy.
    EXPECT_EQ(&at_path(result, {"_meta", "corvane", "uuid"}), &result.at("_meta").at("corvane").at("uuid"));
    EXPECT_EQ(&at_path(result, {}), &result);
    EXPECT_EQ(at_path(result, {"_meta", "corvane", "list"}), Json::parse(R"([{"a":1}])"));
    EXPECT_EQ(&at_path(result, {"_meta", "corvane", "n"}), &result.at("_meta").at("corvane").at("n"));
    // A null value for each way the path can fail.
    auto const fails = [](Json const& value, std::initializer_list<std::string_view> keys) {
        return at_path(value, keys).is_null();
    };
    EXPECT_TRUE(fails(result, {"meta", "corvane", "uuid"}));           // missing first step
    EXPECT_TRUE(fails(result, {"_meta", "corvan", "uuid"}));           // missing middle step
    EXPECT_TRUE(fails(result, {"_meta", "corvane", "id"}));            // missing last step
    EXPECT_TRUE(fails(result, {"_meta", "text", "uuid"}));             // a text on the path
    EXPECT_TRUE(fails(result, {"top", "uuid"}));                       // a number on the path
    EXPECT_TRUE(fails(result, {"_meta", "corvane", "n", "uuid"}));     // a null on the path
    EXPECT_TRUE(fails(result, {"_meta", "corvane", "list", "0"}));     // no stepping into arrays
    EXPECT_TRUE(fails(Json::array({Json::object()}), {"_meta"}));      // an array at the top
    EXPECT_TRUE(fails(Json(), {"_meta"}));                             // null at the top
    EXPECT_TRUE(fails(result, {""}));                                  // an empty key is a key like any
}

TEST(UnsignedAt, OnlyIntegersFromZeroToTheUnsignedMaximum) {
    struct Case {
        char const* text;
        std::optional<std::uint64_t> read;
    };
    for (auto const& c : {
             Case{R"({"n":0})", 0},
             Case{R"({"n":42})", 42},
             Case{R"({"n":-0})", 0},
             Case{R"({"n":18446744073709551615})", 18446744073709551615ULL},
             Case{R"({"n":18446744073709551616})", std::nullopt},  // past the range: read as a float
             Case{R"({"n":-1})", std::nullopt},
             Case{R"({"n":-9223372036854775808})", std::nullopt},
             Case{R"({"n":1.0})", std::nullopt},
             Case{R"({"n":1.5})", std::nullopt},
             Case{R"({"n":1e3})", std::nullopt},
             Case{R"({"n":"7"})", std::nullopt},
             Case{R"({"n":true})", std::nullopt},
             Case{R"({"n":null})", std::nullopt},
             Case{R"({"m":7})", std::nullopt},
             Case{R"([7])", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unsigned_at(Json::parse(c.text), "n"), c.read);
    }
}

}  // namespace
}  // namespace corvane::json_read
