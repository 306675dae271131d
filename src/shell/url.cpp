/*
 * Splits an address into scheme, user info, host, port, path, query and fragment, normalises the
 * parts and joins them again into one text. Url::parse works by cutting: the fragment first, then
 * the authority, then the query, and what is left is the path. Hosts go through parse_host, which
 * hands number-like ones to parse_ipv4, and paths through normalise_path. The joined text is kept
 * beside the parts, so parse and the setters end in serialise(), which rebuilds it.
 */
#include "shell/url.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace corvane {

namespace {

constexpr std::string_view hex_digits = "0123456789ABCDEF";

// These schemes parse differently: "\" counts as "/", and a missing path becomes "/".
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so escapes already in the input pass through: "%20" does not turn
// into "%2520".
bool needs_encoding(unsigned char c, EncodeSet set) {
    // Controls and non-ASCII bytes are encoded whatever the set: the UTF-8 bytes of "é" become
    // "%C3%A9".
    if (c < 0x20 || c >= 0x7f)
        return true;
    switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}';
    case EncodeSet::Userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
               c == ']' || c == '^' || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    // Read as unsigned: a negative char would make c >> 4 index outside hex_digits. 0xC3 gives 12
    // and 3, hence "%C3".
    for (unsigned char c : text) {
        if (needs_encoding(c, set)) {
            out += '%';
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Applied to a host that is already decoded, so a "%" still there came from a broken escape or
// from "%25"; both are refused.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // Drops the octal marker: "010" is 8, while "08" fails because 8 is no octal digit. A lone
        // "0" is too short for this branch and stays decimal.
        base = 8;
        part.remove_prefix(1);
    }
    // Reached by a bare "0x", which counts as zero.
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // The whole part must be used up, so "12a" is no number; neither is a value beyond 64 bits.
    if (ec != std::errc() || ptr != part.data() + part.size())
        return std::nullopt;
    return value;
}

// Decides whether a host must be read as IPv4. A yes is binding: "example.7" is sent to parse_ipv4
// and refused there instead of passing as a name.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    // The loop also pushes at the end of the text, so there is at least one part, even for an
    // empty host. One trailing dot is ignored.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // Plain digits count even where ipv4_number fails, as for "09"; otherwise such a host would be
    // accepted as a domain name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
    UrlError const bad{"invalid IPv4 address"};
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    if (parts.size() > 4)
        return std::unexpected(bad);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return std::unexpected(bad);
        numbers.push_back(*n);
    }
    // Each part before the last stands for a single byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::unexpected(bad);
    // The last part must stay below 256^(5 - n) for n parts: 2^32 for one part, 256 for four. The
    // check for more than four parts above keeps the subtraction from wrapping.
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i)
        limit *= 256;
    if (numbers.back() >= limit)
        return std::unexpected(bad);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t shift = 1;
        for (std::size_t k = 0; k < 3 - i; ++k)
            shift *= 256;
        address += numbers[i] * shift;
    }
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
                       address & 0xff);
}

// Bracketed literals, hosts of non-special schemes and domain names each take their own branch.
// Percent-decoding is done for domain names alone: "ex%61mple" becomes "example" under https but
// stays as written under another scheme.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        // Three characters at the least, so that something stands between the brackets.
        if (!input.ends_with(']') || input.size() < 3)
            return std::unexpected(UrlError{"invalid IPv6 address"});
        std::string out = "[";
        for (char c : input.substr(1, input.size() - 2)) {
            if (!(hex_value(c) >= 0 || c == ':' || c == '.'))
                return std::unexpected(UrlError{"invalid IPv6 address"});
            out += lower(c);
        }
        out += ']';
        return out;
    }
    if (!special) {
        // Such a host keeps its letter case and may be empty.
        for (unsigned char c : input)
            if (forbidden_host_char(c))
                return std::unexpected(UrlError{"invalid domain character"});
        std::string out;
        append_encoded(out, input, EncodeSet::C0);
        return out;
    }
    if (input.empty())
        return std::unexpected(UrlError{"empty host"});
    // Decoding comes before the checks, so that an encoded "/" or "@" meets the same test as a
    // plain one.
    std::string domain = percent_decode(input, false);
    for (char& c : domain) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80)
            return std::unexpected(UrlError{"invalid international domain name"});
        if (forbidden_domain_char(u))
            return std::unexpected(UrlError{"invalid domain character"});
        c = lower(c);
    }
    if (domain.empty())
        return std::unexpected(UrlError{"empty host"});
    if (ends_in_number(domain))
        return parse_ipv4(domain);
    return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Dots count in their encoded form too, in either letter case; otherwise "%2e%2e" would stay in
