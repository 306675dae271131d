/*
 * Signs an agent in and answers at the first outcome, while the sign-in itself may go on in the
 * background. The window's readiness reason and the presence of an adapter extension pick the
 * road: a login command whose printed lines arrive as events, or a runner process that is sent
 * requests over its connection. Both roads claim the agent's slot before they start the process
 * and then hand it to the part that outlives the call. The caller's wait is bounded by the
 * sign-in's limit plus a grace, and by the supervisor's stop token.
 */
#include "mcp/corvane_sign_in.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/environment_filters.hpp"
#include "agents/runner_spec.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/supervisor.hpp"
#include "util/programs.hpp"
#include "util/text.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

// A question mark or slash is not in the set, so an address that ends in one keeps it.
[[nodiscard]] bool is_trimmed_off(char c) {
    return std::string_view("\"'(),.<>`").find(c) != std::string_view::npos;
}

// Appends to `collected` without letting it grow past `sign_in_output_keep`, cutting at the start
// of a character.
void append_kept(std::string& collected, std::string_view text) {
    // Also guards the subtraction below, which is unsigned and would wrap if the text were already
    // over the limit.
    if (collected.size() >= sign_in_output_keep) return;
    std::size_t cut = std::min(text.size(), sign_in_output_keep - collected.size());
    // Bytes of the form 10xxxxxx continue a UTF-8 character. With room for 4 bytes of "abcé",
    // which has 5, the cut at 4 falls inside the last character and moves back to 3, keeping
    // "abc".
    if (cut < text.size())
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    collected.append(text.substr(0, cut));
}

// The command's side of a login run: the first address, the outcome, or what it printed.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> read_login_events(
    Supervisor& supervisor, AgentId agent, Receiver<SignInEvent> events, bool opens_browser,
    std::chrono::nanoseconds limit) {
    // Gathers the lines that hold no address. They are used only if the run ends without an
    // address or a success.
    std::string collected;
    // The command waits no longer than the sign-in may take, and not past a quit.
    auto const deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit) +
                          sign_in_answer_grace;
    while (auto event = events.recv_until(deadline, supervisor.stop_token())) {
        if (auto const* line = std::get_if<SignInLine>(&*event)) {
            if (auto address = sign_in_address(line->text)) {
                // The address is one argument to the opener, which takes only web addresses.
                if (!opens_browser) (void)supervisor.host().open_target(*address);
                // Returning here ends only the reading. The slot went to the sign-in when it was
                // opened, so it stays claimed while the command runs on.
                return address;
            }
            append_kept(collected, trim_white_space(line->text));
            append_kept(collected, "\n");
            continue;
        }
        // The event that is not a line carries the command's result: true means it ended well
        // without an address, false leads to the error below.
        if (std::get<bool>(*event)) return std::nullopt;
        break;
    }
    // A timeout or a quit arrives here too, so lines printed up to then become the message even
    // when the command never reported a failure.
    std::string const valid = to_valid_utf8(collected);
    auto const printed = trim_white_space(valid);
    if (!printed.empty()) return std::unexpected(CommandError::internal(std::string(printed)));
    return std::unexpected(CommandError::internal(did_not_sign_in_text(agent)));
}

