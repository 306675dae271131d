#include "model/asks.hpp"

namespace corvane {
namespace {

constexpr std::string_view a_map = "a map";

}  // namespace

bool ObjectValueCodec::read(json::TextReader& r, nlohmann::json& out) {
    int const c = r.peek_ws();
    if (c != '{') {
        if (c < 0)
            return r.syntax_peek(json::Syntax::EofWhileParsingValue);
        return r.invalid_type(a_map);
    }
    return json::Codec<nlohmann::json>::read(r, out);
}

bool ObjectValueCodec::read(json::BufferedValue const& v, nlohmann::json& out, json::ReadContext& cx) {
    if (!v.is_object())
        return cx.fail(json::text::invalid_type(json::describe(v), a_map));
    return json::Codec<nlohmann::json>::read(v, out, cx);
}

bool ObjectValueCodec::read(nlohmann::json const& v, nlohmann::json& out, json::ReadContext& cx) {
    if (!v.is_object())
        return cx.fail(json::text::invalid_type(json::describe(v), a_map));
    out = v;
    return true;
}

std::vector<PermissionOption> permission_options_of_request(nlohmann::json const& params) {
    if (!params.is_object())
        return {};
    auto const options = params.find("options");
    if (options == params.end() || !options->is_array())
        return {};
    auto read = json::from_value<std::vector<PermissionOption>>(*options);
    if (!read)
        return {};
    return std::move(*read);
}

}  // namespace corvane
