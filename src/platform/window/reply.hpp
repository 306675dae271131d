#pragma once
// The one answer to one call from a page.

#include <functional>
#include <memory>
#include <string>

namespace corvane::platform {

// Answered exactly once, from any thread: with a JSON text that the page's promise resolves
// to, or with a JSON text that it rejects with (an error object or a JSON string). A reply
// dropped unanswered rejects with "Command {} was dropped unanswered", so no page call ever
// waits forever. Moving a reply moves the duty to answer.
class Reply {
public:
    enum class Outcome { Resolved, Rejected };
    using Sink = std::move_only_function<void(Outcome, std::string json_text)>;

    Reply() = default;
    Reply(std::string command, Sink sink);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(Reply const&) = delete;
    Reply& operator=(Reply const&) = delete;
    ~Reply();

    void resolve(std::string json_text);
    void reject(std::string json_text);
    // Rejects with a JSON string holding `message`.
    void reject_message(std::string const& message);

    [[nodiscard]] bool pending() const { return static_cast<bool>(m_sink); }

private:
    void answer(Outcome outcome, std::string text);

    std::string m_command;
    Sink m_sink;
};

// `text` written as a JSON string literal (also a valid JavaScript string literal).
[[nodiscard]] std::string json_quote(std::string_view text);

} // namespace corvane::platform
