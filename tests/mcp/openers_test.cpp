// Opening a session's artifacts, pull requests and listeners through the recording host, with the
// listener scan given by the test.
#include "mcp/openers.hpp"

#include <gtest/gtest.h>

#include "supervisor_test_support.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

using testing_support::SupervisorFixture;

SessionArtifact artifact(std::string id, std::string url) {
    return SessionArtifact{.artifact_id = std::move(id), .title = "Plan", .url = std::move(url)};
}

TEST(OpenArtifact, OnlyTheArtifactSitesAddressesOpen) {
    struct Case {
        std::string url;
        bool opens;
    };
    std::string const site(artifact_site_prefix);
    std::string const site_host = site.substr(0, site.size() - 1);
    std::string const upper = "HTTPS://" + site.substr(std::string_view("https://").size());
    // A hand-edited index may name any address: only the artifact site's are opened.
    for (Case const& c : {Case{site + "a", true}, Case{"https://site.test/a", false}, Case{site_host + ".evil.test/a", false},
                          Case{site_host, false}, Case{"http://site.test/a", false}, Case{upper + "a", false},
                          Case{"", false}, Case{"/etc/passwd", false}}) {
        SCOPED_TRACE(c.url);
        SupervisorFixture f;
        auto record = testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z");
        record.artifacts = {artifact("a1", c.url), artifact("a1", site + "second")};
        f.add(record).archived = true;  // an archived session's artifacts still open
        auto const answer = open_artifact(*f.supervisor, "s1", "a1");
        if (c.opens) {
            EXPECT_TRUE(answer.has_value());
            EXPECT_EQ(f.host.opened(), std::vector<std::string>{c.url}) << "the first of the two";
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().code, ErrorCode::Internal);
            EXPECT_EQ(answer.error().message, "That artifact has no web address.");
            EXPECT_TRUE(f.host.opened().empty());
        }
    }
}

TEST(OpenPullRequest, FindsTheRecordAndPassesTheOpenersFailure) {
    SupervisorFixture f;
    auto record = testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z");
    record.pull_requests = {PullRequest{.id = "pr-1", .url = "https://github.test/o/r/pull/1"}};
    f.add(record);
    ASSERT_TRUE(open_pull_request(*f.supervisor, "s1", "pr-1").has_value());
    EXPECT_EQ(f.host.opened(), std::vector<std::string>{"https://github.test/o/r/pull/1"});

    auto const unknown = open_pull_request(*f.supervisor, "s1", "pr-2");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
    EXPECT_EQ(unknown.error().message, "This session has no pull request pr-2");
    auto const missing = open_pull_request(*f.supervisor, "s9", "pr-1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No session s9 on this PC");

    f.host.fail_opens("no browser");
    auto const failed = open_pull_request(*f.supervisor, "s1", "pr-1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, ErrorCode::Internal);
    EXPECT_EQ(failed.error().message, "no browser");
}

// A scan that records what it was given and answers from a table.
struct RecordingScan {
    std::vector<std::vector<std::string>> calls;  // the session ids of each call
    previews::ListenerScan answer;

    ListenerScanner scanner() {
        return [this](Environment const&, std::vector<previews::ScanSession> const& sessions) {
            std::vector<std::string> ids;
            for (auto const& session : sessions) ids.push_back(session.session_id);
            calls.push_back(std::move(ids));
            return answer;
        };
    }
};

Listener listener(std::uint16_t port, bool secure = false) {
    Listener found;
    found.port = port;
    found.command = "npm run dev";
    found.secure = secure;
    return found;
}

TEST(SessionListeners, OneScanOverEveryHeldSession) {
    SupervisorFixture f;
    for (std::string const id : {"s1", "s2", "gone", "archived"}) {
        auto record = testing_support::session_record(id, "p1", "2026-12-17T09:00:00.000Z");
        // A session in worktrees of its own whose folder is not there does not resolve.
        if (id == "gone") record.folder.name = "gone";
        f.add(record);
    }
    f.supervisor->lock()->sessions.at("archived").archived = true;
    RecordingScan scan;
    scan.answer["s1"] = {listener(5173), listener(8443, true)};
    scan.answer["gone"] = {listener(9000)};

    auto const found = session_listeners(*f.supervisor, "s1", scan.scanner());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), 2u);
    ASSERT_EQ(scan.calls.size(), 1u);
    EXPECT_EQ(scan.calls.front(), (std::vector<std::string>{"s1", "s2"}));

    auto const none = session_listeners(*f.supervisor, "s2", scan.scanner());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto const archived = session_listeners(*f.supervisor, "archived", scan.scanner());
    ASSERT_FALSE(archived.has_value());
    EXPECT_EQ(archived.error().code, ErrorCode::NotFound);
    EXPECT_EQ(scan.calls.size(), 2u) << "no scan for a session that is not found";

    ASSERT_TRUE(open_listener(*f.supervisor, "s1", 8443, scan.scanner()).has_value());
    ASSERT_TRUE(open_listener(*f.supervisor, "s1", 5173, scan.scanner()).has_value());
    EXPECT_EQ(f.host.opened(), (std::vector<std::string>{"https://localhost:8443", "http://localhost:5173"}));
    auto const nothing = open_listener(*f.supervisor, "s1", 3000, scan.scanner());
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().code, ErrorCode::NotFound);
    EXPECT_EQ(nothing.error().message, "Nothing listens on 3000 in this session's folder.");
}

}  // namespace
}  // namespace corvane
