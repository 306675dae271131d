#include "platform/window/reply.hpp"

#include <fmt/format.h>

namespace corvane::platform {

Reply::Reply(std::string command, Sink sink) : m_command(std::move(command)), m_sink(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept : m_command(std::move(other.m_command)), m_sink(std::move(other.m_sink)) {
    other.m_sink = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (pending())
            answer(Outcome::Rejected, json_quote(fmt::format("Command {} was dropped unanswered", m_command)));
        m_command = std::move(other.m_command);
        m_sink = std::move(other.m_sink);
        other.m_sink = nullptr;
    }
    return *this;
}

Reply::~Reply() {
    if (pending())
        answer(Outcome::Rejected, json_quote(fmt::format("Command {} was dropped unanswered", m_command)));
}

void Reply::resolve(std::string json_text) { answer(Outcome::Resolved, std::move(json_text)); }

void Reply::reject(std::string json_text) { answer(Outcome::Rejected, std::move(json_text)); }

void Reply::reject_message(std::string const& message) { answer(Outcome::Rejected, json_quote(message)); }

void Reply::answer(Outcome outcome, std::string text) {
    if (!m_sink)
        return; // already answered: a second answer is dropped
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(outcome, std::move(text));
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

} // namespace corvane::platform
