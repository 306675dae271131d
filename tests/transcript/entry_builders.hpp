#pragma once
// Entries the transcript and supervisor tests build by hand.

#include <string>
#include <utility>

#include "model/transcript_entry.hpp"

namespace corvane::testing_support {

inline entry::Message message(std::string id, std::string text, Role role = Role::Claude) {
    entry::Message m;
    m.id = std::move(id);
    m.role = role;
    m.text = std::move(text);
    m.at = "2026-01-01T00:00:00.000Z";
    return m;
}

}  // namespace corvane::testing_support
