#pragma once

// Small helpers for the readiness, command and page-record tests: read a record from each of the
// three sources (read_support.hpp) and write one as text or as its value form.

#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "read_support.hpp"

namespace corvane::testing {

using test::read_buffered;
using test::read_parsed;
using test::read_text;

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
