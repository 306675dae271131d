/*
 * Builds the requests that open a fork's conversation and runs them over the fork's connection.
 * Parameters go from fork_session_params through fork_load_request, which picks the method, into
 * fork_handshake. The handshake sends initialize, then the opening request and, for a fork that is
 * not native, the model and mode changes. Each goes through wait_fork_answer, and the first
 * failure ends the handshake with its text. One ForkWait serves the whole sequence, so messages
 * left in its receiver by one step are still there for the next and at last move into the
 * OpenedFork.
 */
#include "side_chat/fork/fork_handshake.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "acp/agent_loop.hpp"
#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "json/members.hpp"
#include "side_chat/fork/fork_answers.hpp"
#include "transcript/choices.hpp"
#include "util/try.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fork_process_ended_text = "the fork's process ended";

// Both halves matter: fork_description_of dereferences start.fork on the strength of this check,
// and a described fork of kind 0 still counts as no fork.
[[nodiscard]] bool is_fork(RunnerSpec const& start) { return start.fork.has_value() && start.fork_kind != 0; }

// For "session/load" and an error value without a message to read, this gives "session/load:
// refused".
[[nodiscard]] std::string answer_error_text(std::string_view method, acp::RpcError const& error) {
    auto const message = json_read::owned_string_at(error.value(), "message");
    return fmt::format("{}: {}", method, message ? *message : std::string("refused"));
}

// Walks down the three nested keys, checking for an object before each look-up. The last value
// must be an object too, so "fork": {} counts as support, while "fork": true or a missing key does
// not.
[[nodiscard]] bool can_fork(acp::Json const& initialize_result) {
    auto const* node = &initialize_result;
    for (char const* key : {"agentCapabilities", "sessionCapabilities", "fork"}) {
        if (!node->is_object()) return false;
        auto const found = node->find(key);
        if (found == node->end()) return false;
        node = &*found;
    }
    return node->is_object();
}

}  // namespace

std::expected<ForkDescription, std::string> fork_description_of(RunnerSpec const& start) {
    if (!is_fork(start)) return std::unexpected(std::string(not_a_fork_text));
    return *start.fork;
}

acp::Json fork_session_params(RunnerSpec const& start, std::optional<std::string_view> session_id,
                              std::optional<std::string_view> resume_at, fs::path const& working_folder,
                              std::vector<fs::path> const& directories, acp::Json const& mcp_entry,
                              std::string_view instructions, std::span<std::string const> mcp_names, bool chrome,
                              Environment const& environment) {
    AgentAdapter const& adapter = adapter_for(start.agent);
    acp::Json params = acp::Json::object();
    // A resume point names a place within a conversation, so it is passed on only together with a
    // session id.
    params["_meta"] = adapter.session_meta(start, instructions, chrome, session_id ? resume_at : std::nullopt,
                                           environment, mcp_names);
    // An entry without a name becomes the empty string, and the adapter is asked about that like
    // any other name.
    std::string const entry_name = json_read::owned_string_at(mcp_entry, "name").value_or(std::string());
    // The key is written either way: an entry the adapter does not take leaves an empty array.
    params["mcpServers"] =
        adapter.takes_mcp_entry(entry_name, environment) ? acp::Json::array({mcp_entry}) : acp::Json::array();
    params["cwd"] = working_folder.string();
    // Only an adapter that takes further folders is asked to prepare them.
    if (adapter.takes_additional_directories()) {
        // The caller's folders come first, then those the adapter prepared; repeats are not
        // removed here. When neither gives one, the key is left out altogether.
        acp::Json folders = acp::Json::array();
        for (auto const& folder : directories) folders.push_back(folder.string());
        McpEntry const entries[] = {{entry_name, mcp_entry}};
        for (auto const& folder : adapter.prepare_workspace(start, instructions, entries))
            folders.push_back(folder.string());
        if (!folders.empty()) params["additionalDirectories"] = std::move(folders);
    }
    if (session_id) params["sessionId"] = std::string(*session_id);
    return params;
}

std::expected<ForkRequest, std::string> fork_load_request(acp::Json params, RunnerSpec const& start, bool fork,
                                                          bool native) {
    if (!is_fork(start)) return std::unexpected(std::string(not_a_fork_text));
    if (native) return ForkRequest{std::string(fork ? acp::method::session_fork : acp::method::session_load), std::move(params)};
    // Moves the present "_meta" out so the adapter can build on it, and the adapter's result then
    // takes its place. Parameters without one hand the adapter null.
    acp::Json meta = params.is_object() && params.contains("_meta") ? std::exchange(params["_meta"], nullptr)
                                                                    : acp::Json(nullptr);
    params["_meta"] = adapter_for(start.agent).fork_meta(std::move(meta), fork ? Forking::Yes : Forking::No);
    // The method is the same for both values of fork here, so only the marker the adapter put into
    // "_meta" tells a fork from a plain load.
    return ForkRequest{std::string(acp::method::session_load), std::move(params)};
}