// the path as an ordinary segment.
bool is_double_dot(std::string_view s) {
    if (s == "..")
        return true;
    std::string low;
    for (char c : s)
        low += lower(c);
    return low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// Resolves dot segments while it splits, with `segments` holding the path so far. "/a/b/../c"
// pushes a and b, pops b and ends as "/a/c"; a ".." at the root has nothing to pop.
std::string normalise_path(std::string_view raw, bool special) {
    std::vector<std::string> segments;
    // `raw` begins with "/" (or is empty); split after it.
    std::string_view rest = raw.empty() ? raw : raw.substr(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        bool sep = i == rest.size() || rest[i] == '/' || (special && rest[i] == '\\');
        if (!sep)
            continue;
        auto seg = rest.substr(start, i - start);
        bool last = i == rest.size();
        if (is_double_dot(seg)) {
            if (!segments.empty())
                segments.pop_back();
            // The empty segment keeps the closing slash: "/a/b/.." becomes "/a/", not "/a".
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last)
                segments.emplace_back();
        } else {
            std::string encoded;
            // Encoded after the split, so the separators survive while a "?" or "#" inside a
            // segment becomes "%3F" or "%23".
            append_encoded(encoded, seg, EncodeSet::Path);
            segments.push_back(std::move(encoded));
        }
        start = i + 1;
    }
    std::string out;
    for (auto const& seg : segments) {
        out += '/';
        out += seg;
    }
    if (out.empty() && (special || !raw.empty()))
        out.push_back('/');
    return out;
}

} // namespace

// "file" counts as special elsewhere, yet has no port here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// Decodes in a single pass: "%2541" gives "%41", not "A". An incomplete or malformed escape such
// as "%4" or "%zz" is kept as text. The result can hold any byte, NUL included.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::expected<Url, UrlError> Url::parse(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    // Tabs and line breaks vanish wherever they stand, so an address broken over two lines is
    // joined. `text` owns the characters that the views below point into and must not change after
    // this.
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    if (text.size() > 0xffffffffu)
        return std::unexpected(UrlError{"URLs more than 4 GB are not supported"});

    UrlError const relative{"relative URL without a base"};
    // A scheme begins with a letter, so empty text, "/path" and "1a:b" all count as relative.
    if (text.empty() || !is_alpha(text[0]))
        return std::unexpected(relative);
    std::size_t colon = 1;
    while (colon < text.size() &&
           (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' || text[colon] == '-' ||
            text[colon] == '.'))
        ++colon;
    // The scan stops at the first character a scheme cannot hold: "a/b:c" stops at "/" and is
    // relative, while "host:80" is read as scheme "host".
    if (colon >= text.size() || text[colon] != ':')
        return std::unexpected(relative);

    Url url;
    for (std::size_t i = 0; i < colon; ++i)
        url.m_scheme += lower(text[i]);
    bool const special = is_special(url.m_scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // Fragment and query first: they end the address's other parts.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string fragment;
        append_encoded(fragment, rest.substr(hash + 1), EncodeSet::Fragment);
        url.m_fragment = std::move(fragment);
        rest = rest.substr(0, hash);
    }
    std::string_view query_text;
    bool has_query = false;
    // Cuts at the first "?"; later ones belong to the query. The flag tells an empty query ("h?")
    // from none ("h").
    auto split_query = [&](std::string_view& part) {
        if (auto q = part.find('?'); q != std::string_view::npos) {
            query_text = part.substr(q + 1);
            has_query = true;
            part = part.substr(0, q);
        }
    };

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string_view authority;
    bool has_authority = false;
    if (special && url.m_scheme != "file") {
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?')
            ++end;
        authority = rest.substr(0, end);
        rest = rest.substr(end);
    }
    split_query(rest);

    if (has_authority) {
        url.m_has_host = true;
        std::string_view hostport = authority;
        // The last "@" separates, so "a@b@h" has host "h" and its first "@" is stored as "%40" in
        // the user info.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            append_encoded(url.m_userinfo, authority.substr(0, at), EncodeSet::Userinfo);
            hostport = authority.substr(at + 1);
        }
        std::string_view host = hostport;
        std::string_view port;
        bool has_port = false;
        // An IPv6 literal has colons of its own, so the port is looked for after the "]":
        // "[::1]:80" gives "[::1]" and "80".
        if (hostport.starts_with('[')) {
            auto close = hostport.find(']');
            if (close == std::string_view::npos)
                return std::unexpected(UrlError{"invalid IPv6 address"});
            host = hostport.substr(0, close + 1);
            auto after = hostport.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':')
                    return std::unexpected(UrlError{"invalid IPv6 address"});
                port = after.substr(1);
                has_port = true;
            }
        } else if (auto c = hostport.rfind(':'); c != std::string_view::npos) {
            host = hostport.substr(0, c);
            port = hostport.substr(c + 1);
            has_port = true;
        }
        if (url.m_scheme == "file") {
            // A file address takes no port; a bare ":" after the host is let through.
            if (has_port && !port.empty())
                return std::unexpected(UrlError{"invalid port number"});
            if (!host.empty()) {
                auto parsed = parse_host(host, true);
                if (!parsed)
                    return std::unexpected(parsed.error());
                url.m_host = *parsed == "localhost" ? std::string() : *parsed;
            }
        } else {
            auto parsed = parse_host(host, special);
            if (!parsed)
                return std::unexpected(parsed.error());
            url.m_host = std::move(*parsed);
            if (!url.m_userinfo.empty() || has_port) {
                if (special && url.m_host.empty())
                    return std::unexpected(UrlError{"empty host"});
            }
        }
        if (has_port && !port.empty()) {
            // Tested first because from_chars stops at a non-digit without an error and would read
            // "80x" as 80.
            if (!std::all_of(port.begin(), port.end(), is_digit))
                return std::unexpected(UrlError{"invalid port number"});
            unsigned long value = 0;
            auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            // The range must hold before the cast: 65616 would wrap to 80.
            if (ec != std::errc() || value > 65535)
                return std::unexpected(UrlError{"invalid port number"});
            if (default_port(url.m_scheme) != static_cast<std::uint16_t>(value))
                url.m_port = static_cast<std::uint16_t>(value);
        }
        url.m_path = normalise_path(rest, special);
    } else if (special) {
        // "file:" without "//": the rest is the path.
        std::string raw(rest);
        if (!raw.starts_with('/') && !raw.starts_with('\\'))
            raw.insert(raw.begin(), '/');
        url.m_has_host = true;
        url.m_path = normalise_path(raw, true);
    } else if (rest.starts_with('/')) {
        url.m_path = normalise_path(rest, false);
    } else {
        // An address such as "mailto:a@b" has no segments: the rest is kept in one piece, and dots
        // in it mean nothing.
        url.m_opaque_path = true;
        append_encoded(url.m_path, rest, EncodeSet::C0);
    }
    if (has_query) {
        std::string query;
        append_encoded(query, query_text, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        url.m_query = std::move(query);
    }
    // Comes last, since the text is built from all the parts set above.
    url.serialise();
    return url;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (m_port)
        return m_port;
    return default_port(m_scheme);
}

