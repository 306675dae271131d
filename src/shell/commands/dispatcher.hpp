#pragma once
// The command dispatcher: matches a page's call against the command names of
// command_names.hpp and runs the registered one, in place or on the runtime's
// blocking pool.
//
// Commands register themselves from their own modules at start-up
// (`Dispatcher::add`). A name of the table whose command is not registered
// is answered like an unknown name, "Command {} not found": there are no
// placeholder commands.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json.hpp"
#include "model/commands.hpp"
#include "platform/window/bridge.hpp"
#include "shell/commands/command_names.hpp"

namespace corvane {
class Runtime;
}

namespace corvane::shell {

// A rejection as the page receives it: one JSON text (a string or a
// `CommandError` object).
struct Rejection {
    std::string json;
};

// What a command answers: its result as JSON text, or its rejection.
using Answer = std::expected<std::string, Rejection>;

// The rejection that carries a command's error object.
[[nodiscard]] Rejection reject(CommandError const& error);
// The rejection "invalid args `{key}` for command `{command}`: {detail}".
[[nodiscard]] Rejection reject_args(std::string_view key, std::string_view command, std::string_view detail);

// The answer of a command without a result.
[[nodiscard]] inline Answer answer_null() { return std::string("null"); }

// The rejection when an answer cannot be written: the writer's text.
[[nodiscard]] Rejection reject_write(json::WriteError const& error);

// A command's result as its JSON text (an empty optional answers null); a
// result that cannot be written is the rejection, with the writer's text.
template <class T>
[[nodiscard]] Answer answer_value(T const& result) {
    auto text = json::to_text(result);
    if (!text) return std::unexpected(reject_write(text.error()));
    return std::move(*text);
}

// An operation's outcome as the page's answer: its value (an empty optional
// answers null), null for an operation without a result, or its error's
// rejection.
template <class T>
[[nodiscard]] Answer answer_of(std::expected<T, CommandError> const& outcome) {
    if (!outcome) return std::unexpected(reject(outcome.error()));
    if constexpr (std::is_void_v<T>) {
        return answer_null();
    } else {
        return answer_value(*outcome);
    }
}

// The rejection of an argument that did not read: the JSON string
// "invalid args `{key}` for command `{command}`: {reason}".
[[nodiscard]] Rejection reject(ArgumentError const& error);

// One call as its command sees it: the name, the calling window and the
// arguments, which are parsed on first use (on the thread the command runs on).
class CommandContext {
public:
    CommandContext(std::string_view name, std::string_view window, std::string_view args_text);
    CommandContext(CommandContext const&) = delete;
    CommandContext& operator=(CommandContext const&) = delete;

    [[nodiscard]] std::string_view name() const { return m_name; }
    [[nodiscard]] std::string_view window() const { return m_window; }

    // The arguments object (an empty object when the page sent none).
    [[nodiscard]] nlohmann::json const& payload() const;

    // Reads the argument `key` as a T (a missing key is absent for an
    // optional T); a failure is the call's rejection.
    template <class T>
    [[nodiscard]] std::expected<T, Rejection> arg(std::string_view key) const {
        if (auto unreadable = unreadable_payload(key)) return std::unexpected(std::move(*unreadable));
        return lift(read_arg<T>(m_name, key, payload()));
    }

    // Runs one of the model's own argument readers (`read_start_session_arg`, ...).
    template <class T, class Reader>
    [[nodiscard]] std::expected<T, Rejection> arg_with(Reader reader, std::string_view key) const {
        if (auto unreadable = unreadable_payload(key)) return std::unexpected(std::move(*unreadable));
        return lift(reader(m_name, key, payload()));
    }

    [[nodiscard]] std::expected<std::string, Rejection> text(std::string_view key) const {
        return arg<std::string>(key);
    }
    [[nodiscard]] std::expected<std::optional<bool>, Rejection> optional_flag(std::string_view key) const {
        return arg<std::optional<bool>>(key);
    }

private:
    template <class T>
    static std::expected<T, Rejection> lift(std::expected<T, ArgumentError> read) {
        if (!read) return std::unexpected(reject(read.error()));
        return std::move(*read);
    }
    // The rejection for `key` when the page's text was not JSON at all: a payload of bytes, as the
    // page API sends nothing else that is not JSON.
    [[nodiscard]] std::optional<Rejection> unreadable_payload(std::string_view key) const;

    std::string_view m_name;
    std::string_view m_window;
    std::string_view m_args_text;
    mutable std::optional<nlohmann::json> m_payload;
    mutable bool m_payload_unreadable = false;
};

// Where a command runs: answered before the dispatcher returns (short work
// on the thread that delivers calls), or on the blocking pool.
enum class Runs : std::uint8_t { InPlace, OnPool };

using CommandBody = std::function<Answer(CommandContext const&)>;

class Dispatcher final : public platform::CommandHandler {
public:
    explicit Dispatcher(Runtime& runtime);
    ~Dispatcher() override;

    // Registers the command `name` of the table. Naming a command outside
    // the table, or one already registered, is a programming error
    // (std::logic_error at start-up).
    void add(std::string_view name, Runs runs, CommandBody body);

    [[nodiscard]] bool registered(std::string_view name) const;

    // The application's command handler (`invoke_handler`): true when the name
    // is a registered command, which has then answered or started its work;
    // false leaves the reply to the bridge ("Command {} not found").
    bool invoke(platform::CommandCall& call) override;

private:
    struct Entry {
        Runs runs = Runs::InPlace;
        std::shared_ptr<CommandBody const> body;
    };

    Runtime& m_runtime;
    std::array<Entry, command_count> m_commands{};
    // Numbers the calls run, so a failed one can be named in its answer.
    std::atomic<std::uint64_t> m_calls{0};
};

// The "internal" errors of call `task` whose work failed without a
// `CommandError` of its own: it threw `what` (none when the throw was no
// std::exception), or the runtime dropped it unrun.
[[nodiscard]] CommandError work_failed(std::uint64_t task, std::optional<std::string_view> what);
[[nodiscard]] CommandError work_dropped(std::uint64_t task);

}  // namespace corvane::shell
