#include "supervisor/start/session_start.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "git/git_runner.hpp"
#include "git/session_folders.hpp"
#include "git/instructions.hpp"
#include "git/worktrees.hpp"
#include "json/members.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/start/life.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/runner/dispatch.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/list_builders.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/runner/remote_control.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/start/start_collectors.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/projects/workspaces.hpp"
#include "transcript/choices.hpp"
#include "transcript/turns.hpp"
#include "util/ids.hpp"
#include "util/log_lines.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"
#include "util/scope_exit.hpp"
#include "util/text.hpp"
#include "util/time_text.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

bool remote_is_live(std::optional<RemoteControl> const& remote) {
    return remote && (std::holds_alternative<RemoteControl::TurningOn>(*remote) ||
                      std::holds_alternative<RemoteControl::On>(*remote) ||
                      std::holds_alternative<RemoteControl::TurningOff>(*remote) ||
                      std::holds_alternative<RemoteControl::Stopped>(*remote));
}

namespace {

constexpr std::string_view this_pc = "this PC";

CommandError coded(ErrorCode code, std::string message) { return CommandError::make(code, std::move(message)); }

std::string trimmed(std::string_view text) {
    auto const begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) return {};
    auto const end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// A path that would make every later index or workspace write fail is refused where it enters.
std::expected<void, CommandError> check_utf8(std::vector<std::filesystem::path const*> const& paths) {
    for (auto const* path : paths)
        if (!is_valid_utf8(path->native())) return std::unexpected(CommandError::invalid("path contains invalid UTF-8 characters"));
    return {};
}

std::optional<RunnerChoices> choices_for(Supervisor& supervisor, AgentId agent, std::filesystem::path const& program) {
    if (auto choices = cached_agent_choices(supervisor, agent, program)) return choices;
    return await_agent_check(supervisor, agent);
}

void settle_pending_switches(SessionSlot& slot) {
    std::vector<std::uint64_t> serials;
    for (auto const& pending : slot.live.pending_switches) serials.push_back(pending.change_no);
    for (auto const serial : serials) apply_config_options(slot.live, serial, std::nullopt);
}

}  // namespace

CommandError folder_busy_error(std::string const& other_session) {
    return coded(ErrorCode::FolderBusy, "Another session is working in this folder.").with_session(other_session);
}

CommandError no_mode_error(std::string const& mode) {
    return CommandError::not_found(fmt::format("No mode {} on {}.", mode, this_pc));
}

std::optional<std::filesystem::path> own_checkout_folder(WorkspaceRecord const& workspace) {
    if (workspace.repositories.empty()) return std::nullopt;
    if (workspace.repositories.size() == 1) return workspace.repositories.front().path;
    for (auto const& repository : workspace.repositories)
        if (workspace.folder / repository.name != repository.path) return std::nullopt;
    return workspace.folder;
}

std::string worktree_branch_name(AgentId agent, std::string const& name) {
    return fmt::format("{}{}", adapter_for(agent).branch_prefix(), name);
}

std::string session_instructions_text(SessionSlot const& slot) {
    return side_chat_continuation_text(slot.live.session, slot.continued);
}

namespace {
// A continuation byte of UTF-8 never begins a character.
[[nodiscard]] bool begins_character(std::string_view text, std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}
}  // namespace

std::string utc_time_label(std::string_view time) {
    if (time.size() > 15 && begins_character(time, 11) && (time.size() == 16 || begins_character(time, 16)))
        return fmt::format("{} UTC", time.substr(11, 5));
    return std::string(time);
}

std::string side_chat_continuation_text(Session const& session, std::optional<Continued> const& continued) {
    std::string where = where_you_work_text(session.starts, session.folder);
    if (!continued) return where;
    std::string const time = utc_time_label(continued->at);
    std::string const note = fmt::format(
        "This session continues the side chat of the session \"{0}\": the conversation before {1} is that side "
        "chat's, which worked in that session's folder. Since {1} this is a session of its own, in a folder of its "
        "own, {2}, made from the session's branch as it was committed at {1}, at the same relative paths; what was "
        "not committed there by then, the side chat's own changes included, was not carried. The session \"{0}\" "
        "works on separately and is not visible from here.",
        continued->session, time, session.folder.display_path);
    return fmt::format("{}\n\n{}", where, note);
}

std::expected<std::string, CommandError> start_session_from_request(Supervisor& supervisor, std::string const& window,
                                                                    StartSession request) {
    std::optional<WindowAccount> account;
    {
        auto state = supervisor.lock();
        if (auto const found = state->window_accounts.find(window); found != state->window_accounts.end())
            account = found->second;
    }
    return start_session(supervisor, std::move(request), std::move(account));
}

