#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/headless/headless.hpp"
#include "platform/instance/single_instance.hpp"
#include "shell/deep_links.hpp"
#include "../support/scoped_environment.hpp"
#include "test_support.hpp"

namespace corvane::shell {
namespace {

using test_support::window_options;

namespace fs = std::filesystem;

// Dereferences the result of the parse without a check, so it is only for texts that are known to
// parse.
Url url(std::string_view text) { return *Url::parse(text); }

// The tests here each pass a different name, so the files of one are not found by another.
fs::path fresh_folder(std::string const& name) { return test_support::test_folder(name); }

// The address is built from the site and a fixed path; from the link, only `ticket` and `state`
// are carried over.
TEST(SignIn, ReturnAddressFromAValidLink) {
    Url const site = url("https://corvane.app");
    auto out = sign_in_return_url(url("corvane://auth?ticket=Ab12&state=main.xyz"), "corvane", site);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->href(), "https://corvane.app/console/desktop-sign-in/return?ticket=Ab12&state=main.xyz");

    // The path after the host is ignored, the last of two tickets wins (a, then b, gives b) and
    // the unknown `x` is dropped.
    auto twice = sign_in_return_url(url("corvane://auth/any/path?ticket=a&ticket=b&state=main.x&x=1"), "corvane", site);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->query(), "ticket=b&state=main.x");
}

TEST(SignIn, LinksThatAreNotSignInLinks) {
    Url const site = url("https://corvane.app");
    // In the first four the ticket decodes to a text with a space, a slash or an equals sign,
    // which is refused even though the link parses. Then come an empty or missing ticket, an empty
    // state, another host and another build's scheme.
    char const* const links[] = {
        "corvane://auth?ticket=a%20b&state=main.x", "corvane://auth?ticket=a+b&state=main.x",
        "corvane://auth?ticket=a%2Fb&state=main.x", "corvane://auth?ticket=a%3Db&state=main.x",
        "corvane://auth?ticket=&state=main.x",      "corvane://auth?state=main.x",
        "corvane://auth?ticket=a&state=",           "corvane://page?ticket=a&state=main.x",
        "corvane-dev://auth?ticket=a&state=main.x",
    };
    for (auto const* link : links) EXPECT_FALSE(sign_in_return_url(url(link), "corvane", site)) << link;
    // The same form of link is refused when the running build has the other scheme, so the match
    // has to be exact in both directions.
    EXPECT_FALSE(sign_in_return_url(url("corvane://auth?ticket=a&state=main.x"), "corvane-dev", site));
}

TEST(SignIn, HandOverKind) {
    EXPECT_EQ(handover_kind({"corvane", "corvane://page"}, "corvane"), "a sign-in link");
    EXPECT_EQ(handover_kind({"corvane"}, "corvane"), "no link");
    EXPECT_EQ(handover_kind({"corvane", "corvane-dev://auth"}, "corvane"), "no link");
    EXPECT_EQ(handover_kind({"corvane", "corvane://auth", "x"}, "corvane"), "no link");
}

