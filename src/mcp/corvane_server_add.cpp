/*
 * Chooses the address and name for the server from the agent's readiness reason, then carries the
 * add out through the agent's own program, an entry the adapter writes, or a sign-in command that
 * adds as it goes. A server that is only switched off is enabled instead, if the adapter knows
 * how. Errors leave through TRY or an early return, so readiness is refreshed only after a step
 * that succeeded. On the sign-in path the end of the sign-in brings its own refresh, when the
 * agent's slot is released.
 */
#include "mcp/corvane_server_add.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/agent_adapter.hpp"
#include "agents/environment_filters.hpp"
#include "mcp/corvane_sign_in.hpp"
#include "mcp/project_corvane.hpp"
#include "mcp/terminals.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/readiness/window_readiness.hpp"
#include "util/programs.hpp"
#include "util/run_captured.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

// Tells the page that there is nothing to add, both when a lookup finds the server in place and
// when no readiness reason calls for an add.
[[nodiscard]] CommandError not_missing(AgentAdapter const& adapter) {
    return CommandError::make(ErrorCode::NotPending, fmt::format("{} is not missing corvane.", adapter.display_name()));
}

// Turns the folder's plain error into a CommandError, which lets callers pass it on with TRY.
[[nodiscard]] std::expected<std::filesystem::path, CommandError> scratch_folder() {
    auto scratch = runner_temp_folder();
    if (!scratch) return std::unexpected(CommandError::internal(scratch.error().message()));
    return std::move(*scratch);
}

// Where the server is to be added, and under which name.
struct Target {
    // The order of the two fields matters: the brace lists below give the address first, while the
    // adapter's calls take the name first.
    std::string url;
    std::string server;
};

}  // namespace

std::expected<void, CommandError> run_agent_mcp_command(Supervisor& supervisor, AgentId agent,
                                                        std::filesystem::path const& program,
                                                        std::vector<std::string> const& args,
                                                        std::filesystem::path const& folder,
                                                        std::chrono::nanoseconds limit) {
    AgentAdapter const& adapter = adapter_for(agent);
    Command command{.program = program.string(),
                    .args = args,
                    .working_folder = folder.string(),
                    .environment = env_for_agent(adapter, *supervisor.environment())};
    auto const ran = run_captured(command, limit,
                                  {.stdout_cap = short_answer_cap, .clock = &supervisor.clock(), .stop = supervisor.stop_token()});
    // Without a result there is no exit code or output to quote, so the message can only name the
    // agent.
    if (!ran) return std::unexpected(CommandError::internal(fmt::format("{} did not answer.", adapter.display_name())));
    if (ran->exit_code == 0) return {};
    // Output of nothing but white space counts as empty: error output "\n" with output "no such
    // name\n" gives the message "no such name".
    for (std::string const* output : {&ran->err, &ran->out}) {
        // The trimmed text is a view into this string, so it has to outlive the check and the copy
        // into the error.
        std::string const valid = to_valid_utf8(*output);
        auto const text = trim_white_space(valid);
        if (!text.empty()) return std::unexpected(CommandError::internal(std::string(text)));
    }
    return std::unexpected(CommandError::internal(fmt::format("{} {} failed.", adapter.program_name(), fmt::join(args, " "))));
}

