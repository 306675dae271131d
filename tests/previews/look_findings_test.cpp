/*
 * Turns the reports of a look, one per window width and colour scheme, into sentences for a
 * prompt, and checks the exact wording. Reports are built by hand, and repeats across them must
 * fold into one finding. The order of findings matters as well, because the list is cut at a fixed
 * length. The last test puts the finished sentences into a prompt template.
 */
#include <gtest/gtest.h>

#include "previews/look_findings.hpp"

namespace corvane {
namespace {

using Texts = std::vector<std::string>;

// A scroll of 0 stands for a page exactly as wide as its window, so a report with a true 0 has to
// be set by hand afterwards.
Report at(std::uint32_t width, bool dark = false, std::uint32_t scroll = 0) {
    Report report;
    report.width = width;
    report.dark = dark;
    report.scroll = scroll == 0 ? width : scroll;
    return report;
}

TEST(LookFindings, NothingWrongGivesNothing) {
    EXPECT_TRUE(look_findings_text({}).empty());
    std::vector<Report> const clean{at(390), at(390, true)};
    EXPECT_TRUE(look_findings_text(clean).empty());
}

TEST(LookFindings, LoadsAndErrorsAreToldOncePerKind) {
    std::string const blocked = "https://evil.example/x.js (script-src-elem)";
    std::vector<Report> reports(4, at(390));
    for (auto& report : reports) {
        report.blocked = {blocked};
        // The first address is also in the blocked list, there with its directive added, and is
        // told only as refused. Four equal reports therefore give four sentences, not five or
        // more.
        report.failed = {"https://evil.example/x.js", "https://a.example/i.png"};
        report.errors = {"Script error.", "boom (line 3)"};
    }
    // A measurement that failed still gives what it heard, and nothing else.
    reports[1].look_failed = "no body";
    reports[1].width = 0;
    reports[1].scroll = 0;
    EXPECT_EQ(look_findings_text(reports),
              (Texts{"The sandbox refused a load from a host it does not allow: " + blocked + ".",
                     "This failed to load: https://a.example/i.png.",
                     "A script on the page threw an error; the sandbox it runs in withholds the message.",
                     "A script error: boom (line 3)"}));
    // One text may be told once as refused, once as failed and once as an error.
    Report same = at(390);
    same.blocked = {"x"};
    same.failed = {"y"};
    same.errors = {"x"};
    std::vector<Report> const one{same};
    EXPECT_EQ(look_findings_text(one).size(), 3u);
}

TEST(LookFindings, SidewaysScrollingByWidthLargestFirst) {
    // The one-pixel allowance applies before a width is taken as told: 769 at 768px fits, so the
    // later 800 is reported. At 390px the first overflow, 420, wins over the wider 500.
    Report narrow = at(390, false, 420);
    narrow.wide = {{.el = "table", .right = 420}, {.el = "div > pre", .right = 400}};
    std::vector<Report> const reports{
        narrow,
        at(390, true, 500),      // the same width again: only the first is told
        at(1024, false, 1024),   // fits
        at(768, false, 769),     // one pixel over: fits
        at(768, true, 800),
    };
    EXPECT_EQ(look_findings_text(reports),
              (Texts{"At 768px wide the page is 800px wide, so it scrolls sideways.",
                     "At 390px wide the page is 420px wide, so it scrolls sideways. Reaching past the window: "
                     "table (to 420px), div > pre (to 400px)."}));
    std::vector<Report> const fits{at(390, false, 391)};
    EXPECT_TRUE(look_findings_text(fits).empty());
}

TEST(LookFindings, NarrowTextGroupedByElement) {
    auto report = [](std::uint32_t width, bool dark, std::uint32_t box, std::string text) {
        Report r = at(width, dark);
        r.narrow = {{.el = "td.note", .width = box, .lines = 6, .chars = 10, .text = std::move(text)}};
        return r;
    };
    // The finding quotes the 60px box and its text "two", not the 90px box seen first. The other
    // distinct texts, "one" and "three", make the "2 more", so the same text in light and dark
    // counts once.
    std::vector<Report> const reports{report(768, false, 90, "one"), report(768, true, 90, "one"),
                                      report(390, false, 60, "two"), report(390, true, 60, "three")};
    EXPECT_EQ(look_findings_text(reports),
              Texts{"At 390 and 768px wide, td.note is 60px wide, so its text runs about 10 characters a line over "
                    "6 lines: \"two\" and 2 more like it."});
    // Both reports share a width, which is named once, while their two texts are still counted
    // apart.
    std::vector<Report> const two{report(390, false, 60, "a"), report(390, false, 60, "b")};
    EXPECT_EQ(look_findings_text(two),
              Texts{"At 390px wide, td.note is 60px wide, so its text runs about 10 characters a line over 6 lines: "
                    "\"a\" and 1 more like it."});
    std::vector<Report> three_widths{report(390, false, 60, "a"), report(768, false, 60, "a"),
                                     report(1024, false, 60, "a")};
    EXPECT_TRUE(look_findings_text(three_widths)[0].starts_with("At 390, 768 and 1024px wide, td.note"));
}

TEST(LookFindings, FaintTextNamesItsSchemes) {
    auto report = [](bool dark, double ratio, std::string el = "p.hint") {
        Report r = at(390, dark);
        r.faint = {{.el = std::move(el), .ratio = ratio, .fg = "#999999", .bg = "#ffffff", .text = "hint"}};
        return r;
    };
    std::vector<Report> const dark_only{report(true, 2.4), report(true, 2.4)};
    EXPECT_EQ(look_findings_text(dark_only),
              Texts{"In dark, p.hint draws its text #999999 on #ffffff, 2.4:1, too faint to read: \"hint\"."});
    // Equal findings in both schemes merge into one sentence, and a ratio of 2.0 is written "2:1".
    // The span keeps its place after p.hint although its ratio is lower.
    std::vector<Report> const both{report(false, 2.0), report(true, 2.0), report(false, 1.5, "span")};
    auto const told = look_findings_text(both);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "In light and dark, p.hint draws its text #999999 on #ffffff, 2:1, too faint to read: \"hint\".");
    EXPECT_TRUE(told[1].starts_with("In light, span draws")) << told[1];
}

TEST(LookFindings, CutToTwelveWholeFindingsInOrder) {
    // The report holds 17 findings: 15 failed loads, one sideways scroll and one faint text.
    // Failed loads come first, so the cut at 12 drops the last three of them and both of the
    // others.
    Report report = at(390, false, 500);
    for (int i = 0; i < 15; ++i) report.failed.push_back("https://a.example/" + std::to_string(i) + ".png");
    report.faint = {{.el = "p", .ratio = 1.2, .fg = "#eeeeee", .bg = "#ffffff", .text = "x"}};
    std::vector<Report> const reports{report};
    auto const told = look_findings_text(reports);
    ASSERT_EQ(told.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(told[i], "This failed to load: https://a.example/" + std::to_string(i) + ".png.");
}

TEST(LookFindings, FillingThePrompt) {
    Texts const two{"first", "second"};
    EXPECT_EQ(fill_findings_prompt("Fix these:\n{findings}", two), "Fix these:\n- first\n- second");
    EXPECT_EQ(fill_findings_prompt("Fix these:\n{findings}", {}), "Fix these:\n");
    // Only the first mark is filled; a second one stays as plain text.
    EXPECT_EQ(fill_findings_prompt("{findings} and {findings}", two), "- first\n- second and {findings}");
    EXPECT_EQ(fill_findings_prompt("no mark", two), "no mark");
    // The count is an upper limit, so asking for five replacements where two fit is fine. An empty
    // search text matches nothing and leaves the input as it is.
    EXPECT_EQ(replace_first_n("aaaa", "aa", "b", 5), "bb");
    EXPECT_EQ(replace_first_n("abcabc", "bc", "", 1), "aabc");
    EXPECT_EQ(replace_first_n("abc", "", "x", 2), "abc");
}

}  // namespace
}  // namespace corvane
