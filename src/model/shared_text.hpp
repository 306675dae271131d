#pragma once

// A text that copies share (`SharedText`): a copy takes a reference to the same bytes, and a change
// made while another copy holds them copies them first. A message's text and the session's last
// message are such texts, so that a copy of an entry or of a session record taken under the
// supervisor's lock (for an event, the store writer, the session list) costs a reference, however
// long the text, and one long reply is held once by everything that keeps it.
//
//   SharedText text = std::string(64 << 20, 'x');
//   SharedText copy = text;             // the same bytes
//   text.edit().append("more");         // `text` now has bytes of its own; `copy` is unchanged
//
// Reading goes through `str()` (or the conversions to `std::string const&` and
// `std::string_view`); the bytes a reader holds never change. Writing goes through `edit()`, which
// must not be called while another thread may read this same object (copies are fine).

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.hpp"

namespace corvane {

class SharedText {
public:
    using size_type = std::string::size_type;
    using const_iterator = std::string::const_iterator;
    static constexpr size_type npos = std::string::npos;

    SharedText() = default;
    SharedText(std::string text);  // NOLINT: a text converts as a std::string does
    SharedText(std::string_view text) : SharedText(std::string(text)) {}  // NOLINT
    SharedText(char const* text) : SharedText(std::string(text)) {}       // NOLINT

    SharedText& operator=(std::string text) {
        *this = SharedText(std::move(text));
        return *this;
    }
    SharedText& operator=(std::string_view text) { return *this = std::string(text); }
    SharedText& operator=(char const* text) { return *this = std::string(text); }

    // The bytes. They stay as they are while this object is not edited.
    [[nodiscard]] std::string const& str() const noexcept { return m_text ? *m_text : empty_text(); }
    operator std::string const&() const noexcept { return str(); }       // NOLINT
    operator std::string_view() const noexcept { return str(); }         // NOLINT

    // The text to change in place: copied first when another copy shares it.
    [[nodiscard]] std::string& edit();
    // Whether `other` holds the very same bytes (not merely equal ones).
    [[nodiscard]] bool shares_with(SharedText const& other) const noexcept {
        return m_text != nullptr && m_text == other.m_text;
    }

    [[nodiscard]] size_type size() const noexcept { return str().size(); }
    [[nodiscard]] size_type length() const noexcept { return str().size(); }
    [[nodiscard]] bool empty() const noexcept { return str().empty(); }
    [[nodiscard]] char const* data() const noexcept { return str().data(); }
    [[nodiscard]] char const* c_str() const noexcept { return str().c_str(); }
    [[nodiscard]] const_iterator begin() const noexcept { return str().begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return str().end(); }
    [[nodiscard]] char operator[](size_type at) const noexcept { return str()[at]; }
    [[nodiscard]] char front() const noexcept { return str().front(); }
    [[nodiscard]] char back() const noexcept { return str().back(); }
    [[nodiscard]] std::string substr(size_type at = 0, size_type count = npos) const { return str().substr(at, count); }
    template <class... A>
    [[nodiscard]] size_type find(A&&... a) const {
        return str().find(std::forward<A>(a)...);
    }
    template <class... A>
    [[nodiscard]] size_type rfind(A&&... a) const {
        return str().rfind(std::forward<A>(a)...);
    }
    template <class... A>
    [[nodiscard]] size_type find_first_of(A&&... a) const {
        return str().find_first_of(std::forward<A>(a)...);
    }
    template <class... A>
    [[nodiscard]] size_type find_first_not_of(A&&... a) const {
        return str().find_first_not_of(std::forward<A>(a)...);
    }
    template <class... A>
    [[nodiscard]] size_type find_last_of(A&&... a) const {
        return str().find_last_of(std::forward<A>(a)...);
    }
    template <class... A>
    [[nodiscard]] size_type find_last_not_of(A&&... a) const {
        return str().find_last_not_of(std::forward<A>(a)...);
    }
    template <class A>
    [[nodiscard]] bool starts_with(A&& a) const {
        return str().starts_with(std::forward<A>(a));
    }
    template <class A>
    [[nodiscard]] bool ends_with(A&& a) const {
        return str().ends_with(std::forward<A>(a));
    }
    template <class A>
    [[nodiscard]] bool contains(A&& a) const {
        return std::string_view(str()).find(std::forward<A>(a)) != npos;
    }

    // Changes, each through `edit()`.
    template <class... A>
    SharedText& append(A&&... a) {
        edit().append(std::forward<A>(a)...);
        return *this;
    }
    SharedText& operator+=(std::string_view more) { return append(more); }
    SharedText& operator+=(char c) {
        edit().push_back(c);
        return *this;
    }
    void push_back(char c) { edit().push_back(c); }
    void clear() noexcept { m_text.reset(); }

    friend bool operator==(SharedText const& a, SharedText const& b) noexcept {
        return a.m_text == b.m_text || a.str() == b.str();
    }
    friend bool operator==(SharedText const& a, std::string const& b) noexcept { return a.str() == b; }
    friend bool operator==(SharedText const& a, std::string_view b) noexcept { return a.str() == b; }
    friend bool operator==(SharedText const& a, char const* b) noexcept { return a.str() == b; }
    friend std::strong_ordering operator<=>(SharedText const& a, SharedText const& b) noexcept {
        return a.str() <=> b.str();
    }
    friend std::strong_ordering operator<=>(SharedText const& a, std::string_view b) noexcept {
        return std::string_view(a.str()) <=> b;
    }

private:
    [[nodiscard]] static std::string const& empty_text() noexcept;
    std::shared_ptr<std::string> m_text;  // none for the empty text
};

[[nodiscard]] inline std::string operator+(SharedText const& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.str()).append(b);
    return out;
}
[[nodiscard]] inline std::string operator+(std::string_view a, SharedText const& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b.str());
    return out;
}

std::ostream& operator<<(std::ostream& out, SharedText const& text);

namespace json {

template <>
struct Codec<SharedText> {
    static void write(Writer& w, SharedText const& v) { Codec<std::string>::write(w, v.str()); }
    static nlohmann::json to_value(SharedText const& v) { return v.str(); }
    static bool read(BufferedValue const& v, SharedText& out, ReadContext& cx) {
        std::string text;
        if (!Codec<std::string>::read(v, text, cx)) return false;
        out = std::move(text);
        return true;
    }
    static bool read(nlohmann::json const& v, SharedText& out, ReadContext& cx) {
        std::string text;
        if (!Codec<std::string>::read(v, text, cx)) return false;
        out = std::move(text);
        return true;
    }
    static bool read(TextReader& r, SharedText& out) {
        std::string text;
        if (!Codec<std::string>::read(r, text)) return false;
        out = std::move(text);
        return true;
    }
};

}  // namespace json

}  // namespace corvane
