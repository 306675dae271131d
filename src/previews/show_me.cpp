/*
 * Draws one view of a session through a forked agent that works on a single scratch file, and
 * answers the page's commands around such a run. start_redraw registers the run in the shared run
 * table, prepares the file and hands over to start_redraw_fork, which opens the fork, lets
 * run_show_me_pass prompt it and then takes the file in. Each prompt goes through ask_fork; while
 * it waits, handle_fork_message answers the fork's requests and watches its tool calls. A stop
 * comes from another thread as a flag in the run table, which the run reads again between its long
 * steps. Where both locks are held, the supervisor's is taken first and the table's inside it.
 */
#include "previews/show_me.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "acp/agent_loop.hpp"
#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "json/members.hpp"
#include "previews/look_findings.hpp"
#include "side_chat/fork/fork_source.hpp"
#include "side_chat/side_chat_registry.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Each log line is written whole; page- and agent-controlled texts stay on it.
template <typename... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    // Escaping the finished line covers the arguments too, so callers can pass error texts as they
    // are.
    corvane::log_line("corvane sessions: " + escape_controls(line));
}

// An unknown cost becomes no cost instead of 0: a tally with cost 0.0 and cost_known false gives
// token counts and an empty total_cost_usd.
std::optional<RedrawUsage> redraw_usage(std::optional<UsageTally> const& tally) {
    if (!tally) return std::nullopt;
    return RedrawUsage{.output_tokens = tally->output_tokens,
                       .cache_read_input_tokens = tally->cache_read_tokens,
                       .cache_creation_input_tokens = tally->cache_write_tokens,
                       .total_cost_usd = tally->cost_known ? std::optional<double>(tally->cost) : std::nullopt};
}

// Sets or clears the session's Show me mark; publishes the session when it changed. Under the lock.
void mark_session(Supervisor& supervisor, SupervisorState& state, std::string const& session_id, bool on) {
    SessionSlot* slot = find_slot(state, session_id);
    // The session may be gone by the time its run ends; there is then nothing to mark.
    if (slot == nullptr) return;
    auto& beside = slot->live.session.beside;
    bool changed = false;
    // The search keeps at most one mark in the list, so a second run of the same session neither
    // adds another nor publishes again.
    if (on && std::find(beside.begin(), beside.end(), BesideKind::ShowMe) == beside.end()) {
        beside.push_back(BesideKind::ShowMe);
        changed = true;
    } else if (!on) {
        changed = std::erase(beside, BesideKind::ShowMe) > 0;
    }
    // An archived session still has its list changed, but is neither set dirty nor published.
    if (!changed || slot->archived) return;
    slot->live.dirty = true;
    supervisor.session_changed(state, *slot);
}

// Looks the entry up instead of indexing the table: indexing would create an entry for a run that
// is gone, and later redraws of that renderer would be answered Busy.
void set_phase(Supervisor& supervisor, RedrawAsk const& ask, RedrawPhase phase) {
    redraw_table().with_locked([&](RedrawTable& runs) {
        if (auto it = runs.find(redraw_key(supervisor, ask.session_id, ask.renderer)); it != runs.end())
            it->second.phase = phase;
    });
}

// The scratch file as text, when it reads as UTF-8 and is not blank.
std::optional<std::string> scratch_text(ShowMeFolder const& folder, ForkFile const& file) {
    StoreFiles& files = folder.files != nullptr ? *folder.files : *posix_store_files();
    auto bytes = files.read(file.path);
    // Trimming serves the blank test alone. The text returned keeps its white space, since
    // run_show_me_pass compares it with the stored view and may write it back.
    if (!bytes || !is_valid_utf8(*bytes) || trim_white_space(*bytes).empty()) return std::nullopt;
    return std::move(*bytes);
}

// The name must match exactly, case included: "Read" is a file tool here, "read" is not.
bool is_file_tool(std::string const& name) {
    return std::find(show_me_tools.begin(), show_me_tools.end(), name) != show_me_tools.end();
}

}  // namespace

// The rule and the file come from the same ForkFile, so the path the fork may use is also the path
// that is read back afterwards.
ShowMeForkOptions show_me_fork_options(AgentId agent, ForkFile const& file) {
    return ShowMeForkOptions{
        .agent = agent,
        .tools = {std::string(show_me_tools[0]), std::string(show_me_tools[1]), std::string(show_me_tools[2])},
        .rule = fork_tool_allowed(file.path),
        .answer_limit = show_me_answer_limit,
        .read_only_hook = true,
        .fork = true,
        .file = file,
    };
}

