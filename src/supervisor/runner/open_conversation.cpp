/*
 * Turns a connected agent process into an open conversation by sending JSON requests and sorting
 * each reply into a result, an error or no answer. The handshake goes first, and its result is
 * what the opening of a new conversation reads the steering option from. New, loaded and forked
 * conversations share one path: the parameters are built, the request is sent, and a refusal with
 * Chrome on leads to further tries. Raw replies travel inward as RunnerAnswer, because the retry
 * and fallback decisions read error codes that are lost once runner_request_error has made a
 * CommandError of them.
 */
#include "supervisor/runner/open_conversation.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/agent_extension.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/live_session.hpp"
#include "transcript/status.hpp"
#include "util/try.hpp"
#include "util/log_lines.hpp"

namespace corvane {

RunnerAnswer runner_answer_of(acp::RpcReply reply) {
    if (reply) return runner_answer::Result{std::move(*reply)};
    return runner_answer::Error{reply.error().value()};
}

RunnerAnswer wait_runner_answer(ReplyReceiver<acp::RpcReply> reply, std::chrono::nanoseconds limit) {
    // No stop of its own: the exit kills every agent (one still being brought up at once, through
    // `note_bring_up`), and a connection's close ends every reply wait on it.
    auto got = reply.wait_for(limit);
    // A timeout is kept apart from an error reply, so rpc_error_is_refusal gives false for it and
    // no Chrome retry follows a wait that already used up its limit.
    if (!got) return runner_answer::NoAnswer{};
    return runner_answer_of(std::move(*got));
}

std::expected<acp::Json, CommandError> runner_request_error(std::string_view method, RunnerAnswer reply) {
    if (auto* result = std::get_if<runner_answer::Result>(&reply)) return std::move(result->result);
    if (auto* error = std::get_if<runner_answer::Error>(&reply)) {
        // An error that is not a JSON object has no code to look up; it ends as Internal, with its
        // text still taken from the whole value.
        auto const* code = error->error.is_object() ? &error->error : nullptr;
        // Presence and type are checked before the number is read, so an error without a code, or
        // with the string "-32000", counts as Internal.
        bool const signed_out = code && code->contains("code") && (*code)["code"].is_number_integer() &&
                                (*code)["code"].get<std::int64_t>() == -32000;
        return std::unexpected(CommandError::make(signed_out ? ErrorCode::RunnerUnavailable : ErrorCode::Internal,
                                                  rpc_error_text(error->error)));
    }
    return std::unexpected(
        CommandError::make(ErrorCode::Internal, "The session runner did not answer " + std::string(method) + "."));
}

acp::Json client_capabilities() {
    return acp::Json{
        {"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
        {"terminal", false},
        {"elicitation", {{"form", acp::Json::object()}}},
        {"session", {{"notices", acp::Json::object()}, {"compaction", acp::Json::object()}}},
        {"_meta", {{"subagent-transcript", true}}},
    };
}

// The agent's own keys are laid over the shared `_meta`, one by one: keys it does not name stay,
// and a key with the same name, such as "subagent-transcript", takes the agent's value.
acp::Json initialize_params(AgentId agent, std::string_view version, bool sign_in) {
    auto capabilities = client_capabilities();
    if (auto const* extension = adapter_for(agent).extension()) {
        auto const own = extension->client_capabilities_meta(sign_in);
        if (own.is_object())
            for (auto const& [key, value] : own.items()) capabilities["_meta"][key] = value;
    }
    return acp::Json{
        {"protocolVersion", 1},
        {"clientCapabilities", std::move(capabilities)},
        {"clientInfo", {{"name", "corvane"}, {"version", std::string(version)}}},
    };
}

// Only the failure path goes through runner_unavailable_reply; a good answer is returned
// untouched, for the caller to pass on as `initialize_result`.
std::expected<acp::Json, CommandError> initialize_runner(Supervisor& supervisor, AgentId agent,
                                                         acp::AcpConnection& connection,
                                                         std::chrono::nanoseconds limit) {
    auto reply = wait_runner_answer(
        connection.request(acp::method::initialize, initialize_params(agent, supervisor.client_version())), limit);
    auto answer = runner_request_error(acp::method::initialize, std::move(reply));
    if (!answer) return std::unexpected(supervisor.runner_unavailable_reply(std::move(answer.error()), agent));
    return answer;
}

acp::Json session_open_params(AgentAdapter const& adapter, RunnerSpec const& spec, OpenContext const& context,
                              bool chrome, std::optional<std::string_view> id,
                              std::optional<std::string_view> resume_at, Environment const& environment) {
    acp::Json params = acp::Json::object();
    params["cwd"] = context.working_folder;
    // The name stays empty when the entry has none or it is not a string; the adapter is still
    // asked about the empty name and decides whether the entry is sent.
    auto const entry_name =
        context.mcp_entry.is_object() && context.mcp_entry.contains("name") && context.mcp_entry["name"].is_string()
            ? context.mcp_entry["name"].get<std::string>()
            : std::string();
    params["mcpServers"] = adapter.takes_mcp_entry(entry_name, environment) ? acp::Json::array({context.mcp_entry})
                                                                            : acp::Json::array();
    params["_meta"] = adapter.session_meta(spec, context.instructions, chrome, resume_at, environment, context.deny);
    // Two sources fill one list: the caller's folders, only if the adapter takes them, and the
    // folders from prepare_workspace, which are added either way.
    acp::Json folders = acp::Json::array();
    if (adapter.takes_additional_directories())
        for (auto const& folder : context.additional_folders) folders.push_back(folder.string());
    McpEntry const entries[] = {{entry_name, context.mcp_entry}};
    // This runs each time parameters are built, so an opening that is retried for Chrome calls
    // prepare_workspace once per request. It gets the server entry even when the adapter kept it
    // out of `mcpServers`.
    for (auto const& folder : adapter.prepare_workspace(spec, context.instructions, entries))
        folders.push_back(folder.string());
    if (!folders.empty()) params["additionalDirectories"] = std::move(folders);
    if (id) params["sessionId"] = std::string(*id);
    return params;
}

// Works by exclusion: an error object counts as a refusal unless something rules it out. Code
// -32603 with no settings list gives true, as does an object with no code; -32002 gives false, and
// so does a `settingsErrors` array, even an empty one.
bool rpc_error_is_refusal(RunnerAnswer const& reply) {
    auto const* error = std::get_if<runner_answer::Error>(&reply);
    if (!error || !error->error.is_object()) return false;
    auto const code = error->error.find("code");
    if (code != error->error.end() && code->is_number_integer()) {
        auto const value = code->get<std::int64_t>();
        if (value == -32099 || value == -32000 || value == -32002) return false;
    }
    auto const data = error->error.find("data");
    if (data != error->error.end() && data->is_object()) {
        auto const settings = data->find("settingsErrors");
        if (settings != data->end() && settings->is_array()) return false;
    }
    return true;
}

namespace {

RunnerAnswer send_session_open(Supervisor& supervisor, acp::AcpConnection& connection, AgentAdapter const& adapter,
                               RunnerSpec const& spec, std::string_view method, std::optional<std::string_view> id,
                               bool fork, OpenContext const& context, bool chrome, std::chrono::nanoseconds limit) {
    auto const environment = supervisor.environment();
    std::optional<std::string_view> resume_at;
    // The resume point belongs to one conversation. When the fallback loads the stored id instead,
    // the ids differ and the point is left out; a fork leaves it out too.
    if (id && !fork && context.resume_at && context.resume_at->conversation == *id) resume_at = context.resume_at->uuid;
    auto params = session_open_params(adapter, spec, context, chrome, id, resume_at, *environment);
    // The fork mark is built from the finished `_meta`, so this has to come after
    // session_open_params.
    if (fork) params["_meta"] = adapter.fork_meta(params.value("_meta", acp::Json()), Forking::Yes);
    return wait_runner_answer(connection.request(method, std::move(params)), limit);
}

}  // namespace

std::expected<OpenOutcome, CommandError> open_acp_session(Supervisor& supervisor, acp::AcpConnection& connection,
                                                          RunnerSpec const& spec, ConversationOpen const& open,
                                                          OpenContext const& context, std::chrono::nanoseconds limit) {
    // `spec.fork` is turned down before anything is sent. It is separate from
    // conversation_open::Fork below, which goes out as a load of the source conversation with the
    // fork mark.
    if (spec.fork)
        return std::unexpected(
            CommandError::make(ErrorCode::Internal, "A fork opens through the fork module, never as a session."));
    AgentAdapter const& adapter = adapter_for(spec.agent);
    std::string_view method = acp::method::session_new;
    std::optional<std::string_view> id;
    bool fork = false;
    if (auto const* load = std::get_if<conversation_open::Load>(&open)) {
        method = acp::method::session_load;
        id = load->id;
    } else if (auto const* forked = std::get_if<conversation_open::Fork>(&open)) {
        // The version stays empty when the agent is not in the table or has none recorded, and the
        // adapter then judges fork support without it.
        std::optional<VersionTriple> version;
        {
            // The lock covers only the version lookup; held further, it would block every other
            // user of the state while the request waits.
            auto state = supervisor.lock();
            auto const found = state->agent_table.find(spec.agent);
            if (found != state->agent_table.end() && found->second.status.version)
                version = parse_version(*found->second.status.version);
        }
        if (adapter.fork_support(version) != ForkSupport::LoadWithMarker)
            return std::unexpected(CommandError::make(ErrorCode::NotImplemented, "This session cannot be forked."));
        method = acp::method::session_load;
        id = forked->id;
        fork = true;
    }
    // Each call builds fresh parameters and has the whole limit to itself, so three requests at
    // the default 120 seconds can take up to 360 seconds.
    auto send = [&](bool chrome) {
        return send_session_open(supervisor, connection, adapter, spec, method, id, fork, context, chrome, limit);
    };
    auto first = send(context.chrome);
    if (!context.chrome) return OpenOutcome{std::move(first), false};
    // Success, no answer and errors unrelated to Chrome all stop here. `chrome` is then true even
    // for a failure: it tells what was asked for, not that the session opened.
    if (!rpc_error_is_refusal(first)) return OpenOutcome{std::move(first), true};
    // The same request is repeated once before Chrome is given up, so a single passing refusal
    // does not cost the session its Chrome.
    auto second = send(true);
    if (!rpc_error_is_refusal(second)) return OpenOutcome{std::move(second), true};
    auto third = send(false);
    if (std::holds_alternative<runner_answer::Result>(third)) {
        log_line("corvane sessions: Claude Code refused --chrome twice; the session runs without it");
        return OpenOutcome{std::move(third), false};
    }
    // Leaving Chrome out did not help either, so the second reply is the one reported and the
    // third is dropped.
    return OpenOutcome{std::move(second), true};
}

namespace {

// True only for an error reply with code -32002. A failure to send the opening at all, a timeout
// and a result are all false, so none of them triggers the fallback.
bool unknown_conversation(std::expected<OpenOutcome, CommandError> const& outcome) {
    if (!outcome) return false;
    auto const* error = std::get_if<runner_answer::Error>(&outcome->reply);
    if (!error || !error->error.is_object()) return false;
    auto const code = error->error.find("code");
    return code != error->error.end() && code->is_number_integer() && code->get<std::int64_t>() == -32002;
}

}  // namespace

LoadResult load_session_with_fallback(Supervisor& supervisor, acp::AcpConnection& connection, RunnerSpec const& spec,
                                      OpenContext const& context, std::optional<std::string> const& resume_id,
                                      std::string const& stored_id, std::chrono::nanoseconds limit) {
    auto load = [&](std::string const& id) {
        return open_acp_session(supervisor, connection, spec, conversation_open::Load{id}, context, limit);
    };
    LoadResult result{stored_id, acp::Json(), false, false};
    std::expected<OpenOutcome, CommandError> opened;
    // With no resume id, or one equal to the stored id, there is nothing to fall back to: one load
    // is made and its error stands.
    if (resume_id && *resume_id != stored_id) {
        result.loaded_id = *resume_id;
        opened = load(*resume_id);
        // With resume id "b" and stored id "a", two unknown replies for "b" lead to a load of "a",
        // `loaded_id` "a" and `fell_back` true. If "b" fails in another way, `loaded_id` stays "b"
        // and "a" is not tried.
        if (unknown_conversation(opened)) {
            opened = load(*resume_id);
            if (unknown_conversation(opened)) {
                log_line(fmt::format("corvane sessions: the conversation {} would not load; {} comes back in its place",
                                     quote_outside(*resume_id), quote_outside(stored_id)));
                opened = load(stored_id);
                result.loaded_id = stored_id;
                // Set whether or not the stored conversation loads; `outcome` tells that.
                result.fell_back = true;
            }
        }
    } else {
        opened = load(stored_id);
    }
    if (!opened) {
        result.outcome = std::unexpected(std::move(opened.error()));
        return result;
    }
    result.chrome = opened->chrome;
    // The error is passed on without the agent's readiness, unlike in initialize_runner and
    // open_new_agent_session.
    result.outcome = runner_request_error(acp::method::session_load, std::move(opened->reply));
    return result;
}

std::expected<NewAgentSession, CommandError> open_new_agent_session(
    Supervisor& supervisor, std::string const& session_id, acp::AcpConnection& connection, RunnerSpec const& spec,
    OpenContext const& context, acp::Json const& initialize_result, std::chrono::nanoseconds limit) {
    auto const environment = supervisor.environment();
    auto const steering = steering_option_name(spec.agent, initialize_result);
    auto const option = adapter_for(spec.agent).new_session_options();
    {
        // The flags are written before the request, so they are in place while the agent is still
        // opening. If the slot is gone the notes are skipped, and the conversation is opened all
        // the same.
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, session_id)) {
            slot->steering_key = steering;
            LiveSession& live = slot->live;
            live.runner_names_steers = option && option->names_steers;
            live.runner_interrupts_main = steering.has_value();
            live.runner_can_take_back = agent_version_supports(*state, spec.agent, *environment);
            // Comes after the flags are set, so the status is worked out from the new values.
            refresh_status(live);
        }
    }
    // An error from here returns as it is; only an error or silence from the agent, handled below,
    // goes through runner_unavailable_reply.
    auto opened = TRY(open_acp_session(supervisor, connection, spec, conversation_open::New{}, context, limit));
    auto result = runner_request_error(acp::method::session_new, std::move(opened.reply));
    if (!result) return std::unexpected(supervisor.runner_unavailable_reply(std::move(result.error()), spec.agent));
    return NewAgentSession{std::move(*result), opened.chrome};
}

}  // namespace corvane