std::expected<acp::Json, std::string> wait_fork_answer(ForkWait& wait, AgentId agent, std::string_view method,
                                                       acp::Json params) {
    acp::BatchSource source(wait.incoming);
    // The fork's own requests are answered while it is waited for (it may wait for them first).
    auto answer = [&](acp::AgentMessage& message) {
        answer_fork_message(*wait.connection, message, agent);
        return false;
    };
    // Once the answer is there, what the fork sent after it stays where it is: the fork's owner
    // takes it up next, in order.
    acp::ReplyLoop loop(source, answer,
                        acp::ReplyLoopSetup{.clock = wait.clock,
                                            .stop = wait.stop,
                                            .poll = fork_poll_interval,
                                            .wake = acp::WakeOn::Reply,
                                            .after = acp::AfterReply::LeaveTheRest});
    // A handler's end shares the text of the output's end. With no default label, a compiler can
    // warn when LoopEnd gains a value this switch does not name.
    auto const ended = [](acp::LoopEnd why) -> std::string {
        switch (why) {
        case acp::LoopEnd::Stopped: return std::string(fork_stopped_text);
        case acp::LoopEnd::TimedOut: return "the fork did not answer in time";
        case acp::LoopEnd::OutputEnded:
        case acp::LoopEnd::HandlerEnded: break;
        }
        return std::string(fork_process_ended_text);
    };
    // What came before this request belongs to the handshake.
    (void)loop.take_waiting();
    // Tested before the request goes out, so a stop that came during an earlier step keeps the
    // next request from being sent.
    if (wait.stop.stop_requested()) return std::unexpected(std::string(fork_stopped_text));
    // The limit runs from before the request goes out, so a clock moved once the fork has it counts.
    auto const deadline = wait.clock.now() + wait.limit;
    auto reply = wait.connection->request(method, std::move(params));
    // The result has two layers: got holds no value when the wait itself ended, and *got holds
    // none when the request came back with an error.
    auto got = loop.wait(reply, deadline);
    if (!got) return std::unexpected(ended(got.error()));
    if (*got) return std::move(**got);
    // The connection's own failure: the line could not be written or the output ended.
    if (acp::connection_failed(*got)) return std::unexpected(std::string(fork_process_ended_text));
    return std::unexpected(answer_error_text(method, got->error()));
}

std::expected<OpenedFork, std::string> fork_handshake(ForkWait wait, acp::Json initialize_params, ForkRequest request,
                                                      RunnerSpec const& start, std::optional<std::string> const& model,
                                                      std::optional<std::string> const& mode,
                                                      fs::path const& working_folder, bool native) {
    if (!is_fork(start)) return std::unexpected(std::string(not_a_fork_text));
    AgentId const agent = start.agent;

    // This has to come first, because its result holds the capabilities that the check below
    // reads.
    auto const initialized = TRY(wait_fork_answer(wait, agent, acp::method::initialize, std::move(initialize_params)));
    // Only "session/fork" depends on the capability; a fork opened by "session/load" goes on
    // without it. The refusal comes before the opening request is sent.
    if (request.method == acp::method::session_fork && !can_fork(initialized))
        return std::unexpected(std::string("this version cannot fork a session"));

    // Read before the next line moves the parameters away. It is the fallback id: with "a" in the
    // request, an answer naming "b" gives "b" and an answer without an id gives "a".
    std::string const named = json_read::owned_string_at(request.params, "sessionId").value_or(std::string());
    auto const opened = TRY(wait_fork_answer(wait, agent, request.method, std::move(request.params)));
    std::string const session_id = json_read::owned_string_at(opened, "sessionId").value_or(named);
    AgentChoices choices = read_agent_choices(opened);

    if (!native) {
        // No request is sent when the fork already opened with the wanted model, or when no model
        // was given.
        if (model && choices.default_model != *model) {
            acp::Json params{{"configId", "model"}, {"sessionId", session_id}, {"value", *model}};
            (void)TRY(wait_fork_answer(wait, agent, acp::method::session_set_config_option, std::move(params)));
        }
        // A start that asks for the default mode gets the adapter's default even if the caller
        // passed a mode. With neither, the fork stays in the mode it opened with.
        std::optional<std::string> const wanted =
            start.default_mode_asked ? std::optional<std::string>(std::string(adapter_for(agent).default_mode())) : mode;
        if (wanted && choices.default_mode != *wanted) {
            // A mode change can take several requests, awaited one after the other. A refusal
            // returns at once, so choices names the new mode only after the last one succeeded.
            for (auto& change : mode_change_requests(choices, session_id, *wanted)) {
                (void)TRY(wait_fork_answer(wait, agent, change.method, std::move(change.params)));
            }
            choices.default_mode = *wanted;
        }
    }
    return OpenedFork{std::move(wait.incoming), session_id, working_folder, std::move(choices),
                      std::move(wait.connection), native};
}

}  // namespace corvane
