#pragma once

// The codecs: how each C++ type is written (text form, value form) and read
// from the three sources (JSON text, a buffered value, a parsed value).
// Scalars, strings, paths, optionals, lists, maps and free JSON values (any,
// or objects only) are here; records, enumerations and unions are in record.hpp.

#include "json/boxed.hpp"
#include "json/buffered.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::json {

// Specialise Codec<T> to teach the engine a type by hand (the custom hook).
// A codec has five static functions:
//   static void write(Writer&, T const&);                                   text form
//   static nlohmann::json to_value(T const&);                               value form
//   static bool read(TextReader&, T& out);                                  from JSON text
//   static bool read(BufferedValue const&, T& out, ReadContext&);           from a buffered value
//   static bool read(nlohmann::json const&, T& out, ReadContext&);          from a parsed value
// Readers return false after recording the error (TextReader::fail_here and
// friends, ReadContext::fail).
template <class T, class Enable = void>
struct Codec;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<Boxed<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_held : std::false_type {};
template <class T>
struct is_held<Held<T>> : std::true_type {};
template <class T>
inline constexpr bool is_held_v = is_held<T>::value;

// "null", "integer `5`", ...: how a read error names a parsed value.
std::string describe(nlohmann::json const& value);

// Builds a parsed value from JSON text (nesting counted, last repeated key wins).
bool read_free_value(TextReader& reader, nlohmann::json& out);
// A parsed value from a buffered one (later repeated keys win).
nlohmann::json free_value_from(BufferedValue const& value);
// Writes a parsed value as compact text (objects in key order).
void write_free_value(Writer& writer, nlohmann::json const& value);
// The value form of a double: non-finite numbers become null.
inline nlohmann::json f64_value(double value) {
    if (value != value || value == std::numeric_limits<double>::infinity() ||
        value == -std::numeric_limits<double>::infinity())
        return nullptr;
    return value;
}

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>)
        return "i64";
    else if constexpr (std::is_unsigned_v<I>)
        return "u64";
    else
        return "i64";
}

// Checks a number against the integer type I; fills `error` when it does not fit.
template <class I>
bool integer_from(Number const& n, I& out, std::string& error, std::string_view name) {
    if (n.kind == Number::Kind::U64) {
        if (n.u64 > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            error = text::invalid_value(text::describe_u64(n.u64), name);
            return false;
        }
        out = static_cast<I>(n.u64);
        return true;
    }
    if (n.kind == Number::Kind::I64) {
        if constexpr (std::is_unsigned_v<I>) {
            error = text::invalid_value(text::describe_i64(n.i64), name);
            return false;
        } else {
            if (n.i64 < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                error = text::invalid_value(text::describe_i64(n.i64), name);
                return false;
            }
            out = static_cast<I>(n.i64);
            return true;
        }
    }
    error = text::invalid_type(text::describe_f64(n.f64), name);
    return false;
}

}  // namespace detail

namespace detail {
// The first elements of a list being read from text, held in the reader's arena (given back when
// it ends, with everything allocated there since).
template <class T>
class ShortList {
public:
    static constexpr std::size_t held = 8;

    explicit ShortList(Arena& arena) : m_arena(arena), m_mark(arena.mark()), m_items(arena.make_array<T>(held)) {}
    ShortList(ShortList const&) = delete;
    ShortList& operator=(ShortList const&) = delete;
    ~ShortList() {
        std::destroy_n(m_items, m_count);
        m_arena.release(m_mark);
    }

    [[nodiscard]] bool room() const { return m_count < held && !m_moved; }
    [[nodiscard]] std::size_t count() const { return m_count; }
    T& add() { return *std::construct_at(m_items + m_count++); }
    // Moves the elements into `out` (empty), reserved for `capacity`; no more are added.
    void move_into(std::vector<T>& out, std::size_t capacity) {
        out.reserve(capacity);
        for (std::size_t i = 0; i < m_count; ++i)
            out.push_back(std::move(m_items[i]));
        std::destroy_n(m_items, m_count);
        m_count = 0;
        m_moved = true;
    }

private:
    Arena& m_arena;
    Arena::Mark m_mark;
    T* m_items;
    std::size_t m_count = 0;
    bool m_moved = false;
};

// The start of a list or map read from text: the bracket is there (else the
// error a value of the wrong type gives) and takes one level of nesting.
inline bool open_container(TextReader& r, char bracket, std::string_view expected) {
    int const c = r.peek_ws();
    if (c != bracket) {
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return r.invalid_type(expected);
    }
    if (!r.enter())
        return false;
    r.eat();
    return true;
}
}  // namespace detail

