/*
 * Turns JSON text into nlohmann::json trees and back, and compares such trees. Parsing runs the
 * reader's event loop, whose events a sink assembles into a tree; after that one value the text
 * may hold only white space. Buffered values reach the same kind of tree by recursion over their
 * elements and members, and writing walks a tree the same way. Errors stay in the reader until the
 * parsing entry points move them into their result.
 */
#include "json/json.hpp"

#include <array>

namespace corvane::json {

namespace detail {

std::string describe(nlohmann::json const& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return std::string(text::null_found);
    case nlohmann::json::value_t::boolean: return text::describe_bool(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return text::describe_u64(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return text::describe_i64(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return text::describe_f64(value.get<double>());
    case nlohmann::json::value_t::string: return text::describe_string(value.get_ref<std::string const&>());
    case nlohmann::json::value_t::array: return std::string(text::sequence_found);
    case nlohmann::json::value_t::object: return std::string(text::map_found);
    default: return "byte array";
    }
}

namespace {

// Builds a parsed value from the reader's events; the last repeated key wins.
struct ValueSink {
    // Makes parse_any convert numbers and count nesting: from a fresh allowance of 128, 127
    // containers can be open at once and the next bracket is refused.
    static constexpr bool keeps = true;

    nlohmann::json root;
    // The open containers: the usual depths in place, deeper ones in `deeper` (a parsed message
    // allocates nothing for them).
    static constexpr std::size_t shallow = 16;
    // These pointers into the growing tree stay valid because only the innermost open container
    // gets new entries: an outer array cannot reallocate while one of its elements is open.
    std::array<nlohmann::json*, shallow> open{};
    std::vector<nlohmann::json*> deeper;
    std::size_t depth = 0;
    std::string pending_key;

    // Needs a depth of at least 1. With 16 containers open the innermost is open[15]; the 17th is
    // the first in `deeper`.
    [[nodiscard]] nlohmann::json* top() const { return depth <= shallow ? open[depth - 1] : deeper.back(); }

    // Puts a scalar or a still empty container into the innermost open container and returns its
    // final place, which enter() keeps as a pointer. At depth 0 the value becomes the root; inside
    // an object key() must have run first.
    nlohmann::json& place(nlohmann::json&& v) {
        if (depth == 0) {
            root = std::move(v);
            return root;
        }
        nlohmann::json* const container = top();
        if (container->is_array()) {
            auto& array = container->get_ref<nlohmann::json::array_t&>();
            array.push_back(std::move(v));
            return array.back();
        }
        // The last repeated key wins; the key's text moves into the member.
        auto& object = container->get_ref<nlohmann::json::object_t&>();
        return object.insert_or_assign(std::move(pending_key), std::move(v)).first->second;
    }
    void null() { place(nullptr); }
    void boolean(bool b) { place(b); }
    void number(Number const& n) {
        switch (n.kind) {
        case Number::Kind::U64: place(n.u64); break;
        case Number::Kind::I64: place(n.i64); break;
        case Number::Kind::F64: place(n.f64); break;
        }
    }
    bool string(TextReader& r) {
        std::string s;
        if (!r.string_into(s))
            return false;
        place(std::move(s));
        return true;
    }
    void enter(nlohmann::json&& container) {
        // Placed before depth grows, so that it lands in its parent and uses up pending_key before
        // the container's own keys overwrite it.
        nlohmann::json* const placed = &place(std::move(container));
        if (depth < shallow) open[depth] = placed;
        else deeper.push_back(placed);
        ++depth;
    }
    void leave() {
        if (depth > shallow) deeper.pop_back();
        --depth;
    }
    void begin_array() { enter(nlohmann::json::array()); }
    void end_array() { leave(); }
    void begin_object() { enter(nlohmann::json::object()); }
    // Copied in either case, as the view of an escaped key holds only until the next string is
    // read.
    void key(std::string_view k, bool) { pending_key.assign(k); }
    void end_object() { leave(); }
};

}  // namespace

bool read_free_value(TextReader& reader, nlohmann::json& out) {
    ValueSink sink;
    if (!reader.parse_any(sink))
        return false;
    // Reached only on success: after a failure `out` keeps its old value and the reader holds the
    // error.
    out = std::move(sink.root);
    return true;
}

nlohmann::json free_value_from(BufferedValue const& value) {
    using K = BufferedValue::Kind;
    switch (value.kind) {
    case K::Null: return nullptr;
    case K::Bool: return value.boolean;
    case K::U64: return value.u64;
    case K::I64: return value.i64;
    case K::F64: return value.f64;
    // Strings and keys are copied, so the result depends on neither the arena nor the text.
    case K::String: return std::string(value.string());
    case K::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (auto const& e : value.array())
            out.push_back(free_value_from(e));
        return out;
    }
    case K::Object: {
        nlohmann::json out = nlohmann::json::object();
        for (auto const& m : value.object())
            out[std::string(m.key)] = free_value_from(m.value);
        return out;
    }
    }
    return nullptr;
}

void write_free_value(Writer& w, nlohmann::json const& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: w.null(); return;
    case nlohmann::json::value_t::boolean: w.boolean(value.get<bool>()); return;
    case nlohmann::json::value_t::number_unsigned: w.u64(value.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: w.i64(value.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: w.f64(value.get<double>()); return;
    case nlohmann::json::value_t::string: w.string(value.get_ref<std::string const&>()); return;
    case nlohmann::json::value_t::array: {
        w.raw('[');
        bool first = true;
        for (auto const& e : value) {
            if (!first)
                w.raw(',');
            first = false;
            write_free_value(w, e);
        }
        w.raw(']');
        return;
    }
    case nlohmann::json::value_t::object: {
        w.raw('{');
        bool first = true;
        // nlohmann::json iterates objects in key order, so {"b":1,"a":2} is written with "a"
        // first.
        for (auto it = value.begin(); it != value.end(); ++it) {
            w.key(it.key(), !first);
            first = false;
            write_free_value(w, it.value());
        }
        w.raw('}');
        return;
    }
    default: w.null(); return;
    }
}

}  // namespace detail

std::expected<nlohmann::json, ReadError> parse_value(std::string_view text) {
    TextReader reader(text);
    nlohmann::json out;
    if (!detail::read_free_value(reader, out) || !reader.finish())
        return std::unexpected(reader.take_error());
    return out;
}

std::string dump(nlohmann::json const& value) {
    std::string out;
    dump(value, out);
    return out;
}

void dump(nlohmann::json const& value, std::string& out) {
    Writer w(out);
    detail::write_free_value(w, value);
}

bool strict_equal(nlohmann::json const& a, nlohmann::json const& b) {
    using T = nlohmann::json::value_t;
    bool const a_int = a.type() == T::number_integer || a.type() == T::number_unsigned;
    bool const b_int = b.type() == T::number_integer || b.type() == T::number_unsigned;
    if (a_int || b_int) {
        if (!(a_int && b_int))
            return false;
        // Signed and unsigned storage of the same integer must compare equal, so both become 64
        // bits plus a sign flag. The flag keeps -1 apart from 18446744073709551615, whose bits are
        // the same.
        auto widen = [](nlohmann::json const& j, bool& negative) -> std::uint64_t {
            if (j.type() == T::number_unsigned) {
                negative = false;
                return j.get<std::uint64_t>();
            }
            auto const i = j.get<std::int64_t>();
            negative = i < 0;
            return static_cast<std::uint64_t>(i);
        };
        bool an, bn;
        std::uint64_t const av = widen(a, an);
        std::uint64_t const bv = widen(b, bn);
        return an == bn && av == bv;
    }
    // Integers are settled above, where 1 against 1.0 already gave false; number_float is the only
    // number type left.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case T::array: {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!strict_equal(a[i], b[i]))
                return false;
        return true;
    }
    case T::object: {
        if (a.size() != b.size())
            return false;
        auto ia = a.begin();
        // Equal sizes and the shared key order let both iterators advance together, with an end
        // check on one alone.
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value()))
                return false;
        }
        return true;
    }
    // Plain double comparison: 0.0 equals -0.0, and NaN equals nothing, itself included.
    case T::number_float: return a.get<double>() == b.get<double>();
    default: return a == b;
    }
}

std::expected<BufferedDocument, ReadError> parse_buffered(std::string_view text) {
    BufferedDocument doc;
    // The document owns the reader because its values live in the reader's arena; on the heap, the
    // reader stays put when the document is moved. Strings may also point into `text`, which the
    // caller must keep alive as long as the document is used.
    doc.m_reader = std::make_unique<TextReader>(text);
    if (!doc.m_reader->buffer_value(doc.m_root) || !doc.m_reader->finish())
        return std::unexpected(doc.m_reader->take_error());
    return doc;
}

}  // namespace corvane::json
