/*
 * Tests the updater from its parsing and signature checks up to a whole run, in which a manifest
 * is fetched over HTTP, the package it names is fetched and verified, and the result is unpacked
 * under the install root at exit. The smaller tests pass strings and fixture files straight to the
 * functions. The larger ones set up a LoopbackServer or two and a Harness, whose hooks record what
 * the updater publishes and asks, and assert on those records once check_and_download has
 * returned. Servers are built before the Harness because their ports go into the manifest and
 * settings. finish_at_exit follows the check, since it installs what the check has kept.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>


#include "shell/updater/updater.hpp"
#include "util/run_captured.hpp"
#include "store/kept_images.hpp"
#include "test_support.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string and no error, so a wrong fixture name shows up later as a
// failed key, signature or comparison. Binary mode keeps the bytes exactly as they were signed.
std::string fixture(std::string const& name) {
    std::ifstream in(fs::path(CORVANE_FIXTURES_DIR) / "update" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SemVer, OrderAndRefusals) {
    // Dereferences without checking, so it is only for texts that parse.
    auto v = [](char const* text) { return *SemVer::parse(text); };
    EXPECT_LT(v("0.1.64"), v("0.1.65"));
    EXPECT_LT(v("0.1.64"), v("0.2.0"));
    // Fields compare as numbers: as text "9" would sort after "10".
    EXPECT_LT(v("0.9.0"), v("0.10.0"));
    EXPECT_LT(v("1.0.0-alpha"), v("1.0.0"));
    // Pre-release fields compare one by one. A shorter list comes first when all else is equal, a
    // numeric field sorts below a word, and beta.2 is below beta.11 because 2 < 11.
    EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
    EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
    EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
    // Build metadata plays no part in the comparison, which is why the package check further down
    // has to compare version texts as well.
    EXPECT_EQ(v("1.0.0+build.1"), v("1.0.0"));
    // Among the refused texts are leading zeros, in a core field or a numeric pre-release field,
    // an empty pre-release field, a leading "v" and a leading blank.
    for (char const* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3-a..b", " 1.2.3"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(Minisign, BothAlgorithmsAndTheGlobalSignature) {
    auto key = MinisignKey::from_setting(fixture("test.pub.setting"));
    ASSERT_TRUE(key) << key.error().message();
    std::string const message = fixture("package.bin");
    // On success the value is the trusted comment itself, which the package check uses to learn
    // the signed version.
    EXPECT_EQ(verify_minisign(*key, fixture("package.bin.minisig"), message), "trusted comment here");
    EXPECT_TRUE(verify_minisign(*key, fixture("package.bin.legacy.minisig"), message));
    EXPECT_FALSE(verify_minisign(*key, fixture("package.bin.minisig"), message + "x"));
    EXPECT_FALSE(verify_minisign(*key, fixture("package.bin.legacy.minisig"), "other"));

    auto other = MinisignKey::from_setting(fixture("other.pub.setting"));
    ASSERT_TRUE(other);
    // A signature made with another key is reported by its key id, not as a plain mismatch, so the
    // two causes can be told apart.
    EXPECT_EQ(verify_minisign(*other, fixture("package.bin.minisig"), message).error().message(), "the key id differs");

    std::string altered = fixture("package.bin.minisig");
    // Both texts are 20 characters long and only the comment changes. The signature over the
    // package still matches, so only the global signature, which also covers the comment, can
    // catch this.
    altered.replace(altered.find("trusted comment here"), 20, "trusted comment HERE");
    EXPECT_EQ(verify_minisign(*key, altered, message).error().message(),
              "the trusted comment's signature does not match");
    EXPECT_EQ(verify_minisign(*key, altered, message).error().kind, SignatureError::Kind::CommentMismatch);
    EXPECT_FALSE(MinisignKey::from_setting("not base64!"));
}

TEST(Minisign, ThePackageIsBoundToItsSignedVersion) {
    auto key = MinisignKey::from_setting(fixture("test.pub.setting"));
    ASSERT_TRUE(key);
    using Kind = SignatureError::Kind;
    struct Case {
        char const* name;
        char const* package;
        char const* signature;
        char const* offered;
        char const* running;
        // Empty when the package must be accepted.
        std::optional<Kind> refusal;
    };
    // Each refused row departs from the first in one respect. "0.2.0+x" has the same precedence as
    // the signed 0.2.0 and is still refused, because the texts must be identical. An offer of
    // 0.2.0 to a running 0.2.0 is refused because it has to be strictly newer.
    Case const cases[] = {
        {"signed for the offer", "app-0.2.0.tar.gz", "app-0.2.0.tar.gz.minisig", "0.2.0", "0.1.64", std::nullopt},
        {"offered as another version", "app-0.2.0.tar.gz", "app-0.2.0.tar.gz.minisig", "7.0.0", "0.1.64",
         Kind::VersionDiffers},
        {"same precedence, other text", "app-0.2.0.tar.gz", "app-0.2.0.tar.gz.minisig", "0.2.0+x", "0.1.64",
         Kind::VersionDiffers},
        {"not newer than the running one", "app-0.2.0.tar.gz", "app-0.2.0.tar.gz.minisig", "0.2.0", "0.2.0",
         Kind::NotNewer},
        {"a comment without a version", "package.bin", "package.bin.minisig", "0.2.0", "0.1.64", Kind::NoSignedVersion},
        {"bytes of another package", "stand-in-0.2.0.tar.gz", "app-0.2.0.tar.gz.minisig", "0.2.0", "0.1.64",
         Kind::Mismatch},
    };
    for (auto const& c : cases) {
        auto package = verify_package(*key, fixture(c.signature), fixture(c.package), c.offered, *SemVer::parse(c.running));
        if (!c.refusal) {
            // The assertion ends the test at the first failure, before the result is dereferenced,
            // so the case name is printed with it.
            ASSERT_TRUE(package) << c.name << ": " << package.error().message();
            EXPECT_EQ(package->version(), c.offered) << c.name;
            EXPECT_EQ(package->bytes(), fixture(c.package)) << c.name;
        } else {
            ASSERT_FALSE(package) << c.name;
            EXPECT_EQ(package.error().kind, *c.refusal) << c.name << ": " << package.error().message();
        }
    }
    // The comment must be exactly "corvane", one space and a version. A trailing blank, a doubled
    // space, another case, a "v" or a file name in the comment all yield no version.
    for (auto const* comment : {"corvane 0.2.0 ", "corvane  0.2.0", "Corvane 0.2.0", "corvane v0.2.0", "0.2.0",
                                "timestamp:1 file:corvane-0.2.0.tar.gz"})
        EXPECT_FALSE(signed_version(comment)) << comment;
    EXPECT_EQ(signed_version("corvane 1.2.3-beta.1"), "1.2.3-beta.1");
}

TEST(PackageAddress, HttpsOnlyExceptLoopbackHttpInTheTestBuild) {
    using enum PackageAddresses;
    struct Case {
        char const* url;
        bool release;
        bool test_build;
    };
    Case const cases[] = {
        {"https://corvane.app/desktop/corvane-0.2.0.tar.gz", true, true},
        {"https://127.0.0.1:8443/p", true, true},
        {"http://127.0.0.1:47813/p", false, true},
        {"http://localhost:1/p", false, true},
        {"http://[::1]:1/p", false, true},
        {"http://corvane.app/p", false, false},
        {"http://127.0.0.1.example.com/p", false, false},
        {"ftp://127.0.0.1/p", false, false},
        {"file:///tmp/p", false, false},
        {"not an address", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(package_address_allowed(c.url, HttpsOnly), c.release) << c.url;
        EXPECT_EQ(package_address_allowed(c.url, HttpsOrLoopbackHttp), c.test_build) << c.url;
    }
}

// A loopback HTTP server answering GETs from a table (path -> status, body).
class LoopbackServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back for
    // url(). The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns and waits in the backlog until it is accepted.
    explicit LoopbackServer(std::map<std::string, std::pair<int, std::string>> routes) : m_routes(std::move(routes)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_fd, 8);
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down wakes a blocked accept with an error, which makes serve()
    // return. Without that the join would wait forever.
    ~LoopbackServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    [[nodiscard]] std::string url(std::string const& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::vector<std::string> requests;

private:
    void serve() {
        for (;;) {
            int const client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers. A GET has no body, so nothing
            // further is expected.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t const n = ::recv(client, buffer, sizeof buffer, 0);
                // A client that closes early ends the reading, and whatever has arrived is handled
                // as the request.
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // Takes the text between the first two blanks. In "GET /pkg HTTP/1.1" the first blank
            // is at 3, so start is 4; the next is at 8, and the 4 characters from there are
            // "/pkg".
            auto const start = request.find(' ') + 1;
            std::string const path = request.substr(start, request.find(' ', start) - start);
            // Stored before the answer is sent, so a client that has its answer finds its request
            // already listed.
            requests.push_back(request);
            auto it = m_routes.find(path);
            // A path missing from the table gets a 404 with an empty body, which some tests use as
            // a failing service.
            auto const [status, body] = it == m_routes.end() ? std::pair<int, std::string>{404, ""} : it->second;
            // The connection is closed after each answer, so every request arrives on a new one
            // and the loop handles one client at a time.
            std::string const head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            std::string const answer = head + body;
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    std::map<std::string, std::pair<int, std::string>> m_routes;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// An Updater with a real HTTP client, set to run as version 0.1.64, together with a record of
// everything it publishes or asks.
struct Harness {
    std::vector<std::string> published;
    std::vector<platform::MessageDialog> dialogs;
    fs::path root;
    std::unique_ptr<Updater> updater;

    Harness(LoopbackServer const& server, std::string const& key_file, std::string const& root_name,
            PackageAddresses addresses = PackageAddresses::HttpsOrLoopbackHttp) {
        root = test_support::test_folder("update-" + root_name);
        // test_folder has just made the folder; it is removed again so that the updater starts
        // with no install root, and anything found there later is its own work.
        fs::remove_all(root);
        UpdateSettings settings{server.url("/desktop/latest.json"), fixture(key_file), "0.1.64", "corvane.app", root,
                                addresses};
        Updater::Hooks hooks;
        // The hooks capture this, so a Harness has to stay where it was built for as long as its
        // updater is in use.
        hooks.publish = [this](std::optional<UpdateNotice> const& n) { published.push_back(update_notice_json(n)); };
        hooks.ask = [this](platform::MessageDialog d) -> std::optional<std::string> {
            dialogs.push_back(d);
            // Every dialog is answered at once, so a check never waits for a person.
            return std::string("OK");
        };
        updater = std::make_unique<Updater>(std::move(settings), make_curl_client(), std::move(hooks));
    }
};

// The signature file spans several lines, and base64 makes it fit in a JSON string. The version
// and address go in unescaped, so they must hold no quotes or backslashes.
std::string manifest(std::string const& version, std::string const& url, std::string const& signature) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" + base64_encode(signature) + R"("})";
}

TEST(Updater, AGoodPackageIsPublishedAndInstalledAtExit) {
    std::string const package = fixture("stand-in-0.2.0.tar.gz");
    std::map<std::string, std::pair<int, std::string>> routes{{"/pkg", {200, package}}};
    // The package server comes first because its port is known only once it runs, and the manifest
    // has to contain it. That is why two servers are needed.
    LoopbackServer server(routes);
    // The manifest names the server's own package address.
    LoopbackServer manifest_server(
        {{"/desktop/latest.json",
          {200, manifest("0.2.0", server.url("/pkg"), fixture("stand-in-0.2.0.tar.gz.minisig"))}}});
    Harness h(manifest_server, "test.pub.setting", "good");
    // With true the check is quiet: it shows no dialogs and reports only through the publish hook.
    h.updater->check_and_download(true);
    EXPECT_EQ(h.published, (std::vector<std::string>{"null", R"({"version":"0.2.0","downloading":false})"}));
    EXPECT_TRUE(h.dialogs.empty());
    ASSERT_FALSE(server.requests.empty());
    EXPECT_NE(server.requests[0].find("Accept: application/octet-stream"), std::string::npos);

    h.updater->finish_at_exit();
    // Running the program through the current link proves several things at once: the archive was
    // unpacked, the file is executable and the link leads to the new version.
    auto ran = run_captured(Command{.program = (h.root / "current/bin/corvane").string(), .args = {},
                                    .working_folder = std::nullopt, .environment = {}},
                            std::chrono::seconds(30));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "0.2.0\n");
    EXPECT_TRUE(fs::is_symlink(h.root / "current"));
}

TEST(Updater, BadAnswersLeaveTheStateIdle) {
    std::string const package = fixture("stand-in-0.2.0.tar.gz");
    std::string const good_sig = fixture("stand-in-0.2.0.tar.gz.minisig");
    struct Case {
        char const* name;
        std::string key_file;
        std::string version;
        std::string signature;
        int manifest_status;
        int package_status;
        PackageAddresses addresses = PackageAddresses::HttpsOrLoopbackHttp;
        std::string package_url = {};  // the loopback server's when empty
    };
    // Each row spoils one step, from the manifest's status and version to the package's address,
    // status and signature. The 0.1.63 and 0.1.64 rows are refused because neither is newer than
    // the running 0.1.64.
    Case const cases[] = {
        {"bad signature", "test.pub.setting", "0.2.0", fixture("package.bin.minisig"), 200, 200},
        {"wrong key id", "other.pub.setting", "0.2.0", good_sig, 200, 200},
        {"older version", "test.pub.setting", "0.1.63", good_sig, 200, 200},
        {"same version", "test.pub.setting", "0.1.64", good_sig, 200, 200},
        {"version that does not parse", "test.pub.setting", "0.2", good_sig, 200, 200},
        {"manifest not 2xx", "test.pub.setting", "0.2.0", good_sig, 500, 200},
        {"package not 2xx", "test.pub.setting", "0.2.0", good_sig, 200, 404},
        {"signed as 0.2.0, offered as 7.0.0", "test.pub.setting", "7.0.0", good_sig, 200, 200},
        {"http package in a release build", "test.pub.setting", "0.2.0", good_sig, 200, 200,
         PackageAddresses::HttpsOnly},
        {"http package off the loopback host", "test.pub.setting", "0.2.0", good_sig, 200, 200,
         PackageAddresses::HttpsOrLoopbackHttp, "http://corvane.invalid/pkg"},
    };
    for (auto const& c : cases) {
        LoopbackServer packages({{"/pkg", {c.package_status, package}}});
        std::string const package_url = c.package_url.empty() ? packages.url("/pkg") : c.package_url;
        LoopbackServer server({{"/desktop/latest.json",
                                {c.manifest_status, manifest(c.version, package_url, c.signature)}}});
        // All cases share one root name, and the Harness wipes it each time, so no case sees
        // leftovers of the one before.
        Harness h(server, c.key_file, "bad", c.addresses);
        h.updater->check_and_download(true);
        EXPECT_FALSE(h.updater->notice()) << c.name;
        EXPECT_TRUE(h.dialogs.empty()) << c.name;
        // A check may publish "null", meaning no update, but must never announce one.
        for (auto const& p : h.published) EXPECT_EQ(p, "null") << c.name;
        // Called even though nothing was kept, to show that the exit step then creates neither a
        // link nor a versions folder.
        h.updater->finish_at_exit();
        EXPECT_FALSE(fs::exists(h.root / "current")) << c.name;
        EXPECT_FALSE(fs::exists(h.root / "versions")) << c.name;
        // These rows are turned down on the address alone, so the package server must not have
        // been contacted.
        if (c.addresses == PackageAddresses::HttpsOnly || !c.package_url.empty()) {
            EXPECT_TRUE(packages.requests.empty()) << c.name << ": a refused address is not fetched";
        }
    }
}

// The person is not told why a package was refused, but the terminal is: a package signed for
// another version than the one offered would otherwise pass without a trace.
TEST(Updater, APackageSignedForAnotherVersionLeavesALogLine) {
    LoopbackServer packages({{"/pkg", {200, fixture("stand-in-0.2.0.tar.gz")}}});
    LoopbackServer server(
        {{"/desktop/latest.json",
          {200, manifest("7.0.0", packages.url("/pkg"), fixture("stand-in-0.2.0.tar.gz.minisig"))}}});
    Harness h(server, "test.pub.setting", "other-version");
    ::testing::internal::CaptureStderr();
    h.updater->check_and_download(true);
    // Ends the capture before any assertion runs, so failure messages reach the terminal again.
    // The comparison below is exact, so the check may write nothing else to stderr.
    std::string const errors = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h.updater->notice());
    EXPECT_EQ(errors, "[update] the package offered as 7.0.0 was refused: the signed version is not the offered one\n");
}

TEST(Updater, APackageInstallsWithoutSetuidOrSetgidBits) {
    LoopbackServer packages({{"/pkg", {200, fixture("setuid-0.3.0.tar.gz")}}});
    LoopbackServer server(
        {{"/desktop/latest.json", {200, manifest("0.3.0", packages.url("/pkg"), fixture("setuid-0.3.0.tar.gz.minisig"))}}});
    Harness h(server, "test.pub.setting", "setuid");
    h.updater->check_and_download(true);
    // Asserted before the exit step, because without a kept package there would be nothing to
    // install and the file checks would mislead.
    ASSERT_EQ(h.updater->notice(), (UpdateNotice{"0.3.0", false}));
    h.updater->finish_at_exit();
    fs::path const installed = h.root / "versions" / "0.3.0";
    for (auto const* name : {"bin", "bin/corvane", "bin/helper"}) {
        struct stat info {};
        // lstat looks at the entry itself and would not follow a link, so the mode tested belongs
        // to what was unpacked.
        ASSERT_EQ(::lstat((installed / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u) << name;
        EXPECT_NE(info.st_mode & S_IXUSR, 0u) << name << " keeps its execute bit";
    }
    // The argument "x" comes back in the output, which shows that the installed program receives
    // its arguments.
    auto ran = run_captured(Command{.program = (h.root / "current/bin/corvane").string(), .args = {"x"},
                                    .working_folder = std::nullopt, .environment = {}},
                            std::chrono::seconds(30));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "corvane 0.3.0 x\n");
}

TEST(CurlClient, RefusesABodyOverItsLimit) {
    LoopbackServer server({{"/big", {200, std::string(4096, 'x')}}});
    auto http = make_curl_client();
    // The body is 4096 bytes. A limit of 1000 refuses it and a limit of exactly 4096 lets it
    // through, so the limit is inclusive.
    auto refused = http->get(HttpGet{server.url("/big"), "application/octet-stream", 1000});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::TooLarge);
    auto taken = http->get(HttpGet{server.url("/big"), "application/octet-stream", 4096});
    ASSERT_TRUE(taken) << taken.error().detail;
    EXPECT_EQ(taken->body.size(), 4096u);
}

TEST(Updater, TheMenusCheckSpeaks) {
    // The manifest offers the version already running, so the check ends before the unusable
    // package address and signature matter.
    LoopbackServer server({{"/desktop/latest.json", {200, manifest("0.1.64", "http://127.0.0.1:1/pkg", "x")}}});
    Harness h(server, "test.pub.setting", "menu");
    h.updater->check_and_download(false);
    ASSERT_EQ(h.dialogs.size(), 1u);
    EXPECT_EQ(h.dialogs[0].title, "You're up to date");
    EXPECT_EQ(h.dialogs[0].message, "corvane 0.1.64 is the latest version.");

    // This server has no manifest path and answers 404. The person gets the same "didn't answer"
    // text, so an error status counts as a failed check.
    LoopbackServer down({{"/other", {200, ""}}});
    Harness failed(down, "test.pub.setting", "menu2");
    failed.updater->check_and_download(false);
    ASSERT_EQ(failed.dialogs.size(), 1u);
    EXPECT_EQ(failed.dialogs[0].title, "Couldn't check for updates");
    EXPECT_EQ(failed.dialogs[0].message, "corvane.app didn't answer. Try again in a moment.");
    EXPECT_EQ(failed.dialogs[0].kind, platform::MessageKind::Error);
}

TEST(Updater, ThrottledChecksAreSpacedByTheMinimum) {
    LoopbackServer server({{"/desktop/latest.json", {200, manifest("0.1.64", "http://127.0.0.1:1/pkg", "x")}}});
    struct StepClock final : Clock {
        Instant t{};
        Instant now() const override { return t; }
        WallTime wall_now() const override { return {}; }
        // Moves the time forward without waiting, so minutes pass at once in the test.
        void sleep_for(std::chrono::nanoseconds d) override { t += d; }
    } clock;
    UpdateSettings settings{server.url("/desktop/latest.json"), fixture("test.pub.setting"), "0.1.64", "h", "/nonexistent"};
    Updater updater(settings, make_curl_client(), {}, clock);
    int started = 0;
    std::vector<std::function<void()>> tasks;  // run after the call returns, as a runtime would
    auto spawn = [&](std::function<void()> job) {
        ++started;
        tasks.push_back(std::move(job));
    };
    // The first call starts a check at 0 minutes, the second at 5 minutes is too early, and the
    // third at 5 + 10 = 15 minutes starts another. No task has run by then, so the spacing is
    // counted from the start of a check and not from its end.
    updater.check_throttled(min_check_spacing, spawn);
    clock.sleep_for(std::chrono::minutes(5));
    updater.check_throttled(min_check_spacing, spawn);
    EXPECT_EQ(started, 1);
    clock.sleep_for(std::chrono::minutes(10));
    updater.check_throttled(min_check_spacing, spawn);
    EXPECT_EQ(started, 2);
    // The tasks run here, while the updater, its clock and the server still exist.
    for (auto& task : tasks) task();
}

}  // namespace
}  // namespace corvane::shell
