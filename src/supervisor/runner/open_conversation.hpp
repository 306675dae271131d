#pragma once
// Making a started agent usable: one `initialize`, then the request that opens the conversation.
// Every request that brings an agent up waits at most `runner_request_limit` for its reply; no
// lock is held while waiting.
//
//   auto answer = TRY(initialize_runner(supervisor, AgentId::Codex, *connection));

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/connection.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/runner_spec.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "model/store_records.hpp"
#include "util/oneshot.hpp"

namespace corvane {

class Supervisor;

inline constexpr std::chrono::seconds runner_request_limit{120};

// The outcome of waiting for one request's reply.
namespace runner_answer {
struct Result {
    acp::Json result;
};
struct Error {
    acp::Json error;
};
// No reply within the limit, or the connection closed first.
struct NoAnswer {};
}  // namespace runner_answer
using RunnerAnswer = std::variant<runner_answer::Result, runner_answer::Error, runner_answer::NoAnswer>;

[[nodiscard]] RunnerAnswer wait_runner_answer(ReplyReceiver<acp::RpcReply> reply,
                                            std::chrono::nanoseconds limit = runner_request_limit);
// A reply that came, as a result or an error.
[[nodiscard]] RunnerAnswer runner_answer_of(acp::RpcReply reply);

// A result as it is; no answer is "internal" "The session runner did not answer {method}."; an
// error reply gives its text, "runner-unavailable" for code -32000 and "internal" otherwise.
[[nodiscard]] std::expected<acp::Json, CommandError> runner_request_error(std::string_view method,
                                                                          RunnerAnswer reply);

// What the program tells every agent it can do: nothing of the file system nor a terminal.
[[nodiscard]] acp::Json client_capabilities();

// The `initialize` parameters for the agent: protocol 1, the capabilities with the agent's own
// `_meta` keys, and "corvane" with `version` as client. `sign_in`: the runner is a sign-in's, and
// the agent's extension may offer it to open the browser.
[[nodiscard]] acp::Json initialize_params(AgentId agent, std::string_view version, bool sign_in = false);

// Sends `initialize` (with the supervisor's client version) and waits for its answer; a "runner-unavailable" error carries the agent's
// readiness. The caller stops the process on an error.
[[nodiscard]] std::expected<acp::Json, CommandError> initialize_runner(
    Supervisor& supervisor, AgentId agent, acp::AcpConnection& connection,
    std::chrono::nanoseconds limit = runner_request_limit);

// Which conversation to open.
namespace conversation_open {
struct New {};
struct Load {
    std::string id;
};
struct Fork {
    std::string id;  // the conversation to fork
};
}  // namespace conversation_open
using ConversationOpen = std::variant<conversation_open::New, conversation_open::Load, conversation_open::Fork>;

// What the caller passes through to the opening request.
struct OpenContext {
    std::string working_folder{};
    // Where the session takes its stored conversation up again: sent with a load of that
    // conversation only.
    std::optional<ResumeAt> resume_at{};
    std::vector<std::filesystem::path> additional_folders{};
    acp::Json mcp_entry = acp::Json::object();  // the program's server entry, with its "name"
    std::vector<std::string> deny{};            // the agent's own servers that point at the program's
    std::string instructions{};
    bool chrome = false;
};

struct OpenOutcome {
    RunnerAnswer reply;  // the reply of the request that counts
    bool chrome = false;
};

// The parameters of "session/new" / "session/load": `cwd`, `mcpServers` (always present),
// `_meta`, `additionalDirectories` (only when there are some) and `sessionId` when an id is given.
[[nodiscard]] acp::Json session_open_params(AgentAdapter const& adapter, RunnerSpec const& spec,
                                            OpenContext const& context, bool chrome,
                                            std::optional<std::string_view> id,
                                            std::optional<std::string_view> resume_at,
                                            Environment const& environment);

// An error reply that refuses Chrome: none of the codes for a gone process, a signed-out agent or a
// missing conversation, and no list of settings errors.
[[nodiscard]] bool rpc_error_is_refusal(RunnerAnswer const& reply);

// Opens the conversation with one request (up to three when Chrome is refused). The reply is
// given as it came; the caller turns it into a result or an error.
[[nodiscard]] std::expected<OpenOutcome, CommandError> open_acp_session(
    Supervisor& supervisor, acp::AcpConnection& connection, RunnerSpec const& spec, ConversationOpen const& open,
    OpenContext const& context, std::chrono::nanoseconds limit = runner_request_limit);

struct LoadResult {
    std::string loaded_id;  // the conversation finally asked for
    std::expected<acp::Json, CommandError> outcome;
    bool fell_back = false;  // the stored conversation was loaded in place of the resume one
    bool chrome = false;
};

// Loads the conversation to resume when it differs from the stored one, asking twice when the
// agent does not know it; after the second "unknown" the stored conversation is loaded instead.
[[nodiscard]] LoadResult load_session_with_fallback(Supervisor& supervisor, acp::AcpConnection& connection,
                                                    RunnerSpec const& spec, OpenContext const& context,
                                                    std::optional<std::string> const& resume_id,
                                                    std::string const& stored_id,
                                                    std::chrono::nanoseconds limit = runner_request_limit);

// The conversation a new session opens, and whether Chrome is on in it.
struct NewAgentSession {
    acp::Json result;
    bool chrome = false;
};

// Notes in the session's slot what its agent can do (the steering option, whether it names steers
// and stops at once on an interrupt), then opens a new conversation. Takes the lock only to note.
[[nodiscard]] std::expected<NewAgentSession, CommandError> open_new_agent_session(
    Supervisor& supervisor, std::string const& session_id, acp::AcpConnection& connection, RunnerSpec const& spec,
    OpenContext const& context, acp::Json const& initialize_result,
    std::chrono::nanoseconds limit = runner_request_limit);

}  // namespace corvane
