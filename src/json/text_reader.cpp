/*
 * Reads JSON text held in memory, either into the caller's strings and numbers or into a tree of
 * buffered values whose arrays live in an arena. The reader moves one cursor, m_pos, forward over
 * the text; its methods return false on failure after storing a message and position in the shared
 * context, so callers stop and pass the false up. Strings without escapes come back as views into
 * the text, so the text must outlive them, while escaped ones are decoded into a scratch buffer,
 * the caller's string or the arena. Containers under construction share the stack m_kept: a nested
 * read puts its items above those already there and takes them off again before it returns. Values
 * that are skipped still go through the syntax checks.
 */
#include "json/text_reader.hpp"

#include "json/hex.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif
#if defined(_LIBCPP_VERSION)
#include <clocale>
#include <locale.h>
#endif

namespace corvane::json {

// The slow path never returns to the block it leaves, so the unused end of that block and any
// later blocks found too small stay idle while allocation goes on from here. A newly made block
// holds at least size + align bytes, so the loop ends at the latest after making one.
void* Arena::allocate_slow(std::size_t size, std::size_t align) {
    // Move on to the next block that is large enough, making one if needed.
    for (;;) {
        if (m_block < m_blocks.size())
            ++m_block;
        // Offsets start over in the new block. Aligning rounds the offset, not the address, so it
        // counts on the block's own start being aligned strongly enough.
        m_used = 0;
        if (m_block == m_blocks.size()) {
            std::size_t const last = m_blocks.empty() ? 0 : m_blocks.back().size;
            // Sizes double from 64 KiB, giving 64, 128, 256 KiB and so on. The next line caps that
            // growth at 64 MiB, but a single larger request still gets a block of its own size.
            std::size_t block = std::max<std::size_t>({std::size_t{64} * 1024, last * 2, size + align});
            block = std::min<std::size_t>(block, std::max<std::size_t>(std::size_t{64} << 20, size + align));
            // Left uninitialised: every byte handed out is written first.
            m_blocks.push_back(Block{std::unique_ptr<std::byte[]>(new std::byte[block]), block});
        }
        // Rounding up by masking works only for a power-of-two align: with align 8, an offset of
        // 13 becomes 20 & ~7 = 16.
        std::size_t offset = (m_used + align - 1) & ~(align - 1);
        if (offset + size <= m_blocks[m_block].size) {
            m_used = offset + size;
            return m_blocks[m_block].data.get() + offset;
        }
    }
}

// Words the value as the "found" half of a type error, using the same phrases that
// TextReader::invalid_type picks while reading straight from the text.
std::string describe(BufferedValue const& value) {
    using K = BufferedValue::Kind;
    switch (value.kind) {
    case K::Null: return std::string(text::null_found);
    case K::Bool: return text::describe_bool(value.boolean);
    case K::U64: return text::describe_u64(value.u64);
    case K::I64: return text::describe_i64(value.i64);
    case K::F64: return text::describe_f64(value.f64);
    case K::String: return text::describe_string(value.string());
    case K::Array: return std::string(text::sequence_found);
    case K::Object: return std::string(text::map_found);
    }
    // Reached only if kind holds a value outside the cases above.
    return {};
}

Position TextReader::position_at(std::size_t offset) const {
    offset = std::min(offset, m_text.size());
    char const* const begin = m_text.data();
    std::size_t start = offset;  // where the line of `offset` begins
    while (start > 0 && begin[start - 1] != '\n')
        --start;
    std::size_t const lines = static_cast<std::size_t>(std::count(begin, begin + start, '\n'));
    return Position{1 + lines, offset - start};
}

// Returns false in all cases, so a caller can report and leave in one return statement. It
// replaces whatever error the context held before.
bool TextReader::fail_at(std::size_t offset, std::string message) {
    m_cx.error.message = std::move(message);
    m_cx.error.position = position_at(offset);
    return false;
}

// For errors about a byte that was looked at but not consumed: the position is one past the
// cursor, just as if the byte had been read, and is held at the text's end when nothing is left.
bool TextReader::syntax_peek(Syntax code) {
    return fail_at(std::min(m_pos + 1, m_text.size()), std::string(syntax_message(code)));
}

// For errors found after the offending byte was consumed, when the cursor already stands just past
// it.
bool TextReader::syntax_here(Syntax code) { return fail_at(m_pos, std::string(syntax_message(code))); }

bool TextReader::fail_here(std::string message) { return fail_at(m_pos, std::move(message)); }

// Takes over an error that may have been raised under another context. A position that is already
// set is kept, since it was found closer to the fault; otherwise the offset in this text supplies
// one.
bool TextReader::fail_from(ReadContext& cx, std::size_t offset) {
    if (&cx != &m_cx)
        m_cx.error = std::move(cx.error);
    if (!m_cx.error.position)
        m_cx.error.position = position_at(offset);
    return false;
}

// Matches the remainder of null, true or false after the caller has consumed the first letter. The
// byte after the word is not looked at, so "nullx" passes here and the x is left for whoever reads
// next.
bool TextReader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (m_pos >= m_text.size())
            return syntax_here(Syntax::EofWhileParsingValue);
        if (m_text[m_pos++] != expected)
            return syntax_here(Syntax::ExpectedSomeIdent);
    }
    return true;
}

namespace {

// The first index at or after `i` holding '"', '\\' or a control character;
// `n` when there is none. Sets `high` when a byte from 0x80 up was passed
// (or shares a 16-byte block with the one found).
inline std::size_t scan_string(char const* p, std::size_t i, std::size_t n, bool& high) {
#if defined(__SSE2__)
    // These compare bytes sixteen at a time; control holds 0x1f, the highest byte value that JSON
    // forbids unescaped in a string.
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const control = _mm_set1_epi8(0x1f);
    __m128i high_bits = _mm_setzero_si128();
    // A block is loaded only when all 16 bytes lie inside the text, so nothing past n is read; the
    // loop at the end handles the remainder.
    while (i + 16 <= n) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i));
        high_bits = _mm_or_si128(high_bits, v);
        // v <= 0x1f (unsigned) exactly when max(v, 0x1f) == 0x1f.
        __m128i const hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        unsigned const mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) {
            // The block's bytes after the hit count as well, so high can be set for a string that
            // is pure ASCII. That costs a needless UTF-8 check but does not change the result.
            high = high || _mm_movemask_epi8(high_bits) != 0;
            // Bit k of the mask belongs to byte k, so the number of trailing zeros is the distance
            // to the first hit: mask 0b101000 gives i + 3.
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        i += 16;
    }
    high = high || _mm_movemask_epi8(high_bits) != 0;