std::expected<std::optional<std::string>, CommandError> add_corvane_server(Supervisor& supervisor,
                                                                           std::optional<std::string> const& project_id,
                                                                           AgentId agent,
                                                                           std::string const& window_label,
                                                                           CorvaneAddTimes const& times) {
    AgentAdapter const& adapter = adapter_for(agent);
    // A project id alone is not enough: for an agent that needs no login for the server, the add
    // keeps user scope and runs in a scratch folder.
    bool const in_project = project_id.has_value() && adapter.needs_corvane_server_login();
    auto const reason = agent_reason_for_window(supervisor, agent, window_label);

    // The pointer reaches into `reason`, which therefore stays alive and unchanged for the rest of
    // the function.
    if (auto const* off = reason ? std::get_if<NotReady::CorvaneOff>(&*reason) : nullptr) {
        // An adapter with no enable command falls through. The reason is then neither missing nor
        // elsewhere, so only the login lookup below can still find a target.
        if (auto const enable = adapter.enable_mcp_server(off->server)) {
            std::filesystem::path const program = TRY(runner_for_agent(supervisor, agent));
            std::filesystem::path const folder = TRY(scratch_folder());
            TRY(run_agent_mcp_command(supervisor, agent, program, *enable, folder, times.command_limit));
            refresh_agent_readiness(supervisor, agent);
            return std::nullopt;
        }
    }

    Target target;
    if (auto const* missing = reason ? std::get_if<NotReady::CorvaneMissing>(&*reason) : nullptr) {
        target = {missing->url, missing->server};
    } else if (auto const* elsewhere = reason ? std::get_if<NotReady::CorvaneElsewhere>(&*reason) : nullptr) {
        target = {elsewhere->url, elsewhere->server};
    } else if (adapter.needs_corvane_server_login()) {
        // The window's reason did not ask for an add, but the project may still lack the server,
        // so its own status decides. Any status other than missing, or none, is refused.
        if (project_id) {
            auto const status = project_corvane_status(supervisor, *project_id, agent, window_label);
            auto const* missing = status ? std::get_if<NotReady::CorvaneMissing>(&*status) : nullptr;
            if (missing == nullptr) return std::unexpected(not_missing(adapter));
            target = {missing->url, missing->server};
        } else {
            // Stays empty for a window without an account, and the entry is then looked up without
            // a name.
            std::optional<std::string> entry_name;
            if (auto const account = supervisor.account_for_window(window_label))
                entry_name = corvane_entry_name(supervisor, agent, *account);
            auto const [entry, configured] = corvane_server_entry(supervisor, agent, {}, entry_name);
            if (configured) return std::unexpected(not_missing(adapter));
            auto [url, server] = entry_url_and_name(entry);
            target = {std::move(url), std::move(server)};
        }
    } else {
        return std::unexpected(not_missing(adapter));
    }

    auto const args =
        adapter.add_mcp_server(target.server, target.url, in_project ? EntryScope::Project : EntryScope::User);
    // Empty arguments alone do not rule out a command, since an agent that adds through sign-in
    // still has its program run below.
    if (args.empty() && !adapter.adds_through_sign_in()) {
        // Nothing to run: only a configuration the adapter writes itself can take the server.
        auto const written = adapter.write_server_entry(*supervisor.environment(), target.server, target.url);
        // Two layers are tested in turn: an empty optional means the adapter writes no
        // configuration, while a held error means that it tried and failed.
        if (!written)
            return std::unexpected(CommandError::make(
                ErrorCode::NotImplemented, fmt::format("{} adds corvane in its own screen.", adapter.display_name())));
        if (!*written)
            return std::unexpected(CommandError::internal(
                fmt::format("{} could not be given corvane: {}", adapter.display_name(), written->error())));
        refresh_agent_readiness(supervisor, agent);
        return std::nullopt;
    }
    // Found before anything is written, so an agent whose program is missing keeps its
    // configuration as it was.
    std::filesystem::path const program = TRY(runner_for_agent(supervisor, agent));
    // Here an empty optional is no error, because the command or the sign-in that follows does the
    // adding.
    if (auto const written = adapter.write_server_entry(*supervisor.environment(), target.server, target.url)) {
        if (!*written)
            return std::unexpected(CommandError::internal(
                fmt::format("{} could not be given corvane: {}", adapter.display_name(), written->error())));
        refresh_agent_readiness(supervisor, agent);
    }
    if (adapter.adds_through_sign_in()) return run_agent_mcp_login(supervisor, agent, program, args, times.sign_in);

    // `in_project` is true only with a project id, which is what allows the dereference. A
    // project-scoped add runs in the project's folder.
    std::filesystem::path const folder = in_project ? TRY(project_terminal_folder(supervisor, *project_id))
                                                    : TRY(scratch_folder());
    TRY(run_agent_mcp_command(supervisor, agent, program, args, folder, times.command_limit));
    refresh_agent_readiness(supervisor, agent);
    return std::nullopt;
}

}  // namespace corvane