// A launch counts only when it is the program's name and one link with the build's scheme. Another
// scheme, an extra argument and a text that is no link each leave the listener uncalled.
TEST(DeepLinkFacility, OnlyTheBuildsSchemeBecomesANewUrlEvent) {
    DeepLinks links("corvane");
    std::vector<std::string> payloads;
    links.listen([&](std::string const& payload) { payloads.push_back(payload); });
    links.handle_arguments({"corvane", "corvane-dev://auth?ticket=a&state=main.x"});
    links.handle_arguments({"corvane", "corvane://auth?ticket=a&state=main.x", "extra"});
    links.handle_arguments({"corvane", "not a link"});
    EXPECT_TRUE(payloads.empty());
    links.handle_arguments({"corvane", "corvane://auth?ticket=a&state=main.x"});
    // Asserted first because the next check indexes the vector. The count also shows that the
    // three refused launches were not kept back and sent later.
    ASSERT_EQ(payloads.size(), 1u);
    // The page's listeners get the link as written: the URL Standard adds no "/" before the query.
    EXPECT_EQ(payloads[0], R"(["corvane://auth?ticket=a&state=main.x"])");
    EXPECT_EQ(links.current(), "corvane://auth?ticket=a&state=main.x");
    // Unlike `handle_arguments`, this picks the links out from among other arguments, so the flag
    // and the https address are passed over without spoiling the result.
    EXPECT_EQ(links.launch_links({"corvane", "--flag", "corvane://auth?x", "https://a"}),
              (std::vector<std::string>{"corvane://auth?x"}));
}

// Runs the whole path: the second launch's arguments go through `links` to the listener, which
// moves the window to the return address.
TEST(DeepLinkFacility, SecondLaunchBringsTheWindowForwardAndFollowsTheLink) {
    platform::headless::HeadlessFramework framework(fresh_folder("second"));
    ASSERT_TRUE(framework.create_window(window_options("main", "https://corvane.app/console")));
    auto* main = framework.headless_window("main");
    // Puts the window on a page of the site, where the link is followed by a navigation. The next
    // test loads a local page and gets a script instead.
    main->load("https://corvane.app/console");
    Url const site = url("https://corvane.app");
    DeepLinks links("corvane");
    // The listener has to be set before the second launch is reported, since it is what follows
    // the link.
    links.listen([&](std::string const& payload) { follow_sign_in_link(framework, payload, "corvane", site); });

    // GoogleTest allows one stderr capture at a time, so each capture is read, and so ended,
    // before the next begins.
    testing::internal::CaptureStderr();
    on_second_launch(framework, &links, "corvane", {"/usr/bin/corvane", "corvane://auth?ticket=a&state=main.x"});
    std::string const err = testing::internal::GetCapturedStderr();
    // The line gives the kind of hand-over and leaves out the link, because the link carries the
    // ticket.
    EXPECT_EQ(err, "[single-instance] a second launch handed over a sign-in link\n");
    EXPECT_EQ(err.find("ticket"), std::string::npos);
    // At least one request is enough: the window must be asked to come forward, however many times
    // that is done.
    EXPECT_GE(main->unminimize_requests(), 1);
    EXPECT_GE(main->focus_requests(), 1);
    ASSERT_FALSE(main->navigations().empty());
    EXPECT_EQ(main->navigations().back(),
              "https://corvane.app/console/desktop-sign-in/return?ticket=a&state=main.x");

    // A launch without a link is logged as such, and still goes through the same function.
    testing::internal::CaptureStderr();
    on_second_launch(framework, &links, "corvane", {"/usr/bin/corvane"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[single-instance] a second launch handed over no link\n");
}

// Passes the payload straight in, in the form the listener gets: a JSON array with one string. The
// link has a "/" after the host here, and is accepted like the one without.
TEST(DeepLinkFacility, ALocalPageIsSentOnByItsOwnScript) {
    platform::headless::HeadlessFramework framework(fresh_folder("local"));
    ASSERT_TRUE(framework.create_window(window_options("main")));
    auto* main = framework.headless_window("main");
    main->load("corvane-app://localhost/offline.html");
    follow_sign_in_link(framework, R"(["corvane://auth/?ticket=a&state=main.x"])", "corvane", url("https://corvane.app"));
    ASSERT_FALSE(main->scripts().empty());
    // The page is given the address as a quoted string in a call to its own function, so the
    // window stays on the local page until that script acts.
    EXPECT_EQ(main->scripts().back(),
              R"(window.__CORVANE_GO("https://corvane.app/console/desktop-sign-in/return?ticket=a&state=main.x"))");
}

// The first claim on a folder becomes the primary. A later claim on the same folder sends its
// launch to the primary and reports that it was handed over.
TEST(SingleInstance, ASecondClaimHandsItsLaunchOver) {
    auto const folder = fresh_folder("instance");
    auto first = platform::SingleInstance::claim(folder, {{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(first->handed_over());
    // The launch arrives through a callback, so the promise is what lets the test wait for it. It
    // can be set once only, which fits the single hand-over made while this listener is in place.
    std::promise<platform::Launch> got;
    first->primary->listen([&](platform::Launch launch) { got.set_value(std::move(launch)); });

    platform::Launch const launch{{"/usr/bin/corvane", "corvane://auth?ticket=a&state=main.x"}, "/home/ann"};
    auto second = platform::SingleInstance::claim(folder, launch);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->handed_over());
    auto received = got.get_future().get();
    EXPECT_EQ(received.arguments, launch.arguments);
    EXPECT_EQ(received.working_folder, "/home/ann");

    // Once the primary is gone (its lock dropped), the next launch becomes the primary and
    // replaces the socket file left behind.
    first->primary.reset();
    std::ofstream(folder / "instance.sock") << "stale";
    auto third = platform::SingleInstance::claim(folder, launch);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->handed_over());
}

// The empty argument and the one with a space must come back as they were, so the format can
// neither skip empty pieces nor split at spaces.
TEST(SingleInstance, LaunchBytesRoundTrip) {
    platform::Launch const launch{{"a", "", "c d"}, "/w"};
    auto back = platform::decode_launch(platform::encode_launch(launch));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->arguments, launch.arguments);
    EXPECT_EQ(back->working_folder, "/w");
    // Bytes that end without a terminator are refused as a whole and not read as a shorter launch.
    EXPECT_FALSE(platform::decode_launch("no terminator"));
}

TEST(DesktopEntry, RegistersTheBuildsSchemeOnly) {
    auto const home = fresh_folder("desktop");
    // The path holds a space and quotes, so that writing it in the entry needs both quoting and
    // escaping.
    ASSERT_TRUE(register_scheme_for_user("app.corvane.desktop.dev", "corvane-dev", "/opt/My \"Apps\"/corvane",
                                         home / "data", home / "config"));
    // The file's name is the app's id, a hyphen and the scheme, so two schemes do not share one
    // entry.
    std::ifstream entry(home / "data/applications/app.corvane.desktop.dev-corvane-dev.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_NE(text.str().find("MimeType=x-scheme-handler/corvane-dev;\n"), std::string::npos);
    // The quote is escaped twice: once for the quoted argument, which gives \", and once more for
    // the value in the desktop file, which doubles the backslash. `%u` is where the desktop puts
    // the link.
    EXPECT_NE(text.str().find(R"(Exec="/opt/My \\"Apps\\"/corvane" %u)"), std::string::npos);
    // The semicolon is part of the search, so a type that merely starts with the same name would
    // not be mistaken for this one.
    EXPECT_EQ(text.str().find("x-scheme-handler/corvane;"), std::string::npos);

    // A second registration replaces its own line and keeps the others.
    {
        // Replaces the list written by the first registration. The block closes the stream, so the
        // text is on disk before the second registration reads it.
        std::ofstream list(home / "config/mimeapps.list");
        list << "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/corvane-dev=old.desktop\n";
    }
    ASSERT_TRUE(register_scheme_for_user("app.corvane.desktop.dev", "corvane-dev", "/c", home / "data", home / "config"));
    std::ifstream list(home / "config/mimeapps.list");
    std::stringstream lines;
    lines << list.rdbuf();
    // The whole file is compared: the new line stands where the old one did, and the line for
    // text/html is untouched.
    EXPECT_EQ(lines.str(),
              "[Default Applications]\ntext/html=firefox.desktop\n"
              "x-scheme-handler/corvane-dev=app.corvane.desktop.dev-corvane-dev.desktop\n");
}

// Works on texts alone, without files, and compares the whole result, so a change to any other
// line would show.
TEST(DesktopEntry, OnlyTheSchemesDefaultLineChanges) {
    std::string const ours = "x-scheme-handler/corvane=app.desktop";
    struct Case {
        std::string list;
        std::string expected;
    };
    // A new line goes directly under the group's header, and a missing group is added at the end.
    // An old line is replaced in place, even with spaces around its "=", and the file's own line
    // endings are kept. The scheme must match in full: the line for corvane-dev stays when corvane
    // is set. A list that is already right comes back the same.
    for (auto const& c : std::initializer_list<Case>{
             {"", "[Default Applications]\n" + ours + "\n"},
             // Another group's line for the scheme is someone else's: it stays, our group is added.
             {"[Added Associations]\nx-scheme-handler/corvane=other.desktop;\n",
              "[Added Associations]\nx-scheme-handler/corvane=other.desktop;\n[Default Applications]\n" + ours + "\n"},
             {"# mine\r\n[Default Applications]\r\ntext/html=a.desktop\r\nx-scheme-handler/corvane = old.desktop\r\n",
              "# mine\r\n[Default Applications]\r\ntext/html=a.desktop\r\n" + ours + "\r\n"},
             {"[Default Applications]\nx-scheme-handler/corvane-dev=dev.desktop\n",
              "[Default Applications]\n" + ours + "\nx-scheme-handler/corvane-dev=dev.desktop\n"},
             // A repeat of our line in the group goes with the change.
             {"[Default Applications]\nx-scheme-handler/corvane=a\nb=c\nx-scheme-handler/corvane=d\n",
              "[Default Applications]\n" + ours + "\nb=c\n"},
             {"[Default Applications]", "[Default Applications]\n" + ours + "\n"},
             {"a=b", "a=b\n[Default Applications]\n" + ours + "\n"},
             {"[Default Applications]\n" + ours + "\n", "[Default Applications]\n" + ours + "\n"},
         }) {
        EXPECT_EQ(with_default_handler(c.list, "corvane", "app.desktop"), c.expected) << c.list;
    }
}

// Opens the file in binary, so line endings are compared as stored. A file that cannot be opened
// gives an empty text, which then fails the comparison.
std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both files are reached through symbolic links. Writing must change the target and leave the
// link, since replacing the link with a plain file would cut it off from the folder it points to.
TEST(DesktopEntry, LinkedFilesKeepTheirLinksAndTheirOtherLines) {
    auto const home = fresh_folder("linked");
    fs::create_directories(home / "dotfiles");
    fs::create_directories(home / "config");
    fs::create_directories(home / "data/applications");
    // Holds the same scheme under another group and an indented line for another scheme. Neither
    // may change.
    std::string const others = "[Added Associations]\nx-scheme-handler/corvane=other.desktop;\n"
                               "[Default Applications]\ntext/html=firefox.desktop\n  x-scheme-handler/http=f.desktop\n";
    std::ofstream(home / "dotfiles/mimeapps.list", std::ios::binary) << others;
    // This link is relative, so it is resolved from the folder it lies in, `config`, and not from
    // the working folder. The entry's link below is absolute, which covers both kinds.
    fs::create_symlink("../dotfiles/mimeapps.list", home / "config/mimeapps.list");
    fs::path const entry = home / "data/applications/app.corvane.desktop-corvane.desktop";
    std::ofstream(home / "dotfiles/entry.desktop") << "old";
    fs::create_symlink(home / "dotfiles/entry.desktop", entry);

    ASSERT_TRUE(register_scheme_for_user("app.corvane.desktop", "corvane", "/c", home / "data", home / "config"));
    EXPECT_TRUE(fs::is_symlink(home / "config/mimeapps.list"));
    // Comparing the link's own text shows that it was not made anew with a resolved path.
    EXPECT_EQ(fs::read_symlink(home / "config/mimeapps.list"), "../dotfiles/mimeapps.list");
    EXPECT_EQ(read_all(home / "dotfiles/mimeapps.list"),
              "[Added Associations]\nx-scheme-handler/corvane=other.desktop;\n"
              "[Default Applications]\nx-scheme-handler/corvane=app.corvane.desktop-corvane.desktop\n"
              "text/html=firefox.desktop\n  x-scheme-handler/http=f.desktop\n");
    EXPECT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(read_all(home / "dotfiles/entry.desktop"), desktop_entry_text("corvane", "/c"));
    // No temporary file is left beside either target.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "dotfiles"), fs::directory_iterator()), 2);
}

using tests::ScopedEnvironment;

// Runs a claim under the environment as it is now and returns all it wrote to stderr, so the
// caller sets the variables first.
std::string claim_line() {
    testing::internal::CaptureStderr();
    claim_scheme_links("app.corvane.desktop", "corvane");
    return testing::internal::GetCapturedStderr();
}

TEST(DeepLinkClaim, AFailureIsOneLineWithItsReason) {
    auto const home = fresh_folder("claim");
    fs::create_directories(home / "data");
    // A plain file in the folder's place makes creating the folder fail whatever rights the user
    // running the test has.
    std::ofstream(home / "data/applications") << "a file where the folder should be";
    {
        ScopedEnvironment env({{"HOME", home.string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_CONFIG_HOME", (home / "config").string()}});
        std::string const line = claim_line();
        // Only the part up to the system's own text is fixed, since that text can differ from one
        // system to another.
        std::string const start =
            "[deep-link] could not claim the corvane:// links: cannot create " + (home / "data/applications").string() + ": ";
        EXPECT_TRUE(line.starts_with(start)) << line;
        // The one added is for the newline, so being longer than that means at least one character
        // of reason is there.
        EXPECT_GT(line.size(), start.size() + 1) << "the system's text follows";
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        // When the entry cannot be written, the list is not touched either, so it never names an
        // entry that does not exist.
        EXPECT_FALSE(fs::exists(home / "config/mimeapps.list"));
    }
    {
        // With both XDG variables unset, the folders have to be worked out from HOME, so its
        // absence ends the claim.
        ScopedEnvironment env({{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
        EXPECT_EQ(claim_line(), "[deep-link] could not claim the corvane:// links: HOME is not set\n");
    }
    {
        // A relative HOME would make the folders depend on where the program was started, so it is
        // refused with a reason of its own.
        ScopedEnvironment env({{"HOME", "relative/home"}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
        EXPECT_EQ(claim_line(), "[deep-link] could not claim the corvane:// links: HOME is not an absolute path\n");
    }
    {
        // A successful claim writes nothing.
        ScopedEnvironment env({{"HOME", home.string()},
                               {"XDG_DATA_HOME", (home / "data2").string()},
                               {"XDG_CONFIG_HOME", (home / "config").string()}});
        EXPECT_EQ(claim_line(), "");
        // The first block found no list in this same folder, so the file seen here comes from this
        // claim. The data folder is a new one because the old one still has the blocking file.
        EXPECT_TRUE(fs::exists(home / "config/mimeapps.list"));
    }
}

}  // namespace
}  // namespace corvane::shell