#endif
    while (i < n) {
        unsigned char const c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20)
            return i;
        if (c >= 0x80)
            high = true;
        ++i;
    }
    return n;
}

// Whether [p, end) is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); the byte-by-byte reference.
bool valid_utf8_scalar(unsigned char const* p, unsigned char const* end) {
    while (p < end) {
        unsigned char const c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t const left = static_cast<std::size_t>(end - p);
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they
        // fall through to the final false, as does a continuation byte with no lead.
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || (p[1] & 0xC0) != 0x80)
                return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
                return false;
            // The lead alone does not settle the range. After 0xE0 a second byte below 0xA0 would
            // spell a code point under U+0800, and after 0xED one above 0x9F would spell a
            // surrogate: ED A0 80 would be U+D800.
            if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))
                return false;
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
                return false;
            // In the same way, F0 followed by less than 0x90 would be overlong, and F4 followed by
            // more than 0x8F would lie above U+10FFFF.
            if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
                return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
// Sixteen bytes at a time with table lookups on the nibbles of each byte and
// of the one before it (the "lookup" validation of Keiser and Lemire), for
// processors with SSSE3.
__attribute__((target("ssse3"))) bool valid_utf8_ssse3(unsigned char const* p, std::size_t len) {
    // Each bit names a way in which two neighbouring bytes can be wrong. A bit survives only if
    // all three table lookups agree on it, which is why two errors that share the same second-byte
    // column can share bit 6.
    constexpr char too_short = 1 << 0;
    constexpr char too_long = 1 << 1;
    constexpr char overlong_3 = 1 << 2;
    constexpr char too_large = 1 << 3;
    constexpr char surrogate = 1 << 4;
    constexpr char overlong_2 = 1 << 5;
    constexpr char too_large_1000 = 1 << 6;
    constexpr char overlong_4 = 1 << 6;
    // Unlike the others, this bit is no error in itself: two continuation bytes in a row are right
    // inside a three- or four-byte sequence and wrong elsewhere.
    constexpr char two_conts = static_cast<char>(1 << 7);
    constexpr char carry = too_short | too_long | two_conts;

    // The first table is indexed by the earlier byte's high nibble, the next by its low nibble and
    // the third by the later byte's high nibble. For C0 80 the entries for C, 0 and 8 have only
    // overlong_2 in common, so the pair is flagged.
    __m128i const byte_1_high = _mm_setr_epi8(
        too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long, two_conts, two_conts,
        two_conts, two_conts, too_short | overlong_2, too_short, too_short | overlong_3 | surrogate,
        too_short | too_large | too_large_1000 | overlong_4);
    __m128i const byte_1_low = _mm_setr_epi8(
        carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry, carry | too_large,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000 | surrogate, carry | too_large | too_large_1000,
        carry | too_large | too_large_1000);
    __m128i const byte_2_high = _mm_setr_epi8(
        too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,
        too_long | overlong_2 | two_conts | overlong_3 | too_large,
        too_long | overlong_2 | two_conts | surrogate | too_large,
        too_long | overlong_2 | two_conts | surrogate | too_large, too_short, too_short, too_short, too_short);
    __m128i const nibble = _mm_set1_epi8(0x0F);
    // Subtracting 0x60 with saturation leaves the top bit set exactly for bytes from 0xE0 up: 0xE0
    // gives 0x80, 0xDF gives 0x7F. The base of 0x70 does the same for bytes from 0xF0 up.
    __m128i const third_base = _mm_set1_epi8(static_cast<char>(0xE0 - 0x80));
    __m128i const fourth_base = _mm_set1_epi8(static_cast<char>(0xF0 - 0x80));
    __m128i const high_bit = _mm_set1_epi8(static_cast<char>(0x80));

    // Starting from zeros makes the text look as if ASCII came before it, so a continuation byte
    // at the very start is reported as too long.
    __m128i prev = _mm_setzero_si128();
    __m128i error = _mm_setzero_si128();
    auto block = [&](__m128i in) __attribute__((target("ssse3"))) {
        // Shifts the input by one byte and fills the gap from the last byte of the previous block,
        // so that each position sees its predecessor even across a block boundary.
        __m128i const prev1 = _mm_alignr_epi8(in, prev, 15);
        // The shifts work on 16-bit lanes and drag in bits of the neighbouring byte; the nibble
        // mask removes them. It also clears the top bit, which would make the shuffle return zero
        // for that position.
        __m128i const sc = _mm_and_si128(
            _mm_and_si128(_mm_shuffle_epi8(byte_1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                          _mm_shuffle_epi8(byte_1_low, _mm_and_si128(prev1, nibble))),
            _mm_shuffle_epi8(byte_2_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble)));
        __m128i const prev2 = _mm_alignr_epi8(in, prev, 14);
        __m128i const prev3 = _mm_alignr_epi8(in, prev, 13);
        __m128i const must23 = _mm_or_si128(_mm_subs_epu8(prev2, third_base), _mm_subs_epu8(prev3, fourth_base));
        // must23 marks where a lead two or three bytes back demands a continuation here. The xor
        // cancels two_conts where it is both demanded and present; if only one holds, the bit
        // stays and is an error. Errors are gathered over all blocks and tested once at the end.
        error = _mm_or_si128(error, _mm_xor_si128(_mm_and_si128(must23, high_bit), sc));
        prev = in;
    };
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16)
        block(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i)));
    // The last partial block is copied out so that no byte past the input is read; the zero
    // padding counts as ASCII.
    if (i < len) {
        alignas(16) unsigned char tail[16] = {};
        std::memcpy(tail, p + i, len - i);
        block(_mm_load_si128(reinterpret_cast<__m128i const*>(tail)));
    }
    // A zero block after the end catches a sequence cut short.
    block(_mm_setzero_si128());
    // The comparison turns each zero byte into 0xFF, so all sixteen mask bits are set only when no
    // block left an error.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