// Widths out of range are skipped and do not use up a place: 100, 240, 3000, 800, 2560, 1200 gives
// 240, 800, 2560. Duplicates are kept. An empty result makes run_show_me_pass leave out the look.
std::vector<std::uint32_t> look_widths(std::span<std::uint32_t const> widths) {
    std::vector<std::uint32_t> kept;
    for (auto const width : widths) {
        if (kept.size() == look_max_widths) break;
        if (width >= look_min_width && width <= look_max_width) kept.push_back(width);
    }
    return kept;
}

CommandError show_me_failed_error(std::string_view text) {
    return CommandError::make(ErrorCode::Internal, fmt::format("The Show me fork failed: {}", text));
}

CommandError show_me_file_error(std::error_code const& error) {
    return CommandError::make(ErrorCode::Internal, fmt::format("Show me's file could not be made ready: {}", error.message()));
}

// ---------------------------------------------------------------------------------------------
// Talking to the fork

void handle_fork_message(ForkLink& link, acp::AgentMessage const& message, ShowMeForkOptions const& options,
                         ForkWaiting& waiting) {
    // Two tests can stop the fork: the tool tracking against the allowed names, and then the path
    // of a file tool. Both end in the same single cancel.
    auto const update = [&](acp::AgentNotification const& note) {
        auto const update = note.params.find("update");
        if (update == note.params.end()) return;
        auto const& adapter = adapter_for(waiting.memory.agent);
        bool stop = acp::track_tool_call_update(waiting.memory.calls, *update, options.tools,
                                                [&adapter](acp::Json const& u) { return adapter.tool_name(u); });
        // The one-file rule holds for calls nobody asked about too: a file tool on another path.
        auto const kind = json_read::owned_string_at(*update, "sessionUpdate");
        if (!stop && (kind == "tool_call" || kind == "tool_call_update")) {
            auto tool = adapter.tool_name(*update);
            if (!tool) {
                // An update may carry just the id of its call; the name then comes from what the
                // memory holds for that id.
                if (auto id = json_read::owned_string_at(*update, "toolCallId"))
                    if (auto known = waiting.memory.calls.tool_names.find(*id);
                        known != waiting.memory.calls.tool_names.end())
                        tool = known->second;
            }
            auto const input = update->find("rawInput");
            // The path is judged once rawInput is an object with a file_path. An update without
            // one passes this test, and a later update of the same call that carries the path is
            // judged then.
            if (tool && is_file_tool(*tool) && input != update->end() && input->is_object() &&
                input->contains("file_path") && !fork_rule_allows(options.file.path, tool, *input))
                stop = true;
        }
        // The flag limits a wait to one cancel, however many updates of the refused call still
        // arrive.
        if (stop && !waiting.cancelled) {
            waiting.cancelled = true;
            waiting.stopped_at_tool = true;
            // The notification's own session id is preferred, with the link's as the fallback.
            acp::Json params{
                {"sessionId", json_read::owned_string_at(note.params, "sessionId").value_or(link.session_id)}};
            (void)link.connection->notify(acp::method::session_cancel, std::move(params));
        }
    };
    auto const stream_message = [&](acp::AgentNotification const& note) {
        auto const inner = note.params.find("message");
        if (inner == note.params.end() || json_read::owned_string_at(*inner, "type") != "result") return;
        // Whether a baseline is known is passed beside its value, since 0.0 alone could also be a
        // real cost. A later result replaces the earlier tally, and one that yields no tally
        // leaves it in place.
        if (auto tally = usage_of_result(*inner, waiting.cost_baseline.has_value(), waiting.cost_baseline.value_or(0.0)))
            waiting.usage = std::move(tally);
    };
    acp::NotificationSlots notes{
        .update = update,
        .stream_message = stream_message,
        .other = [](acp::AgentNotification const&) {},
    };
    acp::AgentHandlers handlers{
        .request =
            [&](acp::AgentRequest const& request) {
                // Requests are answered from inside the wait; the fork may hold back its prompt
                // reply until it has these answers.
                answer_fork_request(*link.connection, request.id, request.method, request.params, options.rule,
                                    waiting.memory);
            },
        .notification =
            [&](acp::AgentNotification const& note) {
                // Both slots look up members of params, so a notification whose params are not an
                // object is dropped before routing.
                if (!note.params.is_object()) return;
                acp::route_notification(note.method, notes, note);
            },
        .ended = [&](acp::AgentEnded const&) { waiting.ended = true; },
        .skipped = [](acp::AgentLineSkipped const&) {},
    };
    acp::handle_agent_message(message, handlers);
}

