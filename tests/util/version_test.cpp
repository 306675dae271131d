/*
 * Pins how version texts are parsed, compared and printed, and what a not-ready agent status looks
 * like. parse_version yields three unsigned numbers or nothing, and version_text prints them back
 * without the original signs or zeros. new_agent_check is tested apart from the parser and keeps
 * its version as plain text.
 */
#include <gtest/gtest.h>

#include "util/version.hpp"

namespace corvane {
namespace {

TEST(ParseVersion, AcceptsAndRejects) {
    struct Case {
        char const* text;
        std::optional<VersionTriple> version;
    };
    // Each field may have leading zeros and one plus sign but needs a digit. The largest 64-bit
    // value, 18446744073709551615, is accepted and one more is refused instead of wrapping round
    // to 0.
    Case const cases[] = {
        {"1.2.3", VersionTriple{1, 2, 3}},
        {"01.002.0", VersionTriple{1, 2, 0}},
        {"+1.2.3", VersionTriple{1, 2, 3}},
        {"1.+2.+3", VersionTriple{1, 2, 3}},
        {"18446744073709551615.0.1", VersionTriple{18446744073709551615ULL, 0, 1}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"v1.2.3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"", std::nullopt},
        {"1.2.", std::nullopt},
        {"+.1.2", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << '"' << c.text << '"';
}

TEST(ParseVersion, ComparesNumbersFieldByField) {
    // As text "99" would sort after "328"; as numbers 328 is greater.
    EXPECT_GT(*parse_version("2.1.328"), *parse_version("2.1.99"));
    EXPECT_LT(*parse_version("1.0.106"), *parse_version("1.1.0"));
    EXPECT_EQ(*parse_version("1.02.3"), *parse_version("1.2.3"));
    EXPECT_EQ(version_text({2, 1, 328}), "2.1.328");
    EXPECT_EQ(version_text(*parse_version("007.0.010")), "7.0.10");
}

TEST(NewAgentCheck, IsTheNotReadyForm) {
    // The caller supplies the id, name, version and reason; the checks below pin the rest as unset
    // or false.
    AgentStatus const status = new_agent_check(AgentId::Kiro, "Kiro", std::nullopt, NotReady{NotReady::Missing{}});
    EXPECT_EQ(status.id, AgentId::Kiro);
    EXPECT_EQ(status.name, "Kiro");
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.version, std::nullopt);
    EXPECT_EQ(status.reason, NotReady{NotReady::Missing{}});
    EXPECT_EQ(status.choices, std::nullopt);
    EXPECT_EQ(status.chosen, std::nullopt);
    EXPECT_EQ(status.remote_control, std::nullopt);
    EXPECT_FALSE(status.chrome);
    EXPECT_FALSE(status.mcp);
    EXPECT_FALSE(status.choices_failed);
    EXPECT_EQ(status.corvane_account, std::nullopt);

    auto const old = new_agent_check(AgentId::Copilot, "GitHub Copilot", "0.0.9", NotReady{NotReady::TooOld{"0.0.330"}});
    EXPECT_EQ(old.version, "0.0.9");
    EXPECT_EQ(old.reason, NotReady{NotReady::TooOld{"0.0.330"}});
}

}  // namespace
}  // namespace corvane
