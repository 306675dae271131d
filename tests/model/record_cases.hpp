#pragma once

// The model tests' support: a record read from each of the three sources (JSON text, a buffered
// value, a parsed value) giving back the record or the bare error message (without its position),
// a record written as text or as its value form, tables of inputs with the message each must give,
// and round trips through every source.

#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// The text form; a write that fails fails the test and gives "write failed: {message}".
template <class T>
std::string text_of(T const& value) {
    auto text = json::to_text(value);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
    return text ? *text : "write failed: " + text.error().message;
}

// The text form, or the message of a write that fails.
template <class T>
std::string write_error(T const& value) {
    auto text = json::to_text(value);
    return text ? std::string("(written) ") + *text : text.error().message;
}

// The value form in our text spelling.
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

// An input and the message its read must fail with; an empty message: the read succeeds.
struct ReadCase {
    std::string_view input;
    std::string_view error;
};

template <class T, std::size_t N>
void expect_cases(Source source, ReadCase const (&cases)[N]) {
    for (auto const& c : cases) {
        auto read = read_from<T>(source, c.input);
        if (c.error.empty())
            EXPECT_TRUE(read.has_value()) << source_name(source) << ": " << c.input << "\n  gave: "
                                          << (read ? "" : read.error());
        else
            EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << source_name(source) << ": " << c.input;
    }
}

// Written as text, the record reads back equal from the text, from the buffered copy and from the
// parsed value, and writes the same text again.
template <class T>
void expect_round_trip(T const& value) {
    std::string const text = text_of(value);
    auto from_text = read_text<T>(text);
    ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error();
    EXPECT_TRUE(*from_text == value) << text;
    EXPECT_EQ(text_of(*from_text), text);
    auto from_buffered = read_buffered<T>(text);
    ASSERT_TRUE(from_buffered.has_value()) << text << ": " << from_buffered.error();
    EXPECT_TRUE(*from_buffered == value) << text;
    auto from_value = read_parsed<T>(text);
    ASSERT_TRUE(from_value.has_value()) << text << ": " << from_value.error();
    EXPECT_TRUE(*from_value == value) << text;
}

// Reads `text` (a record in its written form) from every source; each must give the same record,
// written again it must give the same bytes, and its value form must equal the parsed text.
template <class T>
void expect_text_round_trip(std::string_view text, bool with_parsed = true) {
    SCOPED_TRACE(std::string(text));
    auto record = read_from<T>(Source::Text, text);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(text_of(*record), text);
    auto buffered = read_from<T>(Source::Buffered, text);
    ASSERT_TRUE(buffered.has_value()) << buffered.error();
    EXPECT_TRUE(*buffered == *record);
    if (with_parsed) {
        auto parsed = read_from<T>(Source::Parsed, text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_TRUE(*parsed == *record);
    }
    auto value = json::parse_value(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(json::strict_equal(json::to_value(*record), *value)) << json::dump(json::to_value(*record));
}

inline std::string fixture(std::string_view name) {
    std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/model/" + std::string(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace corvane::test
