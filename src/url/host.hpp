#pragma once
// The hosts of URLs: domains, IPv4 and IPv6 addresses, and the opaque hosts of other schemes.

#include <expected>
#include <string>
#include <string_view>

#include "url/error.hpp"

namespace corvane::url_detail {

enum class HostKind : std::uint8_t { Special, Opaque };

// The serialised host of `input` (the text between the authority's userinfo and port): a domain in
// lower case, an IPv4 address in dotted decimal, an IPv6 address in its bracketed short form, or,
// for the other schemes, the text with its control bytes percent-encoded.
//
// International domain names are not converted: a domain that holds a byte beyond ASCII once
// percent-decoded, or a label beginning "xn--", is refused with `InternationalDomain`.
[[nodiscard]] std::expected<std::string, UrlError> parse_host(std::string_view input, HostKind kind);

}  // namespace corvane::url_detail
