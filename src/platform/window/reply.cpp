/*
 * Settles one page call through a stored sink: resolving, rejecting, being destroyed and being
 * assigned over all end in `answer`, which gives up the sink before running it, so an empty sink
 * marks a reply that owes nothing.
 */
#include "platform/window/reply.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace corvane::platform {

Reply::Reply(std::string command, Sink sink) : m_command(std::move(command)), m_sink(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept : m_command(std::move(other.m_command)), m_sink(std::move(other.m_sink)) {
    // A moved-from std::move_only_function is in an unspecified state, so it is emptied by hand;
    // otherwise `other` could still look pending and its destructor would reject the call.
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
    // The member is emptied before the call, so a sink that reaches this reply again finds it no
    // longer pending.
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(outcome, std::move(text));
}

std::string json_quote(std::string_view text) {
    std::string out;
    json::Writer(out).string(text);
    return out;
}

} // namespace corvane::platform