// Sends the prompt as a request and lets the reply loop feed incoming messages to
// handle_fork_message until the reply, the deadline or the end of the process. The waiting state
// is new for each prompt, so a fix starts without the drawing's cancel flag, usage or tool memory.
// The link and its inbox carry over from one prompt to the next.
std::expected<ForkAnswer, std::string> ask_fork(ForkLink& link, std::string const& prompt,
                                                ShowMeForkOptions const& options, std::optional<double> cost_baseline) {
    if (!options.fork) return std::unexpected(std::string(not_a_fork_text));
    // Checked before anything is sent, because handle_fork_message passes this rule on for every
    // request of the fork.
    if (!options.rule) return std::unexpected(std::string("Show me's fork answers its calls by its rule."));
    Clock& clock = link.clock != nullptr ? *link.clock : real_clock();
    ForkWaiting waiting;
    waiting.memory.agent = options.agent;
    waiting.cost_baseline = cost_baseline;
    acp::BatchSource source(link.inbox);
    acp::ReplyLoop loop(source,
                        [&](acp::AgentMessage& message) {
                            handle_fork_message(link, message, options, waiting);
                            return false;
                        },
                        acp::ReplyLoopSetup{.clock = clock, .poll = show_me_poll, .end_grace = show_me_end_grace});
    acp::Json params{{"sessionId", link.session_id},
                     {"prompt", acp::Json::array({acp::Json{{"type", "text"}, {"text", prompt}}})}};
    // A limit of zero or less means the default of 300 seconds, not a deadline that has already
    // passed.
    auto const limit = options.answer_limit.count() > 0 ? options.answer_limit : std::chrono::nanoseconds(show_me_answer_limit);
    // The limit runs from before the prompt goes out, so a clock moved once the fork has it counts.
    auto const deadline = clock.now() + limit;
    auto reply = link.connection->request(acp::method::session_prompt, std::move(params));
    auto got = loop.wait(reply, deadline);
    // Failure shows at three levels: the loop got no reply, the reply reports a failed connection,
    // or the agent answered with an error. They are told apart in this order because each test
    // reads the result of the one before.
    if (!got) {
        if (got.error() == acp::LoopEnd::TimedOut) return std::unexpected(std::string("the fork did not answer in time"));
        return std::unexpected(std::string("the fork's process ended"));
    }
    if (acp::connection_failed(*got)) return std::unexpected(std::string("the fork's process ended"));
    if (!*got) {
        // An error with the message "busy" becomes "session/prompt: busy"; one without a message
        // becomes "session/prompt: refused".
        auto const message = json_read::owned_string_at(got->error().value(), "message");
        return std::unexpected(fmt::format("session/prompt: {}", message ? *message : std::string("refused")));
    }
    // A cancelled prompt that still gets its reply counts as answered, so callers must look at
    // stopped_at_tool before they use the drawing.
    return ForkAnswer{.usage = waiting.usage, .stopped_at_tool = waiting.stopped_at_tool};
}

// ---------------------------------------------------------------------------------------------
// The run

bool set_redraw_handle(Supervisor& supervisor, std::string const& session_id, Renderer renderer,
                       std::shared_ptr<acp::AcpConnection> link) {
    // Storing the link and reading the stop happen under one lock. A stop that came earlier found
    // no process and is reported here; one that comes later finds the link and acts on it. With
    // two separate locks a stop could fall between them and leave the process running.
    return redraw_table().with_locked([&](RedrawTable& runs) {
        auto it = runs.find(redraw_key(supervisor, session_id, renderer));
        if (it == runs.end()) return false;
        it->second.process = std::move(link);
        it->second.phase = RedrawPhase::Forking;
        return redraw_stopped(supervisor, it->second);
    });
}

// The answer holds for the moment of the call. A stop can follow at once, so the run asks again
// after each long step.
bool show_me_state(Supervisor& supervisor, std::string const& session_id, Renderer renderer) {
    return redraw_table().with_locked([&](RedrawTable const& runs) {
        auto it = runs.find(redraw_key(supervisor, session_id, renderer));
        return it != runs.end() && redraw_stopped(supervisor, it->second);
    });
}