// How a read error names a parsed value ("null", "integer `5`", "map", ...).
inline std::string describe(nlohmann::json const& value) { return detail::describe(value); }

// ---- flag ---------------------------------------------------------------
template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static nlohmann::json to_value(bool v) { return v; }
    static bool read(TextReader& r, bool& out) {
        int const c = r.peek_ws();
        if (c == 't') {
            r.eat();
            out = true;
            return r.ident("rue");
        }
        if (c == 'f') {
            r.eat();
            out = false;
            return r.ident("alse");
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return r.invalid_type("a boolean");
    }
    static bool read(BufferedValue const& v, bool& out, ReadContext& cx) {
        if (v.kind != BufferedValue::Kind::Bool)
            return cx.fail(text::invalid_type(describe(v), "a boolean"));
        out = v.boolean;
        return true;
    }
    static bool read(nlohmann::json const& v, bool& out, ReadContext& cx) {
        if (!v.is_boolean())
            return cx.fail(text::invalid_type(detail::describe(v), "a boolean"));
        out = v.get<bool>();
        return true;
    }
};

// ---- whole numbers ------------------------------------------------------
// Errors name the type ("u32", "u64", "i64", ...); Name::value overrides it
// (see UsizeCodec).
template <class I, class Name>
struct IntegerCodec {
    static constexpr std::string_view name = Name::value;
    static void write(Writer& w, I v) {
        if constexpr (std::is_unsigned_v<I>)
            w.u64(v);
        else
            w.i64(v);
    }
    static nlohmann::json to_value(I v) {
        if constexpr (std::is_unsigned_v<I>)
            return static_cast<std::uint64_t>(v);
        else if (v >= 0)
            return static_cast<std::uint64_t>(v);
        else
            return static_cast<std::int64_t>(v);
    }
    static bool read(TextReader& r, I& out) {
        int const c = r.peek_ws();
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.number(n))
                return false;
            std::string error;
            if (!detail::integer_from(n, out, error, name))
                return r.fail_here(std::move(error));
            return true;
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return r.invalid_type(name);
    }
    static bool read(BufferedValue const& v, I& out, ReadContext& cx) {
        Number n;
        switch (v.kind) {
        case BufferedValue::Kind::U64: n.kind = Number::Kind::U64; n.u64 = v.u64; break;
        case BufferedValue::Kind::I64: n.kind = Number::Kind::I64; n.i64 = v.i64; break;
        case BufferedValue::Kind::F64: n.kind = Number::Kind::F64; n.f64 = v.f64; break;
        default: return cx.fail(text::invalid_type(describe(v), name));
        }
        std::string error;
        if (!detail::integer_from(n, out, error, name))
            return cx.fail(std::move(error));
        return true;
    }
    static bool read(nlohmann::json const& v, I& out, ReadContext& cx) {
        Number n;
        if (v.is_number_unsigned()) {
            n.kind = Number::Kind::U64;
            n.u64 = v.get<std::uint64_t>();
        } else if (v.is_number_integer()) {
            auto const i = v.get<std::int64_t>();
            if (i >= 0) {
                n.kind = Number::Kind::U64;
                n.u64 = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::I64;
                n.i64 = i;
            }
        } else if (v.is_number_float()) {
            n.kind = Number::Kind::F64;
            n.f64 = v.get<double>();
        } else {
            return cx.fail(text::invalid_type(detail::describe(v), name));
        }
        std::string error;
        if (!detail::integer_from(n, out, error, name))
            return cx.fail(std::move(error));
        return true;
    }
};