namespace {

// What the checks of a start found: the agent's program, the project's workspace as it is after
// them, the repositories chosen and the folder the session may share.
struct StartChecks {
    AgentId agent{};
    std::filesystem::path program;
    WorkspaceRecord workspace;
    std::vector<ChosenRepository> chosen;
    std::optional<std::filesystem::path> own_checkout;
    std::optional<CheckedFolder> checkout;
    // Holds the (project, card) pair in `starting_cards` until the start ends.
    std::optional<ScopeExit<>> card_guard;
};

// Where the session works.
struct StartPlan {
    std::string session_id;
    std::filesystem::path base;
    std::filesystem::path working_folder;
    std::optional<std::string> worktree_name;
    std::optional<std::string> branch;
    std::optional<std::filesystem::path> worktree_folder;
    std::optional<std::string> waiting_for;
    bool worktree_mode = false;
};

// The person's saved model and mode fill what the request leaves open. Returns whether the mode
// is the saved one (a saved mode needs no confirmation).
bool fill_saved_choices(Supervisor& supervisor, StartSession& request, AgentId agent,
                        std::filesystem::path const& program, std::optional<RunnerChoices>& choices,
                        bool& choices_asked) {
    std::optional<ChosenChoices> saved;
    {
        auto state = supervisor.lock();
        if (auto const found = state->agents.chosen.find(agent); found != state->agents.chosen.end()) saved = found->second;
    }
    bool mode_is_saved = false;
    if (saved && (!request.model || !request.mode)) {
        choices = choices_for(supervisor, agent, program);
        choices_asked = true;
        if (choices) {
            if (!request.model && std::ranges::any_of(choices->models, [&](Choice const& c) { return c.id == saved->model; }))
                request.model = saved->model;
            if (!request.mode && std::ranges::any_of(choices->modes, [&](ModeChoice const& c) { return c.id == saved->mode; })) {
                request.mode = saved->mode;
                mode_is_saved = true;
            }
        }
    }
    return mode_is_saved;
}

std::expected<std::vector<ChosenRepository>, CommandError> chosen_repositories(StartSession const& request,
                                                                                WorkspaceRecord const& workspace,
                                                                                bool& branch_named) {
    std::vector<ChosenRepository> chosen;
    auto const default_branch = [](RepositoryRecord const& record) {
        return record.last_gone ? std::nullopt : record.last_branch;
    };
    if (!request.repositories) {
        for (auto const& record : workspace.repositories) chosen.push_back({record, default_branch(record)});
        return chosen;
    }
    if (request.repositories->empty() && !workspace.repositories.empty())
        return std::unexpected(CommandError::not_found("A session starts with at least one of the project's repositories."));
    for (auto const& wanted : *request.repositories) {
        auto const found = std::ranges::find(workspace.repositories, wanted.id, &RepositoryRecord::id);
        bool const repeated = std::ranges::any_of(chosen, [&](ChosenRepository const& c) { return c.record.id == wanted.id; });
        if (found == workspace.repositories.end() || repeated)
            return std::unexpected(CommandError::not_found("That repository is not in this project."));
        if (wanted.branch && !is_valid_branch_name(*wanted.branch))
            return std::unexpected(CommandError::not_found(fmt::format("{} is not a branch name.", *wanted.branch)));
        branch_named = branch_named || wanted.branch.has_value();
        chosen.push_back({*found, wanted.branch ? wanted.branch : default_branch(*found)});
    }
    return chosen;
}

// Refuses a card that a session holds or another start is taking, else holds it for this start.
std::expected<void, CommandError> hold_card(Supervisor& supervisor, StartSession const& request,
                                            std::optional<ScopeExit<>>& guard) {
    if (!request.card_id) return {};
    auto state = supervisor.lock();
    for (auto const& [id, slot] : state->sessions) {
        if (slot.archived) continue;
        auto const& session = slot.live.session;
        if (session.state == SessionState::Review || session.state == SessionState::Finished) continue;
        for (auto const& card : session.cards)
            if (card.project_id == request.project_id && card.card_id == *request.card_id && card.holding)
                return std::unexpected(
                    coded(ErrorCode::CardBusy, fmt::format("A session on {} is already working on {}.", this_pc, *request.card_id))
                        .with_session(id));
    }
    std::pair<std::string, std::string> pair{request.project_id, *request.card_id};
    if (!state->starting_cards.insert(pair).second)
        return std::unexpected(coded(ErrorCode::CardBusy, fmt::format("A session on {} is starting on {}.", *request.card_id, this_pc)));
    guard.emplace([&supervisor, pair = std::move(pair)] { supervisor.lock()->starting_cards.erase(pair); });
    return {};
}

// A model or mode the agent does not offer is refused; a mode above the agent's default that the
// person did not save asks to be confirmed.
std::expected<void, CommandError> check_model_and_mode(Supervisor& supervisor, StartSession const& request, AgentId agent,
                                                       std::filesystem::path const& program,
                                                       std::optional<RunnerChoices>& choices, bool choices_asked,
                                                       bool mode_is_saved) {
    if (!request.model && !request.mode) return {};
    if (!choices_asked) choices = choices_for(supervisor, agent, program);
    if (request.model && choices &&
        !std::ranges::any_of(choices->models, [&](Choice const& c) { return c.id == *request.model; }))
        return std::unexpected(CommandError::not_found(fmt::format("No model {} on {}.", *request.model, this_pc)));
    if (!request.mode) return {};
    std::optional<ModeChoice> confirm;
    if (choices) {
        auto const found = std::ranges::find(choices->modes, *request.mode, &ModeChoice::id);
        if (found == choices->modes.end()) return std::unexpected(no_mode_error(*request.mode));
        if (found->confirm && !mode_is_saved) confirm = *found;
    } else if (!mode_is_saved &&
               mode_is_above(agent, *request.mode, std::string(adapter_for(agent).default_mode()))) {
        confirm = ModeChoice{.id = *request.mode, .name = *request.mode, .description = std::nullopt, .confirm = false};
    }
    if (confirm) {
        std::string const first_line = request.prompt.substr(0, request.prompt.find_first_of("\r\n"));
        TRY(ask_switch_confirmation(supervisor, agent, first_line, Choice{confirm->id, confirm->name, confirm->description},
                                    false));
    }
    return {};
}

// Everything that can refuse the start, in the order the person meets it. The checks may wait on
// the agent or the person; the workspace is read again after them.
std::expected<StartChecks, CommandError> check_start(Supervisor& supervisor, StartSession& request) {
    StartChecks checks;
    checks.agent = supervisor.agent_or_default(request.agent);
    AgentId const agent = checks.agent;
    if (agent == AgentId::ClaudeCode && is_remote_control_command(request.prompt))
        return std::unexpected(coded(ErrorCode::RemoteCommand,
                                     "Remote Control is switched from the Claude Code panel under the message box."));
    checks.program = TRY(runner_for_agent(supervisor, agent));

    std::optional<RunnerChoices> choices;
    bool choices_asked = false;
    bool const mode_is_saved = fill_saved_choices(supervisor, request, agent, checks.program, choices, choices_asked);

    // A project opened here for the first time gets its workspace now.
    WorkspaceRecord const workspace =
        TRY(ensure_workspace(supervisor, request.project_id, request.project_name, request.organisation));
    bool branch_named = false;
    checks.chosen = TRY(chosen_repositories(request, workspace, branch_named));

    if (!request.in_working_folder) {
        if (!request.in_checkout && !workspace.sessions_in && !checks.chosen.empty())
            return std::unexpected(coded(ErrorCode::PlaceUnset, "Where this project's sessions work has not been chosen yet."));
        bool const in_checkout = request.in_checkout ? *request.in_checkout : workspace.sessions_in == SessionsIn::Checkout;
        if (!checks.chosen.empty() && !branch_named && in_checkout) {
            checks.own_checkout = own_checkout_folder(workspace);
            // Its real path is looked up once, here, without the lock.
            if (checks.own_checkout) checks.checkout = checked_folder(*checks.own_checkout);
            if (checks.checkout && !request.anyway && !request.when_free) {
                auto state = supervisor.lock();
                if (auto other = session_folder_check(*state, *checks.checkout, std::nullopt))
                    return std::unexpected(folder_busy_error(*other));
            }
        }
    }

    TRY(hold_card(supervisor, request, checks.card_guard));
    TRY(check_model_and_mode(supervisor, request, agent, checks.program, choices, choices_asked, mode_is_saved));

    {
        // A session starting here settles the project's folder.
        auto state = supervisor.lock();
        checks.workspace = TRY(project_workspace(supervisor, *state, request.project_id));
    }
    return checks;
}

// The session's id and folders: a worktree of its own, the project's checkout, or its folder.
std::expected<StartPlan, CommandError> plan_start(Supervisor& supervisor, StartSession const& request,
                                                  StartChecks const& checks) {
    StartPlan plan;
    plan.session_id = "s-" + new_random_id(supervisor.clock());
    plan.base = checks.own_checkout ? *checks.own_checkout : checks.workspace.folder;
    plan.worktree_mode = !checks.own_checkout && !checks.chosen.empty() && !request.in_working_folder;
    plan.working_folder = plan.base;
    if (plan.worktree_mode) {
        plan.worktree_name = session_branch_name(request.card_id, request.prompt, supervisor.clock());
        plan.branch = worktree_branch_name(checks.agent, *plan.worktree_name);
        plan.worktree_folder = plan.base / ".sessions" / *plan.worktree_name;
        plan.working_folder = *plan.worktree_folder;
        if (checks.chosen.size() == 1 && is_repository_folder_name(checks.chosen.front().record.name))
            plan.working_folder = *plan.worktree_folder / checks.chosen.front().record.name;
    } else if (checks.checkout && request.when_free) {
        auto state = supervisor.lock();
        plan.waiting_for = session_folder_check(*state, *checks.checkout, std::nullopt);
    }
    std::vector<std::filesystem::path const*> paths{&plan.base, &plan.working_folder};
    if (plan.worktree_folder) paths.push_back(&*plan.worktree_folder);
    TRY(check_utf8(paths));
    return plan;
}

Session new_session_record(Supervisor& supervisor, StartSession const& request, StartChecks const& checks,
                           StartPlan const& plan) {
    AgentAdapter const& adapter = adapter_for(checks.agent);
    std::string const now = now_timestamp(supervisor.clock());
    Session session;
    session.id = plan.session_id;
    session.project_id = request.project_id;
    session.first_prompt = request.prompt;
    if (request.card_id) {
        std::optional<std::string> title;
        if (request.card_title) {
            if (auto text = trimmed(*request.card_title); !text.empty()) title = std::move(text);
        }
        session.origin = SessionOrigin::Card{*request.card_id, std::move(title)};
        session.cards.push_back(SessionCard{.project_id = request.project_id, .card_id = *request.card_id,
                                            .holding = true, .at = now, .watching = true});
    } else {
        session.origin = SessionOrigin::Task{};
    }
    session.state = SessionState::Working;
    session.state_since = now;
    session.started_at = now;
    session.setup = plan.waiting_for ? SetupStage::Waiting : plan.worktree_mode ? SetupStage::Folder : SetupStage::Runner;
    session.waiting_for = plan.waiting_for;
    session.agent = checks.agent;
    session.folder.name = plan.worktree_name;
    session.folder.branch = plan.branch;
    if (plan.worktree_mode || (checks.own_checkout && checks.workspace.repositories.size() > 1))
        for (auto const& c : checks.chosen) session.folder.repositories.push_back({c.record.id, c.record.name});
    session.folder.display_path = display_path_with_home(plan.worktree_folder ? *plan.worktree_folder : plan.working_folder,
                                                         supervisor.home_folder().string());
    session.folder.in_checkout = checks.own_checkout.has_value();
    if (adapter.can_remote_control()) {
        bool const on = request.remote ? *request.remote : supervisor.lock()->agents.remote_control.value_or(false);
        session.remote = on ? RemoteControl{RemoteControl::TurningOn{}} : RemoteControl{RemoteControl::Off{}};
    }
    if (adapter.can_chrome()) session.chrome = Chrome{.on = request.chrome.value_or(false), .switching = false};
    return session;
}

// The new session's slot: its record, its transcript (the side chat's, when one is handed over)
// and the first message queued for the agent.
std::expected<SessionSlot, CommandError> new_session_slot(Supervisor& supervisor, StartSession const& request,
                                                          StartChecks const& checks, StartPlan const& plan,
                                                          std::optional<WindowAccount> account,
                                                          std::optional<SideChatHandover>& handover) {
    Session session = new_session_record(supervisor, request, checks, plan);
    // A session that starts with Remote Control being switched on asks for it once its agent runs.
    bool const turning_on = session.remote && std::holds_alternative<RemoteControl::TurningOn>(*session.remote);
    auto const kept = TRY(keep_message_images(supervisor.store().images_folder(), request.images));

    std::vector<TranscriptEntry> entries;
    if (handover) entries = std::exchange(handover->transcript, {});
    LiveSession live = rebuild_from_transcript(std::move(session), std::move(entries), {}, supervisor.clock());
    SessionSlot slot = supervisor.new_slot(std::move(live), plan.base, supervisor.store().images_folder());
    slot.cwd = plan.working_folder;
    slot.asked_model = request.model;
    slot.asked_mode = request.mode;
    slot.corvane_account = std::move(account);
    if (turning_on) slot.remote_asker = RemoteAsker::NewSession;
    slot.messages_wait_for_process = true;
    // The start thread brings the agent up: until it is through, whatever else wants the process (a
    // message after a Stop, a restart, remote control, a rewind) waits for this one.
    slot.starting = true;
    if (handover) {
        // The side chat's conversation is what the agent goes on with: nothing is queued, and its
        // first start forks that conversation.
        slot.continued = handover->continued;
        slot.forks = true;
    } else {
        std::string const entry_id = add_prompt_entry(slot.live, request.prompt, kept, true, false, std::nullopt);
        slot.queued_messages.push_back(QueuedMessage{entry_id, request.prompt, kept});
    }
    refresh_status(slot.live);
    return slot;
}

// Puts the session in the table, unless its folder was taken meanwhile, and tells the windows.
std::expected<void, CommandError> register_start(Supervisor& supervisor, StartSession const& request,
                                                 StartChecks const& checks, std::string const& session_id,
                                                 SessionSlot slot) {
    auto state = supervisor.lock();
    if (checks.checkout && !request.anyway && !request.when_free) {
        if (auto other = session_folder_check(*state, *checks.checkout, std::nullopt))
            return std::unexpected(folder_busy_error(*other));
    }
    SessionSlot& inserted = supervisor.insert_session(*state, session_id, std::move(slot));
    supervisor.session_changed(*state, inserted);
    supervisor.publish_sessions(*state, session_id);
    return {};
}

// The rest of the start (the folder, the agent's process, the first prompt) runs on a thread of its own.
void launch_start(Supervisor& supervisor, StartContext context) {
    std::string const session_id = context.session_id;
    bool const started =
        supervisor.start_owned_thread([&supervisor, context = std::move(context)](std::stop_token) mutable {
            if (context.waits_for_folder && !wait_for_free_folder(supervisor, context.session_id, context.base_folder))
                return;
            new_session_thread(supervisor, std::move(context));
        });
    if (started) return;
    log_line(fmt::format("corvane sessions: {} could not start its start thread", session_id));
    // No start runs: the session must not wait for one.
    auto state = supervisor.lock();
    if (SessionSlot* slot = find_slot(*state, session_id)) slot->starting = false;
}

}  // namespace