// An error comes from an early stop or from the drawing prompt. Trouble in the look or the fix
// does not fail the pass: the first drawing and its usage are returned.
std::expected<PassAnswer, std::string> run_show_me_pass(Supervisor& supervisor, ShowMeForkOptions const& options,
                                                        ShowMeFolder const& folder, RedrawAsk const& ask,
                                                        OpenedShowMeFork& fork) {
    bool const stopped = redraw_table().with_locked([&](RedrawTable& runs) {
        auto it = runs.find(redraw_key(supervisor, ask.session_id, ask.renderer));
        if (it == runs.end()) return false;
        // Once the fork's id is in the entry, stop_redraw cancels the prompt through the
        // connection instead of killing the process. The stop is read under the same lock, so one
        // that came before this point is not missed.
        it->second.fork = fork.link.session_id;
        it->second.phase = RedrawPhase::Drawing;
        return redraw_stopped(supervisor, it->second);
    });
    if (stopped) return std::unexpected(std::string("stopped"));
    auto answer = ask_fork(fork.link, ask.prompt, options, fork.cost_baseline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    PassAnswer pass{.usage = answer->usage, .stopped_at_tool = answer->stopped_at_tool};
    auto const title = show_me_renderer_title(ask.renderer);

    // A drawing stopped at a tool is not looked at, since start_redraw_fork turns it into an error
    // anyway.
    if (!ask.look || ask.renderer != Renderer::Page || pass.stopped_at_tool) return pass;
    auto const drawn = scratch_text(folder, options.file);
    // A missing, blank or unreadable file is no error here; accept_fork_drawing judges the file
    // later.
    if (!drawn) return pass;
    // The same text as the stored page means the fork changed nothing, so a look would cost time
    // without a new drawing to check.
    if (auto stored = read_show_me_view(folder, Renderer::Page); stored && stored->text == *drawn) return pass;
    auto const widths = look_widths(ask.look->widths);
    if (widths.empty() || show_me_state(supervisor, ask.session_id, ask.renderer)) return pass;

    set_phase(supervisor, ask, RedrawPhase::Checking);
    // The callback may be empty, and calling an empty std::function throws.
    if (ask.stage) ask.stage(ShowMeStage::Checking);
    auto const looked_at = std::chrono::steady_clock::now();
    // The look gets the text read above, the same copy that is put back when the fix fails.
    auto findings = supervisor.host().run_look(*drawn, widths);
    auto const look_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - looked_at);
    log_line("{} {} looked at in {} ms: {}", ask.session_id, title, look_ms.count(),
             findings ? fmt::format("{} found", findings->size()) : std::string("no look"));
    // No look and no findings both end the pass without a second prompt. The stop is asked for
    // again because the look may have taken long.
    if (!findings || findings->empty() || show_me_state(supervisor, ask.session_id, ask.renderer)) return pass;

    set_phase(supervisor, ask, RedrawPhase::Fixing);
    if (ask.stage) ask.stage(ShowMeStage::Fixing);
    auto const fixing_at = std::chrono::steady_clock::now();
    // The fix goes to the same fork, whose conversation already holds the drawing prompt.
    auto fixed = ask_fork(fork.link, fill_findings_prompt(ask.look->fix, *findings), options, fork.cost_baseline);
    auto const fix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fixing_at);
    if (!fixed) {
        log_line("{} {} fixed in {} ms: {}", ask.session_id, title, fix_ms.count(), fixed.error());
    } else {
        log_line("{} {} fixed in {} ms: {}{}", ask.session_id, title, fix_ms.count(), usage_text(fixed->usage),
                 fixed->stopped_at_tool ? " (stopped at a tool it may not use)" : "");
    }
    // A fix stopped at a tool counts as failed too, because it may have changed the file before
    // the cancel reached it.
    if (!fixed || fixed->stopped_at_tool) {
        // The fix made nothing better: the drawing goes back to what it was before it.
        StoreFiles& files = folder.files != nullptr ? *folder.files : *posix_store_files();
        (void)files.write_synced(options.file.path, *drawn);
    } else {
        // Only a fix that is kept adds its usage to the reply; the usage of one stopped at a tool
        // goes to the log alone.
        pass.usage = UsageTally::add(pass.usage, fixed->usage);
    }
    pass.stopped_at_tool = false;
    return pass;
}

