#pragma once

// Table-driven records, plain enumerations, tagged and untagged unions.
// src/json/README.md shows how to declare each.

#include "json/codec.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <cstring>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

namespace corvane::json {

// When a key is written; each rule also gives the key's default class on reading.
enum class Presence : std::uint8_t {
    Always,          // always written; read: required (optional for a std::optional member)
    NullWhenAbsent,  // std::optional, written as null when empty; read: optional
    OmitWhenAbsent,  // std::optional, left out when empty; read: defaulted (none)
    OmitWhenEmpty,   // list, map or text, left out when empty; read: defaulted (empty)
    OmitWhenFalse,   // flag, left out when false; read: defaulted (false)
    OmitWhenZero,    // whole number, left out when 0; read: defaulted (0)
};

// How a key is read, when the default of its presence rule does not fit.
// Required: must be there (object and array form). Optional: absent or null
// gives none, but its array element must be there. Defaulted: absent gives the
// member's initial value in the struct (none, empty, false, 0, or whatever the
// member initializer says), also at the end of the array form. Never: written
// but not read (skipped like an unknown key, no array element).
enum class ReadAs : std::uint8_t { Auto, Required, Optional, Defaulted, Never };

// A second spelling accepted when reading.
struct Alias {
    std::string_view key;
};
constexpr Alias alias(std::string_view key) { return {key}; }

// The key a field has when read, named in its errors ("duplicate field `images`"),
// where it differs from the written key; the written key is accepted too.
struct ReadKey {
    std::string_view key;
};
constexpr ReadKey read_key(std::string_view key) { return {key}; }

// Read but never written.
struct ReadOnly {};
inline constexpr ReadOnly read_only{};

template <class T, class M, class C = Codec<M>>
struct Field {
    using record_type = T;
    using member_type = M;
    using codec = C;

    std::string_view key;
    M T::*member = nullptr;
    Presence presence = Presence::Always;
    ReadAs read_as = ReadAs::Auto;
    std::string_view read_name{};
    std::array<std::string_view, 4> aliases{};
    std::size_t alias_count = 0;
    bool written = true;

    constexpr ReadAs read_class() const {
        if (read_as != ReadAs::Auto)
            return read_as;
        switch (presence) {
        case Presence::Always: return detail::is_optional_v<M> ? ReadAs::Optional : ReadAs::Required;
        case Presence::NullWhenAbsent: return ReadAs::Optional;
        default: return ReadAs::Defaulted;
        }
    }
    constexpr std::string_view error_key() const { return read_name.empty() ? key : read_name; }
};

// A tagged union (held in a std::optional) whose tag and members stand in the
// record's own object. Reading gathers every key the record does not name and
// reads the union from them; a union that does not read is left out without
// error. A record with a flattened part has the object form only.
template <class T, class M>
struct Flatten {
    M T::*member = nullptr;
};

namespace detail {

template <class F>
constexpr void apply_option(F& f, Presence p) {
    f.presence = p;
}
template <class F>
constexpr void apply_option(F& f, ReadAs r) {
    f.read_as = r;
}
template <class F>
constexpr void apply_option(F& f, Alias a) {
    f.aliases[f.alias_count++] = a.key;
}
template <class F>
constexpr void apply_option(F& f, ReadKey k) {
    f.read_name = k.key;
}
template <class F>
constexpr void apply_option(F& f, ReadOnly) {
    f.written = false;
}

}  // namespace detail

// field("key", &Record::member, options...): options are a Presence, a ReadAs,
// alias("..."), read_key("..."), read_only, in any order.
template <class T, class M, class... O>
constexpr Field<T, M> field(std::string_view key, M T::*member, O... options) {
    Field<T, M> f{key, member};
    (detail::apply_option(f, options), ...);
    return f;
}

// The same with a hand-written codec C for this member only (the custom hook).
template <class C, class T, class M, class... O>
constexpr Field<T, M, C> custom_field(std::string_view key, M T::*member, O... options) {
    Field<T, M, C> f{key, member};
    (detail::apply_option(f, options), ...);
    return f;
}

template <class T, class M>
constexpr Flatten<T, M> flatten(M T::*member) {
    return {member};
}

// ---- what the engine recognises ------------------------------------------
namespace detail {
template <class... A>
std::variant<A...> variant_base(std::variant<A...> const&);
}

template <class T>
concept Record = requires {
    T::json_fields;
    T::json_name;
};

template <class T>
concept Alternative = requires {
    T::json_tag;
    T::json_name;
};

template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) { json_strings(e); };

template <class U>
concept TaggedUnion = requires(U const& u) {
    U::json_tag_key;
    U::json_name;
    detail::variant_base(u);
};

template <class U>
concept UntaggedUnion = requires(U const& u) {
    U::json_untagged;
    detail::variant_base(u);
};

