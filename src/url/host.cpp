/*
 * Turns the host text of a URL into its serialised form, or into the UrlError that says why it is
 * refused. parse_host chooses the path: bracketed text goes to the IPv6 parser, opaque hosts are
 * checked and encoded, and the rest is decoded, lower-cased and checked as a domain. A domain
 * whose last label is a number must then parse as IPv4 and never falls back to being a name. The
 * checks on a domain run after percent-decoding, so an escaped byte is judged like a plain one. No
 * state is kept between calls.
 */
#include "url/host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "json/ascii.hpp"
#include "json/hex.hpp"
#include "url/percent.hpp"

namespace corvane::url_detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
using json::hex_value;

bool forbidden_host_byte(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Opaque hosts may keep a '%', domains may not: one left after decoding comes from a malformed or
// doubled escape, as "%2541" decodes to "%41".
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f; }

// The result is never empty, so callers may use back(): "" gives one empty part and "a." gives "a"
// and "". The parts are views, valid only while the text lives.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the final part is closed too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal, or octal after a leading "0". Large
// values saturate: any value past 2^32 fails the address the same way.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // "0x" alone leaves no digits and reads as 0. A single "0" stays decimal, and "08" fails
    // because 8 is not an octal digit.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    constexpr std::uint64_t ceiling = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char const c : part) {
        int const digit = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // A value below 2^40 times 16 plus 15 stays below 2^44, so the step cannot overflow 64
        // bits. The digit check comes first, so a bad digit after a huge number is still refused.
        value = value >= ceiling ? ceiling : value * static_cast<std::uint64_t>(radix) + static_cast<unsigned>(digit);
    }
    return value;
}

// Whether a domain is meant as an IPv4 address: its last label (a trailing empty one aside) is a
// number.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view const last = parts.back();
    bool all_digits = !last.empty();
    for (char const c : last) all_digits = all_digits && is_digit(c);
    return all_digits || ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view domain) {
    UrlError const bad{UrlError::Kind::InvalidIpv4};
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(bad);
    std::vector<std::uint64_t> numbers;
    for (auto const part : parts) {
        auto const n = ipv4_number(part);
        if (!n) return std::unexpected(bad);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(bad);
    // The last number fills all the bytes the others leave: below 256 with four parts, below 2^32
    // with one. "1.256" has two parts, so 256 is under 2^24 and the address is 1.0.1.0.
    std::uint64_t const limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(bad);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xff);
    }
    return out;
}

// The Standard's IPv6 parser over the text between the brackets, then its serialiser (the first
// longest run of two or more zero pieces written as "::").
std::expected<std::string, UrlError> parse_ipv6(std::string_view input) {
    UrlError const bad{UrlError::Kind::InvalidIpv6};
    std::array<std::uint16_t, 8> address{};
    // `piece` is the index of the next piece to fill. `compress` is the index just after the zero
    // piece that "::" stands for at the least.
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Gives -1 past the end. The unsigned cast keeps bytes from 0x80 up from turning negative and
    // looking like the end.
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::unexpected(bad);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::unexpected(bad);
        if (at(p) == ':') {
            if (compress) return std::unexpected(bad);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Four hex digits at most keep the value within 16 bits. A fifth digit is refused below,
        // being neither a colon nor the end.
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::unexpected(bad);
            // The digits just read as hexadecimal begin a dotted IPv4 tail, so they are read again
            // as decimal. The tail fills two pieces, hence the limit of 6.
            p -= length;
            if (piece > 6) return std::unexpected(bad);
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> part;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::unexpected(bad);
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::unexpected(bad);
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    unsigned const digit = static_cast<unsigned>(at(p) - '0');
                    if (!part) part = digit;
                    else if (*part == 0) return std::unexpected(bad);
                    else part = *part * 10 + digit;
                    if (*part > 255) return std::unexpected(bad);
                    ++p;
                }
                // Two numbers share a piece: 1.2 gives 1 * 0x100 + 2 = 0x102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::unexpected(bad);
            break;
        }
        if (at(p) == ':') {
            ++p;
            // Refuses a single colon at the end, as in "1:".
            if (at(p) == -1) return std::unexpected(bad);
        } else if (at(p) != -1) {
            return std::unexpected(bad);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first so that overlapping ranges stay
        // intact. "1::2:3" has compress 2 and piece 4, so indexes 3 and 2 swap with 7 and 6,
        // leaving zeros between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::unexpected(bad);
    }

    // The first longest run of zero pieces, when it is longer than one.
    std::optional<std::size_t> run_start;
    // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
    // the first of equal runs.
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (run_start == i) {
            // After an earlier piece one colon is already written, so a second completes the "::".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned const digit = (address[i] >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit is always written, so a zero piece
            // gives "0".
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            out += digits[digit];
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

}  // namespace

std::expected<std::string, UrlError> parse_host(std::string_view input, HostKind kind) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return std::unexpected(UrlError{UrlError::Kind::InvalidIpv6});
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (kind == HostKind::Opaque) {
        for (char const c : input)
            if (forbidden_host_byte(static_cast<unsigned char>(c)))
                return std::unexpected(UrlError{UrlError::Kind::InvalidDomainCharacter});
        std::string out;
        // '%' is not in this set, so escapes already in the text stay as they are. An empty opaque
        // host is returned as an empty string, not an error.
        percent_encode(out, input, EncodeSet::C0Control);
        return out;
    }
    std::string domain = percent_decode(input);
    // Domain to ASCII: for an ASCII domain without "xn--" labels it is lower-casing; anything else
    // needs IDNA processing, which this parser does not do.
    for (char const c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(UrlError{UrlError::Kind::InternationalDomain});
    // Must come before the label check, so that "XN--" is recognised as well.
    for (char& c : domain) c = json::ascii_lower(c);
    for (auto const label : split_dots(domain))
        if (label.starts_with("xn--")) return std::unexpected(UrlError{UrlError::Kind::InternationalDomain});
    if (domain.empty()) return std::unexpected(UrlError{UrlError::Kind::EmptyHost});
    for (char const c : domain)
        if (forbidden_domain_byte(static_cast<unsigned char>(c)))
            return std::unexpected(UrlError{UrlError::Kind::InvalidDomainCharacter});
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

}  // namespace corvane::url_detail