// A stop takes precedence over a failure of the exchange or the pass: ending the process makes
// them fail, and without asking show_me_state first the person's own stop would be reported as an
// error.
std::expected<RedrawReply, CommandError> start_redraw_fork(Supervisor& supervisor, ShowMeForkOptions const& options,
                                                           ShowMeFolder const& folder, RedrawAsk const& ask,
                                                           ShowMeForkOpener const& opener) {
    if (show_me_state(supervisor, ask.session_id, ask.renderer)) return redraw_reply::Stopped{};
    std::shared_ptr<acp::AcpConnection> started_link;
    auto started = [&](std::shared_ptr<acp::AcpConnection> link) {
        // Kept here because a failed opener returns no link, and the process it started must still
        // be killed.
        started_link = link;
        bool const stop = set_redraw_handle(supervisor, ask.session_id, ask.renderer, link);
        // The stop came before the table held the link, so stop_redraw had nothing to kill and it
        // is done here.
        if (stop && link) link->kill();
        return !stop;
    };
    auto opened = opener(supervisor, ask.session_id, options, started);
    auto const title = show_me_renderer_title(ask.renderer);
    if (!opened) {
        // A command error keeps its own code and text, and is answered without asking whether the
        // run was stopped.
        if (auto const* error = std::get_if<CommandError>(&opened.error())) {
            if (started_link) started_link->kill();
            return std::unexpected(*error);
        }
        // The opening exchange failed: the fork's process goes, then the stop decides.
        if (started_link) started_link->kill();
        auto const& failed = std::get<ForkExchangeFailure>(opened.error());
        if (show_me_state(supervisor, ask.session_id, ask.renderer)) {
            log_line("{} {} from {}: stopped", ask.session_id, title, failed.parent_conversation);
            return redraw_reply::Stopped{};
        }
        return std::unexpected(show_me_failed_error(failed.text));
    }
    auto pass = run_show_me_pass(supervisor, options, folder, ask, *opened);
    // The fork serves one run, so it is killed whatever the pass answered, and before its file is
    // taken in.
    opened->link.connection->kill();
    if (show_me_state(supervisor, ask.session_id, ask.renderer)) {
        log_line("{} {} from {}: stopped", ask.session_id, title, opened->parent_conversation);
        return redraw_reply::Stopped{};
    }
    if (!pass) return std::unexpected(show_me_failed_error(pass.error()));
    log_line("{} {} from {}: {}{}", ask.session_id, title, opened->parent_conversation, usage_text(pass->usage),
             pass->stopped_at_tool ? " (stopped at a tool it may not use)" : "");
    // The file is not taken in after such a stop, even if the fork had already written to it.
    if (pass->stopped_at_tool) return std::unexpected(CommandError::make(ErrorCode::Internal, std::string(stopped_at_tool_text)));
    set_phase(supervisor, ask, RedrawPhase::TakingIn);
    auto reply = accept_fork_drawing(folder, options.file, opened->after_turn);
    // Usage is added to a Drawing alone; the other replies pass through as accept_fork_drawing
    // gave them.
    if (auto* drawing = std::get_if<redraw_reply::Drawing>(&reply)) drawing->usage = redraw_usage(pass->usage);
    return reply;
}

// ---------------------------------------------------------------------------------------------
// The commands

std::expected<ShowMeFolder, CommandError> show_me_folder(Supervisor& supervisor, std::string const& session_id) {
    {
        // The lock covers just the lookup and is released before the store is used.
        auto state = supervisor.lock();
        if (find_slot(*state, session_id) == nullptr) return std::unexpected(missing_session(session_id));
    }
    auto const& store = supervisor.store();
    auto folder = show_me_paths(store.root(), session_id, &store.files());
    // An id the store can make no folder for is answered like a session that does not exist.
    if (!folder) return std::unexpected(missing_session(session_id));
    return *folder;
}

