#pragma once

// The JSON engine: one include for record writers.
//
//   json::write(out, record)            append the text form
//   json::to_text(record)               the text form as a string
//   json::sequence_to_text(range)       the text form of a range's values as a sequence
//   json::to_value(record)              the value form (nlohmann::json)
//   json::from_text<T>(text)            read a whole document
//   json::read<T>(reader)               read one value from a TextReader
//   json::from_buffered<T>(value)       read from a buffered value
//   json::from_value<T>(value)          read from a parsed value
//   json::parse_value(text)             our reader building a parsed value
//   json::strict_equal(a, b)            value forms compared strictly (1 != 1.0)

#include "json/codec.hpp"
#include "json/record.hpp"

#include <expected>
#include <memory>

namespace corvane::json {

template <class T>
[[nodiscard]] std::expected<void, WriteError> write(std::string& out, T const& value) {
    Writer w(out);
    Codec<T>::write(w, value);
    if (w.failed())
        return std::unexpected(*w.error());
    return {};
}

template <class T>
[[nodiscard]] std::expected<std::string, WriteError> to_text(T const& value) {
    std::string out;
    Writer w(out);
    Codec<T>::write(w, value);
    if (w.failed())
        return std::unexpected(*w.error());
    return out;
}

// The text of a range's values as a sequence, without gathering them into a vector first.
template <class Range>
[[nodiscard]] std::expected<std::string, WriteError> sequence_to_text(Range const& values) {
    std::string out;
    Writer w(out);
    write_sequence(w, values);
    if (w.failed())
        return std::unexpected(*w.error());
    return out;
}

template <class T>
[[nodiscard]] nlohmann::json to_value(T const& value) {
    return Codec<T>::to_value(value);
}

// One value at the reader's position; the reader then stands after it.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read(TextReader& reader) {
    T out{};
    if (!Codec<T>::read(reader, out))
        return std::unexpected(reader.take_error());
    return out;
}

// A whole document: the value and nothing after it but white space.
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_text(std::string_view text) {
    TextReader reader(text);
    T out{};
    if (!Codec<T>::read(reader, out) || !reader.finish())
        return std::unexpected(reader.take_error());
    return out;
}

template <class T>
[[nodiscard]] std::expected<T, ReadError> from_buffered(BufferedValue const& value) {
    ReadContext cx;
    T out{};
    if (!Codec<T>::read(value, out, cx))
        return std::unexpected(std::move(cx.error));
    return out;
}

template <class T>
[[nodiscard]] std::expected<T, ReadError> from_value(nlohmann::json const& value) {
    ReadContext cx;
    T out{};
    if (!Codec<T>::read(value, out, cx))
        return std::unexpected(std::move(cx.error));
    return out;
}

// Reads JSON text into a parsed value: objects in key-byte order, the last of
// repeated keys wins, integers and fractions kept apart, nesting limited to 128.
[[nodiscard]] std::expected<nlohmann::json, ReadError> parse_value(std::string_view text);

// The text spelling of a parsed value (compact, objects in key order).
[[nodiscard]] std::string dump(nlohmann::json const& value);
// The same, appended to `out`: a caller that keeps one buffer (or reserves it) spares growing a
// fresh string, which was measured as most of the cost of a dump.
void dump(nlohmann::json const& value, std::string& out);

// Same JSON type and same content: 1 and 1.0 differ (nlohmann's == says equal).
[[nodiscard]] bool strict_equal(nlohmann::json const& a, nlohmann::json const& b);

// A whole document read into buffered values (members in document order,
// repeated keys kept). Strings may point into `text`, which must outlive it.
class BufferedDocument {
public:
    [[nodiscard]] BufferedValue const& root() const { return m_root; }

private:
    friend std::expected<BufferedDocument, ReadError> parse_buffered(std::string_view text);
    std::unique_ptr<TextReader> m_reader;
    BufferedValue m_root;
};

[[nodiscard]] std::expected<BufferedDocument, ReadError> parse_buffered(std::string_view text);

}  // namespace corvane::json
