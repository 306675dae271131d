#pragma once

// Small helpers for the session, card, store and account record tests: write a record as text,
// read one back from each of the three sources, and check tables of refused inputs.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "read_support.hpp"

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

template <class T>
std::string read_error(std::string_view text) {
    auto read = json::from_text<T>(text);
    return read ? std::string("(read)") : read.error().message;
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
    auto from_value = read_parsed<T>(text);
    ASSERT_TRUE(from_value.has_value()) << text << ": " << from_value.error();
    EXPECT_TRUE(*from_value == value) << text;
}

}  // namespace corvane::test
