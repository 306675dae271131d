// A project's workspace on this PC: made with a free folder the first time, its name kept up to
// date, settled under its organisation; each change goes whole to the store writer. A session
// start in a project new to this PC makes its workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "start_support.hpp"
#include "supervisor/workspaces.hpp"
#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::drain;
using testing_support::only;
using testing_support::SupervisorFixture;

// The home folder is one of the test's own, and nothing is made in it.
struct Workspaces : SupervisorFixture {
    fs::path home = data.path() / "home";

    Workspaces() { supervisor->set_environment(Environment{{"HOME", home.string()}}); }

    // The workspace tables queued since the last look.
    std::vector<std::vector<WorkspaceRecord>> queued() {
        std::vector<std::vector<WorkspaceRecord>> tables;
        for (auto& write : only<StoreWrite::Workspaces>(drain(writes))) tables.push_back(std::move(write.records));
        return tables;
    }
};

TEST(EnsureWorkspace, OnlyAPlainProjectIdOfAtMost128BytesIsAProject) {
    Workspaces f;
    struct Case {
        std::string id;
        bool accepted;
    };
    Case const cases[] = {
        {"p1", true},          {"Proj-9_x", true},   {std::string(128, 'a'), true}, {"", false},
        {std::string(129, 'a'), false}, {"p 1", false}, {"p/1", false}, {"../p", false}, {"p.1", false},
        {"pé", false},         {"p1\n", false},
    };
    for (auto const& c : cases) {
        auto answer = ensure_workspace(*f.supervisor, c.id, "Shop", std::nullopt);
        EXPECT_EQ(answer.has_value(), c.accepted) << c.id;
        if (answer) continue;
        EXPECT_EQ(answer.error().code, ErrorCode::NotFound) << c.id;
        EXPECT_EQ(answer.error().message, "No such project") << c.id;
    }
    EXPECT_EQ(f.supervisor->lock()->workspaces.size(), 3u) << "refused ids make nothing";
}

TEST(EnsureWorkspace, MakesAWorkspaceOnceKeepsItsNameAndSettlesItUnderTheOrganisation) {
    Workspaces f;
    auto made = ensure_workspace(*f.supervisor, "p1", "  Shop\t", std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    fs::path const home = f.home;
    WorkspaceRecord const expected{.project_id = "p1", .folder = home / "Corvane" / "Shop", .repositories = {},
                                   .sessions_in = std::nullopt, .without_organisation = true, .project_name = "Shop"};
    EXPECT_EQ(*made, expected);
    EXPECT_EQ(f.queued(), (std::vector<std::vector<WorkspaceRecord>>{{expected}}));

    // The same name, or none, changes nothing and writes nothing.
    EXPECT_EQ(ensure_workspace(*f.supervisor, "p1", "Shop", std::nullopt), expected);
    EXPECT_EQ(ensure_workspace(*f.supervisor, "p1", "  ", std::nullopt), expected);
    EXPECT_TRUE(f.queued().empty());

    // A second project takes the next free folder; a new name is kept.
    auto other = ensure_workspace(*f.supervisor, "p2", "shop", std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->folder, home / "Corvane" / "shop 2");
    auto renamed = ensure_workspace(*f.supervisor, "p1", "Store", std::nullopt);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->project_name, "Store");
    EXPECT_EQ(renamed->folder, expected.folder);
    EXPECT_EQ(f.queued().size(), 2u);

    // The organisation comes: a folder that is not there yet moves under it, one that is stays.
    auto settled = ensure_workspace(*f.supervisor, "p1", "Store", "Acme");
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->folder, home / "Corvane" / "Acme" / "Store");
    EXPECT_FALSE(settled->without_organisation);
    {
        auto state = f.supervisor->lock();
        state->workspaces[1].folder = f.data.path();
    }
    auto kept = ensure_workspace(*f.supervisor, "p2", "shop", "Acme");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->folder, f.data.path());
    EXPECT_FALSE(kept->without_organisation);
    auto const tables = f.queued();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables.back(), f.supervisor->lock()->workspaces) << "the whole table, as it is now";
    EXPECT_FALSE(fs::exists(home / "Corvane")) << "nothing is made on disk";
}

TEST(EnsureWorkspace, AFolderThatIsNotUtf8IsRefusedAndTheTableStaysWritable) {
    SupervisorFixture f(Environment{{"HOME", "/home/caf\xff"}});
    auto answer = ensure_workspace(*f.supervisor, "p1", "Shop", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::Invalid);
    EXPECT_EQ(answer.error().message, "path contains invalid UTF-8 characters");
    EXPECT_TRUE(f.supervisor->lock()->workspaces.empty());
    EXPECT_TRUE(only<StoreWrite::Workspaces>(drain(f.writes)).empty());
}

TEST(EnsureWorkspace, AStartInAProjectNewToThisPcMakesItsWorkspace) {
    testing_support::StartFixture f;
    // The agent itself does not matter here: it ends at once.
    f.fake_agent_program("claude-agent-acp", "{\"exit\": 3}\n", f.log);
    StartSession request = f.request("Look around");
    request.project_id = "p9";
    request.project_name = "Notes";
    request.organisation = "Acme";
    (void)drain(f.ends.second);

    auto id = start_session(*f.supervisor, request, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    auto const tables = only<StoreWrite::Workspaces>(drain(f.ends.second));
    ASSERT_FALSE(tables.empty());
    auto const& records = tables.front().records;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().project_id, "p9");
    EXPECT_EQ(records.back().folder, f.home / "Corvane" / "Acme" / "Notes");
    EXPECT_EQ(records.back().project_name, "Notes");
    EXPECT_FALSE(records.back().without_organisation);
}

}  // namespace
}  // namespace corvane
