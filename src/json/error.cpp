/*
 * Builds the wording of read errors: message texts, the descriptions of found values that go into
 * them, and fixed texts for syntax codes. A describe function turns a value into a phrase, which
 * the caller passes as `found` to one of the invalid_* functions; those share one helper, so their
 * sentences have the same shape. Long input text is shortened through a single function before it
 * is quoted. The functions hold no state and can be called in any order.
 */
#include "json/error.hpp"

#include "json/utf8.hpp"
#include "json/writer.hpp"

#include <charconv>

namespace corvane::json {

std::string ReadError::to_string() const {
    if (!position)
        return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(position->line);
    out += " column ";
    out += std::to_string(position->column);
    return out;
}

namespace text {

namespace {

// The head brings its own separator, since nothing is put between it and `found`: "invalid type: "
// with "null" and "a string" gives "invalid type: null, expected a string".
std::string found_expected(std::string_view head, std::string_view found, std::string_view expected) {
    std::string out(head);
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

}  // namespace

// The result is a view into `value`, not a copy, so it lives no longer than that text. Callers
// learn of a cut by comparing the two sizes.
std::string_view quotable(std::string_view value) {
    if (value.size() <= max_quoted_bytes)
        return value;
    // Never cut inside a character.
    return value.substr(0, utf8_cut(value, max_quoted_bytes));
}

void append_quoted(std::string& out, std::string_view value) {
    std::string_view const shown = quotable(value);
    out += shown;
    // The mark comes on top of the byte limit, so the appended text can be longer than
    // max_quoted_bytes.
    if (shown.size() < value.size())
        out += quote_cut_mark;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return found_expected("invalid type: ", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return found_expected("invalid value: ", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    // The head has no colon here, giving "invalid length 3, expected ...". The temporary number
    // string lives until the call has returned, so the view of it stays valid.
    return found_expected("invalid length ", std::to_string(length), expected);
}

std::string missing_field(std::string_view key) {
    std::string out = "missing field `";
    out += key;
    out += '`';
    return out;
}

std::string duplicate_field(std::string_view key) {
    std::string out = "duplicate field `";
    out += key;
    out += '`';
    return out;
}

// The wording follows the number of names: "expected `a`", "expected `a` or `b`", "expected one of
// `a`, `b`, `c`". Only `name` is cut when long; the known names appear whole and in the given
// order.
std::string unknown_variant(std::string_view name, std::span<std::string_view const> names) {
    std::string out = "unknown variant `";
    append_quoted(out, name);
    out += "`, ";
    // Returns before "expected " is added, as there is nothing to list after it.
    if (names.empty()) {
        out += "there are no variants";
        return out;
    }
    out += "expected ";
    auto quoted = [&](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        out += " or ";
        quoted(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i)
                out += ", ";
            quoted(names[i]);
        }
    }
    return out;
}

std::string with_elements(std::string_view expecting, std::size_t count) {
    std::string out(expecting);
    out += " with ";
    out += std::to_string(count);
    out += count == 1 ? " element" : " elements";
    return out;
}

std::string elements_in_sequence(std::size_t count) {
    if (count == 1)
        return "1 element in sequence";
    return std::to_string(count) + " elements in sequence";
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_u64(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_i64(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_f64(double value) {
    char buf[40];
    std::size_t n = format_f64(value, buf);
    std::string out = "floating point `";
    // The digits are taken by the returned length, so the buffer needs no terminating zero.
    out.append(buf, n);
    out += '`';
    return out;
}

// Quotes the text the way the error texts show a string: quote, backslash and
// control characters escaped; a long text is cut (max_quoted_bytes).
std::string describe_string(std::string_view value) {
    std::string out = "string \"";
    // The cut comes before escaping, so the limit counts bytes of the input: 256 bytes of 0x1b are
    // all shown and become 1536 characters.
    std::string_view const shown = quotable(value);
    // Unsigned bytes matter: where char is signed, bytes from 0x80 up would be negative, pass the
    // `c < 0x20` test and break multi-byte characters into escapes.
    for (unsigned char c : shown) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                static constexpr char digits[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10)
                    out += digits[c >> 4];
                out += digits[c & 15];
                out += '}';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // Compares input sizes, because `out` has grown by the escapes. The mark lands inside the
    // closing quote.
    if (shown.size() < value.size())
        out += quote_cut_mark;
    out += '"';
    return out;
}

}  // namespace text

// The views point at string literals and so stay valid for the whole run.
std::string_view syntax_message(Syntax code) {
    switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    // Each enumerator returns above, so this is reached only by a value outside the enumeration.
    // Without a default label, compilers can warn when a new code has no text.
    return "invalid JSON";
}

}  // namespace corvane::json
