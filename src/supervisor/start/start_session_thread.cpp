/*
 * Brings up the agent process of a session that already exists and reports how that went as a
 * ProcessChange. One function spawns and initializes the runner, attaches it to the slot, starts
 * its inbox thread, then opens a conversation and applies the choices; the other delivers the
 * result. Until the runner is attached, a failure goes straight to stop_session_process;
 * afterwards the outcome travels through the inbox, tagged with the generation. The supervisor's
 * lock is held only for short stretches, so the slot is looked up again under each one and may be
 * gone by then.
 */
#include "supervisor/start/session_start.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "git/session_folders.hpp"
#include "json/members.hpp"
#include "supervisor/inbox.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/start/bring_up_parts.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/choices.hpp"
#include "transcript/entries.hpp"
#include "transcript/live_session.hpp"
#include "transcript/status.hpp"

namespace corvane {

namespace {

using start_parts::additional_folders;
using start_parts::log_runner_version;
using start_parts::mcp_choice;
using start_parts::McpChoice;
using start_parts::note_entry_name;
using start_parts::SlotView;
using start_parts::spec_for;
using start_parts::stop_previous_runner;

// Brings an existing session's agent up: a fork of the side chat conversation it continues, the
// stored conversation loaded again, or a new one. The reply slot gets the inbox and generation
// once the process is attached.
ProcessChange start_runner_session(Supervisor& supervisor, std::string const& id, AgentId agent,
                                   std::filesystem::path const& program,
                                   std::optional<std::pair<InboxSender, std::uint64_t>>& reply) {
    RunnerSpec const spec = spec_for(supervisor, id, agent);
    std::filesystem::path working;
    std::optional<std::string> acp_id;
    std::optional<std::string> resume;
    std::optional<std::string> fork_of;
    std::optional<ResumeAt> resume_at;
    std::uint64_t next_generation = 0;
    SlotView view;
    std::string instructions;
    {
        // Copies out what the slow steps below need, because the lock is released before they run
        // and no pointer into the state may be kept past it.
        auto state = supervisor.lock();
        auto slot = find_session(*state, id);
        if (!slot) return ProcessChange::Failed{"the session is gone", {}};
        auto folder = session_working_folder((*slot)->working_folder, (*slot)->live.session, (*slot)->cwd);
        if (!folder) return ProcessChange::Failed{folder.error().message, {}};
        working = *folder;
        acp_id = (*slot)->acp_id;
        resume = (*slot)->conversation;
        resume_at = (*slot)->resume_at;
        // Until the agent names a conversation of its own, it is the side chat's that it goes on with.
        if ((*slot)->forks && (*slot)->continued) fork_of = (*slot)->continued->conversation;
        // Never reused, whatever happens to the slot while this process comes up.
        (*slot)->generation_counter = std::max((*slot)->generation_counter, (*slot)->runner_generation) + 1;
        // With a counter of 3 and a runner generation of 5 this start gets 6. The counter is
        // stored at once, so a second start that begins before this one attaches gets 7.
        next_generation = (*slot)->generation_counter;
        auto const& session = (*slot)->live.session;
        view = SlotView{session.folder, (*slot)->corvane_account, session.chrome && session.chrome->on,
                        (*slot)->asked_model, (*slot)->asked_mode};
        instructions = session_instructions_text(**slot);
    }
    auto const additional = additional_folders(view.folder, working);
    McpChoice const mcp = mcp_choice(supervisor, agent, view.account, working);
    // Checked while a previous runner is still in place: a failed check returns before
    // stop_previous_runner. On success the value is kept to the end, where Started carries it.
    auto without = check_corvane_before_start(supervisor, agent, program, mcp.entry, mcp.configured, mcp.account);
    if (!without) return ProcessChange::Failed{without.error().message, without.error().not_ready};
    stop_previous_runner(supervisor, id);
    auto const duplicates = offer_own_mcp_server(supervisor, agent, {working}, mcp.entry);
    auto spawned = spawn_session_runner(supervisor, spec, working, program, next_generation, instructions, duplicates,
                                        login_choice::Stored{login_key_for_entry(supervisor, mcp.entry)});
    if (!spawned) return ProcessChange::Failed{spawned.error().message, spawned.error().not_ready};
    auto connection = spawned->connection;
    log_runner_version(supervisor, id, agent);
    auto initialized = initialize_runner(supervisor, agent, *connection);
    if (!initialized) {
        // The slot doesn't hold this runner yet, so it is ended here before the failure is
        // returned.
        connection->kill();
        return ProcessChange::Failed{initialized.error().message, initialized.error().not_ready};
    }
    {
        auto environment = supervisor.environment();
        AgentFolders const folders = resolve_agent_folders(working, spec.task_output_folder);
        auto state = supervisor.lock();
        bool const instant = agent_version_supports(*state, agent, *environment);
        SessionSlot* slot = find_slot(*state, id);
        // The session may have been removed or archived while the process came up. A runner must
        // not be attached then, so it is killed instead.
        if (slot == nullptr || slot->archived) {
            connection->kill();
            return ProcessChange::Failed{"the session is gone", {}};
        }
        reset_turn_tracking(slot->live);
        slot->runner = connection;
        // Holds the wish for now; it is corrected below once the opened conversation tells whether
        // chrome really is on.
        slot->chrome_running = view.chrome_wish;
        slot->inbox = spawned->inbox_sender;
        slot->runner_generation = next_generation;
        // True exactly when the load-or-fork branch below will run, the one that sends LoadDone
        // into the inbox.
        slot->start_hold = acp_id.has_value() || fork_of.has_value();
        slot->quitting = false;
        note_entry_name(*slot, mcp.entry);
        slot->steering_key = steering_option_name(agent, *initialized);
        auto const option = adapter_for(agent).new_session_options();
        slot->live.runner_names_steers = option && option->names_steers;
        slot->live.runner_interrupts_main = slot->steering_key.has_value();
        slot->live.runner_can_take_back = instant;
        slot->process_folder = working;
        set_agent_folders(slot->live, folders);
        refresh_status(slot->live);
    }
    // Filled only now that the slot holds this inbox and generation: a set reply is what makes
    // start_session_thread send the outcome through the inbox instead of calling
    // stop_session_process.
    reply.emplace(spawned->inbox_sender, next_generation);
    if (!start_inbox_thread(supervisor, id, std::move(spawned->inbox_receiver)))
        return ProcessChange::Failed{"the session is gone", {}};

    OpenContext open{.working_folder = working.string(), .resume_at = std::move(resume_at),
                     .additional_folders = additional, .mcp_entry = mcp.entry, .instructions = instructions,
                     .chrome = view.chrome_wish};
    AgentChoices choices;
    std::string opened_id;
    bool chrome_on = view.chrome_wish;
    if (!acp_id && !fork_of) {
        auto outcome = open_acp_session(supervisor, *connection, spec, conversation_open::New{}, open);
        if (!outcome) return ProcessChange::Failed{outcome.error().message, outcome.error().not_ready};
        // Opening can fail in two ways: open_acp_session returns an error that already has its
        // message and readiness, or the runner's reply holds an error, which
        // runner_unavailable_reply first has to turn into one.
        auto result = runner_request_error(acp::method::session_new, std::move(outcome->reply));
        if (!result) {
            auto error = supervisor.runner_unavailable_reply(std::move(result.error()), agent);
            return ProcessChange::Failed{error.message, error.not_ready};
        }
        auto sid = json_read::owned_string_at(*result, "sessionId");
        if (!sid) return ProcessChange::Failed{"the runner started no session", {}};
        opened_id = std::move(*sid);
        chrome_on = outcome->chrome;
        {
            // Stored as soon as it is known, so the slot has the id even if applying the default
            // choices later fails this start.
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, id)) {
                slot->acp_id = opened_id;
                slot->chrome_ran = chrome_on;
            }
        }
        choices = read_agent_choices(*result);
    } else {
        LoadResult loaded;
        // The fork comes first even when the slot also has a stored acp_id, which is then not
        // loaded.
        if (fork_of) {
            // A fork's reply is not read for a session id: the id passed in is the one stored in
            // the slot and used for the choices below.
            loaded.loaded_id = *fork_of;
            auto forked = open_acp_session(supervisor, *connection, spec, conversation_open::Fork{*fork_of}, open);
            if (forked) {
                loaded.chrome = forked->chrome;
                loaded.outcome = runner_request_error(acp::method::session_load, std::move(forked->reply));
            } else {
                loaded.outcome = std::unexpected(std::move(forked.error()));
            }
        } else {
            loaded = load_session_with_fallback(supervisor, *connection, spec, open, resume, *acp_id);
        }
        chrome_on = loaded.chrome;
        // Only a successful load replaces the stored ids. After a failure the slot keeps acp_id
        // and conversation as they were, and a later start reads them again.
        if (loaded.outcome) {
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, id)) {
                slot->acp_id = loaded.loaded_id;
                slot->conversation.reset();
                if (loaded.fell_back)
                    add_error_entry(slot->live, "The conversation after /clear could not be loaded, so Claude remembers what came before it again.");
            }
        }
        // Sent for success and failure alike, so it has to come before the failure return. On
        // success a slot that still exists already has the loaded id by then.
        spawned->inbox_sender.send(InboxMessage{next_generation, InboxMessage::LoadDone{loaded.outcome.has_value()}});
        if (!loaded.outcome) {
            auto error = supervisor.runner_unavailable_reply(std::move(loaded.outcome.error()), agent);
            return ProcessChange::Failed{error.message, error.not_ready};
        }
        opened_id = loaded.loaded_id;
        choices = read_agent_choices(*loaded.outcome);
    }
    {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, id)) {
            apply_initial_choices(slot->live, choices);
            // A wish that could not be met is also switched off in the session, so a later start
            // reads it as off and doesn't ask for chrome again.
            if (view.chrome_wish && !chrome_on) {
                if (slot->live.session.chrome && slot->live.session.chrome->on) {
                    slot->live.session.chrome->on = false;
                    slot->live.dirty = true;
                }
                add_error_entry(slot->live, "Chrome is unavailable in this version of Claude Code, so the session runs without it.");
            }
            slot->chrome_running = chrome_on;
        }
    }
    // Runs last because it needs both the opened conversation's id and the choices the agent
    // reported. Model and mode are left empty here, whereas the first start of a session passes
    // the asked ones.
    auto defaults = apply_default_choices(
        supervisor, DefaultChoices{.session_id = id, .connection = connection, .inbox = spawned->inbox_sender,
                                   .generation = next_generation, .agent_session_id = opened_id,
                                   .reported = choices, .model = std::nullopt, .mode = std::nullopt});
    if (!defaults) return ProcessChange::Failed{defaults.error(), {}};
    return ProcessChange::Started{std::move(*without)};
}

}  // namespace

void start_session_thread(Supervisor& supervisor, std::string const& session_id, AgentId agent,
                          std::filesystem::path const& program) {
    std::optional<std::pair<InboxSender, std::uint64_t>> reply;
    ProcessChange change = start_runner_session(supervisor, session_id, agent, program, reply);
    // The images of the messages that wait for the process are read and encoded here, without the
    // lock, before the change that sends them is applied under it.
    if (std::holds_alternative<ProcessChange::Started>(change)) read_queued_images(supervisor, session_id);
    if (reply) {
        // The pointer leads into change, so the message is logged before change is moved into the
        // inbox message.
        if (auto const* failed = std::get_if<ProcessChange::Failed>(&change))
            log_failed_bring_back(session_id, failed->message);
        reply->first.send(InboxMessage{reply->second, InboxMessage::ProcessChange{std::move(change)}});
        return;
    }
    // Reached only with a Failed change: Started is returned only after reply has been filled. The
    // runner was never attached, so there is no inbox to report through.
    stop_session_process(supervisor, session_id, std::move(change));
}

}  // namespace corvane