std::expected<std::string, CommandError> start_session(Supervisor& supervisor, StartSession request,
                                                       std::optional<WindowAccount> account,
                                                       std::optional<SideChatHandover> handover) {
    StartChecks checks = TRY(check_start(supervisor, request));
    StartPlan plan = TRY(plan_start(supervisor, request, checks));
    SessionSlot slot = TRY(new_session_slot(supervisor, request, checks, plan, std::move(account), handover));
    TRY(register_start(supervisor, request, checks, plan.session_id, std::move(slot)));
    checks.card_guard.reset();

    launch_start(supervisor, StartContext{
                                 .session_id = plan.session_id,
                                 .project_id = request.project_id,
                                 .base_folder = plan.base,
                                 .working_folder = plan.working_folder,
                                 .worktree_name = plan.worktree_name,
                                 .worktree_branch = plan.branch,
                                 .repositories = std::move(checks.chosen),
                                 .program = checks.program,
                                 .agent = checks.agent,
                                 .waits_for_folder = plan.waiting_for.has_value(),
                                 .handover = std::move(handover),
                             });
    return plan.session_id;
}

namespace {

// What a bring-up hands back: a process attached to nothing yet, or why there is none.
struct Launched {
    RunnerSpawn spawn;
    std::string acp_id;
    AgentChoices choices;
    WithoutCorvane without_corvane;
    AgentFolders folders;
    bool chrome_wished = false;
    bool chrome_on = false;
};

RunnerSpec spec_for(Supervisor& supervisor, std::string const& session_id, AgentId agent) {
    RunnerSpec spec;
    spec.agent = agent;
    spec.instructions_folder = instructions_file_path(supervisor.store().root(), session_id);
    // The guard that refuses the agent's own SendMessage to its side chat (the program delivers it).
    if (auto folder = side_chat_dir(supervisor.store().root(), session_id)) {
        spec.side_chat_name_file = *folder / side_chat_name_file;
        spec.hook = runner_hook::SideChatScript{*spec.side_chat_name_file};
    }
    if (auto folder = agent_task_output_folder(supervisor.data_folder(), session_id))
        spec.task_output_folder = std::move(*folder);
    else
        log_line(fmt::format("corvane sessions: {}'s agent gets no output folder: {}", session_id,
                             folder.error().message()));
    return spec;
}

struct McpChoice {
    nlohmann::json entry;
    bool configured = false;
    std::optional<std::string> name;
    std::optional<WindowAccount> account;
};

McpChoice mcp_choice(Supervisor& supervisor, AgentId agent, std::optional<WindowAccount> account,
                     std::filesystem::path const& folder) {
    McpChoice choice;
    choice.account = supervisor.resolve_window_account(std::move(account));
    if (choice.account) choice.name = corvane_entry_name(supervisor, agent, *choice.account);
    auto [entry, configured] = corvane_server_entry(supervisor, agent, {folder}, choice.name);
    choice.entry = std::move(entry);
    choice.configured = configured;
    return choice;
}

void log_runner_version(Supervisor& supervisor, std::string const& session_id, AgentId agent) {
    std::optional<std::string> version;
    {
        auto state = supervisor.lock();
        if (auto const found = state->runner_table.find(agent); found != state->runner_table.end())
            version = found->second.status.version;
    }
    // The version is what the agent's program printed: quoted.
    log_line(fmt::format("corvane sessions: {} runs on {} {}", session_id, adapter_for(agent).display_name(),
                         version ? quote_outside(*version) : std::string("(version not read)")));
}

struct Failure {
    std::string message;
    std::optional<AgentStatus> readiness;
};

Failure failure_of(CommandError error) { return Failure{std::move(error.message), std::move(error.not_ready)}; }

// Takes the session's old process out under the lock and stops it after.
void stop_previous_runner(Supervisor& supervisor, std::string const& session_id) {
    std::shared_ptr<acp::AcpConnection> previous;
    {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, session_id)) previous = std::exchange(slot->runner, nullptr);
    }
    if (previous) previous->kill();
}