// ---- record tables ---------------------------------------------------------
namespace detail {

inline constexpr std::tuple<> no_fields{};

template <class T>
constexpr auto const& fields_of() {
    if constexpr (requires { T::json_fields; })
        return T::json_fields;
    else
        return no_fields;
}

template <class F>
struct is_flatten : std::false_type {};
template <class T, class M>
struct is_flatten<Flatten<T, M>> : std::true_type {};

template <class F>
constexpr std::size_t keys_of(F const& f) {
    if constexpr (is_flatten<F>::value) {
        return 0;
    } else {
        if (f.read_class() == ReadAs::Never)
            return 0;
        return 1 + f.alias_count + (f.read_name.empty() ? 0 : 1);
    }
}

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Whether two short texts (keys, tags) are equal: the lengths first, then the bytes in a loop the
// compiler keeps inline (a call to memcmp costs more than these few bytes).
inline bool same_short_text(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

struct KeyEntry {
    std::string_view key;
    std::size_t field = 0;
};

template <class T>
struct Table {
    using Tuple = std::remove_cvref_t<decltype(fields_of<T>())>;
    static constexpr std::size_t size = std::tuple_size_v<Tuple>;

    static constexpr std::size_t key_total = [] {
        std::size_t n = 0;
        std::apply([&](auto const&... f) { ((n += keys_of(f)), ...); }, fields_of<T>());
        return n;
    }();

    static constexpr std::array<KeyEntry, key_total> keys = [] {
        std::array<KeyEntry, key_total> out{};
        std::size_t n = 0;
        std::size_t i = 0;
        auto add = [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (!is_flatten<F>::value) {
                if (f.read_class() != ReadAs::Never) {
                    out[n++] = KeyEntry{f.key, i};
                    if (!f.read_name.empty())
                        out[n++] = KeyEntry{f.read_name, i};
                    for (std::size_t a = 0; a < f.alias_count; ++a)
                        out[n++] = KeyEntry{f.aliases[a], i};
                }
            }
            ++i;
        };
        std::apply([&](auto const&... f) { (add(f), ...); }, fields_of<T>());
        return out;
    }();

    static constexpr std::array<ReadAs, size + 1> classes = [] {
        std::array<ReadAs, size + 1> out{};
        std::size_t i = 0;
        auto add = [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_flatten<F>::value)
                out[i++] = ReadAs::Never;
            else
                out[i++] = f.read_class();
        };
        std::apply([&](auto const&... f) { (add(f), ...); }, fields_of<T>());
        return out;
    }();

    static constexpr std::array<std::string_view, size + 1> error_keys = [] {
        std::array<std::string_view, size + 1> out{};
        std::size_t i = 0;
        auto add = [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_flatten<F>::value)
                ++i;
            else
                out[i++] = f.error_key();
        };
        std::apply([&](auto const&... f) { (add(f), ...); }, fields_of<T>());
        return out;
    }();

    static constexpr std::size_t read_count = [] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < size; ++i)
            if (classes[i] != ReadAs::Never)
                ++n;
        return n;
    }();

    static constexpr std::array<std::size_t, read_count + 1> read_order = [] {
        std::array<std::size_t, read_count + 1> out{};
        std::size_t n = 0;
        for (std::size_t i = 0; i < size; ++i)
            if (classes[i] != ReadAs::Never)
                out[n++] = i;
        return out;
    }();

    static constexpr std::size_t flatten_index = [] {
        std::size_t found = npos;
        std::size_t i = 0;
        auto add = [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_flatten<F>::value)
                found = i;
            ++i;
        };
        std::apply([&](auto const&... f) { (add(f), ...); }, fields_of<T>());
        return found;
    }();
    static constexpr bool has_flatten = flatten_index != npos;

    // The fields the writer writes and the reader reads, in the order they are written, with the
    // key they are written under: what a reader tries first at each key, since most objects it
    // meets were written by this program.
    static constexpr std::size_t written_count = [] {
        std::size_t n = 0;
        auto add = [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (!is_flatten<F>::value)
                if (f.written && f.read_class() != ReadAs::Never)
                    ++n;
        };
        std::apply([&](auto const&... f) { (add(f), ...); }, fields_of<T>());
        return n;
    }();
    static constexpr std::array<KeyEntry, written_count + 1> written_order = [] {
        std::array<KeyEntry, written_count + 1> out{};
        std::size_t n = 0;
        std::size_t i = 0;
        auto add = [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (!is_flatten<F>::value)
                if (f.written && f.read_class() != ReadAs::Never)
                    out[n++] = KeyEntry{f.key, i};
            ++i;
        };
        std::apply([&](auto const&... f) { (add(f), ...); }, fields_of<T>());
        return out;
    }();
    // For each field, its place in written_order plus one: where the next key is looked for.
    static constexpr std::array<std::size_t, size + 1> written_after = [] {
        std::array<std::size_t, size + 1> out{};
        for (std::size_t n = 0; n < written_count; ++n)
            out[written_order[n].field] = n + 1;
        // A field read but not written (or written but not read) says nothing about what follows.
        for (std::size_t i = 0; i < size; ++i)
            if (out[i] == 0)
                out[i] = written_count;
        return out;
    }();

    // After a key's opening quote: the field of the key that stands there when it is one of the
    // written keys from place `from` on (the reader then stands after the key's closing quote);
    // npos, the reader unmoved, when none is. `from` moves past the field found.
    static std::size_t match_written(TextReader& r, std::size_t& from) noexcept {
        for (std::size_t n = from; n < written_count; ++n) {
            if (r.key_is(written_order[n].key)) {
                from = n + 1;
                return written_order[n].field;
            }
        }
        return npos;
    }

    // A key names one field only (a fast match by the written key must find what match finds).
    static_assert([] {
        for (std::size_t a = 0; a < key_total; ++a)
            for (std::size_t b = a + 1; b < key_total; ++b)
                if (keys[a].key == keys[b].key && keys[a].field != keys[b].field)
                    return false;
        return true;
    }());

    // Compares the length first, then the bytes.
    static std::size_t match(std::string_view key) noexcept {
        for (auto const& k : keys) {
            if (same_short_text(k.key, key))
                return k.field;
        }
        return npos;
    }
};

// Calls fn(field) for the field at a run-time index.
template <class T, class Fn>
bool with_field(std::size_t index, Fn&& fn) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool result = false;
        (void)((index == I ? (result = fn(std::get<I>(fields_of<T>())), true) : false) || ...);
        return result;
    }(std::make_index_sequence<Table<T>::size>{});
}

// The expecting text of a record ("struct Session") or of a union's variant
// ("struct variant SessionOrigin::Card"); made only when an error needs it.
struct Expecting {
    std::string_view union_name;
    std::string_view name;
    [[nodiscard]] std::string text() const {
        std::string out = union_name.empty() ? "struct " : "struct variant ";
        if (!union_name.empty()) {
            out += union_name;
            out += "::";
        }
        out += name;
        return out;
    }
};

template <class T>
constexpr Expecting expecting_of() {
    return Expecting{{}, T::json_name};
}

// Whether a member is written under its presence rule.
template <class M>
bool present(Presence p, M const& m) {
    switch (p) {
    case Presence::Always:
    case Presence::NullWhenAbsent: return true;
    case Presence::OmitWhenAbsent:
        if constexpr (is_optional_v<M>)
            return m.has_value();
        else
            return true;
    case Presence::OmitWhenEmpty:
        if constexpr (is_optional_v<M>) {
            if constexpr (requires { m->empty(); })
                return m.has_value() && !m->empty();
            else
                return m.has_value();
        } else if constexpr (requires { m.empty(); }) {
            return !m.empty();
        } else {
            return true;
        }
    case Presence::OmitWhenFalse:
        if constexpr (std::is_same_v<M, bool>)
            return m;
        else
            return true;
    case Presence::OmitWhenZero:
        if constexpr (std::is_arithmetic_v<M>)
            return m != M{};
        else
            return true;
    }
    return true;
}

