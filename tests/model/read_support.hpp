#pragma once

// Reading a record in the tests from each of the three sources (JSON text, a buffered value, a
// parsed value), giving back the record or the bare error message (without its position).

#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::test {

enum class Source { Text, Buffered, Parsed };

inline char const* source_name(Source source) {
    switch (source) {
    case Source::Text: return "text";
    case Source::Buffered: return "buffered";
    case Source::Parsed: return "parsed";
    }
    return "";
}

template <class T>
std::expected<T, std::string> read_from(Source source, std::string_view text) {
    auto as_message = [](auto read) -> std::expected<T, std::string> {
        if (!read)
            return std::unexpected(read.error().message);
        return std::move(*read);
    };
    switch (source) {
    case Source::Text: return as_message(json::from_text<T>(text));
    case Source::Buffered: {
        auto doc = json::parse_buffered(text);
        if (!doc)
            return std::unexpected("(not JSON) " + doc.error().to_string());
        return as_message(json::from_buffered<T>(doc->root()));
    }
    case Source::Parsed: {
        auto value = json::parse_value(text);
        if (!value)
            return std::unexpected("(not JSON) " + value.error().to_string());
        return as_message(json::from_value<T>(*value));
    }
    }
    return std::unexpected("(no source)");
}

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
    return read_from<T>(Source::Text, text);
}

// As inside a tagged union.
template <class T>
std::expected<T, std::string> read_buffered(std::string_view text) {
    return read_from<T>(Source::Buffered, text);
}

// As command arguments are.
template <class T>
std::expected<T, std::string> read_parsed(std::string_view text) {
    return read_from<T>(Source::Parsed, text);
}

}  // namespace corvane::test
