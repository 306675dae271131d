/*
 * Reads listening ports out of program output, from local addresses and from the word "port"
 * before a number, and marks each as web or service and as secure or not. The scan takes a flag by
 * reference that carries an open Bun banner from one piece of output to the next, so pieces must
 * be given in order with the same flag. The later cases cover the digit parser and the merge that
 * keeps one entry per port.
 */
#include <gtest/gtest.h>

#include "previews/listeners.hpp"

namespace corvane::previews {
namespace {

constexpr auto web = ListenerKind::Web;
constexpr auto service = ListenerKind::Service;

// Starts each text with a fresh flag, so a banner left open in one case cannot hide ports in the
// next.
std::vector<FoundPort> classify(std::string_view text) {
    bool carry = false;
    return classify_listener(carry, text);
}

TEST(ClassifyListener, PortsNamedInText) {
    struct Case {
        std::string_view text;
        // Each entry is port, kind and secure; only https sets the last. An address without a port
        // gives nothing rather than a default, and so do hosts beyond the local machine. The word
        // needs blank space before its number and no letter in front of it: "--port 3000" and
        // "_port 7" count, "report 3000" and "port: 3000" do not.
        std::vector<FoundPort> expected;
    };
    Case const cases[] = {
        {"  Local: http://localhost:5173/", {{5173, web, false}}},
        {"\x1b[32mhttp://localhost:3000\x1b[0m", {{3000, web, false}}},
        {"HTTPS://LOCALHOST:8443", {{8443, web, true}}},
        {"ws://[::1]:24678", {{24678, service, false}}},
        {"db at postgres://0.0.0.0:5432/app", {{5432, service, false}}},
        {"http://[::]:81 and http://127.0.0.1:82", {{81, web, false}, {82, web, false}}},
        {"http://example.com:3000 http://192.168.1.4:3000", {}},
        {"http://localhost/ http://localhostx:1 http://127.0.0.10:2", {}},
        {"http://localhost:0 http://localhost:70000", {}},
        {"1http://localhost:3000", {}},
        {"://localhost:3000", {}},
        {"port 3000 at http://localhost:3000", {{3000, web, false}}},
        {"port 4000\nready on https://localhost:4000", {{4000, web, true}}},
        {"https://localhost:4000\nhttp://localhost:4000\nport 4000", {{4000, web, true}}},
        {"Debugger listening on ws://127.0.0.1:9229/abc", {}},
        {"DEBUGGER LISTENING ON ws://127.0.0.1:9229/abc", {}},
        {"PORT=3000\nport: 3000\nports 3000\nreport 3000\nairport 3000\nimport 3000", {}},
        {"--port 3000", {{3000, service, false}}},
        {"listening on port\t3000", {{3000, service, false}}},
        {"_port 7 port 8", {{7, service, false}, {8, service, false}}},
        {"port   ", {}},
        {"a\rhttp://localhost:1234", {{1234, web, false}}},
        {"x 3000/app", {}},
    };
    for (auto const& c : cases) EXPECT_EQ(classify(c.text), c.expected) << c.text;
}

TEST(ClassifyListener, BunBannerIsSkippedWithinOneTextAndAcrossPieces) {
    // The first banner line opens the skipped part and the second closes it, so 6499 is dropped
    // and 3000 kept.
    std::string_view const banner = "--- Bun Inspector ---\nws://localhost:6499/x\n--- Bun Inspector ---\nhttp://localhost:3000\n";
    EXPECT_EQ(classify(banner), (std::vector<FoundPort>{{3000, web, false}}));

    bool carry = false;
    EXPECT_TRUE(classify_listener(carry, "Bun Inspector\nws://localhost:6499/x").empty());
    EXPECT_TRUE(carry);
    EXPECT_TRUE(classify_listener(carry, "ws://localhost:6499/y\nBun Inspector").empty());
    EXPECT_FALSE(carry);
    EXPECT_EQ(classify_listener(carry, "http://localhost:3000"), (std::vector<FoundPort>{{3000, web, false}}));

    // A lone banner line keeps every later line out, whatever piece it comes in.
    carry = false;
    EXPECT_TRUE(classify_listener(carry, "Bun Inspector\nhttp://localhost:1").empty());
    EXPECT_TRUE(classify_listener(carry, "http://localhost:2\nport 3").empty());
}

// 65536 must be refused, not wrapped to 0 in sixteen bits, and leading zeros do not make the
// number octal.
TEST(ParsePort, LeadingDigitsOnly) {
    EXPECT_EQ(parse_port("3000/app"), 3000);
    EXPECT_EQ(parse_port("3000abc"), 3000);
    EXPECT_EQ(parse_port("0080"), 80);
    EXPECT_EQ(parse_port("65535"), 65535);
    EXPECT_EQ(parse_port("65536"), std::nullopt);
    EXPECT_EQ(parse_port("0"), std::nullopt);
    EXPECT_EQ(parse_port(""), std::nullopt);
    EXPECT_EQ(parse_port(":3000"), std::nullopt);
}

// Port 1 goes from service to web and then to secure web, one step per incoming entry. Port 2
// keeps both marks although later entries lack them.
TEST(MergeFoundPorts, WebAndSecureAreNeverCleared) {
    std::vector<FoundPort> list{{1, service, false}, {2, web, true}};
    merge_found_ports(list, {{1, web, false}, {2, web, false}, {2, service, false}, {3, service, false}, {1, web, true}});
    EXPECT_EQ(list, (std::vector<FoundPort>{{1, web, true}, {2, web, true}, {3, service, false}}));
}

// Every port of a long output stands once, where it was first named, and a later web address of
// a port first named as a service makes that entry web.
TEST(MergeFoundPorts, ManyDistinctPortsKeepTheirPlaceAndTheirUpgrades) {
    std::string text;
    std::vector<FoundPort> expected;
    for (std::uint16_t port = 1; port <= 3000; ++port) {
        text += "redis://localhost:" + std::to_string(port) + "\n";
        expected.push_back({port, service, false});
    }
    text += "https://127.0.0.1:1500/\nhttp://[::1]:3000\nport 1\nport 3001\n";
    // Port n stands at index n - 1. The repeated "port 1" adds nothing.
    expected[1499] = {1500, web, true};
    expected[2999] = {3000, web, false};
    expected.push_back({3001, service, false});
    EXPECT_EQ(classify(text), expected);

    std::vector<FoundPort> list(expected.begin(), expected.begin() + 10);
    // The list holds ports 1 to 10 and the incoming one runs backwards from 3001, so 3001 lands at
    // index 10.
    merge_found_ports(list, std::vector<FoundPort>(expected.rbegin(), expected.rend()));
    EXPECT_EQ(list.size(), expected.size());
    EXPECT_EQ(list.front(), expected.front());
    EXPECT_EQ(list[10], expected.back()) << "new ports follow in the order they came";
}

}  // namespace
}  // namespace corvane::previews
