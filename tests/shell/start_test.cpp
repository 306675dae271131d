/*
 * Checks the steps that lead to the address a window starts at, and the context that decides which
 * pages may call commands. `site_address` yields the site without trailing slashes, `start_path`
 * turns the remembered project into a path, and `start_address` joins and parses the two.
 * `note_window_project` works the other way, taking the project out of an address a window has
 * reached. No window or framework is needed here.
 */
#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/start.hpp"

namespace corvane::shell {
namespace {

// Trailing slashes are all removed, so that a path starting with "/" can be appended without
// doubling it. With no usable variable, the development flag picks between the two defaults.
TEST(SiteAddress, FromTheVariableOrTheBuildDefault) {
    struct Case { bool development; std::optional<std::string> env; char const* text; };
    for (auto const& c : {
             Case{false, "https://corvane.example///", "https://corvane.example"},
             Case{false, "https://corvane.example", "https://corvane.example"},
             Case{true, "http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
             Case{true, std::nullopt, "http://localhost:8787"},
             Case{false, std::nullopt, "https://corvane.app"},
             Case{true, std::string("http://x/\xff"), "http://localhost:8787"},  // not UTF-8: the default
         }) {
        auto site = site_address(c.development, c.env);
        ASSERT_TRUE(site) << site.error().message();
        EXPECT_EQ(site->text, c.text);
    }
}

// A variable that is set but empty is an error, unlike one that is not set. The message quotes the
// trimmed text: "///" shrinks to nothing, which leaves two spaces after the variable's name.
TEST(SiteAddress, AnInvalidValueStopsWithTheMessage) {
    struct Case { std::optional<std::string> env; char const* message; };
    for (auto const& c : {
             Case{"///", "CORVANE_URL  is not a valid URL: relative URL without a base"},
             Case{"", "CORVANE_URL  is not a valid URL: relative URL without a base"},
             Case{"corvane.app/", "CORVANE_URL corvane.app is not a valid URL: relative URL without a base"},
             Case{"http://h:70000/", "CORVANE_URL http://h:70000 is not a valid URL: invalid port number"},
         }) {
        auto site = site_address(false, c.env);
        ASSERT_FALSE(site);
        EXPECT_EQ(site.error().message(), c.message);
    }
}

// Surrounding blanks are trimmed and a query is kept. A path counts when a non-empty segment
// follows "/r/"; in "/r//x" and "/r/?q" that segment is empty, so the console is used.
TEST(StartPath, LastProjectOrConsole) {
    struct Case { std::optional<std::string> project; char const* path; };
    for (auto const& c : {
             Case{"/r/abc", "/r/abc"},
             Case{"  /r/abc/s/1?tab=x \n", "/r/abc/s/1?tab=x"},
             Case{"/r/", "/console"},  // no project: "/r/" would open outside and leave the window empty
             Case{"/r//x", "/console"},
             Case{"/r/?q", "/console"},
             Case{"/r", "/console"},
             Case{"/console/x", "/console"},
             Case{"", "/console"},
             Case{std::nullopt, "/console"},
         })
        EXPECT_EQ(start_path(c.project), c.path) << c.project.value_or("<none>");
}

TEST(StartAddress, SiteFollowedByThePath) {
    EXPECT_EQ(start_address("http://127.0.0.1:5000", std::string("/r/p1"))->href(), "http://127.0.0.1:5000/r/p1");
    EXPECT_EQ(start_address("https://corvane.app", std::nullopt)->href(), "https://corvane.app/console");
    // The site is taken as plain text and parsed together with the path, so a bad port is first
    // noticed here, under this function's own message.
    auto bad = start_address("http://h:99999", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "computed start URL is invalid: invalid port number");
}

TEST(NoteWindowProject, RecordsOrForgets) {
    // One map goes through all the cases in order. The console, "/r/" and "/r" cases each follow a
    // recorded project, so they show that the old entry is removed rather than left standing.
    WindowProjects projects;
    struct Case { char const* address; std::optional<std::string> project; };
    for (auto const& c : {
             Case{"https://corvane.app/r/p1/s/2?x=1", "p1"},
             Case{"https://corvane.app/console", std::nullopt},
             Case{"https://corvane.app/r/p2", "p2"},
             Case{"https://corvane.app/r/", std::nullopt},
             Case{"https://corvane.app/r/p3", "p3"},
             Case{"https://corvane.app/r", std::nullopt},
             Case{"https://corvane.app/x/r/p4", std::nullopt},
         }) {
        note_window_project(projects, "main", c.address);
        // The project is the segment right after a leading "/r/": "/r/p1/s/2?x=1" gives "p1",
        // while "/x/r/p4" gives none.
        EXPECT_EQ(projects.get("main"), c.project) << c.address;
    }
    EXPECT_EQ(projects.get("other"), std::nullopt);
}

TEST(Context, DevelopmentIsTheIdentifierEndingInDotDev) {
    AppContext context;
    // The identifier is the one field changed between the two checks, so it alone decides the
    // answer.
    context.identifier = std::string(development_identifier);
    EXPECT_TRUE(is_development(context));
    EXPECT_TRUE(context.identifier.ends_with(".desktop.dev"));
    context.identifier = std::string(release_identifier);
    EXPECT_FALSE(is_development(context));
    EXPECT_EQ(scheme_name(true), "corvane-dev");
    EXPECT_EQ(scheme_name(false), "corvane");
}

TEST(Context, GrantsTheSiteOriginAndTheLocalPages) {
    AppContext const context = build_context();
    platform::CommandAcl acl(context.grants("http://127.0.0.1:5000"));
    EXPECT_TRUE(acl.allows("main", "http://127.0.0.1:5000", "sessions_list"));
    EXPECT_TRUE(acl.allows("main", "corvane-app://localhost", "sessions_list"));
    // The release site gets no standing grant: with a local site in use, its pages are refused
    // like any other origin.
    EXPECT_FALSE(acl.allows("main", "https://corvane.app", "sessions_list"));
    // A site whose origin is opaque grants no page: "null" would match every opaque origin.
    auto const opaque = *Url::parse("corvane-site://x/");
    // A scheme outside the web's standard ones gives an opaque origin, which is written as "null".
    platform::CommandAcl none(context.grants(opaque.origin()));
    EXPECT_FALSE(none.allows("main", "null", "sessions_list"));
    // The local pages' grant does not depend on the site, so they keep the bridge when the site
    // gets none.
    EXPECT_TRUE(none.allows("main", "corvane-app://localhost", "sessions_list"));
    EXPECT_TRUE(context.asset("/offline.html").has_value());
    EXPECT_FALSE(context.asset("/other.html").has_value());
}

} // namespace
} // namespace corvane::shell
