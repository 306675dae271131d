#pragma once

#include "json/text_reader.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One absolute URL of a deep-link payload, as libcurl's URL parser reads it.
struct ParsedUrl {
    std::string href;    // the whole URL as the parser spells it
    std::string scheme;  // lower case, without "://"
    std::string host;    // empty when the URL has none
    std::string path;
    std::optional<std::string> query;  // without the "?"
};

// Reads the payload of the deep-link facility's new-link event: a JSON array
// whose elements are strings holding absolute URLs; only white space may
// follow it. Other values fail with "invalid type: {}, expected a sequence" or
// "... expected a string representing an URL"; a string that is not an
// absolute URL with "invalid value: string \"{}\", expected {why}".
[[nodiscard]] std::expected<std::vector<ParsedUrl>, json::ReadError> read_url_list(std::string_view payload);
[[nodiscard]] std::expected<std::vector<ParsedUrl>, json::ReadError> read_url_list(json::TextReader& reader);

// Parses one absolute URL (any scheme, "corvane://" included).
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view text);

}  // namespace corvane