// Read during static initialisation elsewhere, this is still false: the
// reader then takes the byte-by-byte check.
bool const has_ssse3 = [] {
    // The query below reads processor data that must be filled in first, and a static initialiser
    // may run before anything else has done that.
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// Both paths give the same answer; only the speed differs.
inline bool valid_utf8(unsigned char const* p, unsigned char const* end) {
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
    if (has_ssse3)
        return valid_utf8_ssse3(p, static_cast<std::size_t>(end - p));
#endif
    return valid_utf8_scalar(p, end);
}

}  // namespace

namespace detail {
// Lets the caller force the byte-by-byte check; any other choice takes the path that the reader
// itself uses.
bool utf8_valid(std::string_view text, Utf8Check check) {
    auto const* p = reinterpret_cast<unsigned char const*>(text.data());
    if (check == Utf8Check::Scalar)
        return valid_utf8_scalar(p, p + text.size());
    return valid_utf8(p, p + text.size());
}
}  // namespace detail

namespace {
// The scratch buffer is given back before the next string once it grew past this.
constexpr std::size_t scratch_kept = std::size_t{64} * 1024;
// What decoding may write past the decoded bytes (it copies plain runs in 16-byte blocks).
constexpr std::size_t decode_slack = 16;
}  // namespace

// Every string goes through here, most of them short, plain and ASCII: kept inline in the readers
// of this file, so such a string costs its scan and little else.
[[gnu::always_inline]] inline bool TextReader::string_head(std::string_view& plain, std::size_t& special) {
    // Expects m_pos just past the opening quote. A true result has two forms: special == no_escape
    // means that plain is set and the cursor is past the closing quote; otherwise special is the
    // index of a backslash or control byte, the cursor has not moved, and the caller must go on
    // with decode.
    bool high = false;
    std::size_t const start = m_pos;
    std::size_t const stop = scan_string(m_text.data(), start, m_text.size(), high);
    if (stop >= m_text.size()) [[unlikely]] {
        m_pos = m_text.size();
        return syntax_here(Syntax::EofWhileParsingString);
    }
    // Kept in the reader because decode starts from this value and string_end tests it.
    m_high = high;
    special = stop;
    // A control byte also leaves here with true; decode is what reports it.
    if (m_text[stop] != '"')
        return true;
    // Most strings hold no escape: they are views into the text.
    plain = std::string_view(m_text.data() + start, stop - start);
    special = no_escape;
    if (!high) [[likely]] {
        m_pos = stop + 1;
        return true;
    }
    return string_end(start, stop);
}

// Gives an upper bound without decoding. For the text a\nb" (backslash and n spelled out) with
// m_pos at 0 and special at 1, the scan resumes at 3 and stops at the quote at 4, so the bound is
// 4 - 0 + 4 = 8 for three decoded bytes. The added 4 is the room that decode insists on keeping
// after a plain run.
std::size_t TextReader::escaped_bound(std::size_t special) const {
    // Every escape decodes to fewer bytes than it spells; the hex digits of a
    // \u escape hold neither '"' nor '\\', so stepping over two bytes at
    // each backslash finds the closing quote (or where decoding will fail).
    char const* const base = m_text.data();
    std::size_t const n = m_text.size();
    bool high = false;
    std::size_t i = special;
    // The min matters when a backslash is the text's last byte: i + 2 would then lie past the end.
    while (i < n && base[i] == '\\')
        i = scan_string(base, std::min(i + 2, n), n, high);
    return i - m_pos + 4;
}

bool TextReader::string_end(std::size_t start, std::size_t quote) {
    // Multi-byte sequences are checked once the string's end is known: an
    // invalid one is reported after the closing quote.
    m_pos = quote + 1;
    // The check covers the raw text, not the decoded bytes. Escapes are spelled in ASCII and so do
    // not disturb it, and a multi-byte sequence interrupted by an escape is still caught.
    if (m_high && m_utf8 == Utf8::Check && !valid_utf8(reinterpret_cast<unsigned char const*>(m_text.data() + start),
                              reinterpret_cast<unsigned char const*>(m_text.data() + quote)))
        return syntax_here(Syntax::InvalidUnicodeCodePoint);
    return true;
}

namespace {

// What each one-letter escape stands for (0: not one; \u is read apart).
constexpr auto unescaped = [] {
    // Zero can mean "none" because no one-letter escape decodes to a NUL byte. The entry for u
    // stays zero as well, which sends decode to escape.
    std::array<char, 256> out{};
    out['"'] = '"';
    out['\\'] = '\\';
    out['/'] = '/';
    out['b'] = '\b';
    out['f'] = '\f';
    out['n'] = '\n';
    out['r'] = '\r';
    out['t'] = '\t';
    return out;
}();

}  // namespace

