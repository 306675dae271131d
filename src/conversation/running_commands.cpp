/*
 * Stops a running command, reads its output live from the agent or from its output file, gives the
 * detail of a call, and sends a running call to the background. Requests to the agent run in
 * steps: under the supervisor's lock the session is checked and what the request needs is copied
 * out, the wait for the answer happens without the lock, and the lock is taken again to record the
 * result. The session is looked up anew after the wait, since it may have gone meanwhile. What the
 * agent turns out unable to do is remembered in the session, so that it is not asked again.
 */
#include "conversation/running_commands.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "conversation/extension_requests.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/ansi.hpp"
#include "util/checked_files.hpp"
#include "util/paths.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

constexpr std::string_view no_longer_running_text = "That command is no longer running.";
constexpr std::string_view no_live_output_text = "This session's agent cannot show a command's output while it runs.";
constexpr std::string_view no_background_text = "That call can no longer be sent to the background.";

[[nodiscard]] CommandError not_pending(std::string_view text) {
    return CommandError::make(ErrorCode::NotPending, std::string(text));
}
[[nodiscard]] CommandError no_live_output() {
    return CommandError::make(ErrorCode::NotImplemented, std::string(no_live_output_text));
}

// What a request about one running command needs, copied under the lock.
struct CommandTarget {
    // The id the agent is asked with, found through the page's command id; the two are not
    // interchangeable.
    std::string task_id;
    std::string acp_id;
    // Shared ownership keeps the connection alive through the wait, even if the session lets its
    // runner go once the lock is released.
    std::shared_ptr<acp::AcpConnection> connection;
};

// The caller holds the lock. None means the command is not tracked, the session has no process, or
// it has no agent conversation id; callers report all three as a command no longer running.
[[nodiscard]] std::optional<CommandTarget> command_target(SessionSlot const& slot, std::string const& command_id) {
    auto task = find_tracked_call(slot.live, command_id);
    if (!task || slot.runner == nullptr || !slot.acp_id) return std::nullopt;
    return CommandTarget{std::move(*task), *slot.acp_id, slot.runner};
}

// The agent gets its own conversation id under `sessionId`, not the id the supervisor knows the
// session by.
[[nodiscard]] acp::Json task_params(CommandTarget const& target) {
    return acp::Json{{"sessionId", target.acp_id}, {"taskId", target.task_id}};
}

}  // namespace

// Makes raw output fit to show. With `cut` the bytes begin mid-stream, so the broken first line
// goes: "ab\ncd" becomes "cd". The line end is sought only in the first `partial_line_limit`
// bytes; with none there, all is kept rather than losing a very long line.
std::string clean_output(std::string_view bytes, bool cut) {
    if (cut)
        if (auto const line_end = bytes.substr(0, partial_line_limit).find('\n'); line_end != std::string_view::npos)
            bytes.remove_prefix(line_end + 1);
    // A cut can also fall inside a multi-byte character, so the bytes are made valid UTF-8 before
    // the escapes are stripped.
    return strip_ansi_escapes(to_valid_utf8(bytes));
}

// Each failure, from a refused path to a failed read, gives none, so a caller cannot tell them
// apart.
std::optional<CommandOutput> read_output_file(std::string const& file, std::optional<std::string> const& working_folder,
                                              std::optional<std::string> const& task_output_folder) {
    // The one check the stream trusts agent-named files by, here on the disk: the file, its links
    // resolved, is a regular file inside one of the two folders.
    if (!output_file_readable(file, working_folder, task_output_folder)) return std::nullopt;
    auto const real = canonical_path(file);
    if (!real) return std::nullopt;
    // The resolved path, never followed again: a link put there meanwhile fails to open, and a
    // FIFO or device swapped in is refused by the look at what was opened.
    auto opened = CheckedFile::open(*real, FinalLink::Refuse);
    if (!opened) return std::nullopt;
    auto const size = opened->size();
    bool const cut = size > output_file_limit;
    // Only the end of a large file is read. A file 10 bytes over the limit is read from offset 10;
    // one exactly at the limit is read whole and not marked cut. `wanted` never exceeds `size`, so
    // the subtraction below cannot wrap around.
    std::uint64_t const wanted = cut ? output_file_limit : size;
    auto bytes = opened->read_at(size - wanted, static_cast<std::size_t>(wanted));
    if (!bytes) return std::nullopt;
    return CommandOutput{clean_output(*bytes, cut), cut};
}