namespace detail {
template <class I>
struct IntegerName {
    static constexpr std::string_view value = integer_name<I>();
};
struct UsizeName {
    static constexpr std::string_view value = "usize";
};
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
    : IntegerCodec<I, detail::IntegerName<I>> {};

// A 64-bit size whose errors name "usize": custom_field<json::UsizeCodec>(...).
using UsizeCodec = IntegerCodec<std::uint64_t, detail::UsizeName>;

// ---- fractional numbers -------------------------------------------------
template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.f64(v); }
    static nlohmann::json to_value(double v) { return detail::f64_value(v); }
    static double from(Number const& n) {
        return n.kind == Number::Kind::U64   ? static_cast<double>(n.u64)
               : n.kind == Number::Kind::I64 ? static_cast<double>(n.i64)
                                             : n.f64;
    }
    static bool read(TextReader& r, double& out) {
        int const c = r.peek_ws();
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.number(n))
                return false;
            out = from(n);
            return true;
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return r.invalid_type("f64");
    }
    static bool read(BufferedValue const& v, double& out, ReadContext& cx) {
        switch (v.kind) {
        case BufferedValue::Kind::U64: out = static_cast<double>(v.u64); return true;
        case BufferedValue::Kind::I64: out = static_cast<double>(v.i64); return true;
        case BufferedValue::Kind::F64: out = v.f64; return true;
        default: return cx.fail(text::invalid_type(describe(v), "f64"));
        }
    }
    static bool read(nlohmann::json const& v, double& out, ReadContext& cx) {
        if (!v.is_number())
            return cx.fail(text::invalid_type(detail::describe(v), "f64"));
        out = v.get<double>();
        return true;
    }
};

