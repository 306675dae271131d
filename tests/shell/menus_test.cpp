/*
 * Installs the application menus into a headless framework and checks both their layout and what
 * choosing an entry does. The fixture owns the framework, opens windows with a given focus state
 * and counts update checks. A test installs the menus, opens the windows it needs, then chooses
 * entries by id or presses accelerators. The outcome is read back from what the headless windows
 * and dialogs recorded, so no real window system is involved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/headless/headless.hpp"
#include "shell/menus.hpp"

namespace {

using corvane::platform::Menu;
using corvane::platform::MenuItem;
using corvane::platform::WindowOptions;
using corvane::platform::headless::HeadlessFramework;
using corvane::platform::headless::HeadlessWindow;
using namespace corvane::shell;

// Reduces items to their texts, with "-" standing for a separator, so that a whole menu can be
// compared as one list of strings.
std::vector<std::string> texts(std::vector<MenuItem> const& items) {
    std::vector<std::string> out;
    for (auto const& item : items)
        out.push_back(item.kind == MenuItem::Kind::Separator ? "-" : item.text);
    return out;
}

class Menus : public ::testing::Test {
protected:
    HeadlessFramework framework{std::filesystem::temp_directory_path() / "corvane-menus-test"};
    // Raised by the callback that install() hands over. GoogleTest builds a new fixture for each
    // test, so the count starts at 0 every time.
    int checks = 0;

    HeadlessWindow& open(std::string const& label, bool focused) {
        WindowOptions options;
        options.label = label;
        options.address = "https://corvane.app/";
        // The options are moved away here, so the lookup below goes by the label parameter
        // instead.
        EXPECT_TRUE(framework.create_window(std::move(options)));
        auto* window = framework.headless_window(label);
        window->set_state(focused, false);
        return *window;
    }
    void install(bool updates) {
        // A fatal assertion needs a function that returns void; open() returns a reference and
        // therefore has to use EXPECT_TRUE.
        ASSERT_TRUE(install_menus(framework, MenuOptions{updates, [this] { ++checks; }, "0.1.64"}));
    }
};

TEST_F(Menus, ReleaseMenuHasTheProgramsEntriesInPlace) {
    install(true);
    ASSERT_TRUE(framework.menu());
    Menu const& menu = *framework.menu();
    EXPECT_EQ(texts(menu.submenus), (std::vector<std::string>{"File", "Edit", "Window", "Help", "Go"}));

    auto const& file = menu.submenus[0].items;
    // Has to be fatal: the checks below index up to file[4], which would read past the end of a
    // shorter menu.
    ASSERT_GE(file.size(), 5u);
    auto const file_texts = texts(file);
    EXPECT_EQ((std::vector<std::string>(file_texts.begin(), file_texts.begin() + 4)),
              (std::vector<std::string>{"New Session", "New Card", "New Window", "-"}));
    EXPECT_EQ(file[0].accelerator, "CmdOrCtrl+N");
    EXPECT_EQ(file[1].accelerator, "CmdOrCtrl+Shift+N");
    EXPECT_EQ(file[2].accelerator, "CmdOrCtrl+Alt+N");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the id begins with "framework:".
    EXPECT_EQ(file[4].id.rfind("framework:", 0), 0u); // the default entries follow

    auto const& help = menu.submenus[3];
    EXPECT_EQ(help.id, corvane::platform::help_menu_id);
    ASSERT_GE(help.items.size(), 2u);
    EXPECT_EQ(help.items[0].id, corvane::platform::about_entry_id);
    EXPECT_EQ(help.items[1].id, "check-updates");
    EXPECT_EQ(help.items[1].text, "Check for Updates\u2026");
    EXPECT_TRUE(help.items[1].accelerator.empty());

    EXPECT_EQ(texts(menu.submenus[4].items), (std::vector<std::string>{"Back", "Forward", "-", "Reload"}));
}

TEST_F(Menus, DevelopmentBuildHasNoUpdateEntry) {
    install(false);
    auto const& help = framework.menu()->submenus[3].items;
    for (auto const& item : help)
        EXPECT_NE(item.id, "check-updates");
    // The id is chosen directly even though the menu lacks it, which shows that the callback
    // cannot be reached that way either.
    framework.choose_menu_entry("check-updates");
    EXPECT_EQ(checks, 0);
}

TEST_F(Menus, EntriesRunTheirScriptInTheFocusedWindowOnly) {
    install(true);
    auto& main = open("main", false);
    auto& other = open("second", true);
    struct Case {
        std::string id;
        std::string script;
    };
    std::vector<Case> const cases{
        {"new-session", "window.dispatchEvent(new Event('corvane:new-session'))"},
        {"new-card", "window.dispatchEvent(new Event('corvane:new-card'))"},
        {"reload", "location.reload()"},
        {"go-back", "history.back()"},
        {"go-forward", "history.forward()"},
    };
    for (auto const& c : cases) {
        framework.choose_menu_entry(c.id);
        // Calling back() on an empty vector is undefined, so this check stops the test first.
        // Reading the last script ties each pass to the entry just chosen.
        ASSERT_FALSE(other.scripts().empty()) << c.id;
        EXPECT_EQ(other.scripts().back(), c.script) << c.id;
    }
    EXPECT_TRUE(main.scripts().empty());
}

TEST_F(Menus, AcceleratorDispatchesIntoTheFocusedWindow) {
    install(true);
    auto& main = open("main", true);
    auto& other = open("second", false);
    // The entry declares "CmdOrCtrl+Shift+N", and pressing the Ctrl form has to find it. The
    // second combination belongs to no entry, so it reports false and adds no script.
    EXPECT_TRUE(framework.press_accelerator("Ctrl+Shift+N"));
    EXPECT_FALSE(framework.press_accelerator("Ctrl+Shift+F12"));
    ASSERT_EQ(main.scripts().size(), 1u);
    EXPECT_EQ(main.scripts()[0], "window.dispatchEvent(new Event('corvane:new-card'))");
    EXPECT_TRUE(other.scripts().empty());
}

TEST_F(Menus, NewWindowOtherIdsAndNoWindowDoNothing) {
    install(true);
    framework.choose_menu_entry("go-back"); // no window open
    auto& main = open("main", true);
    framework.choose_menu_entry("new-window");
    framework.choose_menu_entry("framework:copy");
    EXPECT_TRUE(main.scripts().empty());
    EXPECT_TRUE(main.navigations().empty());
    // Still only the window opened above: choosing "new-window" adds none here.
    EXPECT_EQ(framework.windows().size(), 1u);
    EXPECT_EQ(checks, 0);
}

TEST_F(Menus, AboutShowsTheNameAndVersion) {
    // An empty callback is enough, since this test chooses only "about".
    ASSERT_TRUE(install_menus(framework, MenuOptions{.updates = true, .check_for_updates = {}, .version = "0.1.64"}));
    framework.choose_menu_entry("about");
    auto const asked = framework.headless_dialogs().asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "About Corvane");
    EXPECT_EQ(asked[0].message, "Corvane 0.1.64");
    EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(asked[0].kind, corvane::platform::MessageKind::Info);
}

TEST_F(Menus, CheckForUpdatesStartsACheck) {
    install(true);
    framework.choose_menu_entry("check-updates");
    EXPECT_EQ(checks, 1);
}

} // namespace
