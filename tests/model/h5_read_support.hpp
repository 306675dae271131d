#pragma once

// Small helpers for the readiness, command and page-record tests: read a record from each of the
// three sources and give back the record or the bare error message.

#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::testing {

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
    auto read = json::from_text<T>(text);
    if (!read)
        return std::unexpected(read.error().message);
    return std::move(*read);
}

template <class T>
std::expected<T, std::string> read_buffered(std::string_view text) {
    auto doc = json::parse_buffered(text);
    if (!doc)
        return std::unexpected("unparsable test input: " + doc.error().to_string());
    auto read = json::from_buffered<T>(doc->root());
    if (!read)
        return std::unexpected(read.error().message);
    return std::move(*read);
}

template <class T>
std::expected<T, std::string> read_parsed(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value)
        return std::unexpected("unparsable test input: " + value.error().to_string());
    auto read = json::from_value<T>(*value);
    if (!read)
        return std::unexpected(read.error().message);
    return std::move(*read);
}

template <class T>
std::string text_of(T const& record) {
    auto text = json::to_text(record);
    return text ? *text : "write failed: " + text.error().message;
}

template <class T>
std::string value_text_of(T const& record) {
    return json::dump(json::to_value(record));
}

}  // namespace corvane::testing
