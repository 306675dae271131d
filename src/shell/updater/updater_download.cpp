/*
 * Fetches addresses into memory through libcurl and, on top of that, fetches an update package
 * under stricter rules. A caller gets the client from make_curl_client and hands it to
 * download_package, which checks the address, then the transfer, then the status, so a refused
 * address never reaches the network. The size limit travels in the request: get gives it both to
 * libcurl and to the write callback, and passing it comes back as TooLarge from either. The client
 * has no fields, so nothing carries over from one get to the next.
 */
#include "shell/updater/updater_download.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "url/url.hpp"
#include "util/curl_library.hpp"

namespace corvane::shell {

namespace {

// Collects the body, refusing it once it passes the request's limit.
struct Sink {
    std::string* body;
    std::size_t limit;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto& sink = *static_cast<Sink*>(out);
    std::size_t const length = size * count;
    // Compares with the room left instead of adding lengths, so nothing wraps even at the default
    // limit, the largest size_t. With a limit of 10 and 8 bytes held, 2 are left: a chunk of 2 is
    // stored, a chunk of 3 is refused whole.
    if (length > sink.limit - std::min(sink.limit, sink.body->size())) {
        // Lets get tell this stop from other failed writes, which libcurl reports with the same
        // code.
        sink.too_large = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    sink.body->append(data, length);
    return length;
}

class CurlClient final : public HttpClient {
public:
    std::expected<HttpAnswer, HttpError> get(HttpGet const& request) override {
        auto const library = curl_library();
        if (!library) return std::unexpected(HttpError{HttpError::Kind::NoClient, library.error()});
        CurlLibrary const& lib = **library;
        CURL* curl = lib.easy_init();
        if (curl == nullptr) return std::unexpected(HttpError{HttpError::Kind::NoClient, "no HTTP client"});
        HttpAnswer answer;
        Sink sink{&answer.body, request.max_body};
        curl_slist* headers = lib.slist_append(nullptr, ("Accept: " + request.accept).c_str());
        lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        lib.easy_setopt(curl, CURLOPT_USERAGENT, "corvane-desktop-updater");
        lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // The first address may be plain http, which package_address_allowed can permit for
        // loopback, but a redirect is followed to https alone.
        lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // Gives up after 60 seconds below 1 byte per second. The total time has no limit, so a
        // slow but moving download of a large package can still finish.
        lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A declared length over the limit is refused before any byte of the body.
        if (request.max_body <= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))
            lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
        lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
        CURLcode const code = lib.easy_perform(curl);
        // The status has to be read before easy_cleanup ends the handle, and the header list may
        // be freed only after the transfer, because libcurl does not copy it.
        lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        lib.slist_free_all(headers);
        lib.easy_cleanup(curl);
        // Comes before the general test: a refusal by the callback is also a code other than
        // CURLE_OK and would otherwise count as Transport.
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(HttpError{HttpError::Kind::TooLarge, "the body passes its limit"});
        if (code != CURLE_OK) return std::unexpected(HttpError{HttpError::Kind::Transport, lib.easy_strerror(code)});
        return answer;
    }
};

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

}  // namespace

std::unique_ptr<HttpClient> make_curl_client() { return std::make_unique<CurlClient>(); }

bool package_address_allowed(std::string_view url, PackageAddresses allowed) {
    auto parsed = Url::parse(url);
    if (!parsed) return false;
    if (parsed->scheme() == "https") return true;
    return allowed == PackageAddresses::HttpsOrLoopbackHttp && parsed->scheme() == "http" &&
           loopback_host(parsed->hostname());
}

std::string DownloadError::message() const {
    switch (kind) {
        case Kind::AddressRefused: return "the package's address is not https";
        case Kind::Failed: return "the download failed";
        case Kind::Status: return fmt::format("Download request failed with status: {}", status);
        case Kind::TooLarge: return "the package is larger than the program takes";
    }
    return "the download failed";
}

std::expected<std::string, DownloadError> download_package(HttpClient& http, std::string const& url,
                                                           PackageAddresses allowed) {
    if (!package_address_allowed(url, allowed)) return std::unexpected(DownloadError{DownloadError::Kind::AddressRefused});
    auto answer = http.get(HttpGet{url, "application/octet-stream", max_package_bytes});
    if (!answer)
        return std::unexpected(DownloadError{answer.error().kind == HttpError::Kind::TooLarge
                                                 ? DownloadError::Kind::TooLarge
                                                 : DownloadError::Kind::Failed});
    // A 404 arrives as an answer, not as an error, so without this test its error page would go on
    // as package bytes.
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(DownloadError{DownloadError::Kind::Status, answer->status});
    return std::move(answer->body);
}

}  // namespace corvane::shell