// Success means the agent accepted the request; the command's end is not awaited here. The stop
// mark is set before the request goes out, so it is already there for whatever arrives while the
// answer is awaited.
std::expected<void, CommandError> stop_command(Supervisor& supervisor, std::string const& session_id,
                                               std::string const& command_id) {
    CommandTarget target;
    {
        auto state = supervisor.lock();
        SessionSlot& slot = *TRY(find_session(*state, session_id));
        auto got = command_target(slot, command_id);
        if (!got) return std::unexpected(not_pending(no_longer_running_text));
        target = std::move(*got);
        (void)mark_stop_requested(slot.live, command_id);
        supervisor.session_changed(*state, slot);
    }
    constexpr std::string_view method = acp::method::corvane_stop_task;
    auto reply = runner_request_error(
        method, wait_runner_answer(target.connection->request(method, task_params(target)), extension_request_limit));
    // The mark stays after a success; only a failed request takes it back below, so the command
    // shows as running normally again.
    if (reply) return {};
    {
        auto state = supervisor.lock();
        if (auto found = find_session(*state, session_id)) {
            (*found)->live.stop_requested.erase(command_id);
            supervisor.session_changed(*state, **found);
        }
    }
    return std::unexpected(reply.error());
}

// Asks the agent for the output so far. A command whose output proved unreadable is refused up
// front from `no_live_output`, without another request.
std::expected<CommandOutput, CommandError> running_output(Supervisor& supervisor, std::string const& session_id,
                                                          std::string const& command_id) {
    CommandTarget target;
    {
        auto state = supervisor.lock();
        SessionSlot const& slot = *TRY(find_session(*state, session_id));
        // Comes before the target check, so a remembered command gets this answer even once it has
        // ended.
        if (slot.no_live_output.contains(command_id)) return std::unexpected(no_live_output());
        auto got = command_target(slot, command_id);
        if (!got) return std::unexpected(not_pending(no_longer_running_text));
        target = std::move(*got);
    }
    auto answer = agent_extension_request(*target.connection, acp::method::corvane_task_output, task_params(target),
                                          no_live_output_text, live_output_limit);
    bool remember = false;
    // The starting value serves the cases below that set only `remember`: an error reply from a
    // living agent and an answer of the wrong shape.
    std::expected<CommandOutput, CommandError> outcome = std::unexpected(no_live_output());
    if (!answer) {
        // Only a missing method is lasting. Another failure to get an answer is passed on but not
        // remembered, so the next call asks again.
        remember = answer.error().code == ErrorCode::NotImplemented;
        outcome = std::unexpected(answer.error());
    } else if (!*answer) {
        // A stopped process says nothing about the command's output, so this is not remembered
        // either.
        if (process_gone(answer->error()))
            outcome = std::unexpected(process_stopped());
        else
            remember = true;
    } else {
        auto const& result = **answer;
        auto const output = result.is_object() ? result.find("output") : result.end();
        auto const truncated = result.is_object() ? result.find("truncated") : result.end();
        // Both fields must be present with the right type; a partial answer counts as unreadable.
        if (output != result.end() && output->is_string() && truncated != result.end() && truncated->is_boolean()) {
            bool const cut = truncated->get<bool>();
            outcome = CommandOutput{clean_output(output->get_ref<std::string const&>(), cut), cut};
        } else {
            remember = true;
        }
    }
    if (remember) {
        auto state = supervisor.lock();
        // `insert` reports whether the id is new, so two requests failing at once log a single
        // line.
        if (auto found = find_session(*state, session_id); found && (*found)->no_live_output.insert(command_id).second)
            log_line(fmt::format("corvane sessions: {}: command {}'s output could not be read while it runs; it is "
                                 "not asked again in this process",
                                 session_id, quote_outside(command_id)));
    }
    return outcome;
}

// Output from the file the entry names. An unknown entry is an error, while an entry without a
// file, or with one that cannot be read, succeeds with none.
std::expected<std::optional<CommandOutput>, CommandError> command_output(Supervisor& supervisor,
                                                                        std::string const& session_id,
                                                                        std::string const& entry_id) {
    std::string file;
    std::optional<std::string> working_folder;
    std::optional<std::string> task_output_folder;
    {
        auto state = supervisor.lock();
        LiveSession const& live = TRY(find_session(*state, session_id))->live;
        auto named = command_output_file(live, entry_id);
        if (!named) return std::unexpected(missing_session(entry_id));
        if (!*named) return std::optional<CommandOutput>{};
        // Copied because `live` may be used only under the lock, and the disk is read after it is
        // released.
        file = **named;
        working_folder = live.folder_path;
        task_output_folder = live.task_output_folder;
    }
    return read_output_file(file, working_folder, task_output_folder);
}

