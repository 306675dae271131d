/*
 * Turns a start request into a registered session and a running start thread, in four steps that
 * must run in this order: check, plan, build the slot, register. The checks may wait for the agent
 * or for the person, so the supervisor's lock is taken in short stretches, and what was read
 * before a wait is looked at again where it matters. A refusal in any of these steps leaves the
 * session table untouched, since the slot is inserted last. The card hold taken during the checks
 * bridges the gap until the registered session itself holds the card. Folders, agent and first
 * prompt are left to the thread, so the caller gets an id before any of them exists.
 */
#include "supervisor/start/session_start.hpp"

#include <algorithm>
#include <stop_token>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "git/instructions.hpp"
#include "git/session_folders.hpp"
#include "git/worktrees.hpp"
#include "supervisor/person_messages.hpp"
#include "supervisor/projects/workspaces.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/start/start_collectors.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/live_session.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/ids.hpp"
#include "util/log_lines.hpp"
#include "util/paths.hpp"
#include "util/scope_exit.hpp"
#include "util/time_text.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

// An empty optional counts as not live, and so do the states not listed. Stopped is listed, so a
// remote control that has stopped still counts as live.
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
    // Text made up of nothing but whitespace gives an empty string, which the card title code
    // takes to mean no title. Otherwise the length counts both ends: for "  ab " begin is 2 and
    // end is 3, so 3 - 2 + 1 = 2 characters are kept.
    if (begin == std::string_view::npos) return {};
    auto const end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// A path that would make every later index or workspace write fail is refused where it enters.
std::expected<void, CommandError> check_utf8(std::vector<std::filesystem::path const*> const& paths) {
    // The list holds pointers to the caller's paths, so each must be non-null and outlive the
    // call. The first bad path ends the check.
    for (auto const* path : paths)
        if (!is_valid_utf8(path->native())) return std::unexpected(CommandError::invalid("path contains invalid UTF-8 characters"));
    return {};
}

// Takes the cached list when there is one, else asks the agent, which may wait: call it without
// the lock. The result can still be empty, and callers must then do without a list.
std::optional<RunnerChoices> choices_for(Supervisor& supervisor, AgentId agent, std::filesystem::path const& program) {
    if (auto choices = cached_agent_choices(supervisor, agent, program)) return choices;
    return await_agent_check(supervisor, agent);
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
    // A single repository is used at its own path, wherever that lies. With several, one outside
    // the pattern is enough to give up: for the folder /w, repositories at /w/a and /w/b give /w,
    // while /w/a and /x/b give nothing. The paths are compared as written, without reading the
    // disk.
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
    // The top two bits of a continuation byte are 10, so the mask leaves 0x80 for it. 0xC3 leaves
    // 0xC0 and begins a character; 0xA9 leaves 0x80 and does not. The cast keeps the arithmetic
    // unsigned where char is signed.
    return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}
}  // namespace

std::string utc_time_label(std::string_view time) {
    // Both ends of the five-byte cut must fall between characters, or the label would hold half of
    // one. A text of exactly 16 bytes ends at the cut, so there is no byte 16 to test. If bytes 11
    // to 15 read 09:30, the result is "09:30 UTC".
    if (time.size() > 15 && begins_character(time, 11) && (time.size() == 16 || begins_character(time, 16)))
        return fmt::format("{} UTC", time.substr(11, 5));
    return std::string(time);
}

std::string side_chat_continuation_text(Session const& session, std::optional<Continued> const& continued) {
    std::string where = where_you_work_text(session.starts, session.folder);
    if (!continued) return where;
    std::string const time = utc_time_label(continued->at);
    // The numbered placeholders let the session name {0} and the time {1} appear several times
    // from one argument each; {2} is the new session's own folder, not the old one's.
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
    // The account is copied out and the lock released before start_session, which takes the lock
    // again several times and may wait. A window without an entry starts its session with no
    // account.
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
    // Read again at the end of the checks, whereas `chosen` holds copies of the records as they
    // were before the card and mode checks.
    WorkspaceRecord workspace;
    std::vector<ChosenRepository> chosen;
    // Set only when the session is to work in the project's own checkout. Empty leads to a
    // worktree, or to the workspace folder when no repository is chosen or the request asks for
    // that folder.
    std::optional<std::filesystem::path> own_checkout;
    std::optional<CheckedFolder> checkout;
    // Holds the (project, card) pair in `starting_cards` until the start ends.
    std::optional<ScopeExit<>> card_guard;
};

