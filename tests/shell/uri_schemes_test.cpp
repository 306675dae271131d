/*
 * Drives the handlers behind the corvane-image and corvane-page schemes, first by calling
 * serve_image and serve_page directly on a temporary sessions folder, then through a headless
 * framework whose requests go to a WorkerPool. Each test names a folder of its own, so an image
 * written by one is not found by another. The direct tests fix status, body and headers. The last
 * two show that registration connects both schemes and that a request still gets an answer when
 * the pool can take no more work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "platform/headless/headless.hpp"
#include "shell/uri_schemes.hpp"
#include "test_support.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

// Creates the images folder with its parents, because the tests open files in it with ofstream,
// which does not make missing folders.
fs::path fresh_folder(std::string const& name) {
    auto folder = test_support::test_folder(name);
    fs::create_directories(folder / "sessions" / "images");
    return folder;
}

std::string const hash(64, 'a');

// A views reader that records which ids reached it.
class RecordingViews final : public ShowMeViews {
public:
    std::optional<std::string> read_view(fs::path const&, std::string const& id) override {
        asked.push_back(id);
        // Only view_1 has a page. A 404 for another id can therefore come from the id's form or
        // from this nullopt, and the asked list tells the two apart.
        if (id == "view_1") return std::string("<p>view</p>");
        return std::nullopt;
    }
    std::vector<std::string> asked;
};

TEST(ImageScheme, ServesAKeptImageWithTheYearLongCache) {
    auto const data = fresh_folder("img");
    auto const sessions = data / "sessions";
    std::ofstream(sessions / "images" / (hash + ".png")) << "PNGBYTES";
    // Two files share the hash, so the PNG body below shows which extension wins when both are
    // kept.
    std::ofstream(sessions / "images" / (hash + ".jpg")) << "JPGBYTES";
    // The query must be cut off before the name is checked; with ?v=1 left on, the name would be
    // longer than 64 characters.
    auto response = serve_image(sessions, "corvane-image://localhost/" + hash + "?v=1");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "PNGBYTES");
    EXPECT_EQ(response.content_type, "image/png");
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Cache-Control", "public, max-age=31536000, immutable"}));

    std::string other(64, 'b');
    std::ofstream(sessions / "images" / (other + ".webp")) << "W";
    EXPECT_EQ(serve_image(sessions, "corvane-image://localhost/" + other).content_type, "image/webp");
}

TEST(ImageScheme, MalformedNamesAndOtherHostsAre404) {
    auto const sessions = fresh_folder("img404") / "sessions";
    // A file is written under the upper-case name itself, so the 404 comes from the form of the
    // name and not from a missing file.
    std::string upper = hash;
    upper[10] = 'A';
    std::ofstream(sessions / "images" / (upper + ".png")) << "x";
    // The encoded row has 62 letters plus %2e%2e, which would decode to exactly 64 characters, so
    // a length check after decoding would not refuse it. The last row is well formed and merely
    // has no file.
    for (std::string const& address : std::vector<std::string>
         {"corvane-image://localhost/" + upper, "corvane-image://localhost/" + hash.substr(1),
          "corvane-image://localhost/" + hash + "0", "corvane-image://elsewhere/" + hash,
          "corvane-image://localhost/" + std::string(62, 'a') + "%2e%2e", "corvane-image://localhost/" + hash}) {
        auto response = serve_image(sessions, address);
        EXPECT_EQ(response.status, 404) << address;
        EXPECT_TRUE(response.body.empty());
    }
}

TEST(PageScheme, ServesALookPageWithItsHeadersAndPolicy) {
    auto const sessions = fresh_folder("page") / "sessions";
    LookPages pages;
    auto const id = pages.register_page("<h1>look</h1>");
    EXPECT_EQ(id.size(), 16u);
    NoShowMeViews none;
    auto response = serve_page(sessions, "corvane-page://localhost/look/" + id + "?q=1", pages, none);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<h1>look</h1>");
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
    std::vector<std::pair<std::string, std::string>> const headers{
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", page_csp()},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    EXPECT_EQ(response.headers, headers);
    // The policy is spelled out here because the header check above compares with page_csp()
    // itself and would pass whatever that returned.
    EXPECT_EQ(page_csp(),
              "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https://cdnjs.cloudflare.com "
              "https://cdn.jsdelivr.net/npm/ https://unpkg.com; style-src 'unsafe-inline'; img-src data: blob:; "
              "font-src data:; connect-src 'none'; media-src data: blob:; form-action 'none'; base-uri 'none'; "
              "sandbox allow-scripts");
    EXPECT_EQ(serve_page(sessions, "corvane-page://localhost/look/", pages, none).status, 404);
    pages.remove(id);
    EXPECT_EQ(serve_page(sessions, "corvane-page://localhost/look/" + id, pages, none).status, 404);
}

TEST(PageScheme, ShowMeIdsOnlyInTheStoreForm) {
    auto const sessions = fresh_folder("showme") / "sessions";
    LookPages pages;
    RecordingViews views;
    EXPECT_EQ(serve_page(sessions, "corvane-page://localhost/view_1", pages, views).status, 200);
    EXPECT_EQ(serve_page(sessions, "corvane-page://localhost/look", pages, views).status, 404);
    for (std::string const& bad : std::vector<std::string>{"..%2F..", "..%2f..%2fetc", "a%20b", "", std::string(129, 'a'), "a.b"})
        EXPECT_EQ(serve_page(sessions, "corvane-page://localhost/" + bad, pages, views).status, 404) << bad;
    // The malformed ids never reached the reader. "look" without a trailing slash did, as an
    // ordinary view id, so its 404 was the reader's nullopt.
    EXPECT_EQ(views.asked, (std::vector<std::string>{"view_1", "look"}));
    EXPECT_TRUE(is_store_id(std::string(128, '-')));
}

TEST(Schemes, RegisteredAndAnsweredOffTheMainThread) {
    auto const data = fresh_folder("registered");
    std::ofstream(data / "sessions" / "images" / (hash + ".gif")) << "GIF";
    platform::headless::HeadlessFramework framework(data);
    WorkerPool pool(scheme_worker_count, scheme_queue_limit);
    NoShowMeViews views;
    register_shell_schemes(framework, pool, views);
    auto image = framework.fetch_scheme("corvane-image", "corvane-image://localhost/" + hash);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->body, "GIF");
    auto page = framework.fetch_scheme("corvane-page", "corvane-page://localhost/..%2F..");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
}

TEST(Schemes, AFullQueueAnswers503) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    WorkerPool pool(1, 1);  // ends (joins) before the promises its job uses
    // This job holds the only worker. The wait below is needed before the next submit: until the
    // worker has taken this job, it may still fill the single queue place and the second job would
    // be refused.
    ASSERT_TRUE(pool.submit([&] {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();
    ASSERT_TRUE(pool.submit([] {}));  // fills the queue

    platform::headless::HeadlessFramework framework(fresh_folder("full"));
    NoShowMeViews views;
    register_shell_schemes(framework, pool, views);
    // Worker and queue place are both taken until release is set further down, so this answer has
    // to come without a pool job.
    auto response = framework.fetch_scheme("corvane-image", "corvane-image://localhost/" + hash);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    // Lets the first job end; the pool's destructor joins the worker and would otherwise not
    // return.
    release.set_value();
}

}  // namespace
}  // namespace corvane::shell
