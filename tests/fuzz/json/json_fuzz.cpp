// libFuzzer target for the text reader: every source and record shape the
// engine has, checked against two oracles. A read either succeeds or fails
// with one of the engine's message templates (and, from text, a position);
// a parsed value written back and read again is strictly equal to itself.

#include "json/json.hpp"

#include "example_records.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace json = corvane::json;

namespace {

[[noreturn]] void fail(char const* what, std::string const& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The loop tries each Syntax value from 0 up to RecursionLimitExceeded, so an enumerator numbered
// above that one would go unrecognised and its message would abort the run.
bool known_message(std::string_view m) {
    for (int code = 0; code <= static_cast<int>(json::Syntax::RecursionLimitExceeded); ++code)
        if (m == json::syntax_message(static_cast<json::Syntax>(code)))
            return true;
    // These messages go on with details of the input, so the start is enough; the syntax messages
    // above must match whole.
    for (std::string_view prefix : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `",
                                    "duplicate field `", "unknown variant `",
                                    "data did not match any variant of untagged enum "}) {
        if (starts_with(m, prefix))
            return true;
    }
    return false;
}

template <class T>
void check_error(std::expected<T, json::ReadError> const& r, bool needs_position) {
    // A successful read passes at once; reading the error of an expected that holds a value would
    // be undefined.
    if (r)
        return;
    if (!known_message(r.error().message))
        fail("unknown message", r.error().message);
    if (needs_position && !r.error().position)
        fail("no position", r.error().message);
}

// Reads the same input as T by up to three routes. A null doc or value means that the text did not
// parse that way, and that route is left out.
template <class T>
void read_everywhere(std::string_view text, json::BufferedDocument const* doc, nlohmann::json const* value) {
    auto from_text = json::from_text<T>(text);
    check_error(from_text, true);
    if (from_text) {
        // What was read writes back and reads again to the same text.
        auto written = json::to_text(*from_text);
        // A value that cannot be written is accepted and ends the check here.
        if (written) {
            auto again = json::from_text<T>(*written);
            if (!again)
                fail("written text does not read back", *written + " / " + again.error().to_string());
            // The two written texts are compared, not the input, whose spacing may differ; T
            // therefore needs no equality of its own.
            if (json::to_text(*again).value_or("") != *written)
                fail("round trip changed the text", *written);
        }
    }
    if (doc)
        check_error(json::from_buffered<T>(doc->root()), false);
    if (value)
        check_error(json::from_value<T>(*value), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // The view borrows the fuzzer's bytes, which have no terminating NUL and may be empty.
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto value = json::parse_value(text);
    check_error(value, true);
    auto doc = json::parse_buffered(text);
    check_error(doc, true);
    // Both parsers must accept the same texts; where both refuse, their messages may differ.
    if (value.has_value() != doc.has_value())
        fail("parsed and buffered disagree", std::string(text));
    if (value) {
        std::string const dumped = json::dump(*value);
        auto again = json::parse_value(dumped);
        if (!again)
            fail("dump does not read back", dumped);
        if (!json::strict_equal(*value, *again))
            fail("dump changed the value", dumped);
        if (json::dump(*again) != dumped)
            fail("dump is not stable", dumped);
    }

    // Both pointers lead into locals of this function, which outlive the calls below.
    json::BufferedDocument const* d = doc ? &*doc : nullptr;
    nlohmann::json const* v = value ? &*value : nullptr;
    read_everywhere<example::Session>(text, d, v);
    read_everywhere<example::AgentStatus>(text, d, v);
    read_everywhere<example::SessionOrigin>(text, d, v);
    read_everywhere<std::vector<example::Peer>>(text, d, v);
    read_everywhere<example::AnswerResponse>(text, d, v);
    read_everywhere<example::State>(text, d, v);
    read_everywhere<std::map<example::Agent, example::Choice>>(text, d, v);
    read_everywhere<std::vector<example::Outcome>>(text, d, v);
    return 0;
}
