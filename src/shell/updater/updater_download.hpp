#pragma once
// Getting the manifest and the package over HTTP(S): libcurl in the program, a loopback server in
// tests. The package's address must be `https` (a test build may also take plain `http` on the
// loopback host), and its body may not pass `max_package_bytes`.
//
//   auto body = TRY(download_package(http, manifest.url, PackageAddresses::HttpsOnly));

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::shell {

// The largest package body the program takes (it is held in memory until installed).
inline constexpr std::size_t max_package_bytes = std::size_t{512} * 1024 * 1024;

struct HttpGet {
    std::string url;
    std::string accept;
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

struct HttpError {
    enum class Kind : std::uint8_t { NoClient, Transport, TooLarge };
    Kind kind;
    std::string detail;  // the client's own text, never shown
};

// HTTP GETs; libcurl in the program, a double or a loopback server in tests.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    [[nodiscard]] virtual std::expected<HttpAnswer, HttpError> get(HttpGet const& request) = 0;
};
[[nodiscard]] std::unique_ptr<HttpClient> make_curl_client();

// Which package addresses a build takes.
enum class PackageAddresses : std::uint8_t {
    HttpsOnly,            // every shipped build
    HttpsOrLoopbackHttp,  // the test build, against its loopback endpoint
};
[[nodiscard]] bool package_address_allowed(std::string_view url, PackageAddresses allowed);

struct DownloadError {
    enum class Kind : std::uint8_t { AddressRefused, Failed, Status, TooLarge };
    Kind kind;
    long status = 0;
    [[nodiscard]] std::string message() const;
};

// The package's bytes: a GET of its address with `Accept: application/octet-stream`, a 2xx status,
// at most `max_package_bytes`.
[[nodiscard]] std::expected<std::string, DownloadError> download_package(HttpClient& http, std::string const& url,
                                                                         PackageAddresses allowed);

}  // namespace corvane::shell