template <class T>
void write_members(Writer& w, T const& v, bool& first);
template <class T>
void add_members(nlohmann::json& obj, T const& v);

}  // namespace detail

// ---- buffering for a type ------------------------------------------------------
// A union read from text keeps its members until it knows its variant. Only
// members some variant reads are kept, and inside them only what the member's
// type reads: everything else is skipped like a record's unknown key (checked
// to be well-formed, numbers not evaluated, any depth).
namespace detail {

inline bool buffer_any(TextReader& r, BufferedValue& out) { return r.buffer_value(out); }

// The value at the reader kept for a read as T: members T does not read are left out.
template <class T>
bool buffer_as(TextReader& r, BufferedValue& out);

// How the member `key` of T's object form is kept; nullptr when T reads no such member.
template <class T>
BufferFn member_buffer(std::string_view key);

// How element `index` of T's array form is kept.
template <class T>
BufferFn element_buffer(std::size_t index);

}  // namespace detail

// ---- records ----------------------------------------------------------------
namespace detail {

// Restores the kept-members stack and the arena when a text read ends.
struct KeptScope {
    TextReader& reader;
    std::size_t base;
    Arena::Mark mark;
    explicit KeptScope(TextReader& r) : reader(r), base(r.kept().size()), mark(r.arena().mark()) {}
    ~KeptScope() {
        if (reader.kept().size() != base)
            reader.kept().resize(base);
        reader.arena().release(mark);
    }
    std::span<BufferedMember const> members() const {
        return {reader.kept().data() + base, reader.kept().size() - base};
    }
};

// `gathered` is a buffered value or a parsed value.
template <class T, class Gathered>
void read_flattened(T& out, Gathered const& gathered) {
    using Tb = Table<T>;
    if constexpr (Tb::has_flatten) {
        auto const& f = std::get<Tb::flatten_index>(fields_of<T>());
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        ReadContext ignored;
        M value{};
        if (Codec<M>::read(gathered, value, ignored))
            out.*(f.member) = std::move(value);
        else
            out.*(f.member) = M{};
    }
}

// Reads field `idx` of `out` from the text at the reader; a flattened field is never read this way.
template <class T>
bool read_field_text(TextReader& r, T& out, std::size_t idx) {
    return with_field<T>(idx, [&](auto const& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (is_flatten<F>::value)
            return false;
        else
            return F::codec::read(r, out.*(f.member));
    });
}

template <class T>
bool read_record(TextReader& r, T& out, Expecting const& exp) {
    using Tb = Table<T>;
    int const c = r.peek_ws();
    if (c == '{') {
        if (!r.enter())
            return false;
        r.eat();
        std::array<bool, Tb::size + 1> seen{};
        KeptScope kept(r);
        std::size_t next = 0;  // where the next key is looked for among the written ones
        bool const read = r.each_member([&] {
            std::size_t idx = Tb::match_written(r, next);
            if (idx == npos) {
                std::string_view key;
                bool escaped;
                if (!r.string(key, escaped))
                    return false;
                idx = Tb::match(key);
                if (idx == npos) {
                    // Kept for the flattened part when it reads the key, else skipped.
                    BufferFn keep = nullptr;
                    if constexpr (Tb::has_flatten)
                        keep = member_buffer<T>(key);
                    return r.keep_member(key, escaped, keep);
                }
                next = Tb::written_after[idx];
            }
            if (seen[idx])
                return r.fail_here(text::duplicate_field(Tb::error_keys[idx]));
            seen[idx] = true;
            if (!r.colon())
                return false;
            return read_field_text<T>(r, out, idx);
        });
        if (!read)
            return false;
        r.leave();
        for (std::size_t n = 0; n < Tb::read_count; ++n) {
            std::size_t const i = Tb::read_order[n];
            if (!seen[i] && Tb::classes[i] == ReadAs::Required)
                return r.fail_here(text::missing_field(Tb::error_keys[i]));
        }
        if constexpr (Tb::has_flatten) {
            auto members = kept.members();
            BufferedValue gathered;
            gathered.kind = BufferedValue::Kind::Object;
            gathered.size = static_cast<std::uint32_t>(members.size());
            gathered.members = members.data();
            read_flattened(out, gathered);
        }
        return true;
    }
    if (c == '[' && !Tb::has_flatten) {
        if (!r.enter())
            return false;
        r.eat();
        bool ended = false;
        bool first = true;
        for (std::size_t n = 0; n < Tb::read_count; ++n) {
            std::size_t const i = Tb::read_order[n];
            if (!ended) {
                bool more;
                if (!r.next_element(first, more))
                    return false;
                ended = !more;
            }
            if (ended) {
                if (Tb::classes[i] == ReadAs::Defaulted)
                    continue;
                return r.fail_here(text::invalid_length(n, text::with_elements(exp.text(), Tb::read_count)));
            }
            first = false;
            bool const ok = read_field_text<T>(r, out, i);
            if (!ok)
                return false;
        }
        if (!ended) {
            int const e = r.peek_ws();
            if (e == ',') {
                r.eat();
                return r.syntax_peek(r.peek_ws() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
            }
            if (e < 0)
                return r.syntax_peek(Syntax::EofWhileParsingList);
            if (e != ']')
                return r.syntax_peek(Syntax::TrailingCharacters);
            r.eat();
        }
        r.leave();
        return true;
    }
    if (c < 0)
        return r.syntax_peek(Syntax::EofWhileParsingValue);
    return r.invalid_type(exp.text());
}

// The members of T's object form after one its caller has read (a union's tag), straight from
// the text. Met again, the caller's key `owned` fails the read; keys T does not read are kept as
// `other(key)` says (as the caller's general read would keep them) or skipped. A failure records
// no particular error: the caller reads the object again its general way.
template <class T>
bool read_members_after(TextReader& r, T& out, std::string_view owned, BufferFn (*other)(std::string_view)) {
    using Tb = Table<T>;
    static_assert(!Tb::has_flatten);
    std::array<bool, Tb::size + 1> seen{};
    std::size_t next = 0;  // where the next key is looked for among the written ones
    for (;;) {
        bool more;
        if (!r.next_member(false, more))
            return false;
        if (!more)
            break;
        std::size_t idx = Tb::match_written(r, next);
        if (idx == npos) {
            std::string_view key;
            bool escaped;
            if (!r.string(key, escaped) || key == owned)
                return false;
            idx = Tb::match(key);
            if (idx == npos) {
                if (!r.keep_member(key, escaped, other(key)))
                    return false;
                continue;
            }
            next = Tb::written_after[idx];
        } else if (Tb::written_order[next - 1].key == owned) {
            return false;
        }
        if (seen[idx] || !r.colon())
            return false;
        seen[idx] = true;
        bool const ok = read_field_text<T>(r, out, idx);
        if (!ok)
            return false;
    }
    r.leave();
    for (std::size_t n = 0; n < Tb::read_count; ++n) {
        std::size_t const i = Tb::read_order[n];
        if (!seen[i] && Tb::classes[i] == ReadAs::Required)
            return false;
    }
    return true;
}

// What a flattened part is read from: the members its record does not name,
// as a buffered or as a parsed object.
struct GatherBuffered {
    std::vector<BufferedMember> members;
    void add(std::string_view key, BufferedValue const& value) { members.push_back(BufferedMember{key, value}); }
    [[nodiscard]] BufferedValue value() const {
        BufferedValue g;
        g.kind = BufferedValue::Kind::Object;
        g.size = static_cast<std::uint32_t>(members.size());
        g.members = members.data();
        return g;
    }
};
struct GatherParsed {
    nlohmann::json members = nlohmann::json::object();
    void add(std::string_view key, nlohmann::json const& value) { members[std::string(key)] = value; }
    [[nodiscard]] nlohmann::json const& value() const { return members; }
};

template <class Value>
using Gather = std::conditional_t<std::is_same_v<Value, BufferedValue>, GatherBuffered, GatherParsed>;

// The object form from a buffered or a parsed source: `members` yields
// (key, value) pairs; unknown keys are passed over, or gathered for a
// flattened part.
template <class T, class Value, class Members>
bool read_members(Members const& members, T& out, ReadContext& cx) {
    using Tb = Table<T>;
    std::array<bool, Tb::size + 1> seen{};
    [[maybe_unused]] Gather<Value> gathered;
    for (auto const& [key, value] : members) {
        std::size_t const idx = Tb::match(key);
        if (idx == npos) {
            if constexpr (Tb::has_flatten)
                gathered.add(key, value);
            continue;
        }
        if (seen[idx])
            return cx.fail(text::duplicate_field(Tb::error_keys[idx]));
        seen[idx] = true;
        bool const ok = with_field<T>(idx, [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_flatten<F>::value)
                return false;
            else
                return F::codec::read(value, out.*(f.member), cx);
        });
        if (!ok)
            return false;
    }
    for (std::size_t n = 0; n < Tb::read_count; ++n) {
        std::size_t const i = Tb::read_order[n];
        if (!seen[i] && Tb::classes[i] == ReadAs::Required)
            return cx.fail(text::missing_field(Tb::error_keys[i]));
    }
    if constexpr (Tb::has_flatten)
        read_flattened(out, gathered.value());
    return true;
}

// How surplus elements of an array form are named: "expected N elements in
// sequence" (buffered values, a union's variant) or "expected fewer elements
// in array" (a parsed record).
enum class Surplus : std::uint8_t { InSequence, InArray };

// The elements of a parsed array from `offset` on (after a union's tag).
struct ParsedElements {
    nlohmann::json const& array;
    std::size_t offset = 0;
    [[nodiscard]] std::size_t size() const { return array.size() - offset; }
    nlohmann::json const& operator[](std::size_t n) const { return array[offset + n]; }
};

// The array form from a buffered or a parsed source.
template <class T, class Elements>
bool read_elements(Elements const& elements, T& out, ReadContext& cx, Expecting const& exp, Surplus surplus) {
    using Tb = Table<T>;
    std::size_t const given = elements.size();
    for (std::size_t n = 0; n < Tb::read_count; ++n) {
        std::size_t const i = Tb::read_order[n];
        if (n >= given) {
            if (Tb::classes[i] == ReadAs::Defaulted)
                continue;
            return cx.fail(text::invalid_length(n, text::with_elements(exp.text(), Tb::read_count)));
        }
        bool const ok = with_field<T>(i, [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (is_flatten<F>::value)
                return false;
            else
                return F::codec::read(elements[n], out.*(f.member), cx);
        });
        if (!ok)
            return false;
    }
    if (given > Tb::read_count)
        return cx.fail(text::invalid_length(given, surplus == Surplus::InSequence
                                                       ? text::elements_in_sequence(Tb::read_count)
                                                       : std::string("fewer elements in array")));
    return true;
}

// A record from a buffered or a parsed value.
template <class T>
bool read_record(BufferedValue const& v, T& out, ReadContext& cx, Expecting const& exp) {
    if (v.is_object())
        return read_members<T, BufferedValue>(v.object(), out, cx);
    if (v.is_array() && !Table<T>::has_flatten)
        return read_elements(v.array(), out, cx, exp, Surplus::InSequence);
    return cx.fail(text::invalid_type(describe(v), exp.text()));
}

template <class T>
bool read_record(nlohmann::json const& v, T& out, ReadContext& cx, Expecting const& exp) {
    if (v.is_object())
        return read_members<T, nlohmann::json>(v.items(), out, cx);
    if (v.is_array() && !Table<T>::has_flatten)
        return read_elements(ParsedElements{v}, out, cx, exp, Surplus::InArray);
    return cx.fail(text::invalid_type(describe(v), exp.text()));
}

}  // namespace detail

