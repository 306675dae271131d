#include "json/writer.hpp"

#include "json/text_reader.hpp"
#include "json/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

std::size_t format_f64(double value, char* buffer) {
    if (!std::isfinite(value)) {
        std::memcpy(buffer, "null", 4);
        return 4;
    }
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    char const* p = sci;
    char const* end = res.ptr;
    char* out = buffer;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    // Digits without the point, then the exponent.
    char digits[24];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.')
            digits[n++] = *p;
        ++p;
    }
    int exponent = 0;
    if (p < end) {
        ++p;  // 'e'
        bool negative = *p == '-';
        ++p;  // sign
        while (p < end)
            exponent = exponent * 10 + (*p++ - '0');
        if (negative)
            exponent = -exponent;
    }
    int const point = exponent + 1;  // digits before the decimal point
    if (exponent >= 0 && exponent <= 15) {
        if (n <= point) {
            std::memcpy(out, digits, n);
            out += n;
            for (int i = n; i < point; ++i)
                *out++ = '0';
            *out++ = '.';
            *out++ = '0';
        } else {
            std::memcpy(out, digits, point);
            out += point;
            *out++ = '.';
            std::memcpy(out, digits + point, n - point);
            out += n - point;
        }
    } else if (exponent < 0 && exponent >= -5) {
        *out++ = '0';
        *out++ = '.';
        for (int i = 0; i < -point; ++i)
            *out++ = '0';
        std::memcpy(out, digits, n);
        out += n;
    } else {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, n - 1);
            out += n - 1;
        }
        *out++ = 'e';
        auto r = std::to_chars(out, out + 8, exponent);
        out = r.ptr;
    }
    return static_cast<std::size_t>(out - buffer);
}

void Writer::u64(std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    m_out.append(buf, res.ptr);
}

void Writer::i64(std::int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    m_out.append(buf, res.ptr);
}

void Writer::f64(double value) {
    char buf[40];
    m_out.append(buf, format_f64(value, buf));
}

namespace {

// 0: byte as is; otherwise the letter of its short escape, or 'u'.
constexpr auto escape_table = [] {
    struct Table {
        char code[256];
    } t{};
    for (int c = 0; c < 0x20; ++c)
        t.code[c] = 'u';
    t.code['\b'] = 'b';
    t.code['\f'] = 'f';
    t.code['\n'] = 'n';
    t.code['\r'] = 'r';
    t.code['\t'] = 't';
    t.code['"'] = '"';
    t.code['\\'] = '\\';
    return t;
}();

// The first byte at or after `p` that needs an escape ('"', '\\' or a control character), or
// `end`: long texts are mostly plain, so they are scanned 16 bytes at a time. `high` is set when a
// byte from 0x80 up may have been passed (a block with one counts whole), so that only such text
// needs its UTF-8 checked.
char const* next_to_escape(char const* p, char const* end, bool& high) {
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const control = _mm_set1_epi8(0x1f);
    __m128i seen = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        seen = _mm_or_si128(seen, v);
        // v <= 0x1f (unsigned) exactly when max(v, 0x1f) == 0x1f.
        __m128i const hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        unsigned const mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) {
            high = high || _mm_movemask_epi8(seen) != 0;
            return p + __builtin_ctz(mask);
        }
        p += 16;
    }
    high = high || _mm_movemask_epi8(seen) != 0;
#endif
    unsigned char any = 0;
    while (p < end && escape_table.code[static_cast<unsigned char>(*p)] == 0)
        any |= static_cast<unsigned char>(*p++);
    high = high || any >= 0x80;
    return p;
}

// `value` in quotes with its escapes, at the end of `out`; whether a byte from 0x80 up may be in it.
bool append_quoted(std::string& out, std::string_view value) {
    bool high = false;
    out.reserve(out.size() + value.size() + 2);
    out.push_back('"');
    char const* p = value.data();
    char const* const end = p + value.size();
    char const* run = p;
    while (p < end) {
        p = next_to_escape(p, end, high);
        if (p == end)
            break;
        char const code = escape_table.code[static_cast<unsigned char>(*p)];
        out.append(run, p);
        if (code == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char const c = static_cast<unsigned char>(*p);
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(esc, 6);
        } else {
            char esc[2] = {'\\', code};
            out.append(esc, 2);
        }
        ++p;
        run = p;
    }
    out.append(run, end);
    out.push_back('"');
    return high;
}

}  // namespace

void Writer::string(std::string_view value) {
    // Escaping passes bytes from 0x80 up as they are, so plain ASCII text needs no UTF-8 check of
    // its own: only text that holds such bytes is checked, once it is written, and bytes that are
    // not UTF-8 (which would make text the reader refuses) are written again repaired.
    std::size_t const start = m_out.size();
    if (append_quoted(m_out, value) && !is_valid_utf8(value)) {
        std::string const repaired = to_valid_utf8(value);
        m_out.resize(start);
        append_quoted(m_out, repaired);
    }
}

bool is_valid_utf8(std::string_view text) { return detail::utf8_valid(text); }

}  // namespace corvane::json
