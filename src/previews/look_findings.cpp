/*
 * Turns the reports measured in look windows into sentences, and puts those sentences into a
 * prompt. look_findings_text hands one output list through six helpers; each appends its own kind
 * and merges repeats with state that lasts for that call only. Their order decides what survives,
 * because the list is cut from its end. Some helpers hold pointers into the reports while they
 * group, so the caller's span has to stay unchanged until the call returns.
 */
#include "previews/look_findings.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace corvane {

namespace {

bool contains(std::vector<std::string> const& told, std::string const& text) {
    return std::find(told.begin(), told.end(), text) != told.end();
}

// "390px", "390 and 768px", "390, 768 and 1024px".
std::string widths_text(std::set<std::uint32_t> const& widths) {
    std::string out;
    std::size_t at = 0;
    for (auto const width : widths) {
        // The word before a width depends on its place: of 390, 768 and 1024, the second gets a
        // comma (2 of 3) and the last gets "and" (3 of 3).
        if (at > 0) out += at + 1 == widths.size() ? " and " : ", ";
        out += std::to_string(width);
        ++at;
    }
    return out + "px";
}

// The shortest decimal form that reads back as the same number (3.0 is "3").
std::string ratio_text(double ratio) { return fmt::format("{}", ratio); }

// The look script puts the directive after the address, so one address refused under two
// directives is told twice.
void refused_loads(std::span<Report const> reports, std::vector<std::string>& out) {
    std::vector<std::string> told;
    for (auto const& report : reports)
        for (auto const& blocked : report.blocked) {
            if (contains(told, blocked)) continue;
            told.push_back(blocked);
            out.push_back(fmt::format("The sandbox refused a load from a host it does not allow: {}.", blocked));
        }
}

void failed_loads(std::span<Report const> reports, std::vector<std::string>& out) {
    std::vector<std::string> blocked;
    // The refused loads of all windows are gathered first, so a load refused in one window is not
    // told as failed because of another.
    for (auto const& report : reports) blocked.insert(blocked.end(), report.blocked.begin(), report.blocked.end());
    std::vector<std::string> told;
    for (auto const& report : reports)
        for (auto const& failed : report.failed) {
            // A refused load fails too; it is told once, as refused.
            bool const refused = std::any_of(blocked.begin(), blocked.end(),
                                             [&](std::string const& text) { return text.starts_with(failed); });
            // The refused text is the address plus its directive, hence the prefix test: "x.js" is
            // covered by "x.js (script-src)".
            if (refused || contains(told, failed)) continue;
            told.push_back(failed);
            out.push_back(fmt::format("This failed to load: {}.", failed));
        }
}

void script_errors(std::span<Report const> reports, std::vector<std::string>& out) {
    std::vector<std::string> told;
    for (auto const& report : reports)
        for (auto const& error : report.errors) {
            if (contains(told, error)) continue;
            told.push_back(error);
            // Browsers give this bare message for errors in scripts of another origin. The look
            // script adds a line number only when there is one, so the comparison has to be exact.
            if (error == "Script error.")
                out.emplace_back("A script on the page threw an error; the sandbox it runs in withholds the message.");
            else
                out.push_back(fmt::format("A script error: {}", error));
        }
}

void sideways(std::span<Report const> reports, std::vector<std::string>& out) {
    std::vector<Report const*> wide;
    for (auto const& report : reports) {
        // One pixel of rounding is let through: at 390 wide, 391 fits and 392 is told. The sum is
        // made in 64 bits so that it cannot wrap.
        if (static_cast<std::uint64_t>(report.scroll) <= static_cast<std::uint64_t>(report.width) + 1) continue;
        // Light and dark windows of one width would give the same sentence twice, so the first
        // report of each width stands for all.
        bool const seen = std::any_of(wide.begin(), wide.end(),
                                      [&](Report const* other) { return other->width == report.width; });
        if (!seen) wide.push_back(&report);
    }
    // Widest window first, whatever order the reports came in.
    std::stable_sort(wide.begin(), wide.end(),
                     [](Report const* a, Report const* b) { return a->width > b->width; });
    for (auto const* report : wide) {
        std::string tail;
        if (!report->wide.empty()) {
            std::string listed;
            for (auto const& element : report->wide) {
                if (!listed.empty()) listed += ", ";
                listed += fmt::format("{} (to {}px)", element.el, element.right);
            }
            tail = fmt::format(" Reaching past the window: {}.", listed);
        }
        out.push_back(fmt::format("At {}px wide the page is {}px wide, so it scrolls sideways.{}", report->width,
                                  report->scroll, tail));
    }
}

// Groups by element name over all windows. A sentence names every width where the element was
// narrow, but takes its figures and quoted text from the narrowest entry.
void narrow_text(std::span<Report const> reports, std::vector<std::string>& out) {
    struct Group {
        std::string el;
        std::set<std::uint32_t> widths;
        std::vector<std::string> texts;
        Narrow const* representative = nullptr;
    };
    std::vector<Group> groups;
    for (auto const& report : reports)
        for (auto const& entry : report.narrow) {
            auto it = std::find_if(groups.begin(), groups.end(), [&](Group const& g) { return g.el == entry.el; });
            if (it == groups.end()) {
                groups.push_back(Group{.el = entry.el, .widths = {}, .texts = {}});
                // push_back may move the groups and invalidate the old iterator, so it is taken
                // again.
                it = std::prev(groups.end());
            }
            it->widths.insert(report.width);
            if (!contains(it->texts, entry.text)) it->texts.push_back(entry.text);
            // On equal widths the earlier entry stays. With 120px at a 768 window and 80px at 390,
            // the sentence names both windows and says 80px.
            if (it->representative == nullptr || entry.width < it->representative->width) it->representative = &entry;
        }
    for (auto const& group : groups) {
        std::string tail;
        // The quoted text is one of the group's texts, so three different texts make "and 2 more
        // like it".
        if (group.texts.size() == 2) tail = " and 1 more like it";
        else if (group.texts.size() > 2) tail = fmt::format(" and {} more like it", group.texts.size() - 1);
        auto const& entry = *group.representative;
        out.push_back(fmt::format(
            "At {} wide, {} is {}px wide, so its text runs about {} characters a line over {} lines: \"{}\"{}.",
            widths_text(group.widths), entry.el, entry.width, entry.chars, entry.lines, entry.text, tail));
    }
}

// Element and text together make a group here, so one element with two faint texts gives two
// sentences. Colours and ratio come from the first report that had the pair.
void faint_text(std::span<Report const> reports, std::vector<std::string>& out) {
    struct Group {
        Faint const* representative;
        bool light = false;
        bool dark = false;
    };
    std::vector<Group> groups;
    for (auto const& report : reports)
        for (auto const& entry : report.faint) {
            auto it = std::find_if(groups.begin(), groups.end(), [&](Group const& g) {
                return g.representative->el == entry.el && g.representative->text == entry.text;
            });
            if (it == groups.end()) {
                groups.push_back(Group{.representative = &entry});
                it = std::prev(groups.end());
            }
            (report.dark ? it->dark : it->light) = true;
        }
    for (auto const& group : groups) {
        // Each group gets at least one flag as soon as it is made, so the last case means light
        // alone.
        std::string_view const schemes = group.light && group.dark ? "light and dark" : group.dark ? "dark" : "light";
        auto const& entry = *group.representative;
        out.push_back(fmt::format("In {}, {} draws its text {} on {}, {}:1, too faint to read: \"{}\".", schemes,
                                  entry.el, entry.fg, entry.bg, ratio_text(entry.ratio), entry.text));
    }
}

}  // namespace

