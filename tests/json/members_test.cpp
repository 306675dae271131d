// The lenient member readers over a parsed value.

#include "json/members.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace corvane::json_read
