/*
 * Starts a session for the first time: it makes the base folder, finds a start point for each
 * repository and makes the worktrees if a worktree name and branch are given, then launches the
 * agent. The outcome is a launched runner not yet attached to the slot, a hand-over that ends
 * before any agent is launched, or a failure with its text. Catch-ups run in parallel and are
 * joined before their results are read. The start points are recorded before the worktrees are
 * made, the bases only after. Slow work runs outside the supervisor's lock, so the slot is looked
 * up again each time.
 */
#include "supervisor/start/worktree_start.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "git/worktrees.hpp"
#include "json/members.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/start/life.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/choices.hpp"
#include "util/paths.hpp"

namespace corvane::start_parts {

namespace {

// A new session's agent: spawned, initialized, its conversation opened and brought to the
// session's model and mode. Nothing is attached to the slot but what opening notes there.
std::expected<Launched, Failure> launch_new_session(Supervisor& supervisor, StartContext const& context) {
    std::string const& id = context.session_id;
    auto const view = view_slot(supervisor, id);
    if (!view) return std::unexpected(Failure{"the session is gone", {}});
    auto const additional = additional_folders(view->folder, context.working_folder);
    McpChoice const mcp = mcp_choice(supervisor, context.agent, view->account, context.working_folder);
    // Comes before stop_previous_runner and the spawn, so a failed check ends the start without
    // having touched a process.
    auto without = check_corvane_before_start(supervisor, context.agent, context.program, mcp.entry, mcp.configured, mcp.account);
    if (!without) return std::unexpected(failure_of(std::move(without.error())));
    RunnerSpec const spec = spec_for(supervisor, id, context.agent);
    {
        auto state = supervisor.lock();
        auto slot = find_session(*state, id);
        if (!slot) return std::unexpected(Failure{"the session is gone", {}});
        note_entry_name(**slot, mcp.entry);
    }
    std::string instructions;
    {
        auto state = supervisor.lock();
        auto slot = find_session(*state, id);
        if (!slot) return std::unexpected(Failure{"the session is gone", {}});
        instructions = session_instructions_text(**slot);
    }
    stop_previous_runner(supervisor, id);
    auto const duplicates = offer_own_mcp_server(supervisor, context.agent, {context.working_folder}, mcp.entry);
    // The 1 is this runner's generation and must match the one given to apply_default_choices
    // below. A first start doesn't take it from the slot's counter as a restart does.
    auto spawned = spawn_session_runner(supervisor, spec, context.working_folder, context.program, 1, instructions,
                                        duplicates, login_choice::Stored{login_key_for_entry(supervisor, mcp.entry)});
    if (!spawned) return std::unexpected(Failure{std::move(spawned.error().message), {}});
    auto& connection = spawned->connection;
    log_runner_version(supervisor, id, context.agent);
    auto const stopped = [&](Failure failure) {
        connection->kill();
        return std::unexpected(std::move(failure));
    };
    auto initialized = initialize_runner(supervisor, context.agent, *connection);
    if (!initialized) return stopped(failure_of(std::move(initialized.error())));
    OpenContext open{.working_folder = context.working_folder.string(), .additional_folders = additional,
                     .mcp_entry = mcp.entry, .instructions = instructions, .chrome = view->chrome_wish};
    auto opened = open_new_agent_session(supervisor, id, *connection, spec, open, *initialized);
    if (!opened) return stopped(failure_of(std::move(opened.error())));
    // A reply without an id counts as a failure although the opening succeeded, since applying the
    // choices needs it.
    auto session_id = json_read::owned_string_at(opened->result, "sessionId");
    if (!session_id) return stopped(Failure{"The runner started no session.", {}});
    Launched launched{.spawn = std::move(*spawned), .acp_id = std::move(*session_id),
                      .choices = read_agent_choices(opened->result), .without_corvane = std::move(*without),
                      .folders = resolve_agent_folders(context.working_folder, spec.task_output_folder),
                      .chrome_wished = view->chrome_wish, .chrome_on = opened->chrome};
    // The choices the agent reported go in beside the model and mode asked for on the slot, which
    // is why the conversation must be open first.
    auto defaults = apply_default_choices(
        supervisor, DefaultChoices{.session_id = id, .connection = launched.spawn.connection,
                                   .inbox = launched.spawn.inbox_sender, .generation = 1,
                                   .agent_session_id = launched.acp_id, .reported = launched.choices,
                                   .model = view->asked_model, .mode = view->asked_mode});
    if (!defaults) return stopped(Failure{std::move(defaults.error()), {}});
    return launched;
}

}  // namespace

StartOutcome start_worktree_session(Supervisor& supervisor, StartContext const& context) {
    auto const environment = supervisor.environment();
    std::error_code error;
    // A base folder that already exists is no error.
    std::filesystem::create_directories(context.base_folder, error);
    if (error) return Failure{fmt::format("{}: {}", display_path(context.base_folder), error.message()), {}};

    // Unless both a name and a branch are given, no worktree is made and the start goes on after
    // this block.
    if (context.worktree_name && context.worktree_branch) {
        auto const& chosen = context.repositories;
        std::vector<std::expected<StartPoint, std::string>> points;
        if (context.handover) {
            // A side chat's branches start where its session's stood: nothing is fetched.
            for (auto const& point : context.handover->starting_points) points.emplace_back(point);
        } else {
            // Sized once, before a thread runs: each thread writes only its own element and the
            // vector isn't resized while they run, so the writes need no lock. The empty error
            // stands in each element until it is filled.
            points.assign(chosen.size(), std::unexpected(std::string()));
            // One catch-up per repository at once; all are waited for before any worktree is made.
            // They end with the supervisor: one not yet begun begins nothing, and the git runs of
            // one under way end with the supervisor's stop, as every git run does.
            std::stop_token const stop = supervisor.stop_token();
            // Declared after points and inside this block, so the threads are joined at its
            // closing brace, before points is read or goes away.
            std::vector<std::jthread> preparing;
            preparing.reserve(chosen.size());
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                try {
                    // The index is copied because the loop goes on changing it; what is captured
                    // by reference outlives the threads, which are joined first.
                    preparing.emplace_back([&, i, stop] {
                        if (stop.stop_requested()) {
                            points[i] = std::unexpected(std::string(quit_while_working_text));
                            return;
                        }
                        points[i] = catch_up_repository(chosen[i].record.path, *environment, chosen[i].branch,
                                                        chosen[i].record.default_branch);
                    });
                } catch (std::system_error const&) {
                    // The ones started are joined below; the start fails with this repository.
                    points[i] = std::unexpected(fmt::format("{} could not be brought up to date: no thread could start",
                                                            display_path(chosen[i].record.path)));
                    break;
                }
            }
        }
        // Reports the first failure in repository order, not in time. If no thread could start for
        // index 2 of 4, the loop above stops there: 0 and 1 are finished, 2 has the message and 3
        // still has its empty error. A failure of 0 or 1 is reported first, otherwise that of 2,
        // so the empty text of 3 is never returned.
        for (auto const& point : points)
            if (!point) return Failure{point.error(), {}};

        // The starting points of a hand-over may differ in number from the chosen repositories, so
        // only indexes that both lists have are used: 3 repositories and 2 points give 2 worktree
        // items.
        std::size_t const pairs = std::min(chosen.size(), points.size());
        std::vector<RepositoryStart> starts;
        std::vector<WorktreeItem> items;
        for (std::size_t i = 0; i < pairs; ++i) {
            StartPoint const& point = *points[i];
            starts.push_back(RepositoryStart{.repository = chosen[i].record.name, .remote = point.remote,
                                             .branch = point.branch, .commit = point.commit, .gone = point.gone,
                                             .unfetched = point.unfetched, .local = point.local});
            items.push_back(WorktreeItem{chosen[i].record.name, chosen[i].record.path, point.commit});
        }
        {
            // Recorded before the worktrees are made, so these starts stay on the session even if
            // making the worktrees fails.
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, context.session_id)) {
                slot->live.session.starts = starts;
                slot->live.dirty = true;
                supervisor.session_changed(*state, *slot);
            }
            // What each catch-up learned goes to the repository's record: the branch a session
            // last started from, whether the asked one is gone, and origin's default. A hand-over
            // learned nothing of the kind.
            auto const workspace = context.handover
                                       ? state->workspaces.end()
                                       : std::ranges::find(state->workspaces, context.project_id, &WorkspaceRecord::project_id);
            // For a hand-over the iterator was set to end(), so this block is skipped as if no
            // workspace had been found.
            if (workspace != state->workspaces.end()) {
                for (std::size_t i = 0; i < pairs; ++i) {
                    auto const repository =
                        std::ranges::find(workspace->repositories, chosen[i].record.id, &RepositoryRecord::id);
                    if (repository == workspace->repositories.end()) continue;
                    StartPoint const& point = *points[i];
                    // A branch that isn't local is remembered and clears last_gone; gone is looked
                    // at only when that case doesn't apply. A local point with gone unset leaves
                    // both fields as they were.
                    if (point.branch && !point.local) {
                        repository->last_branch = point.branch;
                        repository->last_gone = false;
                    } else if (point.gone) {
                        repository->last_gone = true;
                    }
                    // The stored default stays when origin did not answer or there is no remote,
                    // so a start without a connection doesn't overwrite a known one.
                    if (point.origin_answered && point.remote != RemoteKind::None)
                        repository->default_branch = point.default_branch;
                }
                supervisor.queue_workspaces(*state);
            }
        }
        auto made = add_session_worktree(context.base_folder, *context.worktree_name, *context.worktree_branch, items,
                                         *environment);
        if (!made) return Failure{made.error(), {}};
        {
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, context.session_id)) {
                // Set only once the worktrees exist, and replaces the slot's earlier bases as a
                // whole. If a repository name occurred twice, the later point would be kept.
                std::map<std::string, Base> bases;
                for (std::size_t i = 0; i < pairs; ++i)
                    bases.insert_or_assign(chosen[i].record.name, Base{points[i]->start_ref, points[i]->commit});
                slot->bases = std::move(bases);
                slot->live.dirty = true;
            }
        }
    }

    // A hand-over ends here with its worktrees made: the setup stage isn't moved to Runner and no
    // agent is launched.
    if (context.handover) return HandedOver{};

    {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, context.session_id)) {
            slot->live.session.setup = SetupStage::Runner;
            slot->live.dirty = true;
            supervisor.session_changed(*state, *slot);
        }
    }
    auto launched = launch_new_session(supervisor, context);
    if (!launched) return std::move(launched.error());
    return std::move(*launched);
}

}  // namespace corvane::start_parts
