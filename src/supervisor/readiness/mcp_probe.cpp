/*
 * Asks an MCP server directly, with a single "initialize" POST over curl, whom a bearer token is
 * signed in as. `probe_mcp_server` first checks the address, then runs the transfer, during which
 * `on_body` collects the reply in a `Transfer` and stops at the first event-stream line that holds
 * the answer. A reply that ends without such a line goes as a whole to `read_probe_reply`, which
 * takes plain JSON or an event stream. Both ways end in `signed_in_from_result`, which reads the
 * server's description. Failures of every kind give an empty result, so a caller can't tell a
 * refused token from a server that did not answer.
 */
#include "supervisor/readiness/mcp_probe.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/members.hpp"
#include "supervisor/readiness/mcp_status.hpp"
#include "url/url.hpp"
#include "util/curl_library.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

using Json = nlohmann::json;

// This and the client name go into the JSON text as they are, so neither may hold a character that
// JSON would need escaped.
constexpr std::string_view protocol_version = "2025-06-18";
constexpr std::string_view client_name = "corvane-desktop";

// Follows result, serverInfo, description; a message that lacks one of them, such as an error
// reply, gives nothing.
[[nodiscard]] std::optional<CorvaneCheck::SignedIn> signed_in_from_result(Json const& message) {
    auto const* result = json_read::object_at(message, "result");
    auto const* info = result != nullptr ? json_read::object_at(*result, "serverInfo") : nullptr;
    auto const description = info != nullptr ? json_read::string_at(*info, "description") : std::nullopt;
    if (!description) return std::nullopt;
    return read_signed_in_as(*description);
}

// One line of an event stream, without its line end.
[[nodiscard]] std::optional<CorvaneCheck::SignedIn> read_stream_line(std::string_view line) {
    // Lines are cut at the line feed, so one that ended in CR LF still carries its carriage return
    // here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) return std::nullopt;
    // Each "data:" line is parsed by itself, so it must hold a whole JSON value; lines of one
    // event are not joined.
    auto const parsed = json::parse_value(trim_white_space(line.substr(5)));
    if (!parsed) return std::nullopt;
    return signed_in_from_result(*parsed);
}

// The version is written by the JSON writer, which adds the quotes and escapes; that is why its
// placeholder has no quotes around it. Doubled braces are literal braces to fmt.
[[nodiscard]] std::string request_body(std::string_view client_version) {
    // Members in the order the server is shown them; the writer keeps key order.
    return fmt::format(
        R"({{"id":1,"jsonrpc":"2.0","method":"initialize","params":{{"capabilities":{{}},"clientInfo":{{"name":"{}","version":{}}},"protocolVersion":"{}"}}}})",
        client_name, json::dump(Json(std::string(client_version))), protocol_version);
}

// The answer as it arrives: complete "data:" lines are judged at once.
struct Transfer {
    CURL* handle = nullptr;
    CurlLibrary const* curl = nullptr;
    std::string body;
    std::size_t judged = 0;  // bytes of `body` already read as whole lines
    bool too_large = false;
    std::optional<CorvaneCheck::SignedIn> found;
};

// curl calls this for each piece of the body. Returning fewer bytes than were given makes curl end
// the transfer with a write error, which is how refusals and an early answer both stop it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    long status = 0;
    transfer.curl->easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return 0;
    // Lines already judged stay in `body`, so the cap counts the whole reply; a reply of exactly
    // the cap still passes.
    if (transfer.body.size() + length > mcp_probe_body_cap) {
        transfer.too_large = true;
        return 0;
    }
    transfer.body.append(data, length);
    for (;;) {
        // The search starts after the last whole line. With "data: {}\nda" the line feed is at 8,
        // `judged` becomes 9, and "da" waits for the next piece; a last line without a line feed
        // is left to `read_probe_reply`.
        auto const end = transfer.body.find('\n', transfer.judged);
        if (end == std::string::npos) break;
        std::string_view const line(transfer.body.data() + transfer.judged, end - transfer.judged);
        transfer.judged = end + 1;
        if (auto signed_in = read_stream_line(to_valid_utf8(line))) {
            transfer.found = std::move(signed_in);
            return 0;  // ends the transfer: a stream may stay open after its answer
        }
    }
    return length;
}

