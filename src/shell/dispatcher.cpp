/*
 * Finds the body registered for a command's name, runs it and passes its result to the call's
 * reply. Dispatcher::invoke runs the body on the calling thread or moves the call into a PoolJob
 * for the runtime's blocking pool; both ways turn an exception into the same rejection. A body
 * reads its arguments through a CommandContext, which parses the JSON text at the first read.
 * Nothing here locks the command table, so registration has to be finished before another thread
 * invokes.
 */
#include "shell/dispatcher.hpp"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

#include "platform/window/reply.hpp"
#include "util/runtime.hpp"

namespace corvane::shell {

namespace {

std::string command_error_text(CommandError const& error) {
    // The value form keeps members in key-byte order: code, message,
    // notReady, sessionId.
    nlohmann::json object = nlohmann::json::object();
    object["code"] = std::string(json::enum_string(error.code));
    object["message"] = error.message;
    // An absent notReady or sessionId is left out, not written as null, so an error with neither
    // has just code and message.
    if (error.not_ready) object["notReady"] = json::to_value(*error.not_ready);
    if (error.session_id) object["sessionId"] = *error.session_id;
    return json::dump(object);
}

}  // namespace

Rejection reject(CommandError const& error) {
    return Rejection{command_error_text(error)};
}

// Gives a JSON string, where reject gives a JSON object, so a page can receive either shape.
// Quoting comes last, over the finished sentence, because the key, command and detail may hold
// characters that need escaping.
Rejection reject_args(std::string_view key, std::string_view command, std::string_view detail) {
    return Rejection{platform::json_quote(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail))};
}

CommandError work_failed(std::string_view what) {
    return CommandError::internal(fmt::format("The command's work failed: {}", what));
}

CommandError work_dropped() {
    return CommandError::internal("The command's work ended before it gave a result.");
}

// ---------------------------------------------------------------------------
// Arguments

CommandContext::CommandContext(std::string_view name, std::string_view window, std::string_view args_text)
    : m_name(name), m_window(window), m_args_text(args_text) {}

CommandContext::~CommandContext() = default;

nlohmann::json const* CommandContext::payload() const {
    if (!m_parsed) {
        // Set before parsing, so a text that failed is not parsed again and its error stays for
        // later members.
        m_parsed = true;
        auto parsed = json::parse_value(m_args_text);
        if (parsed) {
            m_payload = std::make_unique<nlohmann::json>(std::move(*parsed));
        } else {
            m_payload_error = parsed.error().to_string();
        }
    }
    // Text such as `[1]` parses but is no object: the result is nullptr with m_payload_error still
    // empty, which is how member tells it from unreadable text.
    return m_payload && m_payload->is_object() ? m_payload.get() : nullptr;
}

// Three outcomes: a rejection, nullptr for an optional key that is absent, or a pointer into the
// payload, valid while this context lives. Unreadable text is rejected even for an optional key.
std::expected<nlohmann::json const*, Rejection> CommandContext::member(std::string_view key, bool optional) const {
    nlohmann::json const* object = payload();
    if (object == nullptr) {
        // The page API always sends an object; anything else is read as an
        // object without members, unless the text itself was unreadable.
        if (!m_payload_error.empty()) return std::unexpected(reject_args(key, m_name, m_payload_error));
        if (optional) return nullptr;
        return std::unexpected(
            reject_args(key, m_name, fmt::format("command {} missing required key {}", m_name, key)));
    }
    auto it = object->find(key);
    if (it == object->end()) {
        if (optional) return nullptr;
        return std::unexpected(
            reject_args(key, m_name, fmt::format("command {} missing required key {}", m_name, key)));
    }
    return &*it;
}

std::expected<std::string, Rejection> CommandContext::text(std::string_view key) const {
    auto value = member(key, false);
    if (!value) return std::unexpected(std::move(value.error()));
    auto read = json::from_value<std::string>(**value);
    if (!read) return std::unexpected(reject_args(key, m_name, read.error().message));
    return std::move(*read);
}

