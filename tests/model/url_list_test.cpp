/*
 * Table and single-case checks of how a JSON array of strings becomes a list of parsed URLs. Each
 * payload goes through read_url_list, and outcome folds the result into one string, so a success
 * and a refusal can be compared with the same kind of expected text. Refusals are matched to the
 * letter, line and column included.
 */
#include "model/url_list.hpp"

#include <gtest/gtest.h>

namespace {

// The hrefs come back joined by spaces within brackets, so an empty list gives "[]", while an
// error gives its bare message.
std::string outcome(std::string_view payload) {
    auto r = corvane::read_url_list(payload);
    if (!r)
        return r.error().to_string();
    std::string out;
    for (auto const& url : *r) {
        if (!out.empty())
            out += ' ';
        out += url.href();
    }
    return "[" + out + "]";
}

}  // namespace

TEST(UrlList, ReadsAbsoluteUrlsAndRefusesTheRest) {
    struct Row {
        std::string_view payload;
        std::string_view expected;
    };
    // A bad URL is reported once its string has been read: in ["foo/bar"] the closing quote is the
    // tenth character, hence column 10.
    Row const rows[] = {
        {"[]", "[]"},
        {" [ \"https://example.com/a?b=1\" , \"corvane://auth?ticket=t&state=s\" ] \n",
         "[https://example.com/a?b=1 corvane://auth?ticket=t&state=s]"},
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
    // outcome shows hrefs alone, so the parts are read here directly: auth comes out as the host,
    // and the query has no leading question mark.
    auto r = corvane::read_url_list(R"(["corvane://auth?ticket=abc&state=main"])");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Asserted, since the lines below index element 0.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].scheme(), "corvane");
    EXPECT_EQ((*r)[0].hostname(), "auth");
    EXPECT_EQ((*r)[0].query(), "ticket=abc&state=main");
}

// The URL Standard's answers where an RFC 3986 parser (libcurl's, used here before) differs.
TEST(UrlList, ReadsUrlsAsTheUrlStandardDoes) {
    // A scheme other than the special ones needs no "//".
    EXPECT_EQ(outcome(R"(["mailto:someone@example.com"])"), "[mailto:someone@example.com]");
    // A space in a path is percent-encoded, not refused.
    EXPECT_EQ(outcome(R"(["https://example.com/a b"])"), "[https://example.com/a%20b]");
    // "corvane://auth?x" keeps its empty path: the page's listeners get the link as written.
    EXPECT_EQ(outcome(R"(["corvane://auth?x=1"])"), "[corvane://auth?x=1]");
    EXPECT_EQ(outcome(R"(["https://[::1"])"),
              "invalid value: string \"https://[::1\", expected invalid IPv6 address at line 1 column 15");
}
