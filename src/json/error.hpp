#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::json {

// Where a read from JSON text stopped: the line counts from 1, the column is
// the bytes of that line consumed when the error was raised.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(Position const&) const = default;
};

// The one error of every reader. Errors from JSON text carry the position;
// errors from a parsed value carry none.
struct ReadError {
    std::string message;
    std::optional<Position> position;

    // "{message} at line {L} column {C}", or the message alone without a position.
    [[nodiscard]] std::string to_string() const;
    bool operator==(ReadError const&) const = default;
};

// The only write failure: a file path that is not UTF-8.
struct WriteError {
    std::string message;
    [[nodiscard]] std::string const& to_string() const { return message; }
    bool operator==(WriteError const&) const = default;
};

// Texts of the failed reads. `found` is one of the describe_* texts below.
namespace text {
// The most bytes of a value a read error (or a line quoting one) shows; a
// longer value is cut at a character boundary and ends with quote_cut_mark.
inline constexpr std::size_t max_quoted_bytes = 256;
inline constexpr std::string_view quote_cut_mark = "\u2026";  // …
// The value as a message quotes it: whole up to max_quoted_bytes, else cut.
[[nodiscard]] std::string_view quotable(std::string_view value);
// Appends `value` cut to max_quoted_bytes (with the mark when cut).
void append_quoted(std::string& out, std::string_view value);
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
[[nodiscard]] std::string unknown_variant(std::string_view name, std::span<std::string_view const> names);
// "struct X with N elements" / "... with 1 element"
[[nodiscard]] std::string with_elements(std::string_view expecting, std::size_t count);
// "N elements in sequence" / "1 element in sequence"
[[nodiscard]] std::string elements_in_sequence(std::size_t count);

[[nodiscard]] std::string describe_bool(bool value);
[[nodiscard]] std::string describe_u64(std::uint64_t value);
[[nodiscard]] std::string describe_i64(std::int64_t value);
[[nodiscard]] std::string describe_f64(double value);
[[nodiscard]] std::string describe_string(std::string_view value);
inline constexpr std::string_view null_found = "null";
inline constexpr std::string_view sequence_found = "sequence";
inline constexpr std::string_view map_found = "map";
}  // namespace text

// The syntax errors of the text reader.
enum class Syntax {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

[[nodiscard]] std::string_view syntax_message(Syntax code);

}  // namespace corvane::json