// The sign-in runner's road, from the claim of the agent's slot to the first outcome.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> sign_in_through_runner(
    Supervisor& supervisor, AgentId agent, std::string const& window_label, bool again,
    CorvaneSignInTimes const& times) {
    AgentAdapter const& adapter = adapter_for(agent);
    // Dereferenced without a check: the caller must take this road only for an adapter that has an
    // extension.
    AgentExtension const& extension = *adapter.extension();
    // Looked up before the claim, so a missing program never occupies the slot.
    std::filesystem::path const program = TRY(runner_for_agent(supervisor, agent));
    std::optional<std::string> entry_name;
    if (auto const account = supervisor.account_for_window(window_label))
        entry_name = corvane_entry_name(supervisor, agent, *account);
    auto const [entry, configured] = corvane_server_entry(supervisor, agent, {}, entry_name);
    (void)configured;

    // From here every way out releases the slot, which refreshes the agent's readiness.
    SignInSlot slot = TRY(SignInSlot::claim(supervisor, agent));
    // The name is taken from the entry itself, so the login, the job and the session all speak of
    // the same server; "corvane" stands in when the entry has no text under "name".
    std::string const server_name =
        entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "corvane";
    LoginKey const key = login_key_for_entry(supervisor, entry);
    // Read now so that the runner's login is there when the agent asks for it.
    if (!supervisor.client_logins().get(key).store_key) return std::unexpected(CommandError::internal("The keychain did not open."));

    auto [outcome, outcomes] = channel<SignInOutcome>();
    // Shared by the opener inside the runner's login and the sign-in job, so both look at one
    // flag.
    auto const browser_opened = std::make_shared<std::atomic<bool>>(false);
    // The opener gets a copy of the outcome sender; the original goes to the job further down.
    login_choice::SignIn login{key, server_name, SignInBrowserOpener{outcome, browser_opened}};

    auto const scratch = runner_temp_folder();
    if (!scratch) return std::unexpected(CommandError::internal(scratch.error().message()));
    RunnerSpec spec;
    spec.agent = agent;
    RunnerSpawn spawned = TRY(spawn_session_runner(supervisor, spec, *scratch, program, 0, {}, {}, std::move(login)));
    // Only the connection's own delivery may keep the inbox open: its end is the agent's.
    { [[maybe_unused]] auto const unused = std::move(spawned.inbox_sender); }
    // A reference of this function's own, still usable for the kill after the job and `spawned`
    // have given up theirs.
    std::shared_ptr<acp::AcpConnection> connection = spawned.connection;

    // The protocol wants `initialize` answered before a session is opened. Each of the two
    // requests has the full request limit to itself, so together they may take twice as long.
    auto initialized = runner_request_error(
        acp::method::initialize, wait_runner_answer(connection->request(
                                             acp::method::initialize, initialize_params(agent, supervisor.client_version(), true)),
                                         times.request_limit));
    if (!initialized) {
        // No thread owns the runner yet, so each failure up to the hand-over has to end the
        // process here.
        connection->kill();
        return std::unexpected(std::move(initialized.error()));
    }
    acp::Json params = acp::Json::object();
    params["cwd"] = scratch->string();
    // The session is given this one server, and it is the same entry the login key was made from.
    params["mcpServers"] = acp::Json::array({entry});
    auto opened = runner_request_error(
        acp::method::session_new, wait_runner_answer(connection->request(acp::method::session_new, extension.session_open_meta(std::move(params))),
                                          times.request_limit));
    if (!opened) {
        connection->kill();
        return std::unexpected(std::move(opened.error()));
    }
    // Stays empty when the answer is not an object or has no text under "sessionId"; the sign-in
    // goes on all the same.
    std::string session_id;
    if (opened->is_object())
        if (auto const found = opened->find("sessionId"); found != opened->end() && found->is_string())
            session_id = found->get<std::string>();

    // Takes over the inbox, the outcome sender and the slot. After this the local `slot` and
    // `outcome` are moved from and must not be used.
    SignInJob job{.messages = std::move(spawned.inbox_receiver),
                  .outcome = std::move(outcome),
                  .agent = agent,
                  .extension = &extension,
                  .server_name = server_name,
                  .agent_session_id = std::move(session_id),
                  .login_key = key,
                  .browser_opened = browser_opened,
                  .login_flags = spawned.login,
                  .again = again,
                  .connection = connection,
                  .supervisor = &supervisor,
                  .times = times.runner,
                  .slot = std::move(slot)};
    spawned.connection.reset();
    // Behind a shared pointer the closure can be copied although the job is moved in, and the
    // thread moves the job out once.
    bool const started = supervisor.start_owned_thread(
        [job = std::make_shared<SignInJob>(std::move(job))](std::stop_token stop) {
            // The stop token exists only once the thread runs, so it is filled in here and not
            // with the other fields.
            job->stop = std::move(stop);
            run_sign_in(std::move(*job));
        });
    if (!started) {
        connection->kill();
        return std::unexpected(CommandError::internal(did_not_sign_in_text(agent)));
    }
    // From now on the thread owns the runner: the opener inside it is the last sender besides the
    // thread's, so the channel closes when both are gone.
    connection.reset();

    // The first outcome is waited for no longer than the whole sign-in may take, and not past a quit.
    auto first = outcomes.recv_until(std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(times.runner.limit) +
                                         sign_in_answer_grace,
                                     supervisor.stop_token());
    // Nothing came: the wait ran out, the program is quitting, or the senders are gone without an
    // outcome.
    if (!first) return std::unexpected(CommandError::internal(did_not_sign_in_text(agent)));
    if (auto const* open = std::get_if<sign_in_outcome::OpenBrowser>(&*first)) {
        (void)supervisor.host().open_target(open->address);
        return open->address;
    }
    if (auto const* failed = std::get_if<sign_in_outcome::Failed>(&*first))
        return std::unexpected(CommandError::internal(failed->message));
    // An outcome that is neither an address nor a failure counts as signed in without a browser.
    return std::nullopt;
}

}  // namespace

