/*
 * Checks, on real folders, which paths private_folder accepts and how private_runtime_folder picks
 * its parent folder. The fixture gives each test a fresh temporary root, and the tests build good
 * and bad cases beneath it with explicit modes, since the umask would otherwise have a say in
 * them. Cases about another owner need root; for other users they change or drop out.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/folders/private_folder.hpp"
#include "../../support/scoped_environment.hpp"
#include "../../support/temp_folder.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFolder : public ::testing::Test {
protected:
    tests::TempFolder m_folder{"corvane-folders-test"};
    // Initialised from m_folder, so it has to stay declared after it.
    fs::path m_root = m_folder.path();
};

TEST_F(PrivateFolder, IsMadeClosedAndRefusedWhenNotOurs) {
    auto const made = private_folder(m_root / "runner");
    ASSERT_TRUE(made) << made.error().message();
    struct stat info {};
    // lstat looks at the path itself, so a link put there would not pass for the folder it points
    // to.
    ASSERT_EQ(::lstat(made->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(private_folder(m_root / "runner"));  // found again: fine

    fs::create_directories(m_root / "open");
    fs::permissions(m_root / "open", fs::perms(0777));
    EXPECT_FALSE(private_folder(m_root / "open"));

    // The link's target is a closed folder of this user, so the link itself is all that is left to
    // refuse.
    fs::create_directories(m_root / "elsewhere");
    fs::permissions(m_root / "elsewhere", fs::perms(0700));
    fs::create_directory_symlink(m_root / "elsewhere", m_root / "planted");
    EXPECT_FALSE(private_folder(m_root / "planted"));

    fs::create_directories(m_root / "theirs");
    fs::permissions(m_root / "theirs", fs::perms(0700));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((m_root / "theirs").c_str(), 12345, 12345), 0);
        EXPECT_FALSE(private_folder(m_root / "theirs"));
    }

    std::ofstream(m_root / "a-file") << "";
    EXPECT_FALSE(private_folder(m_root / "a-file"));
}

using ScopedEnv = tests::ScopedEnvironment;

TEST_F(PrivateFolder, RuntimeFolderFallsBackToTheTemporaryFolderUnlessUsable) {
    fs::path const runtime = m_root / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0700));
    fs::path const theirs = m_root / "theirs";
    fs::create_directories(theirs);
    // When the owner cannot be changed the folder still belongs to this user, and the last row
    // below then expects it to be used instead of the fallback.
    bool const can_chown = ::geteuid() == 0 && ::chown(theirs.c_str(), 12345, 12345) == 0;
    std::ofstream(m_root / "a-file") << "";
    fs::path const temp = m_root / "tmp";
    fs::create_directories(temp);
    ScopedEnv const tmpdir("TMPDIR", temp.string());
    fs::path const fallback = temp / ("corvane-runner-" + std::to_string(::geteuid()));

    struct Case {
        char const* name;
        std::optional<std::string> runtime;
        fs::path expected;
    };
    // The first row to fall back makes the folder; the later ones find it again and must accept
    // it.
    Case const cases[] = {
        {"usable", runtime.string(), runtime / "corvane-runner"},
        {"unset", std::nullopt, fallback},
        {"empty", "", fallback},
        {"relative", "run", fallback},
        {"missing", (m_root / "missing").string(), fallback},
        {"a file", (m_root / "a-file").string(), fallback},
        {"someone else's", theirs.string(), can_chown ? fallback : theirs / "corvane-runner"},
    };
    for (auto const& c : cases) {
        ScopedEnv const env("XDG_RUNTIME_DIR", c.runtime);
        auto const folder = private_runtime_folder("corvane-runner");
        ASSERT_TRUE(folder) << c.name << ": " << folder.error().message();
        EXPECT_EQ(*folder, c.expected) << c.name;
        struct stat info {};
        ASSERT_EQ(::lstat(folder->c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << c.name;
    }

    // The fallback keeps the checks: opened to others, it is refused.
    ScopedEnv const env("XDG_RUNTIME_DIR", (m_root / "missing").string());
    // The loop left this folder at 0700. With no third place to turn to, the refusal comes back as
    // the error.
    fs::permissions(fallback, fs::perms(0755));
    EXPECT_EQ(private_runtime_folder("corvane-runner").error(), std::make_error_code(std::errc::permission_denied));
}

}  // namespace
}  // namespace corvane::platform
