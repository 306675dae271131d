#pragma once

// Small helpers for the session, card, store and account record tests: write a record as text,
// read one back from each of the three sources, and check tables of refused inputs.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace corvane::test {

template <class T>
std::string write_text(T const& value) {
    auto text = json::to_text(value);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
    return text ? *text : std::string();
}

template <class T>
std::string write_error(T const& value) {
    auto text = json::to_text(value);
    return text ? std::string("(written) ") + *text : text.error().message;
}

template <class T>
std::string value_text(T const& value) {
    return json::dump(json::to_value(value));
}

// The record read from a whole text, or the error's message without its position.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
    auto read = json::from_text<T>(text);
    if (!read)
        return std::unexpected(read.error().message);
    return std::move(*read);
}

template <class T>
std::string read_error(std::string_view text) {
    auto read = json::from_text<T>(text);
    return read ? std::string("(read)") : read.error().message;
}

// The record read from a parsed value (as command arguments are).
template <class T>
std::expected<T, std::string> read_value(std::string_view text) {
    auto parsed = json::parse_value(text);
    if (!parsed)
        return std::unexpected("(not JSON) " + parsed.error().to_string());
    auto read = json::from_value<T>(*parsed);
    if (!read)
        return std::unexpected(read.error().message);
    return std::move(*read);
}

// The record read from a buffered value (as inside a tagged union).
template <class T>
std::expected<T, std::string> read_buffered(std::string_view text) {
    auto doc = json::parse_buffered(text);
    if (!doc)
        return std::unexpected("(not JSON) " + doc.error().to_string());
    auto read = json::from_buffered<T>(doc->root());
    if (!read)
        return std::unexpected(read.error().message);
    return std::move(*read);
}

using Reader = std::string (*)(std::string_view);
template <class T>
Reader reader() {
    return &read_error<T>;
}

// One refused input: the reader, the text, and the message of the failure (without its position).
struct ReadFails {
    Reader read;
    std::string text;
    std::string message;
};

inline void expect_refusals(std::vector<ReadFails> const& rows) {
    for (auto const& row : rows)
        EXPECT_EQ(row.read(row.text), row.message) << "input: " << row.text;
}

// Written as text, the record reads back equal from the text, from the buffered copy and from the
// parsed value, and writes the same text again.
template <class T>
void expect_round_trip(T const& value) {
    std::string const text = write_text(value);
    auto from_text = read_text<T>(text);
    ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error();
    EXPECT_TRUE(*from_text == value) << text;
    EXPECT_EQ(write_text(*from_text), text);
    auto from_buffered = read_buffered<T>(text);
    ASSERT_TRUE(from_buffered.has_value()) << text << ": " << from_buffered.error();
    EXPECT_TRUE(*from_buffered == value) << text;
    auto from_value = read_value<T>(text);
    ASSERT_TRUE(from_value.has_value()) << text << ": " << from_value.error();
    EXPECT_TRUE(*from_value == value) << text;
}

}  // namespace corvane::test