template <Record T>
struct Codec<T> {
    static void write(Writer& w, T const& v) {
        w.raw('{');
        bool first = true;
        detail::write_members(w, v, first);
        w.raw('}');
    }
    static nlohmann::json to_value(T const& v) {
        nlohmann::json obj = nlohmann::json::object();
        detail::add_members(obj, v);
        return obj;
    }
    static bool read(TextReader& r, T& out) { return detail::read_record(r, out, detail::expecting_of<T>()); }
    static bool read(BufferedValue const& v, T& out, ReadContext& cx) {
        return detail::read_record(v, out, cx, detail::expecting_of<T>());
    }
    static bool read(nlohmann::json const& v, T& out, ReadContext& cx) {
        return detail::read_record(v, out, cx, detail::expecting_of<T>());
    }
};

// ---- plain enumerations -------------------------------------------------------
// The strings come from an ADL function next to the enumeration:
//   constexpr std::array<std::string_view, 2> json_strings(Role) { return {"person", "claude"}; }
// The enumerators are 0, 1, ... in the strings' order.
template <Enumeration E>
struct EnumTable {
    static constexpr auto names = json_strings(E{});
    static constexpr std::size_t count = names.size();
    static std::string_view name(E e) { return names[static_cast<std::size_t>(e)]; }
    static bool match(std::string_view s, E& out) {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i].size() == s.size() && (s.empty() || std::memcmp(names[i].data(), s.data(), s.size()) == 0)) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return false;
    }
    static std::string unknown(std::string_view s) {
        return text::unknown_variant(s, std::span<std::string_view const>(names.data(), names.size()));
    }
};