// Decodes from m_pos to the closing quote, or with a null dest only checks the string. Running out
// of room returns false with no error stored and sets full where one was passed, so a caller that
// passes none must supply enough room. The cursor may have moved by then, and a caller that tries
// again must put it back first.
bool TextReader::decode(std::size_t special, char* dest, std::size_t& used, std::size_t room, bool* full) {
    char const* const base = m_text.data();
    std::size_t const n = m_text.size();
    std::size_t const start = m_pos;
    std::size_t i = special;  // a '"', '\\' or control byte: the plain run before it is in `dest`
    bool high = m_high;
    // Takes the bytes that escape writes when there is no dest to receive them.
    char discarded[4];
    used = 0;
    if (dest) {
        // The 4 reserves space for the first escape. From here on, used + 4 <= room holds at the
        // top of the loop, so an escape can be written without a check of its own.
        if (special - start + 4 > room) {
            if (full)
                *full = true;
            return false;
        }
        std::memcpy(dest, base + start, special - start);
        used = special - start;
    }
    for (;;) {
        // In range because special lies inside the text and the scans below leave through an error
        // once they reach the end.
        unsigned char const c = static_cast<unsigned char>(base[i]);
        if (c == '"') {
            // string_end looks at the member, so what was seen in all the runs has to be stored
            // before the call.
            m_high = high;
            return string_end(start, i);
        }
        if (c < 0x20) {
            m_pos = i + 1;
            return syntax_here(Syntax::ControlCharacterWhileParsingString);
        }
        // A backslash; `dest` has room for the most an escape decodes to (4 bytes).
        char const simple = i + 1 < n ? unescaped[static_cast<unsigned char>(base[i + 1])] : 0;
        if (simple != 0) {
            if (dest)
                dest[used++] = simple;
            i += 2;
        } else {
            // Puts the cursor on the letter after the backslash, where escape expects it; i then
            // picks up wherever escape stopped. A backslash at the text's end also comes this way
            // and is reported there.
            m_pos = i + 1;
            std::size_t len = 0;
            if (!escape(dest ? dest + used : discarded, len))
                return false;
            if (dest)
                used += len;
            i = m_pos;
        }
        // The plain run up to the next special byte, copied as it is found.
        if (dest) {
#if defined(__SSE2__)
            // Sixteen bytes at a time, stored whole: bytes past the run are overwritten later or
            // lie past the end. Needs room for the block and for the escape that may follow.
            __m128i const quote = _mm_set1_epi8('"');
            __m128i const backslash = _mm_set1_epi8('\\');
            __m128i const control = _mm_set1_epi8(0x1f);
            __m128i high_bits = _mm_setzero_si128();
            bool found = false;
            // The sum counts a full block of 16 plus the 4 reserved for an escape, so a whole
            // store stays inside dest even when the run ends at the block's first byte.
            while (i + 16 <= n && used + 16 + 4 <= room) {
                __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(base + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + used), v);
                high_bits = _mm_or_si128(high_bits, v);
                __m128i const hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                 _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
                unsigned const mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
                if (mask != 0) {
                    auto const k = static_cast<std::size_t>(__builtin_ctz(mask));
                    i += k;
                    // Only the k bytes before the special one count as decoded; the rest of the
                    // stored block is junk that the next write replaces.
                    used += k;
                    found = true;
                    break;
                }
                i += 16;
                used += 16;
            }
            high = high || _mm_movemask_epi8(high_bits) != 0;
            // i already stands on a special byte, so the loop can handle it without another scan.
            if (found)
                continue;
#endif
            // Finishes the run when fewer than 16 bytes of text, or too little room for a whole
            // block, remain. high is passed on, so what the blocks saw is not lost.
            std::size_t const next = scan_string(base, i, n, high);
            if (next >= n) {
                m_pos = n;
                return syntax_here(Syntax::EofWhileParsingString);
            }
            if (used + (next - i) + 4 > room) {
                if (full)
                    *full = true;
                return false;
            }
            std::memcpy(dest + used, base + i, next - i);
            used += next - i;
            i = next;
        } else {
            // With nothing to copy, finding the next special byte is all that is needed.
            i = scan_string(base, i, n, high);
            if (i >= n) {
                m_pos = n;
                return syntax_here(Syntax::EofWhileParsingString);
            }
        }
    }
}

// The result is a view either into the text or into m_scratch, and escaped tells which. In the
// second case it holds only until a later call reuses or frees the buffer, so a caller that wants
// to keep it must copy it.
bool TextReader::string(std::string_view& out, bool& escaped) {
    // Swapping with an empty string releases the memory, which clear would not do. It happens on
    // the next call rather than after decoding because the view last returned may still point
    // there.
    if (m_scratch.capacity() > scratch_kept)
        std::string().swap(m_scratch);
    std::size_t special;
    if (!string_head(out, special))
        return false;
    escaped = special != no_escape;
    if (!escaped)
        return true;
    std::size_t const bound = escaped_bound(special) + decode_slack;
    // The buffer grows but is not shrunk here, so resize fills new bytes with zeros only when a
    // longer string than before comes along.
    if (m_scratch.size() < bound)
        m_scratch.resize(std::max(bound, std::size_t{64}));
    std::size_t used;
    // No full flag is passed: the bound covers the decoded text, the reserve and the slack, so
    // decode cannot run out of room.
    if (!decode(special, m_scratch.data(), used, m_scratch.size()))
        return false;
    out = std::string_view(m_scratch.data(), used);
    return true;
}

// Unlike string, leaves the caller with a copy that does not depend on the text or on the reader's
// buffers.
bool TextReader::string_into(std::string& out) {
    std::string_view plain;
    std::size_t special;
    if (!string_head(plain, special))
        return false;
    if (special == no_escape) {
        out.assign(plain);
        return true;
    }
    // Decoded into a kept buffer, then copied: that spares a pass to find the string's end first.
    std::size_t const start = m_pos;
    // Saved along with the position so that a second attempt starts from the same state as the
    // first.
    bool const high = m_high;
    for (;;) {
        std::size_t used = 0;
        bool full = false;
        if (decode(special, m_decoded.data(), used, m_decoded.size(), &full)) {
            out.assign(m_decoded.data(), used);
            return true;
        }
        // Without full, the failure is a real syntax error that is already stored, and another
        // attempt would not help.
        if (!full)
            return false;
        m_pos = start;
        m_high = high;
        // A buffer of 256 grows to 512, 1024 and so on up to 65536. A text that does not fit there
        // leaves the loop, with the cursor already put back for the pass below.
        if (m_decoded.size() >= scratch_kept)
            break;
        m_decoded.resize(std::max(std::size_t{256}, 2 * m_decoded.size()));
    }
    // A long text is decoded straight into the member, sized by that pass: it is never held twice.
    bool ok = true;
    // The callback writes straight into the string's storage and returns the final length, which
    // drops the slack. On failure it returns 0, so out ends up empty.
    out.resize_and_overwrite(escaped_bound(special) + decode_slack, [&](char* dest, std::size_t room) {
        std::size_t used = 0;
        ok = decode(special, dest, used, room);
        return ok ? used : 0;
    });
    return ok;
}

