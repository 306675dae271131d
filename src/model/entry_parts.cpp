/*
 * Reads an unsigned 64-bit count from JSON text, a buffered value or an nlohmann value. Each
 * overload puts the number into a json::Number under its unsigned, signed or float kind, and one
 * shared helper converts it, so the error wording does not depend on the source. Text failures go
 * to the reader, the others to the context.
 */
#include "model/entry_parts.hpp"

namespace corvane {
namespace {

constexpr std::string_view usize = UsizeCodec::name;

bool usize_from(json::Number const& n, std::uint64_t& out, std::string& error) {
    return json::detail::integer_from(n, out, error, usize);
}

}  // namespace

bool UsizeCodec::read(json::TextReader& r, std::uint64_t& out) {
    int const c = r.peek_ws();
    // A minus sign is let through so that -5 is judged as a number by the conversion, not reported
    // as a wrong type.
    if (c == '-' || (c >= '0' && c <= '9')) {
        json::Number n;
        if (!r.number(n))
            return false;
        std::string error;
        if (!usize_from(n, out, error))
            return r.fail_here(std::move(error));
        return true;
    }
    if (c < 0)
        return r.syntax_peek(json::Syntax::EofWhileParsingValue);
    return r.invalid_type(usize);
}

bool UsizeCodec::read(json::BufferedValue const& v, std::uint64_t& out, json::ReadContext& cx) {
    json::Number n;
    switch (v.kind) {
    case json::BufferedValue::Kind::U64: n.kind = json::Number::Kind::U64; n.u64 = v.u64; break;
    case json::BufferedValue::Kind::I64: n.kind = json::Number::Kind::I64; n.i64 = v.i64; break;
    case json::BufferedValue::Kind::F64: n.kind = json::Number::Kind::F64; n.f64 = v.f64; break;
    default: return cx.fail(json::text::invalid_type(json::describe(v), usize));
    }
    std::string error;
    if (!usize_from(n, out, error))
        return cx.fail(std::move(error));
    return true;
}

bool UsizeCodec::read(nlohmann::json const& v, std::uint64_t& out, json::ReadContext& cx) {
    json::Number n;
    // Asked first because is_number_integer also holds for unsigned values, and those above the
    // int64 maximum would not survive get<std::int64_t>.
    if (v.is_number_unsigned()) {
        n.kind = json::Number::Kind::U64;
        n.u64 = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        // A value built from a plain int is stored as signed, so 5 can arrive here and becomes
        // U64, while -5 goes on as I64.
        n.kind = json::Number::Kind::U64;
        n.u64 = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else if (v.is_number_integer()) {
        n.kind = json::Number::Kind::I64;
        n.i64 = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        n.kind = json::Number::Kind::F64;
        n.f64 = v.get<double>();
    } else {
        return cx.fail(json::text::invalid_type(json::describe(v), usize));
    }
    std::string error;
    if (!usize_from(n, out, error))
        return cx.fail(std::move(error));
    return true;
}

}  // namespace corvane