template <Enumeration E>
struct Codec<E> {
    using Table = EnumTable<E>;
    static void write(Writer& w, E v) { w.string(Table::name(v)); }
    static nlohmann::json to_value(E v) { return std::string(Table::name(v)); }

    // A string, or an object whose one member names the value and holds null.
    static bool read(TextReader& r, E& out) {
        int c = r.peek_ws();
        if (c == '"') {
            r.eat();
            std::string_view s;
            if (!r.string(s))
                return false;
            if (!Table::match(s, out))
                return r.fail_here(Table::unknown(s));
            return true;
        }
        if (c != '{') {
            if (c < 0)
                return r.syntax_peek(Syntax::EofWhileParsingValue);
            return r.syntax_peek(Syntax::ExpectedSomeValue);
        }
        if (!r.enter())
            return false;
        r.eat();
        c = r.peek_ws();
        if (c == '}') {
            r.eat();
            return r.fail_here(text::invalid_value(text::map_found, "map with a single key"));
        }
        if (c != '"') {
            if (c < 0)
                return r.syntax_peek(Syntax::EofWhileParsingValue);
            return r.invalid_type("variant identifier");
        }
        r.eat();
        std::string_view s;
        if (!r.string(s))
            return false;
        if (!Table::match(s, out))
            return r.fail_here(Table::unknown(s));
        if (!r.colon())
            return false;
        c = r.peek_ws();
        if (c == 'n') {
            r.eat();
            if (!r.ident("ull"))
                return false;
        } else if (c < 0) {
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        } else {
            return r.invalid_type("unit");
        }
        c = r.peek_ws();
        if (c == '}') {
            r.eat();
            r.leave();
            return true;
        }
        if (c == ',') {
            r.eat();
            return r.fail_here(text::invalid_value(text::map_found, "map with a single key"));
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingObject);
        return r.syntax_here(Syntax::ExpectedSomeValue);
    }

    // A string, or a one-member object whose value is null or an empty object.
    static bool read(BufferedValue const& v, E& out, ReadContext& cx) {
        std::string_view s;
        BufferedValue const* with = nullptr;
        if (v.is_string()) {
            s = v.string();
        } else if (v.is_object()) {
            if (v.size != 1)
                return cx.fail(text::invalid_value(text::map_found, "map with a single key"));
            s = v.members[0].key;
            with = &v.members[0].value;
        } else {
            return cx.fail(text::invalid_type(describe(v), "string or map"));
        }
        if (!Table::match(s, out))
            return cx.fail(Table::unknown(s));
        if (with && !with->is_null() && !(with->is_object() && with->size == 0))
            return cx.fail(text::invalid_type(describe(*with), "unit"));
        return true;
    }

    // A string, or a one-member object whose value is null.
    static bool read(nlohmann::json const& v, E& out, ReadContext& cx) {
        if (v.is_string())
            return Table::match(v.get_ref<std::string const&>(), out) ||
                   cx.fail(Table::unknown(v.get_ref<std::string const&>()));
        if (!v.is_object())
            return cx.fail(text::invalid_type(detail::describe(v), "string or map"));
        if (v.size() != 1)
            return cx.fail(text::invalid_value(text::map_found, "map with a single key"));
        auto const it = v.begin();
        if (!Table::match(it.key(), out))
            return cx.fail(Table::unknown(it.key()));
        if (!it.value().is_null())
            return cx.fail(text::invalid_type(detail::describe(it.value()), "unit"));
        return true;
    }
};

template <Enumeration E>
struct KeyCodec<E> {
    static std::string_view text(E e) { return EnumTable<E>::name(e); }
    static bool from(std::string_view key, E& out, std::string& error) {
        if (EnumTable<E>::match(key, out))
            return true;
        error = EnumTable<E>::unknown(key);
        return false;
    }
};

// The string of an enumeration value, and the value of a string.
template <Enumeration E>
constexpr std::string_view enum_string(E value) {
    return EnumTable<E>::names[static_cast<std::size_t>(value)];
}
template <Enumeration E>
std::optional<E> enum_from_string(std::string_view text) {
    E out{};
    if (EnumTable<E>::match(text, out))
        return out;
    return std::nullopt;
}

