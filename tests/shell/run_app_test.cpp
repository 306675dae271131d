// The application's run on the headless framework: the deep-link claim comes first, the
// supervisor is restored behind the windows and writes every session at exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "../supervisor/supervisor_test_support.hpp"
#include "platform/headless/headless.hpp"
#include "shell/setup.hpp"
#include "../support/scoped_environment.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

using tests::ScopedEnvironment;

std::size_t occurrences(std::string const& text, std::string const& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(RunApp, ClaimsLinksFirstRestoresTheSessionsAndWritesThemAtExit) {
    TempFolder temp;
    fs::path const data = temp.path() / "app-data";
    fs::copy(fs::path(CORVANE_FIXTURES_DIR) / "restore", data, fs::copy_options::recursive);
    fs::create_directories(temp.path() / "runtime");
    fs::permissions(temp.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // A regular file where the folder of the desktop entries should be: the claim fails.
    testing_support::write_file(temp.path() / "xdg-data" / "applications", "not a folder");
    ScopedEnvironment environment({{"HOME", (temp.path() / "home").string()},
                                   {"XDG_DATA_HOME", (temp.path() / "xdg-data").string()},
                                   {"XDG_CONFIG_HOME", (temp.path() / "xdg-config").string()},
                                   {"XDG_RUNTIME_DIR", (temp.path() / "runtime").string()},
                                   {"CORVANE_URL", std::nullopt}});

    bool windows_opened = false;
    platform::headless::HeadlessFramework* made = nullptr;
    ::testing::internal::CaptureStderr();
    int const code = run_app(
        [&](AppContext const&) -> std::expected<std::unique_ptr<platform::WindowFramework>, std::string> {
            auto framework = std::make_unique<platform::headless::HeadlessFramework>(data);
            made = framework.get();
            framework->post([&] { windows_opened = made->headless_window("main") != nullptr; });
            return framework;
        },
        {"corvane"}, RunOptions{});
    std::string const log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 0) << log;
    EXPECT_TRUE(windows_opened);
    EXPECT_EQ(occurrences(log, "[deep-link] could not claim the "), 1u) << log;
    EXPECT_NE(log.find(" links: cannot create " + (temp.path() / "xdg-data" / "applications").string()),
              std::string::npos)
        << log;

    // Restored, then written again at exit: each session once, none still working, and every
    // session's transcript on disk but for those that have none (the exit makes no empty file).
    auto const store = SessionStore::open(data);
    auto const index = store.read_index();
    EXPECT_EQ(index.size(), 7u);
    for (auto const& entry : index) {
        EXPECT_NE(entry.session.state, SessionState::Working) << entry.session.id;
        EXPECT_TRUE(fs::exists(store.transcripts_folder() / (entry.session.id + ".json")) ||
                    store.read_transcript(entry.session.id).empty())
            << entry.session.id;
    }
    auto const transcript = store.read_transcript("s-working");
    ASSERT_FALSE(transcript.empty());
    EXPECT_TRUE(std::holds_alternative<TranscriptEntry::Error>(transcript.back()));
}

}  // namespace
}  // namespace corvane::shell
