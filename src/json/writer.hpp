#pragma once

#include "json/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

// Writes the shortest text that reads back as the same double: fixed notation
// with ".0" for a whole number when the decimal exponent is -5..15
// ("1.0", "0.1", "1000000000000000.0"), else "d.ddde[-]X" ("1e20", "1e-7").
// Non-finite values are written as "null". `buffer` needs 32 bytes.
std::size_t format_f64(double value, char* buffer);

// Appends compact JSON text to a string. Writers of records go through the
// codecs; this is the token level they share.
class Writer {
public:
    explicit Writer(std::string& out) : m_out(out) {}

    std::string& out() { return m_out; }

    void null() { m_out.append("null", 4); }
    void boolean(bool value) {
        if (value)
            m_out.append("true", 4);
        else
            m_out.append("false", 5);
    }
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void f64(double value);
    // A JSON string: quote, backslash and control characters escaped
    // (\b \f \n \r \t, other controls as \u00xx); everything else as its bytes.
    void string(std::string_view value);
    // A member key followed by ':'; `comma` puts the ',' before it.
    void key(std::string_view name, bool comma) {
        if (comma)
            m_out.push_back(',');
        string(name);
        m_out.push_back(':');
    }
    void raw(char c) { m_out.push_back(c); }
    void raw(std::string_view text) { m_out.append(text); }

    // The first failure of the write; later output is meaningless.
    void fail(std::string message) {
        if (!m_error)
            m_error = WriteError{std::move(message)};
    }
    [[nodiscard]] bool failed() const { return m_error.has_value(); }
    [[nodiscard]] std::optional<WriteError> const& error() const { return m_error; }

private:
    std::string& m_out;
    std::optional<WriteError> m_error;
};

// True when `text` is valid UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace corvane::json
