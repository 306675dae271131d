#pragma once
// A small HTTP/1.1 site on 127.0.0.1 (an ephemeral port unless one is given): it answers each request with the
// test's handler, closes the connection (or, when the answer says so, keeps it open after the body until the
// client closes it), and keeps every request for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

struct HttpRequest {
    std::string method;
    std::string path;    // with its query
    std::string origin;  // the Origin header, empty when absent
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent without a length, and the connection held open after the body (a stream that goes on)
    // until the client closes it or the site ends.
    bool stay_open = false;
};

// The answer to "/health" that the program's local page asks for from its own origin.
[[nodiscard]] HttpResponse health_response();

class FakeSite {
public:
    using Handler = std::function<HttpResponse(HttpRequest const&)>;

    // On `port`, or an ephemeral one when 0.
    explicit FakeSite(Handler handler, std::uint16_t port = 0);
    ~FakeSite();
    FakeSite(FakeSite const&) = delete;
    FakeSite& operator=(FakeSite const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:{port}"
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::vector<HttpRequest> requests() const;
    // The first request (in arrival order) that `match` accepts, waiting for it up to `limit`.
    [[nodiscard]] std::optional<HttpRequest> wait_for(std::function<bool(HttpRequest const&)> const& match,
                                                      std::chrono::milliseconds limit) const;

private:
    void accept_loop();
    void serve(int fd);

    Handler m_handler;
    int m_listen_fd = -1;
    int m_stop_pipe[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    std::mutex m_workers_mutex;
    std::vector<std::thread> m_workers;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<HttpRequest> m_requests;
};

} // namespace corvane::testing