// curl is called through the loaded library's table, so the deleter carries a pointer to it, and
// the library must outlive the handle.
struct EasyDeleter {
    CurlLibrary const* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct ListDeleter {
    CurlLibrary const* curl;
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

}  // namespace

bool bearer_token_may_go_to(std::string_view url) {
    auto const parsed = Url::parse(url);
    if (!parsed) return false;
    if (parsed->scheme() == "https") return parsed->has_host() && !parsed->hostname().empty();
    if (parsed->scheme() != "http") return false;
    std::string const& host = parsed->hostname();
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::optional<CorvaneCheck::SignedIn> read_probe_reply(std::string_view body) {
    std::string const text = to_valid_utf8(body);
    // A body that parses as one JSON value is judged on that alone; only other bodies are read
    // line by line.
    if (auto const whole = json::parse_value(text)) return signed_in_from_result(*whole);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        std::string_view const line = rest.substr(0, end);
        if (auto signed_in = read_stream_line(line)) return signed_in;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<CorvaneCheck::SignedIn> probe_mcp_server(std::string_view url, std::string_view token,
                                                       std::chrono::milliseconds limit,
                                                       std::string_view client_version) {
    // A zero limit must be turned away here, as curl takes a timeout of 0 to mean no time limit.
    // The address check also ensures that the URL parses, which the next step relies on.
    if (token.empty() || limit <= std::chrono::milliseconds::zero() || !bearer_token_may_go_to(url)) return std::nullopt;
    // Sent as the parser serialises it, so that the address judged is the address asked.
    std::string const address = Url::parse(url)->href();
    auto const library = curl_library();
    if (!library) return std::nullopt;
    CurlLibrary const& lib = **library;
    std::unique_ptr<CURL, EasyDeleter> const handle(lib.easy_init(), EasyDeleter{&lib});
    if (!handle) return std::nullopt;
    CURL* curl = handle.get();
    std::string const authorization = fmt::format("Authorization: Bearer {}", token);
    curl_slist* raw = nullptr;
    for (char const* header : {authorization.c_str(), "Accept: application/json, text/event-stream",
                               "Content-Type: application/json"}) {
        curl_slist* const next = lib.slist_append(raw, header);
        // A failed append leaves the list built so far untouched, and no owner holds it yet, so it
        // is freed by hand.
        if (next == nullptr) {
            lib.slist_free_all(raw);
            return std::nullopt;
        }
        raw = next;
    }
    std::unique_ptr<curl_slist, ListDeleter> const headers(raw, ListDeleter{&lib});
    std::string const body = request_body(client_version);
    Transfer transfer;
    transfer.handle = curl;
    transfer.curl = &lib;

    lib.easy_setopt(curl, CURLOPT_URL, address.c_str());
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect's target has not been through `bearer_token_may_go_to`, so it is not followed;
    // the 3xx status then counts as no answer.
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy, not even the environment's
    lib.easy_setopt(curl, CURLOPT_NOPROXY, "*");
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    // Keeps curl from using signals for its timeouts, which would not suit a program with several
    // threads.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    lib.easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the text, so `body` must live until the transfer is
    // over.
    lib.easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    CURLcode const code = lib.easy_perform(curl);
    // Looked at before the code, because a transfer that `on_body` ended on finding the answer
    // reports a write error.
    if (transfer.found) return transfer.found;
    if (code != CURLE_OK || transfer.too_large) return std::nullopt;
    // `on_body` can refuse a status only when body bytes arrive; a 401 with an empty body gets
    // this far with `CURLE_OK`.
    long status = 0;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return std::nullopt;
    return read_probe_reply(transfer.body);
}

}  // namespace corvane
