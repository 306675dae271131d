#pragma once

// Members kept on the heap, so that a record holding a large member that is seldom set (and a
// union holding that record) stays small: a list of such records touches far less memory.
// Their text and value forms are exactly those of the member they hold.
//
//   json::Boxed<T>   an optional T: reads and writes as std::optional<T>, and is used like one
//   json::Held<T>    a T that is always there: reads and writes as T; reach it with * and ->

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane::json {

template <class T>
class Boxed {
public:
    using value_type = T;

    Boxed() = default;
    Boxed(std::nullopt_t) {}
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
    Boxed(U&& value) : m_value(std::make_unique<T>(std::forward<U>(value))) {}
    // From the optional it stands for, so code that builds the member as an optional still can.
    Boxed(std::optional<T> value) : m_value(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
    Boxed(Boxed const& other) : m_value(other.m_value ? std::make_unique<T>(*other.m_value) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(Boxed const& other) {
        if (this != &other) m_value = other.m_value ? std::make_unique<T>(*other.m_value) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::optional<T> value) {
        m_value = value ? std::make_unique<T>(std::move(*value)) : nullptr;
        return *this;
    }
    Boxed& operator=(std::nullopt_t) {
        m_value.reset();
        return *this;
    }
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
    Boxed& operator=(U&& value) {
        if (m_value) *m_value = std::forward<U>(value);
        else m_value = std::make_unique<T>(std::forward<U>(value));
        return *this;
    }

    [[nodiscard]] bool has_value() const noexcept { return m_value != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    T& operator*() & { return *m_value; }
    T const& operator*() const& { return *m_value; }
    T* operator->() { return m_value.get(); }
    T const* operator->() const { return m_value.get(); }
    T& value() & {
        if (!m_value) throw std::bad_optional_access();
        return *m_value;
    }
    T const& value() const& {
        if (!m_value) throw std::bad_optional_access();
        return *m_value;
    }
    template <class U>
    T value_or(U&& fallback) const {
        return m_value ? *m_value : static_cast<T>(std::forward<U>(fallback));
    }
    void reset() noexcept { m_value.reset(); }
    template <class... Args>
    T& emplace(Args&&... args) {
        m_value = std::make_unique<T>(std::forward<Args>(args)...);
        return *m_value;
    }

    friend bool operator==(Boxed const& a, Boxed const& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a.has_value() || *a == *b;
    }
    friend bool operator==(Boxed const& a, std::nullopt_t) { return !a.has_value(); }

private:
    std::unique_ptr<T> m_value;
};

template <class T>
class Held {
public:
    using value_type = T;

    Held() : m_value(std::make_unique<T>()) {}
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Held>)
    Held(U&& value) : m_value(std::make_unique<T>(std::forward<U>(value))) {}
    Held(Held const& other) : m_value(std::make_unique<T>(*other)) {}
    // A moved-from Held holds a T again at once, so that it is never empty.
    Held(Held&& other) noexcept : m_value(std::move(other.m_value)) {}
    Held& operator=(Held const& other) {
        if (this != &other) *this = *other;
        return *this;
    }
    Held& operator=(Held&& other) noexcept {
        std::swap(m_value, other.m_value);
        return *this;
    }
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Held>)
    Held& operator=(U&& value) {
        if (m_value) *m_value = std::forward<U>(value);
        else m_value = std::make_unique<T>(std::forward<U>(value));
        return *this;
    }

    T& operator*() & { return *get(); }
    T const& operator*() const& { return *get(); }
    T* operator->() { return get(); }
    T const* operator->() const { return get(); }

    friend bool operator==(Held const& a, Held const& b) { return *a == *b; }

private:
    // Only a moved-from Held has no value; it is given one again on first use.
    T* get() const {
        if (!m_value) m_value = std::make_unique<T>();
        return m_value.get();
    }
    mutable std::unique_ptr<T> m_value;
};

}  // namespace corvane::json
