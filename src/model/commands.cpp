/*
 * Puts named, non-template functions in front of read_arg, one for each shared argument type, so
 * calling code passes command, key and payload and gets back either the value or an ArgumentError
 * that names both.
 */
#include "model/commands.hpp"

namespace corvane {

// Empty optionals leave no key: make(ErrorCode::NotFound, "No card") becomes the code "not-found"
// and that message, with no notReady or sessionId.
nlohmann::json command_error_to_json(CommandError const& error) {
    return json::to_value(error);
}

// A missing-key reason names the command again, so key `id` of command `x` gives: invalid args
// `id` for command `x`: command x missing required key id.
std::string ArgumentError::text() const {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// A payload that is not an object counts as one without the key, so it gets the same missing-key
// error.
std::expected<std::string, ArgumentError> read_string_arg(std::string_view command, std::string_view key,
                                                          nlohmann::json const& payload) {
    return read_arg<std::string>(command, key, payload);
}

std::expected<RewindWhat, ArgumentError> read_rewind_what_arg(std::string_view command, std::string_view key,
                                                              nlohmann::json const& payload) {
    return read_arg<RewindWhat>(command, key, payload);
}

std::expected<SessionsIn, ArgumentError> read_sessions_in_arg(std::string_view command, std::string_view key,
                                                              nlohmann::json const& payload) {
    return read_arg<SessionsIn>(command, key, payload);
}

// There is no default scope here: a missing key is an error, although ChangesReply starts at
// Uncommitted.
std::expected<ChangeScope, ArgumentError> read_change_scope_arg(std::string_view command, std::string_view key,
                                                                nlohmann::json const& payload) {
    return read_arg<ChangeScope>(command, key, payload);
}

std::expected<QuestionAnswer, ArgumentError> read_question_answer_arg(std::string_view command,
                                                                      std::string_view key,
                                                                      nlohmann::json const& payload) {
    return read_arg<QuestionAnswer>(command, key, payload);
}

std::expected<StartSession, ArgumentError> read_start_session_arg(std::string_view command, std::string_view key,
                                                                  nlohmann::json const& payload) {
    return read_arg<StartSession>(command, key, payload);
}

// Success can still hold nothing, so a caller tests the expected first and the optional inside it
// second.
std::expected<std::optional<LookAsk>, ArgumentError> read_look_ask_arg(std::string_view command,
                                                                       std::string_view key,
                                                                       nlohmann::json const& payload) {
    return read_arg<std::optional<LookAsk>>(command, key, payload);
}

std::expected<std::optional<WindowAccount>, ArgumentError> read_window_account_arg(std::string_view command,
                                                                                   std::string_view key,
                                                                                   nlohmann::json const& payload) {
    return read_arg<std::optional<WindowAccount>>(command, key, payload);
}

// The key is required: a call without images has to send an empty array, unlike StartSession,
// where images may be left out.
std::expected<std::vector<MessageImage>, ArgumentError> read_images_arg(std::string_view command,
                                                                        std::string_view key,
                                                                        nlohmann::json const& payload) {
    return read_arg<std::vector<MessageImage>>(command, key, payload);
}

}  // namespace corvane
