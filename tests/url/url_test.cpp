#include <gtest/gtest.h>

#include "url/url.hpp"

namespace corvane {
namespace {

TEST(Url, ParsesAndWritesBack) {
    struct Case { char const* input; char const* text; char const* origin; };
    for (auto c : {
             Case{"https://Corvane.App/console", "https://corvane.app/console", "https://corvane.app"},
             Case{"http://localhost:8787", "http://localhost:8787/", "http://localhost:8787"},
             Case{"https://corvane.app:443/a/../b/./c", "https://corvane.app/b/c", "https://corvane.app"},
             Case{"http://127.0.0.1:80/x?y=1#z", "http://127.0.0.1/x?y=1#z", "http://127.0.0.1"},
             Case{"http://[::1]:9/", "http://[::1]:9/", "http://[::1]:9"},
             // Other schemes have an opaque origin.
             Case{"corvane-app://localhost/offline.html", "corvane-app://localhost/offline.html", "null"},
             Case{"mailto:someone@example.com", "mailto:someone@example.com", "null"},
             Case{"https://a.b/with space", "https://a.b/with%20space", "https://a.b"},
             // The sign-in link reaches the page as it was written: no "/" before the query.
             Case{"corvane://auth?x=1", "corvane://auth?x=1", "null"},
             Case{"blob:https://corvane.app/id", "blob:https://corvane.app/id", "https://corvane.app"},
         }) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error().message();
        EXPECT_EQ(url->href(), c.text);
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

TEST(Url, RefusesWithTheParsersText) {
    struct Case { char const* input; char const* message; };
    for (auto c : {
             Case{"", "relative URL without a base"},
             Case{"/console", "relative URL without a base"},
             Case{"corvane.app", "relative URL without a base"},
             Case{"https://", "empty host"},
             Case{"http://user@/x", "empty host"},
             Case{"s://:1/", "empty host"},
             Case{"http://host:99999", "invalid port number"},
             Case{"http://host:8a", "invalid port number"},
             Case{"http://a b", "invalid domain character"},
             Case{"s://a b", "invalid domain character"},
             Case{"http://999.1.1.1", "invalid IPv4 address"},
             Case{"http://[zz]", "invalid IPv6 address"},
             Case{"http://[::1", "invalid IPv6 address"},
             Case{"https://\xc3\xa9.example/", "invalid international domain name"},
             Case{"https://xn--nxasmq6b.com/", "invalid international domain name"},
         }) {
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url) << c.input;
        EXPECT_EQ(url.error().message(), c.message) << c.input;
    }
}

TEST(Url, PortsCompareWithTheirDefaults) {
    auto a = *Url::parse("http://corvane.app/x");
    auto b = *Url::parse("http://corvane.app:80/y");
    auto c = *Url::parse("http://corvane.app:8080/");
    EXPECT_TRUE(a.same_origin(b));
    EXPECT_FALSE(a.same_origin(c));
    EXPECT_EQ(a.port_or_known_default(), 80);
    EXPECT_EQ(Url::parse("ftp://h/")->port_or_known_default(), 21);
    // Opaque origins are the same as nothing, themselves included.
    auto local = *Url::parse("corvane-app://localhost/offline.html");
    EXPECT_FALSE(local.same_origin(local));
}

TEST(Url, QueryPairsAreDecodedInOrder) {
    auto url = *Url::parse("corvane://auth?ticket=a%2Bb&state=main.x&state=c+d");
    auto pairs = url.query_pairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"ticket", "a+b"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"state", "c d"}));
}

TEST(Url, SettersRewriteThePathAndTheQuery) {
    auto url = *Url::parse("http://localhost:8787/console?x=1#f");
    url.set_pathname("/console/desktop-sign-in/return");
    url.set_query("ticket=t&state=main.x");
    EXPECT_EQ(url.href(), "http://localhost:8787/console/desktop-sign-in/return?ticket=t&state=main.x#f");
    url.set_pathname("a/../b c?#");
    url.set_query(std::nullopt);
    EXPECT_EQ(url.href(), "http://localhost:8787/b%20c%3F%23#f");
    auto opaque = *Url::parse("mailto:x");
    opaque.set_pathname("/y");
    EXPECT_EQ(opaque.href(), "mailto:x");
}

TEST(Url, PathSegmentsOfListPathsOnly) {
    auto const url = *Url::parse("https://corvane.app/r/p1/x");
    auto segments = url.path_segments();
    ASSERT_TRUE(segments);
    EXPECT_EQ(*segments, (std::vector<std::string_view>{"r", "p1", "x"}));
    EXPECT_FALSE(Url::parse("mailto:a/b")->path_segments());
}

TEST(PercentDecode, KeepsStrayPercentSigns) {
    EXPECT_EQ(percent_decode("a%20b%2x%%41%4"), "a b%2x%A%4");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", PlusAs::Space), "a b");
    EXPECT_TRUE(is_well_escaped("a%20b%2F"));
    for (std::string_view bad : {"%", "a%2", "%zz", "%%20"}) EXPECT_FALSE(is_well_escaped(bad)) << bad;
}

}  // namespace
}  // namespace corvane
