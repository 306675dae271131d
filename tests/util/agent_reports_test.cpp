// Rate limits and usage tallies, as Claude Code reports them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/temp_folder.hpp"
#include "util/rate_limits.hpp"
#include "util/time_text.hpp"
#include "util/usage.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json limit_event(json info) { return json{{"type", "rate_limit_event"}, {"rate_limit_info", std::move(info)}}; }

TEST(RateLimitEvent, FiveHourFirstAndOtherNamesInOrder) {
    auto const report = read_rate_limit_event(limit_event(json::parse(R"({
        "unifiedWindows": {"seven_day": {"utilization": 0.5, "resetsAt": 200},
                           "zeta": 1, "five_hour": {"utilization": 1.25, "resetsAt": 100}, "alpha": {}}})")));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->windows, (std::vector<LimitWindowReading>{{"five_hour", 1.0, 100}, {"seven_day", 0.5, 200}}));
    EXPECT_EQ(report->other_windows, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(report->rejection, std::nullopt);
}

TEST(RateLimitEvent, UnreadableWindowsAreLeftOut) {
    struct Case {
        char const* window;
        bool read;
    };
    Case const cases[] = {
        {R"({"utilization": 0.2, "resetsAt": 5})", true},
        {R"({"utilization": 0, "resetsAt": 5})", true},
        {R"({"utilization": -0.0, "resetsAt": 5})", true},
        {R"({"utilization": -0.1, "resetsAt": 5})", false},
        {R"({"utilization": 0.2, "resetsAt": 0})", false},
        {R"({"utilization": 0.2, "resetsAt": 5.5})", false},
        {R"({"utilization": 0.2, "resetsAt": -5})", false},
        {R"({"utilization": 0.2, "resetsAt": 9223372036854775808})", false},
        {R"({"utilization": 0.2, "resetsAt": 9223372036854775807})", true},
        {R"({"utilization": "0.2", "resetsAt": 5})", false},
        {R"({"resetsAt": 5})", false},
        {R"([0.2, 5])", false},
    };
    for (auto const& c : cases) {
        auto const report = read_rate_limit_event(limit_event(json{{"unifiedWindows", {{"five_hour", json::parse(c.window)}}}}));
        EXPECT_EQ(report.has_value(), c.read) << c.window;
    }
    EXPECT_FALSE(read_rate_limit_event(limit_event(json::parse(R"({"unifiedWindows": {"other": {}}, "status": "allowed"})"))));
    EXPECT_FALSE(read_rate_limit_event(json{{"type", "rate_limit_event"}, {"rate_limit_info", "x"}}));
    EXPECT_FALSE(read_rate_limit_event(json{{"type", "other"}, {"rate_limit_info", json::object()}}));
}

TEST(RateLimitEvent, Rejections) {
    auto const named = read_rate_limit_event(limit_event(json::parse(R"({"status": "rejected", "rateLimitType": "seven_day",
        "resetsAt": 1700000000, "unifiedWindows": {"seven_day": {"utilization": 1, "resetsAt": 1700000000}}})")));
    ASSERT_TRUE(named && named->rejection);
    EXPECT_EQ(named->rejection, (ReportedRejection{"seven_day", 1700000000}));

    auto const unnamed = read_rate_limit_event(limit_event(json::parse(R"({"status": "rejected", "rateLimitType": "five_hour",
        "resetsAt": 0, "unifiedWindows": {"seven_day": {"utilization": 1, "resetsAt": 9}}})")));
    ASSERT_TRUE(unnamed && unnamed->rejection);
    EXPECT_EQ(unnamed->rejection, (ReportedRejection{std::nullopt, std::nullopt}));

    auto const bare = read_rate_limit_event(limit_event(json{{"status", "rejected"}}));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->windows.empty());
    EXPECT_TRUE(bare->rejection);
}

TEST(MergeRateLimits, NewestReadingWinsAndRejectionsAreReplaced) {
    RateLimits limits;
    std::vector<std::string> others;
    ManualClock clock(std::chrono::system_clock::time_point{} + 10s);
    RateLimitReport first{{{"seven_day", 0.1, 50}}, {"beta"}, ReportedRejection{"seven_day", 77}};
    merge_rate_limits(limits, others, first, "s1", clock);
    clock.advance(5s);
    RateLimitReport second{{{"five_hour", 0.4, 60}}, {"beta", "alpha"}, std::nullopt};
    merge_rate_limits(limits, others, second, "s2", clock);
    clock.advance(5s);
    RateLimitReport third{{{"five_hour", 0.9, 61}}, {}, std::nullopt};
    merge_rate_limits(limits, others, third, "s3", clock);

    ASSERT_EQ(limits.windows.size(), 2u);
    EXPECT_EQ(limits.windows[0], (LimitWindow{"five_hour", {0.9, 61, "1970-01-01T00:00:20.000Z", "s3"}}));
    EXPECT_EQ(limits.windows[1], (LimitWindow{"seven_day", {0.1, 50, "1970-01-01T00:00:10.000Z", "s1"}}));
    EXPECT_EQ(limits.rejected, std::nullopt);  // cleared by a report without one, from any session
    EXPECT_EQ(others, (std::vector<std::string>{"beta", "alpha"}));

    merge_rate_limits(limits, others, RateLimitReport{{}, {}, ReportedRejection{std::nullopt, 5}}, "s4", clock);
    EXPECT_EQ(limits.rejected, (LimitRejection{std::nullopt, 5, "1970-01-01T00:00:20.000Z", "s4"}));
    EXPECT_EQ(limits.windows.size(), 2u);
}

TEST(UsageOfResult, CountsAndCost) {
    auto const tally = usage_of_result(
        json::parse(R"({"usage": {"output_tokens": 345, "cache_read_input_tokens": 1200}, "total_cost_usd": 0.42})"), true, 0.30);
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->output_tokens, 345u);
    EXPECT_EQ(tally->cache_read_tokens, 1200u);
    EXPECT_EQ(tally->cache_write_tokens, std::nullopt);
    EXPECT_TRUE(tally->cost_known);
    EXPECT_NEAR(tally->cost, 0.12, 1e-12);
    EXPECT_EQ(usage_text(tally), "cache read 1200, written ?, output 345, cost $0.1200");

    auto const negative = usage_of_result(json::parse(R"({"usage": {}, "total_cost_usd": 0.25})"), true, 0.30);
    ASSERT_TRUE(negative);
    EXPECT_FALSE(negative->cost_known);
    auto const unknown_before = usage_of_result(json::parse(R"({"usage": {}, "total_cost_usd": 1})"), false, 0.0);
    EXPECT_FALSE(unknown_before->cost_known);
    auto const odd = usage_of_result(
        json::parse(R"({"usage": {"output_tokens": -1, "cache_read_input_tokens": 2.5, "cache_creation_input_tokens": "3"}})"),
        true, 0.0);
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, UsageTally{});
    EXPECT_FALSE(usage_of_result(json::parse(R"({"usage": 5})"), true, 0));
    EXPECT_FALSE(usage_of_result(json::parse(R"({"total_cost_usd": 5})"), true, 0));
}

TEST(UsageTally, AddAndText) {
    UsageTally const a{1, 2, std::nullopt, true, 0.5};
    UsageTally const b{10, std::nullopt, std::nullopt, true, 0.25};
    auto const sum = UsageTally::add(a, b);
    EXPECT_EQ(sum, (UsageTally{11, 2, std::nullopt, true, 0.75}));
    auto const with_absent = UsageTally::add(a, std::nullopt);
    EXPECT_EQ(with_absent, (UsageTally{1, 2, std::nullopt, false, 0.5}));
    EXPECT_EQ(usage_text(with_absent), "cache read 2, written ?, output 1, cost ?");
    EXPECT_EQ(UsageTally::add(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(UsageTally::add(a, UsageTally{std::nullopt, std::nullopt, std::nullopt, false, 1})->cost_known, false);
    EXPECT_EQ(usage_text(std::nullopt), "cache read ?, written ?, output ?, cost ?");
    EXPECT_EQ(usage_text(UsageTally{std::nullopt, std::nullopt, std::nullopt, true, 12}),
              "cache read ?, written ?, output ?, cost $12.0000");
    EXPECT_EQ(usage_text(UsageTally{0, 1200, 7, true, 0.0123}), "cache read 1200, written 7, output 0, cost $0.0123");
}

class CostState : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_projects / "-home-ann-other");
        fs::create_directories(m_projects / "-home-ann-app");
    }
    void write(std::string const& text) { std::ofstream(m_projects / "-home-ann-app" / "abc.jsonl", std::ios::binary) << text; }
    tests::TempFolder m_folder{"corvane-cost-test"};
    fs::path m_projects = m_folder.path();
};