// What the bring-up reads from the slot before it starts anything.
struct SlotView {
    SessionFolder folder;
    std::optional<WindowAccount> account;
    bool chrome_wish = false;
    std::optional<std::string> asked_model;
    std::optional<std::string> asked_mode;
};

std::optional<SlotView> view_slot(Supervisor& supervisor, std::string const& session_id) {
    auto state = supervisor.lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return std::nullopt;
    auto const& session = (*slot)->live.session;
    return SlotView{session.folder, (*slot)->corvane_account, session.chrome && session.chrome->on,
                    (*slot)->asked_model, (*slot)->asked_mode};
}

std::vector<std::filesystem::path> additional_folders(SessionFolder const& folder, std::filesystem::path const& working) {
    if (folder.repositories.size() < 2) return {};
    return collect_git_folders(working, folder_repository_names(folder.repositories));
}

void note_entry_name(SessionSlot& slot, nlohmann::json const& entry) {
    auto const name = entry.find("name");
    slot.mcp_entry_name = name != entry.end() && name->is_string() ? std::optional(name->get<std::string>()) : std::nullopt;
}

// A new session's agent: spawned, initialized, its conversation opened and brought to the
// session's model and mode. Nothing is attached to the slot but what opening notes there.
std::expected<Launched, Failure> launch_new_session(Supervisor& supervisor, StartContext const& context) {
    std::string const& id = context.session_id;
    auto const view = view_slot(supervisor, id);
    if (!view) return std::unexpected(Failure{"the session is gone", {}});
    auto const additional = additional_folders(view->folder, context.working_folder);
    McpChoice const mcp = mcp_choice(supervisor, context.agent, view->account, context.working_folder);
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
    auto session_id = json_read::owned_string_at(opened->result, "sessionId");
    if (!session_id) return stopped(Failure{"The runner started no session.", {}});
    Launched launched{.spawn = std::move(*spawned), .acp_id = std::move(*session_id),
                      .choices = read_agent_choices(opened->result), .without_corvane = std::move(*without),
                      .folders = resolve_agent_folders(context.working_folder, spec.task_output_folder),
                      .chrome_wished = view->chrome_wish, .chrome_on = opened->chrome};
    auto defaults = apply_default_choices(
        supervisor, DefaultChoices{.session_id = id, .connection = launched.spawn.connection,
                                   .inbox = launched.spawn.inbox_sender, .generation = 1,
                                   .agent_session_id = launched.acp_id, .reported = launched.choices,
                                   .model = view->asked_model, .mode = view->asked_mode});
    if (!defaults) return stopped(Failure{std::move(defaults.error()), {}});
    return launched;
}

