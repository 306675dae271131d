#include "model/url_list.hpp"

#include <curl/curl.h>

#include <memory>

namespace corvane {

namespace {

struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
    UrlHandle() = default;
    UrlHandle(UrlHandle const&) = delete;
    UrlHandle& operator=(UrlHandle const&) = delete;

    std::optional<std::string> part(CURLUPart which) const {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

// Why a text is not an absolute URL, in the words the readers use.
std::string why(CURLUcode code) {
    switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME: return "relative URL without a base";
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_IPV6: return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME: return "invalid domain character";
    default: return "invalid URL";
    }
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view text) {
    // libcurl takes a C string: an embedded NUL would cut the URL short.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected("invalid URL");
    UrlHandle url;
    if (url.handle == nullptr)
        return std::unexpected("invalid URL");
    std::string const copy(text);
    // Any scheme is accepted, so that the program's own "corvane://" links parse.
    CURLUcode const rc = curl_url_set(url.handle, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return std::unexpected(why(rc));
    ParsedUrl out;
    out.href = url.part(CURLUPART_URL).value_or(copy);
    out.scheme = url.part(CURLUPART_SCHEME).value_or("");
    out.host = url.part(CURLUPART_HOST).value_or("");
    out.path = url.part(CURLUPART_PATH).value_or("");
    out.query = url.part(CURLUPART_QUERY);
    return out;
}

std::expected<std::vector<ParsedUrl>, json::ReadError> read_url_list(json::TextReader& r) {
    std::vector<ParsedUrl> out;
    auto failed = [&] { return std::unexpected(r.take_error()); };
    int const c = r.peek_ws();
    if (c != '[') {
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
        auto url = parse_absolute_url(text);
        if (!url)
            return r.fail_here(json::text::invalid_value(json::text::describe_string(text), url.error()));
        out.push_back(std::move(*url));
        return true;
    });
    if (!read)
        return failed();
    r.leave();
    return out;
}

std::expected<std::vector<ParsedUrl>, json::ReadError> read_url_list(std::string_view payload) {
    json::TextReader reader(payload);
    auto out = read_url_list(reader);
    if (!out)
        return out;
    if (!reader.finish())
        return std::unexpected(reader.take_error());
    return out;
}

}  // namespace corvane