std::expected<ShowMeView, CommandError> show_me_view(Supervisor& supervisor, std::string const& session_id) {
    auto folder = show_me_folder(supervisor, session_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return collect_show_me_view(*folder);
}

std::expected<void, CommandError> set_renderer(Supervisor& supervisor, std::string const& session_id,
                                               Renderer renderer) {
    auto folder = show_me_folder(supervisor, session_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The choice is stored without looking at the run table, so it can be made while a run is
    // going.
    set_show_me_renderer(*folder, renderer);
    return {};
}

// Runs the whole redraw on the calling thread and returns when it is over. Refusals that need no
// run come first; after the registration, every way out passes through EndRun, which removes the
// entry again.
std::expected<RedrawReply, CommandError> start_redraw(Supervisor& supervisor, RedrawAsk ask,
                                                      ShowMeForkOpener const& opener) {
    AgentId agent{};
    {
        auto state = supervisor.lock();
        auto slot = find_session(*state, ask.session_id);
        if (!slot) return std::unexpected(std::move(slot.error()));
        // The agent is copied out because the slot may be read only while the lock is held.
        agent = (*slot)->live.session.agent;
    }
    if (agent_fork_support(supervisor, agent) == ForkSupport::Cannot)
        return std::unexpected(CommandError::make(
            ErrorCode::NotImplemented, fmt::format("{} sessions have no Show me.", adapter_for(agent).display_name())));
    // Must be declared before the EndRun object, which keeps a reference to it and reads it in its
    // destructor.
    RedrawKey const key = redraw_key(supervisor, ask.session_id, ask.renderer);
    {
        // The session's check and the registration in one step: the table's lock inside the
        // supervisor's (show_me_runs.hpp).
        auto state = supervisor.lock();
        // Looked up again because the lock was released after the first lookup and the session may
        // have gone since.
        auto slot = find_session(*state, ask.session_id);
        if (!slot) return std::unexpected(std::move(slot.error()));
        // try_emplace leaves an existing entry untouched and reports false. The key includes the
        // renderer, so runs for two renderers of one session can go side by side.
        bool const registered =
            redraw_table().with_locked([&](RedrawTable& runs) { return runs.try_emplace(key).second; });
        // Returns before EndRun exists; otherwise a Busy answer would erase the entry of the run
        // that is still going.
        if (!registered) return redraw_reply::Busy{};
    }
    // From here the run ends by removing its entry, and the mark with the last run of the session:
    // both under the supervisor's lock, so that no registration comes between them.
    struct EndRun {
        Supervisor& supervisor;
        RedrawKey const& key;
        ~EndRun() {
            auto state = supervisor.lock();
            // Erasing and looking for others is one step under the table's lock. With a Page and a
            // Views run on one session, the first to end leaves the mark and the second clears it.
            bool const others = redraw_table().with_locked([&](RedrawTable& runs) {
                runs.erase(key);
                return other_session_runs(runs, key);
            });
            if (!others) mark_session(supervisor, *state, key.session_id, false);
        }
    } const end{supervisor, key};

    auto folder = show_me_folder(supervisor, ask.session_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Prepared after the registration, so two runs for the same session and renderer cannot
    // prepare the file at the same time.
    auto file = prepare_fork_file(*folder, ask.renderer);
    if (!file) return std::unexpected(show_me_file_error(file.error()));
    auto const options = show_me_fork_options(agent, *file);
    {
        auto state = supervisor.lock();
        // The mark is set once the file is ready. A run that fails earlier does not set it, and
        // clearing an absent mark publishes nothing.
        mark_session(supervisor, *state, ask.session_id, true);
    }
    return start_redraw_fork(supervisor, options, *folder, ask, opener);
}

// The flag is set under the lock, while the link and the fork's id are copied out so that the
// connection is used after the lock is released. The shared pointer keeps the connection alive
// even if the run ends in between.
void stop_redraw(Supervisor& supervisor, std::string const& session_id, Renderer renderer) {
    std::shared_ptr<acp::AcpConnection> link;
    std::optional<std::string> fork;
    bool const found = redraw_table().with_locked([&](RedrawTable& runs) {
        auto it = runs.find(redraw_key(supervisor, session_id, renderer));
        if (it == runs.end()) return false;
        it->second.stop = true;
        link = it->second.process;
        fork = it->second.fork;
        return true;
    });
    if (!found) return;
    // With a link and an id the prompt is cancelled; with a link alone the fork is still opening
    // and its process is killed. With neither, the flag is enough, since the run reads it at its
    // next check.
    if (link && fork) {
        (void)link->notify(acp::method::session_cancel, acp::Json{{"sessionId", *fork}});
    } else if (link) {
        link->kill();
    }
}

}  // namespace corvane