// An escaped string lands in the arena and not in m_scratch, so a buffered tree can hold many of
// them at once; a plain one remains a view into the text.
bool TextReader::string_in_arena(std::string_view& out) {
    std::size_t special;
    if (!string_head(out, special))
        return false;
    if (special == no_escape)
        return true;
    std::size_t const bound = escaped_bound(special) + decode_slack;
    char* const dest = static_cast<char*>(m_arena.allocate(bound, 1));
    std::size_t used = 0;
    bool const ok = decode(special, dest, used, bound);
    // decode takes nothing from the arena, so the unused bytes are still the end of its latest
    // allocation and can be handed back. This also runs when decoding failed.
    m_arena.give_back(bound - used);
    out = std::string_view(dest, used);
    return ok;
}

// The null dest makes decode check escapes, control bytes and UTF-8 without storing anything, so a
// bad string fails here just as it would when read.
bool TextReader::skip_string() {
    std::string_view plain;
    std::size_t special;
    if (!string_head(plain, special))
        return false;
    std::size_t used;
    return special == no_escape || decode(special, nullptr, used, 0);
}

// Called with the cursor just past the backslash. The letter is consumed before it is judged, so
// an unknown one is reported at the position after it. out needs room for 4 bytes.
bool TextReader::escape(char* out, std::size_t& len) {
    if (m_pos >= m_text.size())
        return syntax_here(Syntax::EofWhileParsingString);
    char const c = m_text[m_pos++];
    len = 1;
    switch (c) {
    case '"': out[0] = '"'; return true;
    case '\\': out[0] = '\\'; return true;
    case '/': out[0] = '/'; return true;
    case 'b': out[0] = '\b'; return true;
    case 'f': out[0] = '\f'; return true;
    case 'n': out[0] = '\n'; return true;
    case 'r': out[0] = '\r'; return true;
    case 't': out[0] = '\t'; return true;
    case 'u': return unicode_escape(out, len);
    default: return syntax_here(Syntax::InvalidEscape);
    }
}

bool TextReader::hex4(std::uint32_t& out) {
    // Fewer than four bytes left counts as the end of the text, even if one of them is no hex
    // digit.
    if (m_text.size() - m_pos < 4) {
        m_pos = m_text.size();
        return syntax_here(Syntax::EofWhileParsingString);
    }
    int const a = hex_value(m_text[m_pos]);
    int const b = hex_value(m_text[m_pos + 1]);
    int const c = hex_value(m_text[m_pos + 2]);
    int const d = hex_value(m_text[m_pos + 3]);
    m_pos += 4;
    // A digit that is not hex comes back negative, and the sign bit survives the or, so one test
    // covers all four. The cursor has already passed them, which puts the error after the group.
    if ((a | b | c | d) < 0)
        return syntax_here(Syntax::InvalidEscape);
    // For 00e9 this gives 0xe0 | 0x9 = 0xE9.
    out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
}

