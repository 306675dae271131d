#pragma once

#include "json/buffered.hpp"
#include "json/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json {

// Where the readers of all three sources keep the first error.
struct ReadContext {
    ReadError error;

    // Records a failure without position and returns false, so readers can
    // `return cx.fail(...)`.
    bool fail(std::string message) {
        error.message = std::move(message);
        error.position.reset();
        return false;
    }
};

// A JSON number as the text reader found it: a non-negative integer that fits
// 64 bits, a negative one that fits, or anything else as a double.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    union {
        std::uint64_t u64;
        std::int64_t i64;
        double f64;
    };
    Number() : u64(0) {}
};

namespace detail {
// The UTF-8 check of the reader: the fastest the processor allows, or the
// byte-by-byte reference (tests compare the two).
enum class Utf8Check : std::uint8_t { Fast, Scalar };
[[nodiscard]] bool utf8_valid(std::string_view text, Utf8Check check = Utf8Check::Fast);
}  // namespace detail

class TextReader;

// Keeps the value at the reader as a buffered value (or as much of it as a
// read will use); false after recording the error.
using BufferFn = bool (*)(TextReader&, BufferedValue&);

// The nesting allowance of every value the engine keeps.
inline constexpr int max_nesting = 128;

// What a \u escape naming half of a surrogate pair, without its other half, reads as. Our own
// records refuse it; text from a program that cut a UTF-16 string mid-character (Node's
// JSON.stringify writes such escapes) reads it as U+FFFD, as a UTF-16 decoder would.
enum class LoneSurrogate : std::uint8_t { Refuse, Replace };

// Whether strings are checked as UTF-8 as they are read: text its owner has already checked whole
// (an agent's lines, checked as they arrived) need not be checked again. A byte from 0x80 up outside
// a string is refused either way.
enum class Utf8 : std::uint8_t { Check, Checked };

// A pull reader over JSON bytes. Readers of records take tokens from it as
// they go; no tree is built first. Every failing call records the error, with
// its position, and returns false.
class TextReader {
public:
    explicit TextReader(std::string_view text, LoneSurrogate lone = LoneSurrogate::Refuse, Utf8 utf8 = Utf8::Check)
        : m_text(text), m_lone(lone), m_utf8(utf8) {}
    TextReader(TextReader const&) = delete;
    TextReader& operator=(TextReader const&) = delete;

    // Starts over on `text`, keeping what its buffers have grown to: a caller that reads many short
    // texts in a row with one reader spares their allocations. The arena is kept as it is.
    void reset(std::string_view text) {
        m_text = text;
        m_pos = 0;
        m_depth = max_nesting;
        m_cx = {};
        m_frames.clear();
        m_kept.clear();
    }

    [[nodiscard]] std::string_view text() const { return m_text; }
    [[nodiscard]] std::size_t offset() const { return m_pos; }
    [[nodiscard]] Position position_at(std::size_t offset) const;

    // The next byte, or -1 at the end; peek_ws first skips white space.
    int peek() const { return m_pos < m_text.size() ? static_cast<unsigned char>(m_text[m_pos]) : -1; }
    int peek_ws() {
        while (m_pos < m_text.size()) {
            char const c = m_text[m_pos];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                return static_cast<unsigned char>(c);
            ++m_pos;
        }
        return -1;
    }
    void eat() { ++m_pos; }

    // Errors; each returns false. syntax_peek stands at the byte just peeked
    // (it counts as consumed), syntax_here and fail_here after the bytes consumed.
    bool syntax_peek(Syntax code);
    bool syntax_here(Syntax code);
    bool fail_here(std::string message);
    bool fail_at(std::size_t offset, std::string message);
    // Gives an error from a buffered read the position `offset` when it has none.
    bool fail_from(ReadContext& cx, std::size_t offset);

    [[nodiscard]] ReadContext& context() { return m_cx; }
    [[nodiscard]] ReadError const& error() const { return m_cx.error; }
    [[nodiscard]] ReadError take_error() { return std::move(m_cx.error); }

    // Tokens. `ident` checks the rest of a literal whose first byte was eaten.
    bool ident(std::string_view rest);
    // A string whose opening quote was eaten (UTF-8 checked, escapes
    // decoded). The view points into the text, or, when `escaped`, into a
    // scratch buffer valid until the next string.
    bool string(std::string_view& out, bool& escaped);
    bool string(std::string_view& out) {
        bool escaped;
        return string(out, escaped);
    }
    // The same decoded once into `out` (a member's own string), into the
    // arena (the view points into the text or the arena), or checked only.
    bool string_into(std::string& out);
    bool string_in_arena(std::string_view& out);
    bool skip_string();
    // A number starting at '-' or a digit.
    bool number(Number& out);
    // After a string's opening quote (a key's, a tag's): whether the string is `key` (plain
    // ASCII, no quote or backslash), spelled without escapes; when it is, the reader moves past
    // its closing quote.
    bool key_is(std::string_view key) {
        std::size_t const n = key.size();
        if (m_text.size() - m_pos <= n || m_text[m_pos + n] != '"')
            return false;
        // Keys are short: a loop the compiler keeps inline beats a call to memcmp.
        char const* const at = m_text.data() + m_pos;
        for (std::size_t i = 0; i < n; ++i)
            if (at[i] != key[i])
                return false;
        m_pos += n + 1;
        return true;
    }
    // ':' after a key.
    bool colon() {
        int c = peek_ws();
        if (c == ':') {
            eat();
            return true;
        }
        return syntax_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
    }

