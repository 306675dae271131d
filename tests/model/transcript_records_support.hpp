#pragma once

// Helpers for the transcript, entry part, background work and ask record tests: tables of inputs
// read from each source with the exact message they must give, and round trips through the text
// form and the value form.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "read_support.hpp"

namespace corvane::test {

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

template <class T>
std::string text_of(T const& value) {
    auto text = json::to_text(value);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

// Reads `text` (a record in its written form) from every source; each must give the same record,
// written again it must give the same bytes, and its value form must equal the parsed text.
template <class T>
void expect_round_trip(std::string_view text, bool with_parsed = true) {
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
