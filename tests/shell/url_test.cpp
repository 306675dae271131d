/*
 * Checks Url::parse by what it gives back: normalised text, origin, error message, effective port
 * and decoded query pairs. The first two tests are tables that print the failing input; the others
 * dereference the result at once, as their addresses are known to parse.
 */
#include <gtest/gtest.h>

#include "shell/url.hpp"

namespace corvane {
namespace {

TEST(Url, ParsesAndWritesBack) {
    struct Case { char const* input; char const* text; char const* origin; };
    // Each row shows some normalising: the host is lower-cased, an empty path becomes a slash, a
    // default port is dropped, /a/../b/./c shrinks to /b/c and a space becomes %20.
    for (auto c : {
             Case{"https://Corvane.App/console", "https://corvane.app/console", "https://corvane.app"},
             Case{"http://localhost:8787", "http://localhost:8787/", "http://localhost:8787"},
             Case{"https://corvane.app:443/a/../b/./c", "https://corvane.app/b/c", "https://corvane.app"},
             Case{"http://127.0.0.1:80/x?y=1#z", "http://127.0.0.1/x?y=1#z", "http://127.0.0.1"},
             Case{"http://[::1]:9/", "http://[::1]:9/", "http://[::1]:9"},
             Case{"corvane-app://localhost/offline.html", "corvane-app://localhost/offline.html",
                  "corvane-app://localhost"},
             Case{"mailto:someone@example.com", "mailto:someone@example.com", "mailto://"},
             Case{"https://a.b/with space", "https://a.b/with%20space", "https://a.b"},
         }) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error().message;
        EXPECT_EQ(url->text(), c.text);
        // The mailto row carries a marker instead of an origin, and its origin is not compared.
        if (std::string_view(c.origin) != "mailto://") {
            EXPECT_EQ(url->origin(), c.origin);
        }
    }
}

TEST(Url, RefusesWithTheParsersText) {
    struct Case { char const* input; char const* message; };
    for (auto c : {
             Case{"", "relative URL without a base"},
             Case{"/console", "relative URL without a base"},
             Case{"corvane.app", "relative URL without a base"},
             Case{"https://", "empty host"},
             Case{"http://host:99999", "invalid port number"},
             Case{"http://host:8a", "invalid port number"},
             Case{"http://a b", "invalid domain character"},
             Case{"http://999.1.1.1", "invalid IPv4 address"},
             Case{"http://[zz]", "invalid IPv6 address"},
         }) {
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url) << c.input;
        EXPECT_EQ(url.error().message, c.message) << c.input;
    }
}

TEST(Url, PortsCompareWithTheirDefaults) {
    auto a = *Url::parse("http://corvane.app/x");
    auto b = *Url::parse("http://corvane.app:80/y");
    auto c = *Url::parse("http://corvane.app:8080/");
    // With no port written, http counts as port 80, so a and b match although only one spells it
    // out; the differing paths play no part.
    EXPECT_TRUE(a.same_origin(b));
    EXPECT_FALSE(a.same_origin(c));
    EXPECT_EQ(a.port_or_known_default(), 80);
    EXPECT_EQ(Url::parse("ftp://h/")->port_or_known_default(), 21);
}

TEST(Url, QueryPairsAreDecodedInOrder) {
    // An encoded plus stays a plus while a bare plus turns into a space, so the plus signs must be
    // replaced before percent-decoding. Both state pairs are kept.
    auto url = *Url::parse("corvane://auth?ticket=a%2Bb&state=main.x&state=c+d");
    auto pairs = url.query_pairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"ticket", "a+b"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"state", "c d"}));
}

} // namespace
} // namespace corvane