// The view is built entirely under the lock; nothing here waits for the agent.
std::expected<std::optional<CallDetail>, CommandError> call_detail(Supervisor& supervisor,
                                                                  std::string const& session_id,
                                                                  std::string const& call_id) {
    auto state = supervisor.lock();
    return call_detail_view(TRY(find_session(*state, session_id))->live, call_id);
}

// While the request is under way, `background_call_id` holds the call and the status is refreshed
// to match; both are undone after the answer, whatever it was.
std::expected<void, CommandError> background_call(Supervisor& supervisor, std::string const& session_id,
                                                  std::string const& call_id) {
    std::string acp_id;
    std::shared_ptr<acp::AcpConnection> connection;
    {
        auto state = supervisor.lock();
        SessionSlot& slot = *TRY(find_session(*state, session_id));
        auto const& adapter = adapter_for(slot.live.session.agent);
        if (!adapter.can_background_calls())
            return std::unexpected(CommandError::make(
                ErrorCode::NotImplemented,
                fmt::format("{} cannot send a running call to the background.", adapter.display_name())));
        // Only the one call currently offered may go; an empty `backgroundable` equals no id and
        // is refused too.
        if (slot.live.session.backgroundable != call_id || slot.runner == nullptr || !slot.acp_id)
            return std::unexpected(not_pending(no_background_text));
        acp_id = *slot.acp_id;
        connection = slot.runner;
        slot.live.background_call_id = call_id;
        slot.live.dirty = true;
        refresh_status(slot.live);
        supervisor.session_changed(*state, slot);
    }

    enum class Outcome : std::uint8_t { Went, Refused, Failed, Other };
    // Refused is the default: an answer without `backgrounded` set to true, be it false, missing
    // or of another type, ends here. Failed and Other always set `error`, which the switch below
    // relies on.
    Outcome outcome = Outcome::Refused;
    std::optional<CommandError> error;
    auto answer = agent_extension_request(*connection, acp::method::corvane_background_task,
                                          acp::Json{{"sessionId", acp_id}, {"toolUseId", call_id}},
                                          "This session's agent cannot send a running call to the background.",
                                          extension_request_limit);
    if (!answer) {
        // A missing method switches the offer off for the session; other failures, such as a
        // stopped process, leave it as it was.
        outcome = answer.error().code == ErrorCode::NotImplemented ? Outcome::Failed : Outcome::Other;
        error = answer.error();
    } else if (!*answer) {
        if (process_gone(answer->error())) {
            outcome = Outcome::Other;
            error = process_stopped();
        } else {
            outcome = Outcome::Failed;
            error = CommandError::internal(fmt::format("Claude Code could not send the call to the background: {}",
                                                       rpc_error_text(answer->error())));
        }
    } else {
        auto const& result = **answer;
        auto const went = result.is_object() ? result.find("backgrounded") : result.end();
        if (went != result.end() && went->is_boolean() && went->get<bool>()) outcome = Outcome::Went;
    }

    connection.reset();  // never the last reference under the lock
    auto state = supervisor.lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    LiveSession& live = slot->live;
    // Cleared only if it still names this call, so a mark set for another call during the wait
    // survives.
    if (live.background_call_id == call_id) {
        live.background_call_id.reset();
        live.dirty = true;
        refresh_status(live);
    }
    std::expected<void, CommandError> reply;
    switch (outcome) {
        case Outcome::Went: break;
        case Outcome::Refused:
            // Rules out this call alone; others may still be offered.
            live.not_backgroundable.insert(call_id);
            refresh_backgroundable(live);
            reply = std::unexpected(not_pending(no_background_text));
            break;
        case Outcome::Failed:
            log_line(fmt::format("corvane sessions: {}: sending {} to the background failed ({}); none is offered "
                                 "again in this process",
                                 session_id, quote_outside(call_id), quote_outside(error->message)));
            // Unlike a refusal, this stops the offer for every call of the session.
            live.background_off = true;
            refresh_backgroundable(live);
            reply = std::unexpected(std::move(*error));
            break;
        case Outcome::Other: reply = std::unexpected(std::move(*error)); break;
    }
    supervisor.session_changed(*state, *slot);
    return reply;
}

}  // namespace corvane
