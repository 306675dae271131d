#pragma once
// Addresses served by the program itself on custom schemes.
//
// Where the system elsewhere writes such an address as `http://{scheme}.localhost/{path}`,
// WebKitGTK serves a custom scheme under its own name, so on Linux the same address is
// `{scheme}://localhost/{path}`. Every place that builds or recognises such an address goes
// through these functions, so the form lives in one spot.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

// The scheme of the application's own assets (the local page).
inline constexpr std::string_view app_asset_scheme = "corvane-app";
// The scheme of the pages the program makes (look pages, "Show me" views).
inline constexpr std::string_view page_scheme = "corvane-page";

// "{scheme}://localhost" — the origin of a scheme's pages, as a page reads `location.origin`.
[[nodiscard]] std::string scheme_origin(std::string_view scheme);

// "{scheme}://localhost/{path}" (a leading "/" of `path` is not doubled).
[[nodiscard]] std::string scheme_address(std::string_view scheme, std::string_view path);

// Whether `scheme` and `host` of a parsed address are those of the scheme's pages.
[[nodiscard]] bool is_scheme_host(std::string_view scheme, std::string_view host, std::string_view name);

// What a custom-scheme handler answers.
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers, in order
};

// Called with the full address asked for; runs on the framework's main thread.
using SchemeHandler = std::function<SchemeResponse(std::string const& address)>;

// Answers one request of an asynchronous scheme exactly once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Called on the main thread with the address and the responder; answers later, from anywhere.
using AsyncSchemeHandler = std::function<void(std::string const& address, SchemeResponder respond)>;

} // namespace corvane::platform
