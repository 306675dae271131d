#pragma once
// Percent-encoding and -decoding as URLs use them: the encode sets of the URL parser, and the one
// decoder of the program.
//
//   std::string out;
//   percent_encode(out, "a b", EncodeSet::Path);        // "a%20b"
//   percent_decode("a%20b+c", PlusAs::Space);           // "a b c"
//   is_well_escaped("100%");                            // false: "%" begins no escape

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Which bytes are written as "%XX": each set holds the one before it in the list of the URL
// parser's states (fragment and query each add a few characters to the C0 controls; the special
// query adds "'"; the path adds "?", "`", "{" and "}"; userinfo adds the delimiters of an
// authority). Every byte outside printable ASCII is always encoded.
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

[[nodiscard]] bool needs_encoding(unsigned char byte, EncodeSet set);
// Appends `text` to `out`, each byte of `set` as "%" and two upper-case hexadecimal digits.
void percent_encode(std::string& out, std::string_view text, EncodeSet set);

enum class PlusAs : std::uint8_t { Plus, Space };

// "%" followed by two hexadecimal digits becomes that byte; any other "%" stays as it is (the URL
// Standard's decoding, which never fails). With `PlusAs::Space`, "+" becomes a space (form data).
[[nodiscard]] std::string percent_decode(std::string_view text, PlusAs plus = PlusAs::Plus);
// Whether every "%" of `text` begins an escape, for callers that refuse text with a stray "%".
[[nodiscard]] bool is_well_escaped(std::string_view text);

}  // namespace corvane
