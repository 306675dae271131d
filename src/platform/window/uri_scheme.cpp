/*
 * Builds and recognises custom-scheme addresses by plain string work; an empty path still gets its
 * slash, giving "{scheme}://localhost/".
 */
#include "platform/window/uri_scheme.hpp"

namespace corvane::platform {

std::string scheme_origin(std::string_view scheme) {
    std::string origin(scheme);
    origin += "://localhost";
    return origin;
}

std::string scheme_address(std::string_view scheme, std::string_view path) {
    std::string address = scheme_origin(scheme);
    if (!path.starts_with('/'))
        address += '/';
    address += path;
    return address;
}

bool is_scheme_host(std::string_view scheme, std::string_view host, std::string_view name) {
    // Compared byte for byte, so a host in capitals does not match.
    return scheme == name && host == "localhost";
}

} // namespace corvane::platform