    // One level of the nesting allowance for a container about to be opened
    // (its bracket peeked); leave() gives it back.
    bool enter() {
        if (--m_depth == 0)
            return syntax_peek(Syntax::RecursionLimitExceeded);
        return true;
    }
    void leave() { ++m_depth; }

    // The value at the current position is of the wrong type: reads a scalar
    // to name it, then records "invalid type: {found}, expected {expected}".
    bool invalid_type(std::string_view expected);

    // After the first element/member: the "," or the end; `more` tells which.
    // `first` right after the bracket. The closing bracket is eaten when
    // `more` comes back false; next_member leaves the reader after a key's
    // opening quote when it comes back true.
    bool next_element(bool first, bool& more) {
        // Compact text, as this program writes it, goes on at once.
        if (!first && m_text.size() - m_pos > 1 && m_text[m_pos] == ',') {
            char const next = m_text[m_pos + 1];
            if (next != ']' && next != ' ' && next != '\n' && next != '\t' && next != '\r') {
                ++m_pos;
                more = true;
                return true;
            }
        }
        return next_element_slow(first, more);
    }
    bool next_member(bool first, bool& more) {
        if (!first && m_text.size() - m_pos > 1 && m_text[m_pos] == ',' && m_text[m_pos + 1] == '"') {
            m_pos += 2;
            more = true;
            return true;
        }
        return next_member_slow(first, more);
    }

    // Walks the array (object) just entered: `each()` reads one element (one
    // member: key, colon and value, right after the key's opening quote) and
    // says whether reading goes on. True once the closing bracket is eaten,
    // false at the first failure. The caller leaves the value afterwards.
    template <class Each>
    bool each_element(Each&& each) {
        return each_item<&TextReader::next_element>(each);
    }
    template <class Each>
    bool each_member(Each&& each) {
        return each_item<&TextReader::next_member>(each);
    }

    // Skips one well-formed value of any depth without using the nesting
    // allowance.
    bool skip_value();
    // Reads one value into `out` (arena memory; strings may point into the text).
    bool buffer_value(BufferedValue& out);
    // The object (array) whose bracket was peeked, buffered member by member:
    // `keep(key)` (`keep(index)`) says how each value is kept; a member whose
    // `keep` is null is skipped. Same errors and nesting as buffer_value.
    bool buffer_object(BufferedValue& out, BufferFn (*keep)(std::string_view key));
    bool buffer_array(BufferedValue& out, BufferFn (*keep)(std::size_t index));
    // After a member's key: the colon, then the value kept with `how` (the
    // member pushed on kept(), its key copied to the arena when `escaped`),
    // or skipped when `how` is null.
    bool keep_member(std::string_view key, bool escaped, BufferFn how);
    // Only white space may follow.
    bool finish();

    // A place to read again from: a reader that tries a quick way first comes back here when that
    // fails and reads the general way, which also gives the error. Going back forgets the error,
    // the members kept and the arena's allocations since.
    struct Checkpoint {
        std::size_t pos;
        int depth;
        std::size_t kept;
        Arena::Mark mark;
    };
    [[nodiscard]] Checkpoint checkpoint() const { return {m_pos, m_depth, m_kept.size(), m_arena.mark()}; }
    void rewind(Checkpoint const& at) {
        m_pos = at.pos;
        m_depth = at.depth;
        m_kept.resize(at.kept);
        m_arena.release(at.mark);
        m_cx = {};
    }

    [[nodiscard]] Arena& arena() { return m_arena; }
    // Scratch space for members kept by union readers (used as a stack).
    [[nodiscard]] std::vector<BufferedMember>& kept() { return m_kept; }

    // The event interface of parse_any (see buffered_sink in text_reader.cpp).
    template <class Sink>
    bool parse_any(Sink& sink);


private:
    template <bool (TextReader::*Next)(bool, bool&), class Each>
    bool each_item(Each& each) {
        for (bool first = true;; first = false) {
            bool more;
            if (!(this->*Next)(first, more))
                return false;
            if (!more)
                return true;
            if (!each())
                return false;
        }
    }