std::optional<NotReady> agent_reason_for_window(Supervisor& supervisor, AgentId agent, std::string const& window_label) {
    // A window without an account reads the stored check under the lock. The reason is copied into
    // the result before the lock is let go.
    if (!supervisor.account_for_window(window_label)) {
        auto state = supervisor.lock();
        auto const found = state->agent_table.find(agent);
        if (found == state->agent_table.end() || found->second.status.ready) return std::nullopt;
        return found->second.status.reason;
    }
    // Runs outside the block above, so the state lock is not held during this call.
    RunnerReply reply = runner_state(supervisor, window_label);
    auto const found = std::ranges::find(reply.agents, agent, &AgentStatus::id);
    // An agent that is not in the reply is treated like a ready one, so callers see no reason and
    // refuse to act.
    if (found == reply.agents.end() || found->ready) return std::nullopt;
    return found->reason;
}

std::optional<std::string> sign_in_address(std::string_view line) {
    for (std::string_view word : split_words(line)) {
        while (!word.empty() && is_trimmed_off(word.front())) word.remove_prefix(1);
        while (!word.empty() && is_trimmed_off(word.back())) word.remove_suffix(1);
        // The "?" passes over plain addresses: on a line with a help page first and an address
        // with a query second, the second is the answer. The match is case-sensitive.
        if ((word.starts_with("https://") || word.starts_with("http://")) && word.find('?') != std::string_view::npos)
            return std::string(word);
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, CommandError> run_agent_mcp_login(Supervisor& supervisor, AgentId agent,
                                                                            std::filesystem::path const& program,
                                                                            std::vector<std::string> args,
                                                                            SignInWaitTimes times) {
    // Claimed first, so a second sign-in is turned away before any setup. An early return below
    // destroys the slot and so releases it.
    SignInSlot slot = TRY(SignInSlot::claim(supervisor, agent));
    AgentAdapter const& adapter = adapter_for(agent);
    Environment environment = env_for_agent(adapter, *supervisor.environment());
    // Has to be asked while `environment` is still whole, since the request takes it over further
    // down.
    bool const opens_browser = adapter.login_command_opens_browser(program, environment);
    std::filesystem::path folder;
    // The adapter may name a folder its login command has to run in; otherwise a scratch folder
    // serves.
    if (auto own = adapter.login_command_folder(environment)) {
        folder = std::move(*own);
    } else {
        auto scratch = runner_temp_folder();
        if (!scratch) return std::unexpected(CommandError::internal(scratch.error().message()));
        folder = std::move(*scratch);
    }
    platform::SpawnRequest request;
    request.program = program.string();
    request.args = std::move(args);
    request.working_folder = folder.string();
    request.environment = std::move(environment);
    // The slot goes along with the request, so from here its release depends on the sign-in and
    // not on this function.
    auto events = TRY(open_corvane_sign_in(std::move(slot), std::move(request), times));
    // The same limit bounds the command and the reading; the reader adds its grace, so the
    // command's own end is normally seen first.
    return read_login_events(supervisor, agent, std::move(events), opens_browser, times.limit);
}

std::expected<std::optional<std::string>, CommandError> sign_in_corvane(Supervisor& supervisor, AgentId agent,
                                                                        std::string const& window_label,
                                                                        CorvaneSignInTimes const& times) {
    AgentAdapter const& adapter = adapter_for(agent);
    bool const has_extension = adapter.extension() != nullptr;
    auto const reason = agent_reason_for_window(supervisor, agent, window_label);
    // Points into `reason`, which has to outlive the uses of the server name below.
    auto const* signed_out = reason ? std::get_if<NotReady::CorvaneSignedOut>(&*reason) : nullptr;
    bool const wrong_account = reason && std::holds_alternative<NotReady::CorvaneWrongAccount>(*reason);

    // Only a signed-out reason leads to the login command. A wrong account on an agent without an
    // extension falls through to the refusal at the end.
    if (signed_out != nullptr && !has_extension) {
        auto args = adapter.mcp_login_args(signed_out->server);
        if (!args)
            return std::unexpected(CommandError::make(
                ErrorCode::NotImplemented,
                fmt::format("{} signs in to corvane in its own screen.", adapter.display_name())));
        std::filesystem::path const program = TRY(runner_for_agent(supervisor, agent));
        return run_agent_mcp_login(supervisor, agent, program, std::move(*args), times.command);
    }
    // `wrong_account` is passed as `again`: false for an agent that is signed out, true for one
    // signed in under another account.
    if (has_extension && (signed_out != nullptr || wrong_account))
        return sign_in_through_runner(supervisor, agent, window_label, wrong_account, times);
    // Reached when the agent is ready or unknown, or when its reason is one that a sign-in does
    // not answer, such as a missing server.
    return std::unexpected(CommandError::make(
        ErrorCode::NotPending, fmt::format("{} is not signed out of corvane.", adapter.display_name())));
}

}  // namespace corvane