bool TextReader::unicode_escape(char* out, std::size_t& len) {
    std::uint32_t first = 0;
    if (!hex4(first))
        return false;
    bool const replace = m_lone == LoneSurrogate::Replace;
    // A trailing surrogate with no leading one before it; nothing after it needs to be looked at.
    if (first >= 0xDC00 && first <= 0xDFFF) {
        if (!replace)
            return syntax_here(Syntax::LoneLeadingSurrogateInHexEscape);
        len = encode_utf8(0xFFFD, out);
        return true;
    }
    if (first < 0xD800 || first > 0xDBFF) {
        len = encode_utf8(first, out);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one. Replaced, a lone one stands
    // alone: whatever follows it is read again as itself.
    std::size_t const after_first = m_pos;
    auto lone = [&](Syntax code) {
        if (!replace)
            return syntax_here(code);
        m_pos = after_first;
        len = encode_utf8(0xFFFD, out);
        return true;
    };
    if (m_pos >= m_text.size())
        return syntax_here(Syntax::EofWhileParsingString);
    if (m_text[m_pos++] != '\\')
        return lone(Syntax::UnexpectedEndOfHexEscape);
    if (m_pos >= m_text.size())
        return syntax_here(Syntax::EofWhileParsingString);
    if (m_text[m_pos++] != 'u')
        return lone(Syntax::UnexpectedEndOfHexEscape);
    std::uint32_t second = 0;
    if (!hex4(second))
        return false;
    if (second < 0xDC00 || second > 0xDFFF)
        return lone(Syntax::LoneLeadingSurrogateInHexEscape);
    // Each half carries ten bits. For D83D and DE00 that is 0x3D << 10 = 0xF400, plus 0x200, plus
    // 0x10000, which makes U+1F600.
    len = encode_utf8((((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000, out);
    return true;
}

// Writes one to four bytes and returns how many. It does not test for surrogates or for values
// above U+10FFFF; unicode_escape keeps both away. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 |
// 0x29.
std::size_t TextReader::encode_utf8(std::uint32_t cp, char* b) {
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the double spelled by [begin, end) (a well-formed JSON number);
// false when it is too large for a double.
bool parse_double(char const* begin, char const* end, double& out) {
#if defined(_LIBCPP_VERSION)
    // libc++ 16 has no floating-point from_chars.
    static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating NUL, which the range inside the text does not have. The C
    // locale keeps the decimal point a dot whatever the process has set.
    std::string copy(begin, end);
    errno = 0;
    out = strtod_l(copy.c_str(), nullptr, c_locale);
    // Infinity can come only from overflow, as JSON has no spelling for it. A number too small for
    // a double is accepted as whatever tiny value or zero the conversion returns.
    return !std::isinf(out);
#else
    // When the number is out of range, from_chars leaves out untouched and gives the same error
    // code for too large and too small, hence the second look below.
    auto res = std::from_chars(begin, end, out);
    if (res.ec == std::errc())
        return true;
    // Out of range: tell overflow from underflow by the decimal exponent.
    char const* p = begin;
    bool const negative = *p == '-';
    if (negative)
        ++p;
    long exponent = 0;
    bool seen_nonzero = false;
    long int_digits = 0;
    long leading_zeros = 0;
    while (p < end && is_digit(*p)) {
        // Leading zeros do not count, so int_digits is the number of digits from the first nonzero
        // one up to the decimal point.
        if (*p != '0' || seen_nonzero) {
            seen_nonzero = true;
            ++int_digits;
        }
        ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        while (p < end && is_digit(*p)) {
            if (!seen_nonzero) {
                if (*p == '0')
                    ++leading_zeros;
                else
                    seen_nonzero = true;
            }
            ++p;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool neg_exp = false;
        if (*p == '+' || *p == '-')
            neg_exp = *p++ == '-';
        while (p < end && is_digit(*p)) {
            // Stops growing after about nine digits, which keeps the value inside a long of 32
            // bits however many digits the text spells. Such an exponent is far out of range in
            // any case.
            if (exponent < 100000000)
                exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (neg_exp)
            exponent = -exponent;
    }
    // The power of ten of the first nonzero digit. 123e400 gives 3 - 1 + 400 = 402, too large;
    // 0.00012e-400 gives -3 - 1 - 400 = -404, too small.
    long const magnitude = int_digits > 0 ? int_digits - 1 + exponent : -leading_zeros - 1 + exponent;
    if (magnitude > 0)
        return false;
    // Underflow is not an error: the result is zero with the sign kept.
    out = negative ? -0.0 : 0.0;
    return true;
#endif
}

}  // namespace

// The optional fraction and exponent after a number's integer part; sets `is_float` when either
// is there.
inline bool TextReader::fraction_and_exponent(bool& is_float) {
    // Expects the cursor just past the integer part. is_float is only ever set, not cleared, so a
    // caller may pass it in as true already.
    std::size_t const n = m_text.size();
    char const* const t = m_text.data();
    if (m_pos < n && t[m_pos] == '.') {
        ++m_pos;
        std::size_t const digits = m_pos;
        while (m_pos < n && is_digit(t[m_pos]))
            ++m_pos;
        // JSON wants at least one digit after the point, so "1." ends in one of these two errors.
        if (m_pos == digits)
            return syntax_peek(m_pos < n ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue);
        is_float = true;
    }
    if (m_pos < n && (t[m_pos] == 'e' || t[m_pos] == 'E')) {
        ++m_pos;
        if (m_pos < n && (t[m_pos] == '+' || t[m_pos] == '-'))
            ++m_pos;
        if (m_pos >= n)
            return syntax_here(Syntax::EofWhileParsingValue);
        // The byte is consumed even if it is no digit, so the reported position lies after it.
        if (!is_digit(t[m_pos++]))
            return syntax_here(Syntax::InvalidNumber);
        while (m_pos < n && is_digit(t[m_pos]))
            ++m_pos;
        is_float = true;
    }
    return true;
}

// Expects the cursor on a byte of the text, a minus sign or a digit, as the first read has no
// bounds check. Whole numbers stay exact where 64 bits can hold them; the others become doubles.
bool TextReader::number(Number& out) {
    std::size_t const start = m_pos;
    std::size_t const n = m_text.size();
    char const* const t = m_text.data();
    bool const negative = t[m_pos] == '-';
    if (negative)
        ++m_pos;
    if (m_pos >= n)
        return syntax_here(Syntax::EofWhileParsingValue);
    char c = t[m_pos++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
        // A zero must stand alone in the integer part, so "01" is refused while "0", "0.5" and
        // "0e1" go on.
        if (m_pos < n && is_digit(t[m_pos]))
            return syntax_peek(Syntax::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        while (m_pos < n && is_digit(t[m_pos])) {
            auto const digit = static_cast<std::uint64_t>(t[m_pos] - '0');
            if (!overflow) {
                // Tests before multiplying, so the sum cannot wrap. With significand
                // 1844674407370955161, a digit 5 gives exactly the largest 64-bit value and
                // passes, while a digit 6 sets overflow. Further digits are then only stepped
                // over.
                if (significand > (max - digit) / 10)
                    overflow = true;
                else
                    significand = significand * 10 + digit;
            }
            ++m_pos;
        }
    } else {
        return syntax_here(Syntax::InvalidNumber);
    }
    // An integer too big for 64 bits is treated as a float, so it is parsed again from its text
    // rather than from the truncated significand.
    bool is_float = overflow;
    if (!fraction_and_exponent(is_float))
        return false;
    if (!is_float) {
        if (!negative) {
            out.kind = Number::Kind::U64;
            out.u64 = significand;
        } else if (significand == 0) {
            out.kind = Number::Kind::F64;
            out.f64 = -0.0;
        } else if (significand <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::I64;
            out.i64 = static_cast<std::int64_t>(0 - significand);
        } else {
            out.kind = Number::Kind::F64;
            out.f64 = -static_cast<double>(significand);
        }
        return true;
    }
    out.kind = Number::Kind::F64;
    if (!parse_double(t + start, t + m_pos, out.f64))
        return syntax_here(Syntax::NumberOutOfRange);
    return true;
}

// Applies the same grammar as number but works out no value, so there is no range check: 1e999
// passes here, whereas number reports it as out of range.
bool TextReader::skip_number() {
    std::size_t const n = m_text.size();
    char const* const t = m_text.data();
    if (t[m_pos] == '-')
        ++m_pos;
    if (m_pos >= n)
        return syntax_here(Syntax::EofWhileParsingValue);
    char const c = t[m_pos++];
    if (c == '0') {
        if (m_pos < n && is_digit(t[m_pos]))
            return syntax_peek(Syntax::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (m_pos < n && is_digit(t[m_pos]))
            ++m_pos;
    } else {
        return syntax_here(Syntax::InvalidNumber);
    }
    bool is_float = false;
    return fraction_and_exponent(is_float);
}

// Builds a "found this, expected that" error, and so returns false on all paths. A scalar is read
// in full to describe it, which puts the position after it; if it turns out to be malformed, its
// own syntax error is reported instead.
bool TextReader::invalid_type(std::string_view expected) {
    int const c = peek_ws();
    std::string found;
    switch (c) {
    case 'n':
        eat();
        if (!ident("ull"))
            return false;
        found = text::null_found;
        break;
    case 't':
        eat();
        if (!ident("rue"))
            return false;
        found = text::describe_bool(true);
        break;
    case 'f':
        eat();
        if (!ident("alse"))
            return false;
        found = text::describe_bool(false);
        break;
    case '"': {
        eat();
        std::string_view s;
        if (!string(s))
            return false;
        found = text::describe_string(s);
        break;
    }
    // The bracket is not consumed and the contents are not read, so for containers the position is
    // that of the bracket itself.
    case '[': found = text::sequence_found; break;
    case '{': found = text::map_found; break;
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number num;
            if (!number(num))
                return false;
            found = num.kind == Number::Kind::U64   ? text::describe_u64(num.u64)
                    : num.kind == Number::Kind::I64 ? text::describe_i64(num.i64)
                                                    : text::describe_f64(num.f64);
            break;
        }
        // A negative result from peek_ws means that the text has ended.
        if (c < 0)
            return syntax_peek(Syntax::EofWhileParsingValue);
        return syntax_peek(Syntax::ExpectedSomeValue);
    }
    return fail_here(text::invalid_type(found, expected));
}

// Decides between another element and the end of the array. With first set no comma is expected.
// When more comes back true, the cursor is on the element's first byte, which has not been
// checked: its own reader judges it.
bool TextReader::next_element_slow(bool first, bool& more) {
    int c = peek_ws();
    if (c == ']') {
        eat();
        more = false;
        return true;
    }
    if (first) {
        if (c < 0)
            return syntax_peek(Syntax::EofWhileParsingList);
        more = true;
        return true;
    }
    if (c == ',') {
        eat();
        c = peek_ws();
        // A closing bracket is fine after an element or in an empty array, but not after a comma;
        // this is the test that tells "[1,]" from "[1]".
        if (c == ']')
            return syntax_peek(Syntax::TrailingComma);
        if (c < 0)
            return syntax_peek(Syntax::EofWhileParsingValue);
        more = true;
        return true;
    }
    return syntax_peek(c < 0 ? Syntax::EofWhileParsingList : Syntax::ExpectedListCommaOrEnd);
}

// Works like next_element_slow, except that it also consumes the key's opening quote. The key can
// then be read at once, since string expects the cursor just past that quote.
bool TextReader::next_member_slow(bool first, bool& more) {
    int c = peek_ws();
    if (c == '}') {
        eat();
        more = false;
        return true;
    }
    if (first) {
        if (c == '"') {
            eat();
            more = true;
            return true;
        }
        return syntax_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::KeyMustBeAString);
    }
    if (c == ',') {
        eat();
        c = peek_ws();
        if (c == '"') {
            eat();
            more = true;
            return true;
        }
        if (c == '}')
            return syntax_peek(Syntax::TrailingComma);
        return syntax_peek(c < 0 ? Syntax::EofWhileParsingValue : Syntax::KeyMustBeAString);
    }
    return syntax_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedObjectCommaOrEnd);
}

namespace {

// Passed to parse_any to walk a value without building it. Only strings need work here, because
// the cursor has to get past them and their contents still have to be checked.
struct SkipSink {
    static constexpr bool keeps = false;
    void null() {}
    void boolean(bool) {}
    void number(Number const&) {}
    static bool string(TextReader& r) { return r.skip_string(); }
    void begin_array() {}
    void end_array() {}
    void begin_object() {}
    void key(std::string_view, bool) {}
    void end_object() {}
};

// Builds a buffered value: finished values wait on a stack until their
// container closes, then move into the arena in one piece. An open container
// waits on the stack too, in the slot its finished value takes: the slot holds
// the enclosing container's slot meanwhile, so the open containers need no
// list of their own and reading a value allocates nothing but arena memory.
struct BufferSink {
    static constexpr bool keeps = true;
    static constexpr std::uint64_t none_open = static_cast<std::uint64_t>(-1);

    Arena& arena;
    std::vector<BufferedMember>& stack;
    // The stack may already hold items of containers being read further out; whatever lies below
    // this index belongs to them.
    std::size_t const base;
    std::uint64_t open = none_open;  // the innermost open container's slot
    std::string_view pending_key{};

    BufferSink(Arena& a, std::vector<BufferedMember>& s) : arena(a), stack(s), base(s.size()) {}

    void push(BufferedValue const& v) {
        // The key goes with the next value pushed and is then cleared. A container takes its key
        // when it opens, so its children cannot pick it up, and array elements get an empty one.
        stack.push_back(BufferedMember{pending_key, v});
        pending_key = {};
    }
    void null() { push(BufferedValue{}); }
    void boolean(bool b) {
        BufferedValue v;
        v.kind = BufferedValue::Kind::Bool;
        v.boolean = b;
        push(v);
    }
    void number(Number const& n) {
        BufferedValue v;
        switch (n.kind) {
        case Number::Kind::U64:
            v.kind = BufferedValue::Kind::U64;
            v.u64 = n.u64;
            break;
        case Number::Kind::I64:
            v.kind = BufferedValue::Kind::I64;
            v.i64 = n.i64;
            break;
        case Number::Kind::F64:
            v.kind = BufferedValue::Kind::F64;
            v.f64 = n.f64;
            break;
        }
        push(v);
    }
    // Strings go to the arena when escaped, since the reader's scratch buffer would be overwritten
    // by a later one.
    bool string(TextReader& r) {
        std::string_view s;
        if (!r.string_in_arena(s))
            return false;
        BufferedValue v;
        v.kind = BufferedValue::Kind::String;
        v.chars = s.data();
        v.size = static_cast<std::uint32_t>(s.size());
        push(v);
        return true;
    }
    void begin(BufferedValue::Kind kind) {
        BufferedValue v;
        v.kind = kind;
        // While the container is open, its value field holds the slot of the enclosing one.
        // Reading [1,[2]] on an empty stack puts the outer array in slot 0, the 1 in slot 1, the
        // inner array in slot 2 with link 0, and the 2 in slot 3.
        v.u64 = open;
        open = stack.size();
        push(v);
    }
    void begin_array() { begin(BufferedValue::Kind::Array); }
    void begin_object() { begin(BufferedValue::Kind::Object); }
    // An escaped key is a view into the scratch buffer and would not survive the next escaped
    // string, so it is copied; a plain one points into the text.
    void key(std::string_view k, bool escaped) { pending_key = escaped ? arena.copy(k) : k; }
    // The open container's slot, given its items' count; the enclosing container is open again.
    BufferedValue& close(std::size_t& start, std::size_t& count) {
        // In the example [1,[2]], closing the inner array finds slot 2, start 3 and count 1, and
        // makes slot 0 open again. The link must be read back before the caller stores the element
        // pointer in the value. The returned reference stays valid because nothing is pushed
        // meanwhile.
        std::size_t const slot = static_cast<std::size_t>(open);
        start = slot + 1;
        count = stack.size() - start;
        BufferedValue& v = stack[slot].value;
        open = v.u64;
        v.size = static_cast<std::uint32_t>(count);
        return v;
    }
    void end_array() {
        std::size_t start, count;
        BufferedValue& v = close(start, count);
        auto* elements = arena.make_array<BufferedValue>(count);
        for (std::size_t i = 0; i < count; ++i)
            elements[i] = stack[start + i].value;
        v.elements = elements;
        // Drops the items but leaves the slot, which is now an ordinary finished value of the
        // enclosing container.
        stack.resize(start);
    }
    void end_object() {
        std::size_t start, count;
        BufferedValue& v = close(start, count);
        auto* members = arena.make_array<BufferedMember>(count);
        // Member by member, not one block copy: the members were just stored, and wide loads
        // across several of those stores wait for them to land (as for the root in buffer_value).
        for (std::size_t i = 0; i < count; ++i)
            members[i] = stack[start + i];
        v.members = members;
        stack.resize(start);
    }
};

}  // namespace

bool TextReader::skip_value() {
    SkipSink sink;
    return parse_any(sink);
}

// The hot read of every consumer of buffered values: its string and number reads are kept inline.
[[gnu::flatten]] bool TextReader::buffer_value(BufferedValue& out) {
    // Sharing m_kept lets this run in the middle of buffer_object or buffer_array; the sink
    // remembers how high the stack was.
    BufferSink sink(m_arena, m_kept);
    bool const ok = parse_any(sink);
    if (ok) {
        // Field by field: the value's fields were just written one by one, and one wide load of
        // them would wait for every store to land instead of taking each from its store.
        BufferedValue const& root = m_kept.back().value;
        out.kind = root.kind;
        out.boolean = root.boolean;
        out.size = root.size;
        out.u64 = root.u64;
    }
    // Runs on failure too, where it throws away half-built containers and leaves the items of
    // outer ones alone.
    m_kept.resize(sink.base);
    return ok;
}

// Called after the key, with the colon still to come. A null how means that the member is not
// wanted: its value is checked and passed over, and nothing is stored.
bool TextReader::keep_member(std::string_view key, bool escaped, BufferFn how) {
    if (!colon())
        return false;
    if (!how)
        return skip_value();
    // Must come before how runs, since reading the value may reuse the scratch buffer that an
    // escaped key points into.
    if (escaped)
        key = m_arena.copy(key);
    BufferedValue v;
    if (!how(*this, v))
        return false;
    // Pushed only once the value is finished, so the items of a nested container are already off
    // the stack and members stay next to one another.
    m_kept.push_back(BufferedMember{key, v});
    return true;
}

// Buffers an object selectively: keep is asked about each key and returns the function that reads
// its value, or null to skip it. The view given to keep may point into the scratch buffer and
// should not be held on to.
bool TextReader::buffer_object(BufferedValue& out, BufferFn (*keep)(std::string_view key)) {
    return buffer_container(out, BufferedValue::Kind::Object, [&] {
        return each_member([&] {
            std::string_view key;
            bool escaped;
            return string(key, escaped) && keep_member(key, escaped, keep(key));
        });
    });
}

bool TextReader::buffer_array(BufferedValue& out, BufferFn (*keep)(std::size_t index)) {
    // Taken before any element is read, so the stack's height above it is the index of the element
    // about to be read.
    std::size_t const base = m_kept.size();
    return buffer_container(out, BufferedValue::Kind::Array, [&] {
        return each_element([&] {
            BufferedValue v;
            // The function returned by keep is called without a null test, so here, unlike for
            // objects, there must be one for every index.
            if (!keep(m_kept.size() - base)(*this, v))
                return false;
            m_kept.push_back(BufferedMember{{}, v});
            return true;
        });
    });
}

// Shared frame of both readers above: walk pushes the finished items onto m_kept, and they then
// move into one arena array of exactly the right length. The cursor must be on the opening
// bracket, which is consumed without being looked at.
template <class Walk>
bool TextReader::buffer_container(BufferedValue& out, BufferedValue::Kind kind, Walk walk) {
    if (!enter())
        return false;
    eat();
    // Marks where this container's items begin; on both ways out the stack is cut back to here, so
    // an enclosing container finds its own items unchanged.
    std::size_t const base = m_kept.size();
    if (!walk()) {
        m_kept.resize(base);
        return false;
    }
    leave();
    std::size_t const count = m_kept.size() - base;
    // out is written only after the walk has succeeded; on failure it keeps what it held before.
    out = BufferedValue{};
    out.kind = kind;
    out.size = static_cast<std::uint32_t>(count);
    if (kind == BufferedValue::Kind::Object) {
        auto* members = m_arena.make_array<BufferedMember>(count);
        // With no members the stack may have no storage to point at, and memcpy must not be given
        // a null pointer even for zero bytes.
        if (count != 0)
            std::memcpy(static_cast<void*>(members), m_kept.data() + base, count * sizeof(BufferedMember));
        out.members = members;
    } else {
        auto* elements = m_arena.make_array<BufferedValue>(count);
        // Array items sit on the stack as members with an empty key, so the values are picked out
        // one by one and the keys left behind.
        for (std::size_t i = 0; i < count; ++i)
            elements[i] = m_kept[base + i].value;
        out.elements = elements;
    }
    m_kept.resize(base);
    return true;
}

// To be called after the top-level value: whitespace may follow it, but anything else, such as the
// second value in "1 2", is an error.
bool TextReader::finish() {
    if (peek_ws() >= 0)
        return syntax_peek(Syntax::TrailingCharacters);
    return true;
}

}  // namespace corvane::json
