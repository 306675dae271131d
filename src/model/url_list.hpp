#pragma once

#include "json/text_reader.hpp"
#include "url/url.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace corvane {

// Reads the payload of the deep-link facility's new-link event: a JSON array
// whose elements are strings holding absolute URLs (WHATWG form); only white
// space may follow it. Other values fail with "invalid type: {}, expected a
// sequence" or "... expected a string representing an URL"; a string that is
// not an absolute URL with "invalid value: string \"{}\", expected {why}".
[[nodiscard]] std::expected<std::vector<Url>, json::ReadError> read_url_list(std::string_view payload);
[[nodiscard]] std::expected<std::vector<Url>, json::ReadError> read_url_list(json::TextReader& reader);

}  // namespace corvane