// ---- tagged unions -------------------------------------------------------------
namespace detail {

template <class U>
using variant_of = decltype(variant_base(std::declval<U const&>()));

template <class V, class Fn>
bool with_alternative(std::size_t index, Fn&& fn) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool result = false;
        (void)((index == I ? (result = fn(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
        return result;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class U>
constexpr bool number_tags() {
    if constexpr (requires { U::json_number_tags; })
        return U::json_number_tags;
    else
        return false;
}

template <class U>
struct UnionTable {
    using V = variant_of<U>;
    static constexpr std::size_t count = std::variant_size_v<V>;
    static constexpr std::array<std::string_view, count> tags = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, count>{std::variant_alternative_t<I, V>::json_tag...};
    }(std::make_index_sequence<count>{});
    static constexpr std::array<std::string_view, count> names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, count>{std::variant_alternative_t<I, V>::json_name...};
    }(std::make_index_sequence<count>{});

    static std::string expecting() { return "internally tagged enum " + std::string(U::json_name); }
    static std::size_t match(std::string_view s) {
        for (std::size_t i = 0; i < count; ++i)
            if (same_short_text(tags[i], s))
                return i;
        return npos;
    }
    static std::string unknown(std::string_view s) {
        return text::unknown_variant(s, std::span<std::string_view const>(tags.data(), tags.size()));
    }
};

template <class U>
void write_union_members(Writer& w, U const& u, bool& first) {
    std::visit(
        [&](auto const& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            w.key(U::json_tag_key, !first);
            first = false;
            w.string(A::json_tag);
            write_members(w, alt, first);
        },
        static_cast<variant_of<U> const&>(u));
}

template <class U>
void add_union_members(nlohmann::json& obj, U const& u) {
    std::visit(
        [&](auto const& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            obj[std::string(U::json_tag_key)] = std::string(A::json_tag);
            add_members(obj, alt);
        },
        static_cast<variant_of<U> const&>(u));
}

template <class T>
void write_members(Writer& w, T const& v, bool& first) {
    auto one = [&](auto const& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (is_flatten<F>::value) {
            auto const& m = v.*(f.member);
            if (m)
                write_union_members(w, *m, first);
        } else {
            if (!f.written)
                return;
            auto const& m = v.*(f.member);
            if (!present(f.presence, m))
                return;
            w.key(f.key, !first);
            first = false;
            F::codec::write(w, m);
        }
    };
    std::apply([&](auto const&... f) { (one(f), ...); }, fields_of<T>());
}

template <class T>
void add_members(nlohmann::json& obj, T const& v) {
    auto one = [&](auto const& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (is_flatten<F>::value) {
            auto const& m = v.*(f.member);
            if (m)
                add_union_members(obj, *m);
        } else {
            if (!f.written)
                return;
            auto const& m = v.*(f.member);
            if (!present(f.presence, m))
                return;
            obj[std::string(f.key)] = F::codec::to_value(m);
        }
    };
    std::apply([&](auto const&... f) { (one(f), ...); }, fields_of<T>());
}

}  // namespace detail

template <TaggedUnion U>
struct Codec<U> {
    using V = detail::variant_of<U>;
    using Table = detail::UnionTable<U>;

    static void write(Writer& w, U const& u) {
        w.raw('{');
        bool first = true;
        detail::write_union_members(w, u, first);
        w.raw('}');
    }
    static nlohmann::json to_value(U const& u) {
        nlohmann::json obj = nlohmann::json::object();
        detail::add_union_members(obj, u);
        return obj;
    }

    static bool read_members(std::size_t tag, std::span<BufferedMember const> members, U& out, ReadContext& cx) {
        return detail::with_alternative<V>(tag, [&](auto index) {
            using A = std::variant_alternative_t<decltype(index)::value, V>;
            A a{};
            if (!detail::read_members<A, BufferedValue>(members, a, cx))
                return false;
            out.template emplace<decltype(index)::value>(std::move(a));
            return true;
        });
    }
    static bool read_elements(std::size_t tag, std::span<BufferedValue const> elements, U& out, ReadContext& cx) {
        return detail::with_alternative<V>(tag, [&](auto index) {
            using A = std::variant_alternative_t<decltype(index)::value, V>;
            A a{};
            if (!detail::read_elements(elements, a, cx, detail::Expecting{U::json_name, A::json_name},
                                       detail::Surplus::InSequence))
                return false;
            out.template emplace<decltype(index)::value>(std::move(a));
            return true;
        });
    }

    // How each variant keeps a member, and an element of its array form.
    static constexpr auto variant_member_buffer = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<BufferFn (*)(std::string_view), Table::count>{
            &detail::member_buffer<std::variant_alternative_t<I, V>>...};
    }(std::make_index_sequence<Table::count>{});
    static constexpr auto variant_element_buffer = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<BufferFn (*)(std::size_t), Table::count>{
            &detail::element_buffer<std::variant_alternative_t<I, V>>...};
    }(std::make_index_sequence<Table::count>{});

    // How a member is kept before the variant is known, or once it is: the
    // variant's own reading of it, or, for a key only other variants read,
    // as they would keep it; nullptr when no variant reads it.
    static BufferFn member_keeper(std::size_t tag, std::string_view key) {
        if (tag != detail::npos) {
            if (BufferFn const own = variant_member_buffer[tag](key))
                return own;
        }
        return detail::member_buffer<U>(key);
    }

    // From text: the tag must be a string; the other members some variant
    // reads are buffered (the rest skipped) and the variant read from the
    // buffered copy.
    // Objects this program writes name their variant first: its members are then read straight
    // from the text, with nothing kept. Any other object, or any failure, is read again from the
    // same place the general way below (which also gives the error).
    static bool read_tag_first(TextReader& r, U& out) {
        auto const start = r.checkpoint();
        bool const read = [&] {
            detail::KeptScope kept(r);
            if (!r.enter())
                return false;
            r.eat();
            if (r.peek_ws() != '"')
                return false;
            r.eat();
            std::size_t tag;
            if (!r.key_is(U::json_tag_key) || !r.colon() || !read_tag(r, tag))
                return false;
            return detail::with_alternative<V>(tag, [&](auto index) {
                using A = std::variant_alternative_t<decltype(index)::value, V>;
                if constexpr (detail::Table<A>::has_flatten) {
                    return false;
                } else {
                    A& a = out.template emplace<decltype(index)::value>();
                    return detail::read_members_after(r, a, U::json_tag_key, &detail::member_buffer<U>);
                }
            });
        }();
        if (!read)
            r.rewind(start);
        return read;
    }

