/*
 * Exercises the three helpers against the real file system, process environment and clock. The
 * folder and environment tests hold their helper in an inner block, so its destructor has run
 * before the closing expectations look at what is left.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "eventually.hpp"
#include "scoped_environment.hpp"
#include "temp_folder.hpp"

namespace corvane::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> variable(char const* name) {
    char const* value = ::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

TEST(TempFolder, IsPrivateAndGoesWithEverythingInItEvenWhatWasLockedUp) {
    fs::path kept;
    {
        TempFolder const folder("corvane-support-test");
        kept = folder.path();
        // The mask drops the set-id and sticky bits, so only the rwx bits are compared.
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
        auto const file = folder.write("deep/er/file.txt", "text", fs::perms(0600));
        EXPECT_EQ(file, kept / "deep/er/file.txt");
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "text");
        // The inner folder is locked first: without search permission on `deep`, an ordinary user
        // could no longer reach `er` to change it.
        fs::permissions(kept / "deep/er", fs::perms::none);
        fs::permissions(kept / "deep", fs::perms::owner_read);
        // Made while the first folder still exists, so one prefix has to give two names.
        TempFolder const other("corvane-support-test");
        EXPECT_NE(other.path(), kept);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(ScopedEnvironment, PutsBackWhatWasSetAndWhatWasNot) {
    ::setenv("CORVANE_SUPPORT_SET", "before", 1);
    ::unsetenv("CORVANE_SUPPORT_UNSET");
    {
        ScopedEnvironment const env({{"CORVANE_SUPPORT_SET", std::nullopt}, {"CORVANE_SUPPORT_UNSET", "during"}});
        EXPECT_EQ(variable("CORVANE_SUPPORT_SET"), std::nullopt);
        EXPECT_EQ(variable("CORVANE_SUPPORT_UNSET"), "during");
        {
            // Set twice: the first value comes back, then the original one.
            ScopedEnvironment const again({{"CORVANE_SUPPORT_UNSET", "one"}, {"CORVANE_SUPPORT_UNSET", "two"}});
            EXPECT_EQ(variable("CORVANE_SUPPORT_UNSET"), "two");
        }
        EXPECT_EQ(variable("CORVANE_SUPPORT_UNSET"), "during");
    }
    EXPECT_EQ(variable("CORVANE_SUPPORT_SET"), "before");
    EXPECT_EQ(variable("CORVANE_SUPPORT_UNSET"), std::nullopt);
    ::unsetenv("CORVANE_SUPPORT_SET");
}

TEST(Eventually, TellsWhetherTheConditionCameBeforeTheLimit) {
    int asked = 0;
    // True on the third look, after two sleeps of 1ms; the long limit keeps a slow machine from
    // failing the test.
    EXPECT_TRUE(eventually([&] { return ++asked == 3; }, hang_guard, 1ms));
    EXPECT_EQ(asked, 3);
    // The deadline has already come at the first check, so one failed look ends the wait without a
    // sleep.
    EXPECT_FALSE(eventually([] { return false; }, 0ms));
}

}  // namespace
}  // namespace corvane::tests
