#include "model/url_list.hpp"

#include <gtest/gtest.h>

namespace {

std::string outcome(std::string_view payload) {
    auto r = corvane::read_url_list(payload);
    if (!r)
        return r.error().to_string();
    std::string out;
    for (auto const& url : *r) {
        if (!out.empty())
            out += ' ';
        out += url.href;
    }
    return "[" + out + "]";
}

}  // namespace

TEST(UrlList, ReadsAbsoluteUrlsAndRefusesTheRest) {
    struct Row {
        std::string_view payload;
        std::string_view expected;
    };
    Row const rows[] = {
        {"[]", "[]"},
        {" [ \"https://example.com/a?b=1\" , \"corvane://auth?ticket=t&state=s\" ] \n",
         "[https://example.com/a?b=1 corvane://auth/?ticket=t&state=s]"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"\"https://example.com\"", "invalid type: string \"https://example.com\", expected a sequence at line 1 column 21"},
        {"[5]", "invalid type: integer `5`, expected a string representing an URL at line 1 column 2"},
        {"[null]", "invalid type: null, expected a string representing an URL at line 1 column 5"},
        {"[\"foo/bar\"]",
         "invalid value: string \"foo/bar\", expected relative URL without a base at line 1 column 10"},
        {"[\"https://example.com\"] x", "trailing characters at line 1 column 25"},
        {"[\"https://example.com\",]", "trailing comma at line 1 column 24"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.payload));
        EXPECT_EQ(outcome(row.payload), row.expected);
    }
}

TEST(UrlList, SignInLinkParts) {
    auto r = corvane::read_url_list(R"(["corvane://auth?ticket=abc&state=main"])");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].scheme, "corvane");
    EXPECT_EQ((*r)[0].host, "auth");
    EXPECT_EQ((*r)[0].query, "ticket=abc&state=main");
}

// libcurl's parser stands in for the WHATWG URL parser; these are the cases
// where the two differ, pinned so that a change of parser shows.
TEST(UrlList, WhereCurlDiffersFromTheWhatwgParser) {
    // WHATWG takes a non-special scheme without "//" as an absolute URL; curl does not.
    EXPECT_FALSE(corvane::parse_absolute_url("mailto:someone@example.com").has_value());
    // WHATWG percent-encodes a space in the path; curl refuses it.
    EXPECT_FALSE(corvane::parse_absolute_url("https://example.com/a b").has_value());
    // WHATWG gives "corvane://auth?x" an empty path; curl adds "/".
    EXPECT_EQ(corvane::parse_absolute_url("corvane://auth?x=1").value().href, "corvane://auth/?x=1");
}
