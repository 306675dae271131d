/*
 * Turns a JSON array of strings into parsed URLs, all or nothing: the first element that fails
 * ends the read with the reader's error. The overload on text owns its reader and also checks the
 * end of the input; the one on a reader leaves what follows the array to its caller.
 */
#include "model/url_list.hpp"

namespace corvane {

std::expected<std::vector<Url>, json::ReadError> read_url_list(json::TextReader& r) {
    std::vector<Url> out;
    auto failed = [&] { return std::unexpected(r.take_error()); };
    int const c = r.peek_ws();
    if (c != '[') {
        // A negative peek means the input ran out, which is reported as an early end and not as a
        // wrong type.
        if (c < 0)
            r.syntax_peek(json::Syntax::EofWhileParsingValue);
        else
            r.invalid_type("a sequence");
        return failed();
    }
    if (!r.enter())
        return failed();
    r.eat();
    bool const read = r.each_element([&] {
        if (r.peek_ws() != '"')
            return r.invalid_type("a string representing an URL");
        r.eat();
        std::string_view text;
        if (!r.string(text))
            return false;
        auto url = Url::parse(text);
        if (!url)
            return r.fail_here(json::text::invalid_value(json::text::describe_string(text), url.error().message()));
        out.push_back(std::move(*url));
        return true;
    });
    if (!read)
        return failed();
    r.leave();
    return out;
}

std::expected<std::vector<Url>, json::ReadError> read_url_list(std::string_view payload) {
    json::TextReader reader(payload);
    auto out = read_url_list(reader);
    if (!out)
        return out;
    if (!reader.finish())
        return std::unexpected(reader.take_error());
    return out;
}

}  // namespace corvane