// The folders are ready and no agent was started: a side chat's hand-over, whose agent comes up
// with the session's first restart.
struct HandedOver {};
using StartOutcome = std::variant<Failure, HandedOver, Launched>;

// The folders a new session works in, then its agent (none for a side chat's hand-over).
StartOutcome start_worktree_session(Supervisor& supervisor, StartContext const& context) {
    auto const environment = supervisor.environment();
    std::error_code error;
    std::filesystem::create_directories(context.base_folder, error);
    if (error) return Failure{fmt::format("{}: {}", display_path(context.base_folder), error.message()), {}};

    if (context.worktree_name && context.worktree_branch) {
        auto const& chosen = context.repositories;
        std::vector<std::expected<StartPoint, std::string>> points;
        if (context.handover) {
            // A side chat's branches start where its session's stood: nothing is fetched.
            for (auto const& point : context.handover->starting_points) points.emplace_back(point);
        } else {
            points.assign(chosen.size(), std::unexpected(std::string()));
            // One catch-up per repository at once; all are waited for before any worktree is made.
            // They end with the supervisor: one not yet begun begins nothing, and the git runs of
            // one under way end with the supervisor's stop, as every git run does.
            std::stop_token const stop = supervisor.stop_token();
            std::vector<std::jthread> preparing;
            preparing.reserve(chosen.size());
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                try {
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
        for (auto const& point : points)
            if (!point) return Failure{point.error(), {}};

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
            if (workspace != state->workspaces.end()) {
                for (std::size_t i = 0; i < pairs; ++i) {
                    auto const repository =
                        std::ranges::find(workspace->repositories, chosen[i].record.id, &RepositoryRecord::id);
                    if (repository == workspace->repositories.end()) continue;
                    StartPoint const& point = *points[i];
                    if (point.branch && !point.local) {
                        repository->last_branch = point.branch;
                        repository->last_gone = false;
                    } else if (point.gone) {
                        repository->last_gone = true;
                    }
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
                std::map<std::string, Base> bases;
                for (std::size_t i = 0; i < pairs; ++i)
                    bases.insert_or_assign(chosen[i].record.name, Base{points[i]->start_ref, points[i]->commit});
                slot->bases = std::move(bases);
                slot->live.dirty = true;
            }
        }
    }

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

}  // namespace

void new_session_thread(Supervisor& supervisor, StartContext context) {
    auto outcome = start_worktree_session(supervisor, context);
    std::string const& id = context.session_id;
    Launched* const launched = std::get_if<Launched>(&outcome);
    Failure const* const failed = std::get_if<Failure>(&outcome);
    bool const handed_over = std::holds_alternative<HandedOver>(outcome);
    // Before anything is recorded, so whoever sees the failed turn finds the line written.
    if (failed)
        log_line(fmt::format("corvane sessions: {} could not start: {}", id, quote_outside(failed->message)));
    // The prompt's images are read and encoded now, without the lock; the session is looked up
    // again below.
    if (launched) read_queued_images(supervisor, id);
    // What the agent sent during the start is read here, without the lock; it is applied first, in
    // its order, before the inbox thread takes anything later: one slice under the lock below, the
    // rest a slice at a time after it.
    std::vector<InboxMessage> early;
    std::vector<InboxMessage> early_rest;
    if (launched) early = drain_inbox(launched->spawn.inbox_receiver);
    std::optional<Receiver<InboxMessage>> receiver;
    std::shared_ptr<acp::AcpConnection> stop_after;
    std::optional<RunnerFollowUp> follow_up;
    bool images_unread = false;
    // What brings the agent up after a hand-over: a restart that sends what was queued meanwhile,
    // or one for remote control.
    enum class FurtherStart : std::uint8_t { None, Restart, ProcessRestart };
    FurtherStart further = FurtherStart::None;
    bool session_found = false;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, id);
        session_found = slot != nullptr;
        // This start is through; a further start below marks the session again.
        if (slot != nullptr) slot->starting = false;
        if (slot == nullptr) {
            if (launched) stop_after = launched->spawn.connection;
        } else if (failed) {
            settle_pending_switches(*slot);
            if (slot->messages_wait_for_process) {
                // Dropped unsent; the person's message stays in the transcript, no longer queued, so
                // a later restore does not send it again.
                mark_messages_sent(slot->live, collect_message_ids(std::exchange(slot->queued_messages, {})));
                finish_turn(slot->live, StopReason::Failed, std::nullopt, std::nullopt);
                slot->messages_wait_for_process = false;
                slot->live.session.setup.reset();
                // A start the quit cut short says so, as the folder wait does; its agent did not fail.
                if (supervisor.stopping())
                    add_error_entry(slot->live, std::string(quit_while_working_text));
                else
                    add_error_entry(slot->live, fmt::format("The session could not start: {}", failed->message),
                                    failed->readiness);
                refresh_status(slot->live);
            }
        } else if (handed_over) {
            if (!slot->archived && slot->messages_wait_for_process) {
                if (slot->live.session.setup) {
                    slot->live.session.setup.reset();
                    slot->live.dirty = true;
                }
                if (!slot->queued_messages.empty()) {
                    slot->starting = true;
                    further = FurtherStart::Restart;
                } else {
                    slot->messages_wait_for_process = false;
                    if (remote_is_live(slot->live.session.remote)) further = FurtherStart::ProcessRestart;
                }
                refresh_status(slot->live);
            }
        } else if (slot->archived || !slot->messages_wait_for_process) {
            stop_after = launched->spawn.connection;
            settle_pending_switches(*slot);
        } else {
            store_choices(slot->live, launched->choices);
            note_session_without_corvane(slot->live, launched->without_corvane);
            if (launched->chrome_wished && !launched->chrome_on) {
                if (slot->live.session.chrome && slot->live.session.chrome->on) {
                    slot->live.session.chrome->on = false;
                    slot->live.dirty = true;
                }
                add_error_entry(slot->live, "Chrome is unavailable in this version of Claude Code, so the session runs without it.");
            }
            slot->chrome_ran = launched->chrome_on;
            slot->chrome_running = launched->chrome_on;
            reset_turn_tracking(slot->live);
            slot->earlier_conversations.clear();
            if (slot->runner) stop_after = std::exchange(slot->runner, nullptr);
            slot->runner = launched->spawn.connection;
            slot->inbox = launched->spawn.inbox_sender;
            slot->runner_generation = 1;
            slot->generation_counter = std::max<std::uint64_t>(slot->generation_counter, 1);
            slot->acp_id = launched->acp_id;
            slot->process_folder = context.working_folder;
            set_agent_folders(slot->live, launched->folders);
            if (prompt_images_unread(slot->queued_messages)) {
                // A message queued since the read: nothing is read under the lock, so the queue goes
                // once its images are read, as the inbox thread sends one.
                slot->messages_wait_for_process = false;
                images_unread = true;
            } else {
                auto messages = std::exchange(slot->queued_messages, {});
                auto const ids = collect_message_ids(messages);
                if (send_prompt(supervisor.threads(), *slot, std::move(messages))) mark_messages_sent(slot->live, ids);
            }
            if (slot->live.session.remote && std::holds_alternative<RemoteControl::TurningOn>(*slot->live.session.remote))
                request_remote_control(supervisor, *slot, true);
            if (early.size() > inbox_batch_limit) {
                auto const cut = early.begin() + static_cast<std::ptrdiff_t>(inbox_batch_limit);
                early_rest.assign(std::make_move_iterator(cut), std::make_move_iterator(early.end()));
                early.erase(cut, early.end());
            }
            if (!early.empty()) follow_up = dispatch_runner_message(supervisor, *state, id, std::move(early));
            if (images_unread) {
                if (!follow_up) follow_up.emplace();
                follow_up->read_prompt_images = true;
            }
            if (SessionSlot* again = find_slot(*state, id)) supervisor.session_changed(*state, *again);
            supervisor.publish_sessions(*state, id);
            receiver = std::move(launched->spawn.inbox_receiver);
        }
        if (!receiver && (slot = find_slot(*state, id)) != nullptr) {
            // The start is over without a process: the session no longer counts as starting.
            if (slot->live.session.setup) {
                slot->live.session.setup.reset();
                slot->live.dirty = true;
                refresh_status(slot->live);
            }
            if (further == FurtherStart::None && remote_is_live(slot->live.session.remote)) {
                set_remote_control(slot->live, RemoteControl::Off{});
                slot->remote_asker = RemoteAsker::None;
            }
            supervisor.session_changed(*state, *slot);
            supervisor.publish_sessions(*state, id);
        }
    }
    if (stop_after) stop_after->kill();
    // The side chat that became this session starts over once its hand-over is through; after any
    // other outcome only its hand-over mark comes off.
    if (context.handover && session_found)
        if (auto link = supervisor.side_chats()) link->renew(context.handover->from, handed_over);
    if (further == FurtherStart::Restart) (void)spawn_session_restart(supervisor, id, context.agent);
    if (further == FurtherStart::ProcessRestart) restart_session_process(supervisor, id, context.agent);
    if (follow_up) run_runner_follow_up(supervisor, id, std::move(*follow_up));
    if (receiver && !early_rest.empty()) handle_inbox_message(supervisor, id, std::move(early_rest));
    if (receiver && !start_inbox_thread(supervisor, id, std::move(*receiver)))
        log_line(fmt::format("corvane sessions: {} could not start its inbox thread", id));
}

