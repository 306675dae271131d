/*
 * Takes a page's call from its name to one reply. The name selects a table entry, whose body runs
 * either on the calling thread or inside a PoolJob on the runtime's blocking pool; both ways pass
 * through run_guarded, which turns a throw into a rejection, and then send. The table is read
 * without a lock, so registration has to be over before calls can arrive on other threads.
 */
#include "shell/commands/dispatcher.hpp"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

#include "platform/window/reply.hpp"
#include "util/runtime.hpp"

namespace corvane::shell {

Rejection reject(CommandError const& error) {
    return Rejection{json::dump(command_error_to_json(error))};
}

// Quoted, because a rejection must itself be JSON text: the page receives a string here, and an
// object only for a CommandError.
Rejection reject_write(json::WriteError const& error) {
    return Rejection{platform::json_quote(fmt::format("JSON error: {}", error.message))};
}

Rejection reject(ArgumentError const& error) {
    return Rejection{platform::json_quote(error.text())};
}

Rejection reject_args(std::string_view key, std::string_view command, std::string_view detail) {
    return Rejection{platform::json_quote(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail))};
}

// The thrown text is quoted inside the message: task 7 throwing boom reads task 7 panicked with
// message "boom".
CommandError work_failed(std::uint64_t task, std::optional<std::string_view> what) {
    if (!what) return CommandError::internal(fmt::format("task {} panicked", task));
    return CommandError::internal(fmt::format("task {} panicked with message {}", task, platform::json_quote(*what)));
}

CommandError work_dropped(std::uint64_t task) {
    return CommandError::internal(fmt::format("task {} was cancelled", task));
}

// ---------------------------------------------------------------------------
// Arguments

CommandContext::CommandContext(std::string_view name, std::string_view window, std::string_view args_text)
    : m_name(name), m_window(window), m_args_text(args_text) {}

// Parses once and keeps the result for the reads of further keys. The cache has no lock, so a
// context belongs to the one thread that runs its body.
nlohmann::json const& CommandContext::payload() const {
    if (!m_payload) {
        auto parsed = json::parse_value(m_args_text);
        if (parsed && parsed->is_object()) {
            m_payload = std::move(*parsed);
        } else {
            // The page API always sends an object; anything else reads as an
            // object without members, unless the text itself was unreadable.
            m_payload_unreadable = !parsed;
            // Set after a failed parse too, so the text is not parsed again and there is a value
            // to return. A text of [1] ends here with the flag false, a lone { with the flag true.
            m_payload = nlohmann::json::object();
        }
    }
    return *m_payload;
}

std::optional<Rejection> CommandContext::unreadable_payload(std::string_view key) const {
    // Called for its side effect: the flag is set by the parse, so testing it first would miss an
    // unreadable text.
    static_cast<void>(payload());
    if (!m_payload_unreadable) return std::nullopt;
    return reject_args(key, m_name,
                       fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                   m_name, key));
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

// Runs a command's body: whatever it throws becomes its rejection.
Answer run_guarded(CommandBody const& body, std::uint64_t task, std::string_view name, std::string_view window,
                   std::string_view args) noexcept {
    // The function is noexcept, so an exception leaving it would end the process. The context
    // holds views of the caller's strings, which must outlive the body's run.
    try {
        CommandContext context(name, window, args);
        return body(context);
    } catch (std::exception const& e) {
        return std::unexpected(reject(work_failed(task, e.what())));
    } catch (...) {
        return std::unexpected(reject(work_failed(task, std::nullopt)));
    }
}

// One call on its way through the blocking pool. Whatever happens to the job
// (it runs, it throws, the pool drops it unrun), the call is answered once.
class PoolJob {
public:
    PoolJob(platform::CommandCall&& call, std::shared_ptr<CommandBody const> body, std::uint64_t task)
        : m_task(task),
          m_name(std::move(call.name)),
          m_args(std::move(call.args)),
          m_window(std::move(call.window_label)),
          m_reply(std::move(call.reply)),
          m_body(std::move(body)) {}

    // Destructors of moved-from jobs run as well, so the single answer relies on a moved-from
    // reply no longer being pending.
    PoolJob(PoolJob&&) noexcept = default;
    PoolJob& operator=(PoolJob&&) = delete;

    // A job that ran has already answered and does nothing here; one destroyed unrun is rejected
    // as cancelled.
    ~PoolJob() {
        if (m_reply.pending()) m_reply.reject(reject(work_dropped(m_task)).json);
    }

    void operator()() {
        Answer answer = run_guarded(*m_body, m_task, m_name, m_window, m_args);
        // Release the command's captures before answering, as a finished task would.
        m_body.reset();
        send(m_reply, std::move(answer));
    }

private:
    std::uint64_t m_task;
    std::string m_name;
    std::string m_args;
    std::string m_window;
    platform::Reply m_reply;
    // Shared with the table entry, not copied, so several jobs of one command may run the same
    // body at once and its captures must bear that.
    std::shared_ptr<CommandBody const> m_body;
};

}  // namespace

Dispatcher::Dispatcher(Runtime& runtime) : m_runtime(runtime) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::add(std::string_view name, Runs runs, CommandBody body) {
    auto id = match_command(name);
    if (!id) throw std::logic_error(fmt::format("no command {} in the table", name));
    Entry& entry = m_commands[*id];
    if (entry.body) throw std::logic_error(fmt::format("command {} registered twice", name));
    // An empty body has to be refused, as a null entry body is what marks a command as not
    // registered.
    if (!body) throw std::logic_error(fmt::format("command {} registered without a body", name));
    entry.runs = runs;
    entry.body = std::make_shared<CommandBody const>(std::move(body));
}

bool Dispatcher::registered(std::string_view name) const {
    auto id = match_command(name);
    return id && m_commands[*id].body != nullptr;
}

bool Dispatcher::invoke(platform::CommandCall& call) {
    // Both false returns come before anything is moved out of the call, so the bridge can still
    // answer it.
    auto id = match_command(call.name);
    if (!id) return false;
    Entry const& entry = m_commands[*id];
    if (!entry.body) return false;

    // fetch_add gives the old value, so the first call is task 1. Relaxed order is enough because
    // the number only has to be unique.
    auto const task = m_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (entry.runs == Runs::InPlace) {
        send(call.reply, run_guarded(*entry.body, task, call.name, call.window_label, call.args));
        return true;
    }

    // Copied before the call is moved into the job, which takes its name along.
    std::string const what = call.name;
    m_runtime.spawn_blocking(PoolJob(std::move(call), entry.body, task), what);
    return true;
}

}  // namespace corvane::shell