// The views point into m_path and are still percent-encoded; they go stale once set_path runs or
// the Url is gone. "/a/" gives "a" and an empty segment.
std::optional<std::vector<std::string_view>> Url::path_segments() const {
    if (m_opaque_path || !m_path.starts_with('/'))
        return std::nullopt;
    std::vector<std::string_view> out;
    std::string_view rest = std::string_view(m_path).substr(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i)
        if (i == rest.size() || rest[i] == '/') {
            out.push_back(rest.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Splits before it decodes, so a "%26" inside a value does not begin a new pair. "a=1&&b" gives
// (a, 1) and (b, empty), and "a=b=c" is cut at its first "=".
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!m_query)
        return out;
    std::string_view rest = *m_query;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i != rest.size() && rest[i] != '&')
            continue;
        auto pair = rest.substr(start, i - start);
        start = i + 1;
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        // Without a "=", eq is npos and the whole pair becomes the name.
        auto name = pair.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        out.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    return out;
}

// User info is left out, and a default port is already missing from m_port.
std::string Url::origin() const {
    std::string out = m_scheme + "://" + m_host;
    if (m_port)
        out += fmt::format(":{}", *m_port);
    return out;
}

// Compares the ports in effect, so a missing port equals the scheme's default.
bool Url::same_origin(Url const& other) const {
    return m_scheme == other.m_scheme && m_host == other.m_host &&
           port_or_known_default() == other.port_or_known_default();
}

// A "?" or "#" in `path` is encoded, so it cannot begin a query or a fragment.
void Url::set_path(std::string_view path) {
    std::string raw(path);
    if (!raw.starts_with('/'))
        raw.insert(raw.begin(), '/');
    m_opaque_path = false;
    m_path = normalise_path(raw, is_special(m_scheme));
    serialise();
}

// No value removes the query together with its "?", while an empty one leaves a bare "?". "&", "="
// and "%" stay as given, so the caller encodes them inside names and values.
void Url::set_query(std::optional<std::string_view> query) {
    if (query) {
        std::string encoded;
        append_encoded(encoded, *query, is_special(m_scheme) ? EncodeSet::SpecialQuery : EncodeSet::Query);
        m_query = std::move(encoded);
    } else {
        m_query.reset();
    }
    serialise();
}

// The parts are stored encoded, so joining adds delimiters and nothing else. m_text is a cached
// copy: code that changes a part must call this afterwards.
void Url::serialise() {
    m_text = m_scheme + ":";
    if (m_has_host) {
        m_text += "//";
        if (!m_userinfo.empty())
            m_text += m_userinfo + "@";
        m_text += m_host;
        if (m_port)
            m_text += fmt::format(":{}", *m_port);
    }
    m_text += m_path;
    if (m_query)
        m_text += "?" + *m_query;
    if (m_fragment)
        m_text += "#" + *m_fragment;
}

} // namespace corvane
