/*
 * Turns text into a normalised Url in one forward walk and rebuilds its href whenever a part
 * changes. Url::parse trims the input, reads the scheme, then branches by scheme and slashes into
 * authority, path or opaque path; the helpers share one Cursor, and each leaves it where the next
 * has to start. Path segments are gathered in a vector so that dot segments can remove earlier
 * ones, and are joined at the end. The getters derive their results from the stored parts, which
 * are already percent-encoded. parse and both setters finish with serialise(), since href() and
 * operator== read only the cached string.
 */
#include "url/url.hpp"

#include <cstddef>
#include <limits>

#include "json/ascii.hpp"
#include "url/host.hpp"

namespace corvane {

// A kind that matches no case gets the generic text after the switch.
std::string_view UrlError::message() const {
    switch (kind) {
    case Kind::RelativeWithoutBase: return "relative URL without a base";
    case Kind::EmptyHost: return "empty host";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::InvalidIpv4: return "invalid IPv4 address";
    case Kind::InvalidIpv6: return "invalid IPv6 address";
    case Kind::InvalidDomainCharacter: return "invalid domain character";
    case Kind::InternationalDomain: return "invalid international domain name";
    case Kind::TooLong: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

// The comparison is exact, so the scheme must already be lower case, as parse() stores it. A
// special scheme makes "\" count as a slash, selects the stricter query set and, "file" aside,
// requires a host.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is special yet has no default port, so it gives nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {

using url_detail::HostKind;
using url_detail::parse_host;

// Lies outside 0 to 255, so no input byte, NUL included, can be taken for the end.
constexpr int end_of_input = -1;

// Takes an int so that `end_of_input` can be passed in; it fails both tests, which is what stops
// the scheme loop in parse() at the end of the text.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The input as the parser walks it; `c()` is the byte at the cursor, `end_of_input` past the end.
struct Cursor {
    // A view only: the string it refers to must outlive the cursor. parse() and set_pathname()
    // keep that string in a local.
    std::string_view text;
    std::size_t pos = 0;

    // The cast matters: where char is signed, byte 0xFF would otherwise read as -1 and end the
    // input early.
    [[nodiscard]] int c() const { return pos < text.size() ? static_cast<unsigned char>(text[pos]) : end_of_input; }
    // Looks one byte ahead without moving, to tell "//" from a single "/".
    [[nodiscard]] int next() const {
        return pos + 1 < text.size() ? static_cast<unsigned char>(text[pos + 1]) : end_of_input;
    }
};

// What the path ends at: the query, the fragment or the end of the input.
enum class PathEnd : std::uint8_t { Input, Query, Fragment };

// `special` makes "\" a separator; `file` turns on the drive letter rules.
struct PathRules {
    bool special = false;
    bool file = false;
    // A setter's input: "?" and "#" are part of the path.
    bool whole_input = false;
};

// Accepts both "C:" and "C|". parse_path() rewrites the second to the first when storing it, which
// is why shorten() tests for ":" alone.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// The escaped spelling counts too, in either case, so "/a/%2E/b" gives "/a/b".
bool is_single_dot(std::string_view s) { return s == "." || json::equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || json::equals_ignoring_ascii_case(s, ".%2e") || json::equals_ignoring_ascii_case(s, "%2e.") ||
           json::equals_ignoring_ascii_case(s, "%2e%2e");
}

// Applies one ".." to the segments read so far.
void shorten(std::vector<std::string>& segments, bool file) {
    // A file URL keeps its drive letter: "file:///C:/.." stays at "C:".
    if (file && segments.size() == 1 && segments[0].size() == 2 && is_alpha(static_cast<unsigned char>(segments[0][0])) &&
        segments[0][1] == ':')
        return;
    // At the root there is nothing to remove, so "/../a" gives "/a".
    if (!segments.empty()) segments.pop_back();
}

// The path state: segments up to the end of the path, with dot segments applied. `buffer` is a
// first segment already read (a file URL's drive letter in the host's place).
PathEnd parse_path(Cursor& cur, std::vector<std::string>& segments, PathRules rules, std::string buffer = {}) {
    for (;;) {
        int const c = cur.c();
        bool const slash = c == '/' || (rules.special && c == '\\');
        bool const query = !rules.whole_input && c == '?';
        bool const fragment = !rules.whole_input && c == '#';
        if (!(c == end_of_input || slash || query || fragment)) {
            // Encoding byte by byte as the segment grows means the dot and drive letter tests
            // below see the encoded text.
            percent_encode(buffer, cur.text.substr(cur.pos, 1), EncodeSet::Path);
            ++cur.pos;
            continue;
        }
        // Only a finished segment is tested, so "..a" is an ordinary name.
        if (is_double_dot(buffer)) {
            shorten(segments, rules.file);
            // A dot segment that ends the path leaves an empty segment, which keeps the trailing
            // slash: "/a/b/.." becomes "a", "" and so "/a/", whereas "/a/../b" is just "/b".
            if (!slash) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
        } else {
            if (rules.file && segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            segments.push_back(std::move(buffer));
        }
        // The buffer may just have been moved from, which leaves its content unspecified; clearing
        // makes it usable for the next segment.
        buffer.clear();
        if (c == end_of_input) return PathEnd::Input;
        // Steps over the delimiter, so after Query or Fragment the cursor is on the first byte of
        // that part.
        ++cur.pos;
        if (query) return PathEnd::Query;
        if (fragment) return PathEnd::Fragment;
    }
}

// The path start state of a special URL: one leading slash belongs to it.
PathEnd parse_special_path(Cursor& cur, std::vector<std::string>& segments, PathRules rules) {
    if (cur.c() == '/' || cur.c() == '\\') ++cur.pos;
    return parse_path(cur, segments, rules);
}

// The parts as Url stores them: userinfo percent-encoded, host as parse_host() returned it, `port`
// empty when absent or the scheme's default.
struct Authority {
    std::string username;
    std::string password;
    std::string host;
    std::optional<std::uint16_t> port;
};

// The authority state, the host state and the port state: userinfo up to the last "@", the host up
// to the first ":" outside brackets, then the port.
std::expected<Authority, UrlError> parse_authority(Cursor& cur, std::string_view scheme, bool special) {
    std::size_t const start = cur.pos;
    // The delimiter is not consumed, because the caller decides by it whether a path, a query or a
    // fragment follows.
    while (cur.c() != end_of_input && cur.c() != '/' && cur.c() != '?' && cur.c() != '#' &&
           !(special && cur.c() == '\\'))
        ++cur.pos;
    std::string_view const authority = cur.text.substr(start, cur.pos - start);

    Authority out;
    std::string_view host_port = authority;
    // The last "@" splits, so in "a@b@c" the host is "c" and the userinfo is "a@b".
    if (auto const at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view const userinfo = authority.substr(0, at);
        // The first ":" splits, so a password may itself contain ":". Without one, substr(0, npos)
        // takes the whole userinfo as the username.
        auto const colon = userinfo.find(':');
        percent_encode(out.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos)
            percent_encode(out.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
        host_port = authority.substr(at + 1);
        if (host_port.empty()) return std::unexpected(UrlError{UrlError::Kind::EmptyHost});
    }

    std::string_view host = host_port;
    std::optional<std::string_view> port;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        char const c = host_port[i];
        // In "[::1]:80" the colons at 1 and 2 are inside brackets; the one at 5 splits it into
        // "[::1]" and "80".
        if (c == ':' && !inside_brackets) {
            host = host_port.substr(0, i);
            port = host_port.substr(i + 1);
            break;
        }
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
    }
    if (host.empty() && (special || port)) return std::unexpected(UrlError{UrlError::Kind::EmptyHost});
    auto parsed = parse_host(host, special ? HostKind::Special : HostKind::Opaque);
    if (!parsed) return std::unexpected(parsed.error());
    out.host = std::move(*parsed);

    // A ":" with nothing after it is accepted and means no port.
    if (port && !port->empty()) {
        std::uint32_t value = 0;
        for (char const c : *port) {
            if (!is_digit(static_cast<unsigned char>(c))) return std::unexpected(UrlError{UrlError::Kind::InvalidPort});
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so `value` is at most 65535 before the next multiplication
            // and cannot wrap, however many digits follow. Leading zeros are harmless: "00080" is
            // 80.
            if (value > std::numeric_limits<std::uint16_t>::max())
                return std::unexpected(UrlError{UrlError::Kind::InvalidPort});
        }
        // An empty optional differs from any number, so a scheme without a default keeps every
        // port. For https, 443 is dropped and 444 is stored.
        if (default_port(scheme) != value) out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

// No segments give "", one empty segment gives "/", and "a", "" gives "/a/".
std::string join_path(std::vector<std::string> const& segments) {
    std::string out;
    for (auto const& segment : segments) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string without_tabs_and_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char const c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    if (input.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(UrlError{UrlError::Kind::TooLong});
    // Tabs and line breaks vanish anywhere, even inside the scheme. From here on positions refer
    // to `text`, not to `input`.
    std::string const text = without_tabs_and_newlines(input);
    Cursor cur{text};

    // The scheme: a letter, then letters, digits, "+", "-" and "."; then ":".
    UrlError const relative{UrlError::Kind::RelativeWithoutBase};
    if (!is_alpha(cur.c())) return std::unexpected(relative);
    while (is_alpha(cur.c()) || is_digit(cur.c()) || cur.c() == '+' || cur.c() == '-' || cur.c() == '.') ++cur.pos;
    // "example.com/a" stops at "/" and fails here, whereas "localhost:8787" passes, with
    // "localhost" as its scheme and "8787" as an opaque path.
    if (cur.c() != ':') return std::unexpected(relative);
    Url url;
    for (std::size_t i = 0; i < cur.pos; ++i) url.m_scheme += json::ascii_lower(text[i]);
    ++cur.pos;
    bool const special = is_special_scheme(url.m_scheme);
    bool const file = url.m_scheme == "file";
    PathRules const rules{special, file, false};

    std::vector<std::string> segments;
    PathEnd end = PathEnd::Input;
    // Shared by the two branches that allow userinfo and a port; file URLs read their host
    // separately. It moves `cur` up to the delimiter after the authority.
    auto take_authority = [&]() -> std::expected<void, UrlError> {
        auto authority = parse_authority(cur, url.m_scheme, special);
        if (!authority) return std::unexpected(authority.error());
        url.m_has_host = true;
        url.m_username = std::move(authority->username);
        url.m_password = std::move(authority->password);
        url.m_host = std::move(authority->host);
        url.m_port = authority->port;
        return {};
    };
    auto is_slash = [](int c) { return c == '/' || c == '\\'; };

    if (file) {
        // A file URL always has a host, empty unless named; "localhost" is the empty host too.
        url.m_has_host = true;
        if (is_slash(cur.c()) && is_slash(cur.next())) {
            cur.pos += 2;
            std::size_t const start = cur.pos;
            while (cur.c() != end_of_input && !is_slash(cur.c()) && cur.c() != '?' && cur.c() != '#') ++cur.pos;
            // Nothing is split off at "@" or ":" here; the whole run goes to parse_host().
            std::string_view const host = std::string_view(text).substr(start, cur.pos - start);
            if (is_windows_drive_letter(host)) {
                // "file://C:/x": the drive letter is the path's first segment, not a host.
                end = parse_path(cur, segments, rules, std::string(host));
            } else {
                if (!host.empty()) {
                    auto parsed = parse_host(host, HostKind::Special);
                    if (!parsed) return std::unexpected(parsed.error());
                    if (*parsed != "localhost") url.m_host = std::move(*parsed);
                }
                end = parse_special_path(cur, segments, rules);
            }
        } else {
            // "file:/a" and "file:a" both give the path "/a".
            if (is_slash(cur.c())) ++cur.pos;
            end = parse_path(cur, segments, rules);
        }
    } else if (special) {
        while (is_slash(cur.c())) ++cur.pos;
        if (auto taken = take_authority(); !taken) return std::unexpected(taken.error());
        end = parse_special_path(cur, segments, rules);
    } else if (cur.c() == '/' && cur.next() == '/') {
        cur.pos += 2;
        if (auto taken = take_authority(); !taken) return std::unexpected(taken.error());
        if (cur.c() == '?' || cur.c() == '#') {
            end = cur.c() == '?' ? PathEnd::Query : PathEnd::Fragment;
            ++cur.pos;
        } else if (cur.c() == '/') {
            ++cur.pos;
            end = parse_path(cur, segments, rules);
        }
    } else if (cur.c() == '/') {
        ++cur.pos;
        end = parse_path(cur, segments, rules);
    } else {
        // An opaque path ("mailto:someone@example.com"): kept as written, control bytes encoded.
        url.m_opaque_path = true;
        std::size_t const start = cur.pos;
        while (cur.c() != end_of_input && cur.c() != '?' && cur.c() != '#') ++cur.pos;
        percent_encode(url.m_path, std::string_view(text).substr(start, cur.pos - start), EncodeSet::C0Control);
        if (cur.c() != end_of_input) {
            end = cur.c() == '?' ? PathEnd::Query : PathEnd::Fragment;
            ++cur.pos;
        }
    }
    if (!url.m_opaque_path) url.m_path = join_path(segments);

    // At the end of the input `cur.pos` equals the size, for which substr() gives an empty view.
    std::string_view rest = std::string_view(text).substr(cur.pos);
    if (end == PathEnd::Query) {
        auto const hash = rest.find('#');
        url.m_query.emplace();
        percent_encode(*url.m_query, rest.substr(0, hash), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        if (hash == std::string_view::npos) rest = {};
        else rest.remove_prefix(hash);
        // Decided while `rest` still holds its "#", so "?a#" gets an empty fragment and "?a" gets
        // none.
        end = rest.empty() ? PathEnd::Input : PathEnd::Fragment;
        if (!rest.empty()) rest.remove_prefix(1);
    }
    if (end == PathEnd::Fragment) {
        url.m_fragment.emplace();
        percent_encode(*url.m_fragment, rest, EncodeSet::Fragment);
    }
    url.serialise();
    return url;
}

std::string Url::host() const {
    // The port shows only when it is not the scheme's default, because parse() stores no other.
    if (!m_has_host) return {};
    if (!m_port) return m_host;
    return m_host + ":" + std::to_string(*m_port);
}

std::string Url::search() const { return m_query && !m_query->empty() ? "?" + *m_query : std::string(); }

std::string Url::hash() const { return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string(); }

std::string Url::origin() const {
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" || m_scheme == "ftp")
        return m_scheme + "://" + host();
    if (m_scheme == "blob") {
        // A blob URL carries the origin of the URL in its path, when that is a web URL.
        if (auto inner = Url::parse(m_path); inner && (inner->m_scheme == "http" || inner->m_scheme == "https"))
            return inner->origin();
    }
    return "null";
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (m_port) return m_port;
    return default_port(m_scheme);
}

// The views point into m_path and are invalid once the path changes or the Url is destroyed.
// Segments stay percent-encoded; "/a/" gives "a" and "", and an empty path gives nullopt.
std::optional<std::vector<std::string_view>> Url::path_segments() const {
    if (m_opaque_path || !m_path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> out;
    std::string_view const rest = std::string_view(m_path).substr(1);
    std::size_t start = 0;
    // Running to `i == size` closes the last segment without a separate step after the loop.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/') {
            out.push_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!m_query) return out;
    std::string_view const rest = *m_query;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i != rest.size() && rest[i] != '&') continue;
        std::string_view const pair = rest.substr(start, i - start);
        start = i + 1;
        // Empty pieces are skipped: "a=1&&b" gives ("a", "1") and ("b", "").
        if (pair.empty()) continue;
        auto const eq = pair.find('=');
        std::string_view const name = pair.substr(0, eq);
        std::string_view const value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // Decoding comes after splitting, so an escaped "%26" or "%3D" ends up inside a name or
        // value and does not separate.
        out.emplace_back(percent_decode(name, PlusAs::Space), percent_decode(value, PlusAs::Space));
    }
    return out;
}

bool Url::same_origin(Url const& other) const {
    std::string const mine = origin();
    // An opaque origin fails even against itself, so two equal file URLs are not of the same
    // origin.
    return mine != "null" && mine == other.origin();
}

void Url::set_pathname(std::string_view path) {
    if (m_opaque_path) return;
    std::string const text = without_tabs_and_newlines(path);
    Cursor cur{text};
    bool const special = is_special_scheme(m_scheme);
    PathRules const rules{special, m_scheme == "file", true};
    std::vector<std::string> segments;
    if (special) {
        (void)parse_special_path(cur, segments, rules);
    } else if (cur.c() != end_of_input) {
        if (cur.c() == '/') ++cur.pos;
        (void)parse_path(cur, segments, rules);
    } else if (!m_has_host) {
        // Without a host an empty path would serialise as "s:", which reads back as an opaque
        // path; the empty segment makes it "s:/".
        segments.emplace_back();
    }
    m_path = join_path(segments);
    serialise();
}

void Url::set_query(std::optional<std::string_view> query) {
    if (query) {
        // An empty query is not the same as none: it leaves a "?" in href(), though search() gives
        // "" for both.
        m_query.emplace();
        percent_encode(*m_query, without_tabs_and_newlines(*query),
                       is_special_scheme(m_scheme) ? EncodeSet::SpecialQuery : EncodeSet::Query);
    } else {
        m_query.reset();
    }
    serialise();
}

// Must run after every change to a part. It only joins, since the parts were encoded when stored.
void Url::serialise() {
    m_href = m_scheme + ":";
    if (m_has_host) {
        m_href += "//";
        if (!m_username.empty() || !m_password.empty()) {
            m_href += m_username;
            if (!m_password.empty()) m_href += ":" + m_password;
            m_href += '@';
        }
        m_href += host();
    } else if (!m_opaque_path && m_path.starts_with("//")) {
        // "s:/.//p": without the "/." the empty first segment would read back as a host.
        m_href += "/.";
    }
    m_href += m_path;
    if (m_query) m_href += "?" + *m_query;
    if (m_fragment) m_href += "#" + *m_fragment;
}

}  // namespace corvane
