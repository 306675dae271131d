// Multi-line documents from tests/fixtures/json, read as a store file would
// be: the error text and its line and column are frozen here.

#include "example_records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace json = corvane::json;
using namespace example;

namespace {

std::string fixture(std::string const& name) {
    std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/json/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class T>
std::string error_of(std::string const& name) {
    auto r = json::from_text<T>(fixture(name));
    return r ? "read without error" : r.error().to_string();
}

}  // namespace

TEST(Fixtures, ErrorsStandWhereTheReadStopped) {
    // Found in the buffered copy of the second union: just after its "}".
    EXPECT_EQ(error_of<std::vector<SessionOrigin>>("origins_missing_key.json"),
              "missing field `cardId` at line 4 column 25");
    // A repeated key stands right after the key; CRLF counts as the end of a line.
    EXPECT_EQ(error_of<Choice>("choice_duplicate_crlf.json"), "duplicate field `id` at line 4 column 6");
    // A syntax error stands at the offending byte.
    EXPECT_EQ(error_of<Choice>("choice_control_character.json"),
              "control character (\\u0000-\\u001F) found while parsing a string at line 4 column 22");
    // A short array form: after its "]".
    EXPECT_EQ(error_of<std::vector<Choice>>("choices_short_array.json"),
              "invalid length 2, expected struct Choice with 3 elements at line 3 column 12");
}