    static bool read(TextReader& r, U& out) {
        int const c = r.peek_ws();
        if (c == '{' && read_tag_first(r, out))
            return true;
        if (c != '{' && c != '[') {
            if (c < 0)
                return r.syntax_peek(Syntax::EofWhileParsingValue);
            return r.invalid_type(Table::expecting());
        }
        if (!r.enter())
            return false;
        r.eat();
        detail::KeptScope kept(r);
        std::size_t tag = detail::npos;
        if (c == '{') {
            bool const read = r.each_member([&] {
                std::string_view key;
                bool escaped;
                if (!r.string(key, escaped))
                    return false;
                if (key == U::json_tag_key) {
                    if (tag != detail::npos)
                        return r.fail_here(text::duplicate_field(U::json_tag_key));
                    return r.colon() && read_tag(r, tag);
                }
                return r.keep_member(key, escaped, member_keeper(tag, key));
            });
            if (!read)
                return false;
            r.leave();
            if (tag == detail::npos)
                return r.fail_here(text::missing_field(U::json_tag_key));
            std::size_t const end = r.offset();
            if (!read_members(tag, kept.members(), out, r.context()))
                return r.fail_from(r.context(), end);
            return true;
        }
        bool more;
        if (!r.next_element(true, more))
            return false;
        if (!more) {
            r.leave();
            return r.fail_here(text::missing_field(U::json_tag_key));
        }
        if (!read_tag(r, tag))
            return false;
        for (std::size_t n = 0;; ++n) {
            if (!r.next_element(false, more))
                return false;
            if (!more)
                break;
            BufferedValue v;
            if (!variant_element_buffer[tag](n)(r, v))
                return false;
            r.kept().push_back(BufferedMember{{}, v});
        }
        r.leave();
        std::size_t const end = r.offset();
        auto members = kept.members();
        auto* elements = r.arena().make_array<BufferedValue>(members.size());
        for (std::size_t i = 0; i < members.size(); ++i)
            elements[i] = members[i].value;
        if (!read_elements(tag, {elements, members.size()}, out, r.context()))
            return r.fail_from(r.context(), end);
        return true;
    }

    static bool read_tag(TextReader& r, std::size_t& tag) {
        int const c = r.peek_ws();
        if (c == '"') {
            r.eat();
            // A tag as this program writes it is matched in place.
            for (std::size_t i = 0; i < Table::count; ++i) {
                if (r.key_is(Table::tags[i])) {
                    tag = i;
                    return true;
                }
            }
            std::string_view s;
            if (!r.string(s))
                return false;
            tag = Table::match(s);
            if (tag == detail::npos)
                return r.fail_here(Table::unknown(s));
            return true;
        }
        if (c < 0)
            return r.syntax_peek(Syntax::EofWhileParsingValue);
        return r.invalid_type("variant identifier");
    }

    // A tag in a buffered value may be the variant's number where the union allows it.
    static bool read_tag(BufferedValue const& v, std::size_t& tag, ReadContext& cx) {
        if (v.is_string()) {
            tag = Table::match(v.string());
            if (tag == detail::npos)
                return cx.fail(Table::unknown(v.string()));
            return true;
        }
        if constexpr (detail::number_tags<U>()) {
            if (v.kind == BufferedValue::Kind::U64) {
                if (v.u64 >= Table::count)
                    return cx.fail(text::invalid_value(describe(v), "variant index 0 <= i < " +
                                                                        std::to_string(Table::count)));
                tag = static_cast<std::size_t>(v.u64);
                return true;
            }
        }
        return cx.fail(text::invalid_type(describe(v), "variant identifier"));
    }

    static bool read(BufferedValue const& v, U& out, ReadContext& cx) {
        std::size_t tag = detail::npos;
        if (v.is_object()) {
            for (auto const& m : v.object()) {
                if (m.key != U::json_tag_key)
                    continue;
                if (tag != detail::npos)
                    return cx.fail(text::duplicate_field(U::json_tag_key));
                if (!read_tag(m.value, tag, cx))
                    return false;
            }
            if (tag == detail::npos)
                return cx.fail(text::missing_field(U::json_tag_key));
            // The tag member is unknown to the variant and so skipped.
            return read_members(tag, v.object(), out, cx);
        }
        if (v.is_array()) {
            if (v.size == 0)
                return cx.fail(text::missing_field(U::json_tag_key));
            if (!read_tag(v.elements[0], tag, cx))
                return false;
            return read_elements(tag, v.array().subspan(1), out, cx);
        }
        return cx.fail(text::invalid_type(describe(v), Table::expecting()));
    }

    static bool read(nlohmann::json const& v, U& out, ReadContext& cx) {
        auto read_tag_value = [&](nlohmann::json const& t, std::size_t& tag) {
            if (!t.is_string())
                return cx.fail(text::invalid_type(detail::describe(t), "variant identifier"));
            tag = Table::match(t.get_ref<std::string const&>());
            if (tag == detail::npos)
                return cx.fail(Table::unknown(t.get_ref<std::string const&>()));
            return true;
        };
        std::size_t tag = detail::npos;
        if (v.is_object()) {
            auto const it = v.find(std::string(U::json_tag_key));
            if (it == v.end())
                return cx.fail(text::missing_field(U::json_tag_key));
            if (!read_tag_value(*it, tag))
                return false;
            return detail::with_alternative<V>(tag, [&](auto index) {
                using A = std::variant_alternative_t<decltype(index)::value, V>;
                A a{};
                if (!detail::read_record(v, a, cx, detail::Expecting{U::json_name, A::json_name}))
                    return false;
                out.template emplace<decltype(index)::value>(std::move(a));
                return true;
            });
        }
        if (v.is_array()) {
            if (v.empty())
                return cx.fail(text::missing_field(U::json_tag_key));
            if (!read_tag_value(v[0], tag))
                return false;
            return detail::with_alternative<V>(tag, [&](auto index) {
                using A = std::variant_alternative_t<decltype(index)::value, V>;
                A a{};
                if (!detail::read_elements(detail::ParsedElements{v, 1}, a, cx,
                                           detail::Expecting{U::json_name, A::json_name}, detail::Surplus::InSequence))
                    return false;
                out.template emplace<decltype(index)::value>(std::move(a));
                return true;
            });
        }
        return cx.fail(text::invalid_type(detail::describe(v), Table::expecting()));
    }
};

// ---- untagged unions: the first alternative that reads wins --------------------
template <UntaggedUnion U>
struct Codec<U> {
    using V = detail::variant_of<U>;