TEST_F(CostState, TheLastCostStateLineWinsAcrossChunks) {
    std::string const filler = R"({"type":"user","message":"a longer line of ordinary traffic"})" "\n";
    std::string text = R"({"type":"cost-state","totalCostUSD":0.5})" "\n";
    for (int i = 0; i < 20; ++i) text += filler;
    text += R"({"type":"cost-state","totalCostUSD":1.25,"note":"spans chunks"})" "\n";
    text += filler;
    text += R"({"type":"assistant","text":"being writ)";  // the last line is not complete
    write(text);
    for (std::size_t chunk : {1u, 7u, 16u, 100u, 4096u, 1u << 20}) {
        EXPECT_EQ(read_cost_state(m_projects, "abc", chunk), 1.25) << chunk;
    }
}

TEST_F(CostState, NoCostStateGivesZeroAndAMissingTotalGivesNothing) {
    write(R"({"type":"user"})" "\n" R"({"type":"note","text":"\"cost-state\" mentioned"})" "\n");
    EXPECT_EQ(read_cost_state(m_projects, "abc", 8), 0.0);
    write(R"({"type":"cost-state","totalCostUSD":2})" "\n" R"({"type":"cost-state","totalCostUSD":"n/a"})" "\n");
    EXPECT_EQ(read_cost_state(m_projects, "abc", 8), std::nullopt);
    write("");
    EXPECT_EQ(read_cost_state(m_projects, "abc"), 0.0);
    EXPECT_EQ(read_cost_state(m_projects, "missing"), std::nullopt);
    EXPECT_EQ(read_cost_state(m_projects / "nowhere", "abc"), std::nullopt);
}

TEST_F(CostState, BrokenLinesAreSkipped) {
    write(R"({"type":"cost-state","totalCostUSD":3})" "\n" "{\"type\":\"cost-state\",\xFF}\n" R"({"type":"cost-state",)" "\n");
    EXPECT_EQ(read_cost_state(m_projects, "abc", 5), 3.0);
}

}  // namespace
}  // namespace corvane
