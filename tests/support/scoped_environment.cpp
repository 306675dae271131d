/*
 * Saves each variable's old value before changing it and replays the saved values on destruction,
 * through the same helper.
 */
#include "support/scoped_environment.hpp"

#include <stdlib.h>

namespace corvane::tests {

namespace {

void put(std::string const& name, std::optional<std::string> const& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(Values const& values) {
    for (auto const& [name, value] : values) {
        char const* before = ::getenv(name.c_str());
        // Copied at once, since the next setenv may invalidate getenv's pointer; nullopt keeps
        // "was unset" apart from "was empty".
        m_before.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
        put(name, value);
    }
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> const& value)
    : ScopedEnvironment(Values{{std::move(name), value}}) {}

ScopedEnvironment::~ScopedEnvironment() {
    // Backwards, so a name listed twice ends on its oldest value.
    for (auto it = m_before.rbegin(); it != m_before.rend(); ++it) put(it->first, it->second);
}

}  // namespace corvane::tests