// ---- text ---------------------------------------------------------------
template <>
struct Codec<std::string> {
    static void write(Writer& w, std::string const& v) { w.string(v); }
    static nlohmann::json to_value(std::string const& v) { return v; }
    static bool read(TextReader& r, std::string& out) {
        int const c = r.peek_ws();
        if (c == '"') {
            r.eat();
            return r.string_into(out);
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return r.invalid_type("a string");
    }
    static bool read(BufferedValue const& v, std::string& out, ReadContext& cx) {
        if (!v.is_string())
            return cx.fail(text::invalid_type(describe(v), "a string"));
        out.assign(v.string());
        return true;
    }
    static bool read(nlohmann::json const& v, std::string& out, ReadContext& cx) {
        if (!v.is_string())
            return cx.fail(text::invalid_type(detail::describe(v), "a string"));
        out = v.get_ref<std::string const&>();
        return true;
    }
};

// ---- file paths (text as written; writing refuses a path that is not UTF-8)
template <>
struct Codec<std::filesystem::path> {
    static void write(Writer& w, std::filesystem::path const& v) {
        std::string const& s = v.native();
        if (!is_valid_utf8(s)) {
            w.fail("path contains invalid UTF-8 characters");
            return;
        }
        w.string(s);
    }
    static nlohmann::json to_value(std::filesystem::path const& v) { return v.native(); }
    static bool read(TextReader& r, std::filesystem::path& out) {
        int const c = r.peek_ws();
        if (c == '"') {
            r.eat();
            std::string s;
            if (!r.string_into(s))
                return false;
            out = std::filesystem::path(std::move(s));
            return true;
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return r.invalid_type("path string");
    }
    static bool read(BufferedValue const& v, std::filesystem::path& out, ReadContext& cx) {
        if (!v.is_string())
            return cx.fail(text::invalid_type(describe(v), "path string"));
        out = std::filesystem::path(std::string(v.string()));
        return true;
    }
    static bool read(nlohmann::json const& v, std::filesystem::path& out, ReadContext& cx) {
        if (!v.is_string())
            return cx.fail(text::invalid_type(detail::describe(v), "path string"));
        out = std::filesystem::path(v.get_ref<std::string const&>());
        return true;
    }
};

// ---- free JSON values (kept as parsed values) ----------------------------
template <>
struct Codec<nlohmann::json> {
    static void write(Writer& w, nlohmann::json const& v) { detail::write_free_value(w, v); }
    static nlohmann::json to_value(nlohmann::json const& v) { return v; }
    static bool read(TextReader& r, nlohmann::json& out) { return detail::read_free_value(r, out); }
    static bool read(BufferedValue const& v, nlohmann::json& out, ReadContext&) {
        out = detail::free_value_from(v);
        return true;
    }
    static bool read(nlohmann::json const& v, nlohmann::json& out, ReadContext&) {
        out = v;
        return true;
    }
};

// A free JSON value that must be an object ("a map" in read errors):
// custom_field<json::ObjectValueCodec>(...).
struct ObjectValueCodec {
    static void write(Writer& w, nlohmann::json const& v) { detail::write_free_value(w, v); }
    static nlohmann::json to_value(nlohmann::json const& v) { return v; }
    static bool read(TextReader& r, nlohmann::json& out) {
        int const c = r.peek_ws();
        if (c != '{') {
            if (c < 0)
                return r.syntax_peek(Syntax::EofWhileParsingValue);
            return r.invalid_type("a map");
        }
        return detail::read_free_value(r, out);
    }
    static bool read(BufferedValue const& v, nlohmann::json& out, ReadContext& cx) {
        if (!v.is_object())
            return cx.fail(text::invalid_type(describe(v), "a map"));
        out = detail::free_value_from(v);
        return true;
    }
    static bool read(nlohmann::json const& v, nlohmann::json& out, ReadContext& cx) {
        if (!v.is_object())
            return cx.fail(text::invalid_type(detail::describe(v), "a map"));
        out = v;
        return true;
    }
};

// ---- optional values: null reads as absent -------------------------------
// C is the codec of the inner value: custom_field<json::OptionalCodec<std::uint64_t,
// json::UsizeCodec>>(...) for an optional size.
template <class T, class C = Codec<T>>
struct OptionalCodec {
    static void write(Writer& w, std::optional<T> const& v) {
        if (v)
            C::write(w, *v);
        else
            w.null();
    }
    static nlohmann::json to_value(std::optional<T> const& v) {
        if (v)
            return C::to_value(*v);
        return nullptr;
    }
    static bool read(TextReader& r, std::optional<T>& out) {
        int const c = r.peek_ws();
        if (c == 'n') {
            r.eat();
            out.reset();
            return r.ident("ull");
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        out.emplace();
        return C::read(r, *out);
    }
    static bool read(BufferedValue const& v, std::optional<T>& out, ReadContext& cx) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return C::read(v, *out, cx);
    }
    static bool read(nlohmann::json const& v, std::optional<T>& out, ReadContext& cx) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return C::read(v, *out, cx);
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// Members kept on the heap (boxed.hpp): exactly as the value they hold.
template <class T>
struct Codec<Boxed<T>> {
    static void write(Writer& w, Boxed<T> const& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
    static nlohmann::json to_value(Boxed<T> const& v) {
        if (v)
            return Codec<T>::to_value(*v);
        return nullptr;
    }
    static bool read(TextReader& r, Boxed<T>& out) {
        int const c = r.peek_ws();
        if (c == 'n') {
            r.eat();
            out.reset();
            return r.ident("ull");
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return Codec<T>::read(r, out.emplace());
    }
    static bool read(BufferedValue const& v, Boxed<T>& out, ReadContext& cx) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Codec<T>::read(v, out.emplace(), cx);
    }
    static bool read(nlohmann::json const& v, Boxed<T>& out, ReadContext& cx) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Codec<T>::read(v, out.emplace(), cx);
    }
};

template <class T>
struct Codec<Held<T>> {
    static void write(Writer& w, Held<T> const& v) { Codec<T>::write(w, *v); }
    static nlohmann::json to_value(Held<T> const& v) { return Codec<T>::to_value(*v); }
    static bool read(TextReader& r, Held<T>& out) { return Codec<T>::read(r, *out); }
    static bool read(BufferedValue const& v, Held<T>& out, ReadContext& cx) { return Codec<T>::read(v, *out, cx); }
    static bool read(nlohmann::json const& v, Held<T>& out, ReadContext& cx) { return Codec<T>::read(v, *out, cx); }
};

// ---- lists --------------------------------------------------------------
// The values of any range written as a sequence: the text of a std::vector of them, for ranges
// that are not one (the live transcript's list) and need not be copied into one to be written.
template <class Range>
void write_sequence(Writer& w, Range const& values) {
    using T = std::remove_cvref_t<decltype(*std::begin(values))>;
    w.raw('[');
    bool first = true;
    for (auto const& e : values) {
        if (!first)
            w.raw(',');
        first = false;
        Codec<T>::write(w, e);
    }
    w.raw(']');
}

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, std::vector<T> const& v) { write_sequence(w, v); }
    static nlohmann::json to_value(std::vector<T> const& v) {
        nlohmann::json out = nlohmann::json::array();
        for (auto const& e : v)
            out.push_back(Codec<T>::to_value(e));
        return out;
    }
    static bool read(TextReader& r, std::vector<T>& out) {
        if (!detail::open_container(r, '[', "a sequence"))
            return false;
        out.clear();
        if (out.capacity() != 0) {
            if (!r.each_element([&] { return Codec<T>::read(r, out.emplace_back()); }))
                return false;
            r.leave();
            return true;
        }
        // Most lists are short: their first elements are read into the reader's arena and moved
        // into a list of their exact size, sparing the allocations and moves of growing it.
        detail::ShortList<T> first(r.arena());
        bool const read = r.each_element([&] {
            if (first.room())
                return Codec<T>::read(r, first.add());
            if (out.empty())
                first.move_into(out, 2 * first.held);
            return Codec<T>::read(r, out.emplace_back());
        });
        if (!read)
            return false;
        if (out.empty())
            first.move_into(out, first.count());
        r.leave();
        return true;
    }
    static bool read(BufferedValue const& v, std::vector<T>& out, ReadContext& cx) {
        if (!v.is_array())
            return cx.fail(text::invalid_type(describe(v), "a sequence"));
        out.clear();
        out.reserve(v.size);
        for (auto const& e : v.array()) {
            out.emplace_back();
            if (!Codec<T>::read(e, out.back(), cx))
                return false;
        }
        return true;
    }
    static bool read(nlohmann::json const& v, std::vector<T>& out, ReadContext& cx) {
        if (!v.is_array())
            return cx.fail(text::invalid_type(detail::describe(v), "a sequence"));
        out.clear();
        out.reserve(v.size());
        for (auto const& e : v) {
            out.emplace_back();
            if (!Codec<T>::read(e, out.back(), cx))
                return false;
        }
        return true;
    }
};

// Map keys: text, or a plain enumeration (record.hpp adds that KeyCodec).
template <class K, class Enable = void>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
    static std::string_view text(std::string const& k) { return k; }
    // Returns false with the error text in `error` when the key is refused.
    static bool from(std::string_view key, std::string& out, std::string&) {
        out.assign(key);
        return true;
    }
};