std::vector<std::string> look_findings_text(std::span<Report const> reports) {
    std::vector<std::string> out;
    refused_loads(reports, out);
    failed_loads(reports, out);
    script_errors(reports, out);
    sideways(reports, out);
    narrow_text(reports, out);
    faint_text(reports, out);
    // Later kinds are lost first: five refused loads, four failed ones and six errors make 15, so
    // three errors stay and nothing after them does.
    if (out.size() > findings_limit) out.resize(findings_limit);
    return out;
}

// With no findings the mark is replaced by nothing.
std::string fill_findings_prompt(std::string_view prompt, std::span<std::string const> findings) {
    std::string list;
    for (auto const& finding : findings) {
        if (!list.empty()) list += '\n';
        list += "- ";
        list += finding;
    }
    // Inserted text is not searched again, so a finding that contains the mark itself stays as it
    // is.
    return replace_first_n(prompt, findings_mark, list, 1);
}

std::string replace_first_n(std::string_view text, std::string_view pattern, std::string_view replacement,
                            std::size_t count) {
    std::string out;
    std::size_t at = 0;
    // An empty pattern would match at the same place each time and insert the replacement `count`
    // times, so it leaves the text unchanged.
    for (std::size_t done = 0; done < count && !pattern.empty(); ++done) {
        auto const found = text.find(pattern, at);
        if (found == std::string_view::npos) break;
        out.append(text.substr(at, found - at));
        out.append(replacement);
        // The search goes on behind the match: "aaa" with "aa" replaced by "b" gives "ba".
        at = found + pattern.size();
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace corvane