// Where the session works.
struct StartPlan {
    std::string session_id;
    std::filesystem::path base;
    // Where the agent runs. It can lie one level below `worktree_folder`, when a lone repository
    // has its own folder there.
    std::filesystem::path working_folder;
    std::optional<std::string> worktree_name;
    std::optional<std::string> branch;
    std::optional<std::filesystem::path> worktree_folder;
    // The session that keeps the checkout busy, set only when the request agreed to wait for a
    // free folder. Its presence makes the start thread wait before it does anything else.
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
    // The agent is asked only if there is a gap that a saved choice could fill. `choices_asked` is
    // set even when no list came back, so that check_model_and_mode does not wait for the same
    // answer a second time.
    if (saved && (!request.model || !request.mode)) {
        choices = choices_for(supervisor, agent, program);
        choices_asked = true;
        if (choices) {
            // A saved model or mode that the agent no longer offers is passed over, leaving the
            // request open instead of making the start fail later with a not-found error.
            if (!request.model && std::ranges::any_of(choices->models, [&](Choice const& c) { return c.id == saved->model; }))
                request.model = saved->model;
            if (!request.mode && std::ranges::any_of(choices->modes, [&](ModeChoice const& c) { return c.id == saved->mode; })) {
                request.mode = saved->mode;
                // Set only where the saved mode is really put into the request; a mode the request
                // brought along leaves this false.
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
        // A last branch that is marked as gone is not offered again; the repository then goes on
        // with no branch set.
        return record.last_gone ? std::nullopt : record.last_branch;
    };
    // No list at all means every repository of the project. An empty list is a different case: it
    // is refused if the project has repositories, and passes with nothing chosen if it has none.
    if (!request.repositories) {
        for (auto const& record : workspace.repositories) chosen.push_back({record, default_branch(record)});
        return chosen;
    }
    if (request.repositories->empty() && !workspace.repositories.empty())
        return std::unexpected(CommandError::not_found("A session starts with at least one of the project's repositories."));
    for (auto const& wanted : *request.repositories) {
        auto const found = std::ranges::find(workspace.repositories, wanted.id, &RepositoryRecord::id);
        // Compared with those already taken, so ids a, b, a fail at the third entry. A repeated id
        // gets the same refusal as an unknown one.
        bool const repeated = std::ranges::any_of(chosen, [&](ChosenRepository const& c) { return c.record.id == wanted.id; });
        if (found == workspace.repositories.end() || repeated)
            return std::unexpected(CommandError::not_found("That repository is not in this project."));
        if (wanted.branch && !is_valid_branch_name(*wanted.branch))
            return std::unexpected(CommandError::not_found(fmt::format("{} is not a branch name.", *wanted.branch)));
        // Once true it stays true. Only a branch named in the request counts, not a default one,
        // because check_start uses this to keep the session out of the shared checkout.
        branch_named = branch_named || wanted.branch.has_value();
        chosen.push_back({*found, wanted.branch ? wanted.branch : default_branch(*found)});
    }
    return chosen;
}

// Refuses a card that a session holds or another start is taking, else holds it for this start.
std::expected<void, CommandError> hold_card(Supervisor& supervisor, StartSession const& request,
                                            std::optional<ScopeExit<>>& guard) {
    if (!request.card_id) return {};
    // One lock covers both the search through the sessions and the insert into `starting_cards`.
    // If it were released in between, two starts for the same card could both find it free.
    auto state = supervisor.lock();
    for (auto const& [id, slot] : state->sessions) {
        // Archived sessions, and those in review or finished, do not block a card even if their
        // record still says holding.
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
    // The set refuses a pair it already contains, which is how a start that has no session in the
    // table yet is noticed. The pair is copied in here because the guard below needs its own to
    // erase it again.
    if (!state->starting_cards.insert(pair).second)
        return std::unexpected(coded(ErrorCode::CardBusy, fmt::format("A session on {} is starting on {}.", *request.card_id, this_pc)));
    // The guard takes the lock itself when it ends, so it must not be destroyed or reset by code
    // that holds the lock.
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
    // Without an earlier attempt the list is fetched now, which may wait. If there is still none,
    // a model is let through unchecked and the mode is judged by the adapter's ranking instead.
    if (!choices_asked) choices = choices_for(supervisor, agent, program);
    if (request.model && choices &&
        !std::ranges::any_of(choices->models, [&](Choice const& c) { return c.id == *request.model; }))
        return std::unexpected(CommandError::not_found(fmt::format("No model {} on {}.", *request.model, this_pc)));
    if (!request.mode) return {};
    std::optional<ModeChoice> confirm;
    if (choices) {
        auto const found = std::ranges::find(choices->modes, *request.mode, &ModeChoice::id);
        if (found == choices->modes.end()) return std::unexpected(no_mode_error(*request.mode));
        // With a list, the mode's own `confirm` flag decides. Without one, a mode ranked above the
        // agent's default has to be confirmed, and its id serves as its name because no other is
        // known. A mode filled in from the saved choices skips both.
        if (found->confirm && !mode_is_saved) confirm = *found;
    } else if (!mode_is_saved &&
               mode_is_above(agent, *request.mode, std::string(adapter_for(agent).default_mode()))) {
        confirm = ModeChoice{.id = *request.mode, .name = *request.mode, .description = std::nullopt, .confirm = false};
    }
    if (confirm) {
        // Cuts at the first line break, so "Fix it\nand test" shows as "Fix it". With no break the
        // search gives npos and substr returns the whole prompt.
        std::string const first_line = request.prompt.substr(0, request.prompt.find_first_of("\r\n"));
        // The person is asked while the card is already held and no lock is. If this fails, the
        // start ends here and the guard in StartChecks gives the card back.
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
    // Tested before anything that could wait or create a workspace, so this refusal has no side
    // effects.
    if (agent == AgentId::ClaudeCode && is_remote_control_command(request.prompt))
        return std::unexpected(coded(ErrorCode::RemoteCommand,
                                     "Remote Control is switched from the Claude Code panel under the message box."));
    checks.program = TRY(runner_for_agent(supervisor, agent));

    std::optional<RunnerChoices> choices;
    bool choices_asked = false;
    // Writes into the request itself: the model and mode filled in here are the ones checked below
    // and later stored in the slot.
    bool const mode_is_saved = fill_saved_choices(supervisor, request, agent, checks.program, choices, choices_asked);

    // A project opened here for the first time gets its workspace now.
    WorkspaceRecord const workspace =
        TRY(ensure_workspace(supervisor, request.project_id, request.project_name, request.organisation));
    bool branch_named = false;
    checks.chosen = TRY(chosen_repositories(request, workspace, branch_named));

    if (!request.in_working_folder) {
        // A place is demanded only if there are repositories to place. Without any, the session
        // simply works in the workspace folder.
        if (!request.in_checkout && !workspace.sessions_in && !checks.chosen.empty())
            return std::unexpected(coded(ErrorCode::PlaceUnset, "Where this project's sessions work has not been chosen yet."));
        // The request's answer outranks the project's setting, also when that answer is false.
        bool const in_checkout = request.in_checkout ? *request.in_checkout : workspace.sessions_in == SessionsIn::Checkout;
        // A branch named in the request rules out the checkout, even if the checkout was asked
        // for; such a session gets a worktree.
        if (!checks.chosen.empty() && !branch_named && in_checkout) {
            checks.own_checkout = own_checkout_folder(workspace);
            // Its real path is looked up once, here, without the lock.
            if (checks.own_checkout) checks.checkout = checked_folder(*checks.own_checkout);
            if (checks.checkout && !request.anyway && !request.when_free) {
                auto state = supervisor.lock();
                // An early refusal, before a card is held or the person is asked anything. The
                // folder can still be taken after this, so register_start looks again. A request
                // with `anyway` or `when_free` is not refused for a busy folder.
                if (auto other = session_folder_check(*state, *checks.checkout, std::nullopt))
                    return std::unexpected(folder_busy_error(*other));
            }
        }
    }

    // Comes before the mode check because that one may wait for the person; the hold keeps another
    // start from taking the card meanwhile.
    TRY(hold_card(supervisor, request, checks.card_guard));
    TRY(check_model_and_mode(supervisor, request, agent, checks.program, choices, choices_asked, mode_is_saved));

    {
        // A session starting here settles the project's folder.
        auto state = supervisor.lock();
        // The checks above may have waited, so the workspace read at the beginning can be out of
        // date. The lock ends with this block, before `checks` and its guard could be destroyed on
        // a failure.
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
    // Needs chosen repositories, since a worktree is made from one. With none, or with the working
    // folder asked for, the session works in `base` directly.
    plan.worktree_mode = !checks.own_checkout && !checks.chosen.empty() && !request.in_working_folder;
    plan.working_folder = plan.base;
    if (plan.worktree_mode) {
        plan.worktree_name = session_branch_name(request.card_id, request.prompt, supervisor.clock());
        plan.branch = worktree_branch_name(checks.agent, *plan.worktree_name);
        plan.worktree_folder = plan.base / ".sessions" / *plan.worktree_name;
        plan.working_folder = *plan.worktree_folder;
        // A lone repository gets a folder of its own inside the worktree folder, and the agent
        // starts in it. With base /w, name fix-login and repository api, that is
        // /w/.sessions/fix-login/api. With two repositories, or a name that cannot serve as a
        // folder, the agent starts in /w/.sessions/fix-login.
        if (checks.chosen.size() == 1 && is_repository_folder_name(checks.chosen.front().record.name))
            plan.working_folder = *plan.worktree_folder / checks.chosen.front().record.name;
    } else if (checks.checkout && request.when_free) {
        auto state = supervisor.lock();
        // Stays empty if the folder is free at this moment, and the start then goes ahead without
        // waiting.
        plan.waiting_for = session_folder_check(*state, *checks.checkout, std::nullopt);
    }
    // Pointers into the plan, valid because the plan is not moved before the check is done.
    // Nothing has been made on disk or registered for this session yet.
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
            // A title that is blank after trimming is stored as no title, not as an empty one.
            if (auto text = trimmed(*request.card_title); !text.empty()) title = std::move(text);
        }
        session.origin = SessionOrigin::Card{*request.card_id, std::move(title)};
        // `holding` is what hold_card looks for, so from registration on this entry keeps other
        // starts off the card.
        session.cards.push_back(SessionCard{.project_id = request.project_id, .card_id = *request.card_id,
                                            .holding = true, .at = now, .watching = true});
    } else {
        session.origin = SessionOrigin::Task{};
    }
    session.state = SessionState::Working;
    session.state_since = now;
    session.started_at = now;
    // Waiting comes first, since a session that waits for the checkout has neither folder nor
    // agent work under way. It cannot clash with the worktree case, because plan_start looks for a
    // busy folder only when no worktree is used.
    session.setup = plan.waiting_for ? SetupStage::Waiting : plan.worktree_mode ? SetupStage::Folder : SetupStage::Runner;
    session.waiting_for = plan.waiting_for;
    session.agent = checks.agent;
    session.folder.name = plan.worktree_name;
    session.folder.branch = plan.branch;
    // The repositories are listed for a worktree and for a checkout with several of them. A
    // checkout with one repository leaves the list empty.
    if (plan.worktree_mode || (checks.own_checkout && checks.workspace.repositories.size() > 1))
        for (auto const& c : checks.chosen) session.folder.repositories.push_back({c.record.id, c.record.name});
    // Shows the worktree folder even if the agent runs in the repository folder inside it.
    session.folder.display_path = display_path_with_home(plan.worktree_folder ? *plan.worktree_folder : plan.working_folder,
                                                         supervisor.home_folder().string());
    session.folder.in_checkout = checks.own_checkout.has_value();
    if (adapter.can_remote_control()) {
        // The lock is taken for this one read, and only if the request leaves the choice open, so
        // the caller must not hold it. With neither a request nor a saved setting, remote control
        // is off.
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
    // The images are stored before the slot is built, because both the prompt entry and the queued
    // message refer to the kept ones. A failure here ends the start with nothing registered.
    auto const kept = TRY(keep_message_images(supervisor.store().images_folder(), request.images));

    std::vector<TranscriptEntry> entries;
    // Takes the entries out and leaves an empty transcript behind, so the hand-over that later
    // travels to the start thread does not carry them twice. That is why it is passed by
    // reference.
    if (handover) entries = std::exchange(handover->transcript, {});
    // The session is moved away here; anything needed from it, such as `turning_on`, has to be
    // read before this line.
    LiveSession live = rebuild_from_transcript(std::move(session), std::move(entries), {}, supervisor.clock());
    SessionSlot slot = supervisor.new_slot(std::move(live), plan.base, supervisor.store().images_folder());
    // The slot is made with the base folder, while the agent works in the planned one, which may
    // be a worktree below it.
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
        // Makes the agent's first start branch off the side chat's conversation instead of
        // beginning an empty one.
        slot.forks = true;
    } else {
        std::string const entry_id = add_prompt_entry(slot.live, request.prompt, kept, true, false, std::nullopt);
        // Carries the id of the transcript entry just added, which ties the queued message to the
        // prompt already on show.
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
        // Repeats the check from check_start under the same lock as the insert below. Without it,
        // two starts that both found the folder free earlier would both end up in it.
        if (auto other = session_folder_check(*state, *checks.checkout, std::nullopt))
            return std::unexpected(folder_busy_error(*other));
    }
    // From here on other starts find this session in their folder and card checks. It has to be in
    // the table before the windows are told, so that they are told of something they can look up.
    SessionSlot& inserted = supervisor.insert_session(*state, session_id, std::move(slot));
    supervisor.session_changed(*state, inserted);
    supervisor.publish_sessions(*state, session_id);
    return {};
}

// The rest of the start (the folder, the agent's process, the first prompt) runs on a thread of its own.
void launch_start(Supervisor& supervisor, StartContext context) {
    // Copied first, because `context` is moved into the thread's function and the log line below
    // still needs the id.
    std::string const session_id = context.session_id;
    bool const started =
        supervisor.start_owned_thread([&supervisor, context = std::move(context)](std::stop_token) mutable {
            // False means the session stopped waiting or the supervisor is shutting down; the
            // thread then ends without making folders or starting an agent.
            if (context.waits_for_folder && !wait_for_free_folder(supervisor, context.session_id, context.base_folder))
                return;
            new_session_thread(supervisor, std::move(context));
        });
    if (started) return;
    log_line(fmt::format("corvane sessions: {} could not start its start thread", session_id));
    // No start runs: the session must not wait for one.
    auto state = supervisor.lock();
    // The lock was not held while the thread was being started, so the session is looked up again
    // and may be gone by now.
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
    // Released only now that the registered session holds the card itself. Any earlier, another
    // start could slip in between; on an early return above, the guard's destructor does this
    // instead.
    checks.card_guard.reset();

    // The plan is copied, not moved, since its session id is returned afterwards. The chosen
    // repositories and the hand-over are not needed here again and are moved.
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

}  // namespace corvane