    // The string's parts: its head up to the first byte that ends the plain
    // run (a string without escapes is then done: `plain` and no_escape, else
    // `special` is that byte's index); room enough for its decoded bytes; the
    // end (UTF-8 check); decoding into `dest` (nullptr: checked only), which holds `room` bytes
    // (plain runs are copied in 16-byte blocks, so up to 16 bytes past the decoded ones are written
    // when room allows): a string that would not fit stops with `full` set and no error recorded
    // (the caller reads it again from its start).
    static constexpr std::size_t no_escape = static_cast<std::size_t>(-1);
    bool next_element_slow(bool first, bool& more);
    bool next_member_slow(bool first, bool& more);
    bool string_head(std::string_view& plain, std::size_t& special);
    [[nodiscard]] std::size_t escaped_bound(std::size_t special) const;
    bool string_end(std::size_t start, std::size_t quote);
    bool decode(std::size_t special, char* dest, std::size_t& used, std::size_t room, bool* full = nullptr);
    template <class Walk>
    bool buffer_container(BufferedValue& out, BufferedValue::Kind kind, Walk walk);
    bool escape(char* out, std::size_t& len);
    bool unicode_escape(char* out, std::size_t& len);
    bool hex4(std::uint32_t& out);
    static std::size_t encode_utf8(std::uint32_t code_point, char* out);
    bool skip_number();
    bool fraction_and_exponent(bool& is_float);

    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_depth = max_nesting;
    LoneSurrogate m_lone = LoneSurrogate::Refuse;
    Utf8 m_utf8 = Utf8::Check;
    ReadContext m_cx;
    bool m_high = false;  // the string being read has a byte from 0x80 up
    std::string m_scratch;
    std::string m_decoded;  // escaped strings of string_into, decoded before they are copied
    std::vector<char> m_frames;
    std::vector<BufferedMember> m_kept;
    Arena m_arena;
};

// Sinks of parse_any: `keeps` says whether values are kept (nesting counted,
// numbers converted) or only checked; `string(reader)` reads a string whose
// opening quote was eaten, each sink where it keeps it.
template <class Sink>
bool TextReader::parse_any(Sink& sink) {
    std::size_t const base = m_frames.size();
    for (;;) {
        // A value is expected here.
        int c = peek_ws();
        switch (c) {
        case -1:
            return syntax_peek(Syntax::EofWhileParsingValue);
        case 'n':
            eat();
            if (!ident("ull"))
                return false;
            sink.null();
            break;
        case 't':
            eat();
            if (!ident("rue"))
                return false;
            sink.boolean(true);
            break;
        case 'f':
            eat();
            if (!ident("alse"))
                return false;
            sink.boolean(false);
            break;
        case '"':
            eat();
            if (!sink.string(*this))
                return false;
            break;
        case '[':
            if constexpr (Sink::keeps) {
                if (!enter())
                    return false;
            }
            eat();
            sink.begin_array();
            c = peek_ws();
            if (c == ']') {
                eat();
                if constexpr (Sink::keeps)
                    leave();
                sink.end_array();
                break;
            }
            if (c < 0)
                return syntax_peek(Syntax::EofWhileParsingList);
            m_frames.push_back('[');
            continue;
        case '{':
            if constexpr (Sink::keeps) {
                if (!enter())
                    return false;
            }
            eat();
            sink.begin_object();
            c = peek_ws();
            if (c == '}') {
                eat();
                if constexpr (Sink::keeps)
                    leave();
                sink.end_object();
                break;
            }
            if (c < 0)
                return syntax_peek(Syntax::EofWhileParsingObject);
            if (c != '"')
                return syntax_peek(Syntax::KeyMustBeAString);
            m_frames.push_back('{');
            goto key;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                if constexpr (Sink::keeps) {
                    Number n;
                    if (!number(n))
                        return false;
                    sink.number(n);
                } else {
                    if (!skip_number())
                        return false;
                }
                break;
            }
            return syntax_peek(Syntax::ExpectedSomeValue);
        }

        // A value is complete: close containers or go on to the next element.
        for (;;) {
            if (m_frames.size() == base)
                return true;
            char const frame = m_frames.back();
            c = peek_ws();
            if (frame == '[') {
                if (c == ',') {
                    eat();
                    c = peek_ws();
                    if (c == ']')
                        return syntax_peek(Syntax::TrailingComma);
                    if (c < 0)
                        return syntax_peek(Syntax::EofWhileParsingValue);
                    goto value;
                }
                if (c == ']') {
                    eat();
                    m_frames.pop_back();
                    if constexpr (Sink::keeps)
                        leave();
                    sink.end_array();
                    continue;
                }
                return syntax_peek(c < 0 ? Syntax::EofWhileParsingList : Syntax::ExpectedListCommaOrEnd);
            }
            if (c == ',') {
                eat();
                c = peek_ws();
                if (c == '"')
                    goto key;
                if (c == '}')
                    return syntax_peek(Syntax::TrailingComma);
                return syntax_peek(c < 0 ? Syntax::EofWhileParsingValue : Syntax::KeyMustBeAString);
            }
            if (c == '}') {
                eat();
                m_frames.pop_back();
                if constexpr (Sink::keeps)
                    leave();
                sink.end_object();
                continue;
            }
            return syntax_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedObjectCommaOrEnd);
        }
    key : {
        eat();  // the key's opening quote
        if constexpr (Sink::keeps) {
            std::string_view k;
            bool escaped;
            if (!string(k, escaped))
                return false;
            sink.key(k, escaped);
        } else {
            if (!skip_string())
                return false;
        }
        if (!colon())
            return false;
    }
    value:;
    }
}

}  // namespace corvane::json
