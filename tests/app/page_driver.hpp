#pragma once
// A project page that makes the program's calls a test hands it: the page asks the site for its
// next call ("/next"), makes it through the page API and posts the answer back ("/answer"), so a
// test can drive the shipped program step by step as the person's page would.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_site.hpp"

namespace corvane::testing {

class PageDriver {
public:
    PageDriver();
    // Lets a page's waiting "/next" go at once.
    ~PageDriver();
    PageDriver(PageDriver const&) = delete;
    PageDriver& operator=(PageDriver const&) = delete;

    // The site's answers: "/health", "/r/proj1" (the driving page on its first load, a plain page
    // after), "/next" and "/answer". The handler may outlive the driver.
    [[nodiscard]] FakeSite::Handler handler() const;
    // Has the page make `command` with `args`, waiting up to `limit` for its answer: the value the
    // call gave, or what it was refused with (the program's error object). A call that times out
    // is an error whose "code" is "test-timeout".
    [[nodiscard]] std::expected<nlohmann::json, nlohmann::json> call(std::string const& command,
                                                                      nlohmann::json const& args,
                                                                      std::chrono::milliseconds limit);

    // The changes of the session's record the page was told of ("sessions:event"), in the order
    // it heard them: each {"seq", "id", "state", "stopReason"}.
    [[nodiscard]] std::vector<nlohmann::json> session_changes(std::string const& session_id) const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<nlohmann::json> queued;  // calls the page has not taken yet
        std::map<long, nlohmann::json> answers;
        std::map<long, nlohmann::json> heard;  // session changes by the page's own count
        long last_call = 0;
        bool stopping = false;
        int loads = 0;
    };
    std::shared_ptr<Shared> m_shared;
};

}  // namespace corvane::testing