    static std::string no_match() {
        return "data did not match any variant of untagged enum " + std::string(U::json_untagged);
    }
    static void write(Writer& w, U const& u) {
        std::visit(
            [&](auto const& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(w, alt); },
            static_cast<V const&>(u));
    }
    static nlohmann::json to_value(U const& u) {
        return std::visit(
            [&](auto const& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::to_value(alt); },
            static_cast<V const&>(u));
    }
    template <class Source>
    static bool try_all(Source const& v, U& out) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto attempt = [&](auto index) {
                using A = std::variant_alternative_t<decltype(index)::value, V>;
                ReadContext ignored;
                A a{};
                if (!Codec<A>::read(v, a, ignored))
                    return false;
                out.template emplace<decltype(index)::value>(std::move(a));
                return true;
            };
            return (attempt(std::integral_constant<std::size_t, I>{}) || ...);
        }(std::make_index_sequence<std::variant_size_v<V>>{});
    }
    // From text: buffered, leaving out the members no alternative reads.
    static bool read(TextReader& r, U& out) {
        detail::KeptScope kept(r);
        BufferedValue v;
        if (!detail::buffer_as<U>(r, v))
            return false;
        if (!try_all(v, out))
            return r.fail_here(no_match());
        return true;
    }
    static bool read(BufferedValue const& v, U& out, ReadContext& cx) {
        return try_all(v, out) || cx.fail(no_match());
    }
    static bool read(nlohmann::json const& v, U& out, ReadContext& cx) {
        return try_all(v, out) || cx.fail(no_match());
    }
};


// ---- buffering for a type (definitions) -------------------------------------------
namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept HasFields = requires { T::json_fields; };

// Types whose reading leaves members out, so that keeping them for their type differs
// from keeping the whole value.
template <class T>
constexpr bool leaves_members_out() {
    if constexpr (is_optional_v<T> || is_held_v<T>)
        return leaves_members_out<typename T::value_type>();
    else if constexpr (is_vector<T>::value)
        return leaves_members_out<typename T::value_type>();
    else if constexpr (is_map<T>::value)
        return leaves_members_out<typename T::mapped_type>();
    else
        return HasFields<T> || TaggedUnion<T> || UntaggedUnion<T>;
}

template <class T>
constexpr BufferFn buffer_for() {
    if constexpr (leaves_members_out<T>())
        return &buffer_as<T>;
    else
        return &buffer_any;
}

// A field's value is kept for its own type where the field reads it with that type's codec.
template <class F>
constexpr BufferFn field_buffer() {
    using M = typename F::member_type;
    if constexpr (std::is_same_v<typename F::codec, Codec<M>>)
        return buffer_for<M>();
    else
        return &buffer_any;
}

// Two variants that read one key: kept their common way, or whole when they differ.
inline BufferFn either(BufferFn a, BufferFn b) {
    if (!a)
        return b;
    if (!b || a == b)
        return a;
    return &buffer_any;
}

template <class V>
BufferFn any_alternative_member(std::string_view key) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        BufferFn fn = nullptr;
        ((fn = either(fn, member_buffer<std::variant_alternative_t<I, V>>(key))), ...);
        return fn;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class T>
BufferFn member_buffer(std::string_view key) {
    if constexpr (is_optional_v<T> || is_held_v<T>) {
        return member_buffer<typename T::value_type>(key);
    } else if constexpr (TaggedUnion<T>) {
        if (key == T::json_tag_key)
            return &buffer_any;
        return any_alternative_member<variant_of<T>>(key);
    } else if constexpr (UntaggedUnion<T>) {
        return any_alternative_member<variant_of<T>>(key);
    } else if constexpr (HasFields<T>) {
        using Tb = Table<T>;
        std::size_t const idx = Tb::match(key);
        if (idx != npos) {
            BufferFn fn = &buffer_any;
            with_field<T>(idx, [&](auto const& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                if constexpr (!is_flatten<F>::value)
                    fn = field_buffer<F>();
                return true;
            });
            return fn;
        }
        if constexpr (Tb::has_flatten) {
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<Tb::flatten_index>(fields_of<T>()).member))>;
            return member_buffer<M>(key);
        }
        return nullptr;
    } else if constexpr (Alternative<T> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, std::filesystem::path> || is_vector<T>::value) {
        return nullptr;  // a variant without fields, or a value that is no object, reads no member
    } else {
        return &buffer_any;  // maps, free values, enumerations (a key names the value), custom types
    }
}

template <class T>
BufferFn element_buffer(std::size_t index) {
    if constexpr (HasFields<T>) {
        using Tb = Table<T>;
        if (Tb::has_flatten || index >= Tb::read_count)
            return &buffer_any;
        BufferFn fn = &buffer_any;
        with_field<T>(Tb::read_order[index], [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (!is_flatten<F>::value)
                fn = field_buffer<F>();
            return true;
        });
        return fn;
    } else {
        return &buffer_any;
    }
}

template <class T>
bool buffer_as(TextReader& r, BufferedValue& out) {
    if constexpr (is_optional_v<T> || is_held_v<T>) {
        return buffer_as<typename T::value_type>(r, out);
    } else if constexpr (is_vector<T>::value) {
        if (r.peek_ws() != '[')
            return buffer_any(r, out);
        return r.buffer_array(out, [](std::size_t) { return buffer_for<typename T::value_type>(); });
    } else if constexpr (is_map<T>::value) {
        if (r.peek_ws() != '{')
            return buffer_any(r, out);
        return r.buffer_object(out, [](std::string_view) { return buffer_for<typename T::mapped_type>(); });
    } else if constexpr (TaggedUnion<T> || UntaggedUnion<T>) {
        if (r.peek_ws() != '{')
            return buffer_any(r, out);
        return r.buffer_object(out, &member_buffer<T>);
    } else if constexpr (HasFields<T>) {
        int const c = r.peek_ws();
        if (c == '{')
            return r.buffer_object(out, &member_buffer<T>);
        if (c == '[' && !Table<T>::has_flatten)
            return r.buffer_array(out, &element_buffer<T>);
        return buffer_any(r, out);
    } else {
        return buffer_any(r, out);
    }
}

}  // namespace detail

}  // namespace corvane::json