// ---- maps (members in the map's own order; a repeated key keeps its later value)
template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
    using Map = std::map<K, V, C, A>;
    static void write(Writer& w, Map const& m) {
        w.raw('{');
        bool first = true;
        for (auto const& [k, v] : m) {
            w.key(KeyCodec<K>::text(k), !first);
            first = false;
            Codec<V>::write(w, v);
        }
        w.raw('}');
    }
    static nlohmann::json to_value(Map const& m) {
        nlohmann::json out = nlohmann::json::object();
        for (auto const& [k, v] : m)
            out[std::string(KeyCodec<K>::text(k))] = Codec<V>::to_value(v);
        return out;
    }
    static bool read(TextReader& r, Map& out) {
        if (!detail::open_container(r, '{', "a map"))
            return false;
        out.clear();
        bool const read = r.each_member([&] {
            std::string_view key;
            if (!r.string(key))
                return false;
            K k{};
            std::string error;
            if (!KeyCodec<K>::from(key, k, error))
                return r.fail_here(std::move(error));
            if (!r.colon())
                return false;
            V value{};
            if (!Codec<V>::read(r, value))
                return false;
            out.insert_or_assign(std::move(k), std::move(value));
            return true;
        });
        if (!read)
            return false;
        r.leave();
        return true;
    }
    static bool read(BufferedValue const& v, Map& out, ReadContext& cx) {
        if (!v.is_object())
            return cx.fail(text::invalid_type(describe(v), "a map"));
        out.clear();
        for (auto const& m : v.object()) {
            K k{};
            std::string error;
            if (!KeyCodec<K>::from(m.key, k, error))
                return cx.fail(std::move(error));
            V value{};
            if (!Codec<V>::read(m.value, value, cx))
                return false;
            out.insert_or_assign(std::move(k), std::move(value));
        }
        return true;
    }
    static bool read(nlohmann::json const& v, Map& out, ReadContext& cx) {
        if (!v.is_object())
            return cx.fail(text::invalid_type(detail::describe(v), "a map"));
        out.clear();
        for (auto const& [key, val] : v.items()) {
            K k{};
            std::string error;
            if (!KeyCodec<K>::from(key, k, error))
                return cx.fail(std::move(error));
            V value{};
            if (!Codec<V>::read(val, value, cx))
                return false;
            out.insert_or_assign(std::move(k), std::move(value));
        }
        return true;
    }
};

}  // namespace corvane::json