std::expected<std::optional<bool>, Rejection> CommandContext::optional_flag(std::string_view key) const {
    auto value = member(key, true);
    if (!value) return std::unexpected(std::move(value.error()));
    // A key that is absent gives nullptr and one sent as null gives a pointer to a JSON null; both
    // mean the flag was not given.
    if (*value == nullptr || (*value)->is_null()) return std::optional<bool>{};
    auto read = json::from_value<bool>(**value);
    if (!read) return std::unexpected(reject_args(key, m_name, read.error().message));
    return std::optional<bool>{*read};
}

// ---------------------------------------------------------------------------
// Dispatching

namespace {

void send(platform::Reply& reply, Answer answer) {
    if (answer) {
        reply.resolve(std::move(*answer));
    } else {
        reply.reject(std::move(answer.error().json));
    }
}

// One call on its way through the blocking pool. Whatever happens to the job
// (it runs, it throws, the pool drops it unrun), the call is answered once.
class PoolJob {
public:
    PoolJob(platform::CommandCall&& call, std::shared_ptr<CommandBody const> body)
        : m_name(std::move(call.name)),
          m_args(std::move(call.args)),
          m_window(std::move(call.window_label)),
          m_reply(std::move(call.reply)),
          m_body(std::move(body)) {}

    // Handing the job to the pool moves it, and the emptied job is destroyed too; its destructor
    // relies on a moved-from reply no longer being pending.
    PoolJob(PoolJob&&) noexcept = default;
    PoolJob& operator=(PoolJob&&) = delete;

    ~PoolJob() {
        if (m_reply.pending()) m_reply.reject(reject(work_dropped()).json);
    }

    void operator()() {
        Answer answer = run();
        // Release the command's captures before answering, as a finished task would.
        m_body.reset();
        send(m_reply, std::move(answer));
    }

private:
    // Catches what the body throws, so operator() has an answer to send in each case. The context
    // ends with this call, before the reply goes out.
    Answer run() noexcept {
        try {
            CommandContext context(m_name, m_window, m_args);
            return (*m_body)(context);
        } catch (std::exception const& e) {
            return std::unexpected(reject(work_failed(e.what())));
        } catch (...) {
            return std::unexpected(reject(work_failed("unknown exception")));
        }
    }

    // Moved out of the call, because invoke can return before the job runs and the caller's object
    // may be gone by then.
    std::string m_name;
    std::string m_args;
    std::string m_window;
    platform::Reply m_reply;
    std::shared_ptr<CommandBody const> m_body;
};

}  // namespace

Dispatcher::Dispatcher(Runtime& runtime) : m_runtime(runtime) {}

Dispatcher::~Dispatcher() = default;

// The three checks come before the entry is changed, so a refused second registration leaves the
// earlier body in place.
void Dispatcher::add(std::string_view name, Runs runs, CommandBody body) {
    auto id = match_command(name);
    if (!id) throw std::logic_error(fmt::format("no command {} in the table", name));
    Entry& entry = m_commands[*id];
    if (entry.body) throw std::logic_error(fmt::format("command {} registered twice", name));
    if (!body) throw std::logic_error(fmt::format("command {} registered without a body", name));
    entry.runs = runs;
    // Shared, so that a pool job keeps the body alive on its own.
    entry.body = std::make_shared<CommandBody const>(std::move(body));
}

bool Dispatcher::registered(std::string_view name) const {
    auto id = match_command(name);
    return id && m_commands[*id].body != nullptr;
}

// False means that no body took the call: it is untouched and its reply unanswered, left to the
// caller. True means taken, though a pool job may still be waiting to run.
bool Dispatcher::invoke(platform::CommandCall& call) {
    auto id = match_command(call.name);
    if (!id) return false;
    Entry const& entry = m_commands[*id];
    if (!entry.body) return false;

    if (entry.runs == Runs::InPlace) {
        Answer answer = [&]() -> Answer {
            try {
                CommandContext context(call.name, call.window_label, call.args);
                return (*entry.body)(context);
            } catch (std::exception const& e) {
                return std::unexpected(reject(work_failed(e.what())));
            } catch (...) {
                return std::unexpected(reject(work_failed("unknown exception")));
            }
        }();
        send(call.reply, std::move(answer));
        return true;
    }

    // The call is moved from after this, so its reply belongs to the job.
    m_runtime.spawn_blocking(PoolJob(std::move(call), entry.body));
    return true;
}

}  // namespace corvane::shell
