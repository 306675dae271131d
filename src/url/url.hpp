#pragma once
// Absolute URLs, parsed and written as the WHATWG URL Standard does: the one URL parser of the
// program (deep links, site addresses, navigation verdicts, origins, the deep-link payload).
//
//   auto url = TRY(Url::parse("corvane://auth?ticket=t&state=main.x"));
//   url.href();          // "corvane://auth?ticket=t&state=main.x" (no "/" added: not a special scheme)
//   url.hostname();      // "auth"
//   url.query_pairs();   // {"ticket", "t"}, {"state", "main.x"}
//   Url::parse("https://Corvane.App:443/a/../b")->href();  // "https://corvane.app/b"
//
// Every URL is absolute: there is no base URL, so a relative reference fails with
// "relative URL without a base". Covered: special schemes (http, https, ws, wss, ftp, file) and
// the others, with and without an authority, opaque paths, userinfo, domains, IPv4 addresses in
// all their forms, IPv6 addresses, the percent-encode sets, dot segments, default ports and
// Windows drive letters in file URLs. Not covered: international domain names (a domain with a
// byte beyond ASCII, or a label beginning "xn--", is refused with "invalid international domain
// name" where the Standard would convert it), and the setters beyond the path and the query.
// Bytes that are not UTF-8 are percent-encoded as they are (a browser would first have replaced
// them with U+FFFD).
//
// Checked against Node's URL class by tests/url (a table of inputs and generated ones).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/error.hpp"
#include "url/percent.hpp"

namespace corvane {

class Url {
public:
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input);

    // The Standard's serialisation and the getters of its URL class.
    [[nodiscard]] std::string const& href() const { return m_href; }
    [[nodiscard]] std::string protocol() const { return m_scheme + ":"; }
    // Host and port ("localhost:8787"); empty when there is no host.
    [[nodiscard]] std::string host() const;
    // The serialised host alone; empty when there is none.
    [[nodiscard]] std::string const& hostname() const { return m_host; }
    [[nodiscard]] std::string const& pathname() const { return m_path; }
    // "?" and the query, empty when the query is absent or empty; `hash` likewise with "#".
    [[nodiscard]] std::string search() const;
    [[nodiscard]] std::string hash() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp (and a blob: URL of one of those);
    // "null" for every other URL, whose origin is opaque.
    [[nodiscard]] std::string origin() const;

    // The parts as stored.
    [[nodiscard]] std::string const& scheme() const { return m_scheme; }
    [[nodiscard]] bool has_host() const { return m_has_host; }
    // None when absent or equal to the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return m_port; }
    // The port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp).
    [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const;
    [[nodiscard]] bool has_opaque_path() const { return m_opaque_path; }
    [[nodiscard]] std::optional<std::string> const& query() const { return m_query; }
    [[nodiscard]] std::optional<std::string> const& fragment() const { return m_fragment; }

    // The path's segments after its leading "/"; none for an opaque path.
    [[nodiscard]] std::optional<std::vector<std::string_view>> path_segments() const;
    // The query's name-value pairs, percent-decoded with "+" as a space, in order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // Same tuple origin (scheme, host, port); an opaque origin is the same as no other.
    [[nodiscard]] bool same_origin(Url const& other) const;

    // The Standard's pathname setter (no effect on an opaque path).
    void set_pathname(std::string_view path);
    // The query replaced by `query` (percent-encoded as the query state does), or removed.
    void set_query(std::optional<std::string_view> query);

    bool operator==(Url const& other) const { return m_href == other.m_href; }

private:
    void serialise();

    std::string m_href;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    bool m_has_host = false;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::string m_path;  // as the pathname getter gives it
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

[[nodiscard]] bool is_special_scheme(std::string_view scheme);
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace corvane