namespace {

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
        next_generation = (*slot)->generation_counter;
        auto const& session = (*slot)->live.session;
        view = SlotView{session.folder, (*slot)->corvane_account, session.chrome && session.chrome->on,
                        (*slot)->asked_model, (*slot)->asked_mode};
        instructions = session_instructions_text(**slot);
    }
    auto const additional = additional_folders(view.folder, working);
    McpChoice const mcp = mcp_choice(supervisor, agent, view.account, working);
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
        connection->kill();
        return ProcessChange::Failed{initialized.error().message, initialized.error().not_ready};
    }
    {
        auto environment = supervisor.environment();
        AgentFolders const folders = resolve_agent_folders(working, spec.task_output_folder);
        auto state = supervisor.lock();
        bool const instant = agent_version_supports(*state, agent, *environment);
        SessionSlot* slot = find_slot(*state, id);
        if (slot == nullptr || slot->archived) {
            connection->kill();
            return ProcessChange::Failed{"the session is gone", {}};
        }
        reset_turn_tracking(slot->live);
        slot->runner = connection;
        slot->chrome_running = view.chrome_wish;
        slot->inbox = spawned->inbox_sender;
        slot->runner_generation = next_generation;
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
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, id)) {
                slot->acp_id = opened_id;
                slot->chrome_ran = chrome_on;
            }
        }
        choices = read_agent_choices(*result);
    } else {
        LoadResult loaded;
        if (fork_of) {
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
        if (loaded.outcome) {
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, id)) {
                slot->acp_id = loaded.loaded_id;
                slot->conversation.reset();
                if (loaded.fell_back)
                    add_error_entry(slot->live, "The conversation after /clear could not be loaded, so Claude remembers what came before it again.");
            }
        }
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
        if (auto const* failed = std::get_if<ProcessChange::Failed>(&change))
            log_failed_bring_back(session_id, failed->message);
        reply->first.send(InboxMessage{reply->second, InboxMessage::ProcessChange{std::move(change)}});
        return;
    }
    stop_session_process(supervisor, session_id, std::move(change));
}

}  // namespace corvane
