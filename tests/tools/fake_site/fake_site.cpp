/*
 * Serves HTTP over loopback with one accepting thread and one thread per connection. The
 * constructor binds, learns the port and starts the acceptor, which hands each connection to a
 * worker that reads one request, calls the handler, sends the answer and records the request.
 * Recording wakes tests blocked in the waiting call; the request list has its own mutex, separate
 * from the one for the worker list. A pipe written once by the destructor ends the acceptor and
 * the held connections, after which the threads are joined.
 */
#include "fake_site.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace corvane::testing {

namespace {

std::string lower(std::string text) {
    // The parameter is an unsigned char because `tolower` is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

char const* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void write_all(int fd, std::string const& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a client that has gone away into an error return; SIGPIPE would end
        // the whole test program.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

FakeSite::FakeSite(Handler handler, std::uint16_t port) : m_handler(std::move(handler)) {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 64) != 0)
        throw std::runtime_error(std::string("fake site: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Read back from the socket, since with port 0 the system picks the number at bind.
    m_port = ntohs(address.sin_port);
    if (::pipe2(m_stop_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("fake site: pipe");
    // Started last, when the socket and the pipe that the loop polls exist.
    m_acceptor = std::thread([this] { accept_loop(); });
}

// The byte is never read, so the pipe stays readable for the acceptor and for each worker holding
// a connection. The acceptor is joined first, so no worker can be added while the list is being
// joined. A worker still waiting for a silent client can delay this until its 5 second receive
// timeout.
FakeSite::~FakeSite() {
    (void)!::write(m_stop_pipe[1], "x", 1);
    m_acceptor.join();
    {
        std::lock_guard lock(m_workers_mutex);
        for (auto& worker : m_workers)
            worker.join();
    }
    ::close(m_listen_fd);
    ::close(m_stop_pipe[0]);
    ::close(m_stop_pipe[1]);
}

std::string FakeSite::origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<HttpRequest> FakeSite::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// The search starts again from the first request at each wake-up, so requests that came before the
// call count too. `match` runs with m_mutex held and must not call back into `requests()` or
// `wait_for`. Gives nothing when the limit passes.
std::optional<HttpRequest> FakeSite::wait_for(std::function<bool(HttpRequest const&)> const& match,
                                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    std::optional<HttpRequest> found;
    m_changed.wait_for(lock, limit, [&] {
        for (auto const& request : m_requests)
            if (match(request)) {
                found = request;
                return true;
            }
        return false;
    });
    return found;
}

void FakeSite::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before accepting, so a stop wins over a connection that arrives at the same
        // time.
        if (fds[1].revents != 0)
            return;
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_workers_mutex);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeSite::serve(int fd) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        // Searches all the data so far, because the blank line may be split between two reads.
        header_end = data.find("\r\n\r\n");
    }
    HttpRequest request;
    std::size_t content_length = 0;
    std::size_t line_end = data.find("\r\n");
    std::string const request_line = data.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from
    // position 4.
    request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
    std::size_t pos = line_end + 2;
    // The last header's line break is the one at header_end, so stepping past it ends the loop.
    while (pos < header_end) {
        std::size_t end = data.find("\r\n", pos);
        std::string const line = data.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string const name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // A value of nothing but spaces finds no position, and the erase then empties it.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(name, value);
        if (name == "origin")
            request.origin = value;
        else if (name == "content-length")
            content_length = static_cast<std::size_t>(std::stoul(value));
    }
    // The read that completed the headers may already hold some or all of the body.
    request.body = data.substr(header_end + 4);
    while (request.body.size() < content_length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }

    // Called on the connection's own thread with no lock held, so a handler may run for several
    // requests at once.
    HttpResponse response = m_handler(request);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    out += "Content-Type: " + response.content_type + "\r\n";
    if (!response.stay_open)
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n";
    for (auto const& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n" + response.body;
    write_all(fd, out);
    if (response.stay_open) {
        {
            // Recorded before the connection is held; otherwise a waiting test would see the
            // request only after the client had closed the stream.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        m_changed.notify_all();
        // Held until the client closes its end or the site ends.
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents != 0)
                break;
            // Bytes the client sends meanwhile are read and dropped; 0 or less means it has closed
            // its end or failed.
            if (fds[0].revents != 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        ::close(fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    {
        // Recorded after the answer is written and the connection closed, so a test that sees the
        // request knows the site is done with it.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    m_changed.notify_all();
}

HttpResponse health_response() {
    HttpResponse response;
    response.content_type = "text/plain";
    response.body = "ok";
    // A browser lets a page read an answer from another origin only when this header allows the
    // page's origin.
    response.headers = {{"Access-Control-Allow-Origin", "corvane-app://localhost"}};
    return response;
}

} // namespace corvane::testing
