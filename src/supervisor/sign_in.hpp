#pragma once
// Signing an agent in to the service's MCP server through the browser, for an agent that keeps
// its own login to it (Kiro): on a process of its own, the agent reports the server's state; when
// it needs a login the thread asks the agent to reset the server, the agent opens the sign-in
// address in the browser (through the program's opener) and stores what it receives through the
// client logins. The thread decides when that succeeded, failed or took too long, ends the
// process, and sends one outcome.
//
//   auto messages = std::make_shared<SignInMessages>();
//   setup.deliver = sign_in_delivery(messages);                // the dedicated process's messages
//   auto [outcome, answer] = oneshot<SignInOutcome>();
//   supervisor.start_worker([job = SignInJob{messages, std::move(outcome), ...}](std::stop_token stop) mutable {
//       job.stop = stop;
//       run_sign_in(std::move(job));
//   });
//   auto got = answer.wait_for(sign_in_limit + 5s);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/connection.hpp"
#include "agents/agent_extension.hpp"
#include "agents/logins/client_logins.hpp"
#include "model/enums.hpp"
#include "util/oneshot.hpp"

namespace corvane {

class Supervisor;

// The whole sign-in may take this long; the agent must ask for a login, and then open the browser,
// within `sign_in_step_limit`; the thread looks at its clock at least every `sign_in_pass`.
inline constexpr std::chrono::seconds sign_in_limit{300};
inline constexpr std::chrono::seconds sign_in_step_limit{30};
inline constexpr std::chrono::seconds sign_in_pass{1};

// The reasons a sign-in failed that mean the agent keeps no login of its own.
inline constexpr std::string_view no_browser_opened = "no browser opened";
inline constexpr std::string_view sign_in_request_unknown = "the sign-in request is not known";
inline constexpr std::string_view odd_login_request = "a login request in a shape not known";
inline constexpr std::string_view connected_storing_nothing = "a sign-in that connected stored nothing";

namespace sign_in_outcome {
struct SignedIn {
    bool operator==(SignedIn const&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(Failed const&) const = default;
};
}  // namespace sign_in_outcome
using SignInOutcome = std::variant<sign_in_outcome::SignedIn, sign_in_outcome::Failed>;

// The messages of the sign-in's process, in order, for the one thread that waits on them.
class SignInMessages {
public:
    void push(acp::AgentMessage message);
    // The next message, or none when nothing came within `limit` or `stop` was asked for.
    [[nodiscard]] std::optional<acp::AgentMessage> wait_for(std::chrono::nanoseconds limit,
                                                            std::stop_token const& stop = {});

private:
    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::deque<acp::AgentMessage> m_queue;
};

// The connection's delivery into `messages`.
[[nodiscard]] acp::AgentMessageSink sign_in_delivery(std::shared_ptr<SignInMessages> messages);

struct SignInTimes {
    std::chrono::nanoseconds limit = sign_in_limit;
    std::chrono::nanoseconds step_limit = sign_in_step_limit;
    std::chrono::nanoseconds pass = sign_in_pass;
};

// Everything the thread is given; it owns all of it once started.
struct SignInJob {
    std::shared_ptr<SignInMessages> messages;
    ReplySender<SignInOutcome> outcome;
    AgentId agent = AgentId::Kiro;
    AgentExtension const* extension = nullptr;
    std::string server_name;
    std::string agent_session_id;
    LoginKey login_key;
    std::shared_ptr<std::atomic<bool>> browser_opened;  // set by the opener
    std::shared_ptr<RunnerLoginFlags> login_flags;
    // A sign-in is wanted even when the server reports connected (another account is signed in).
    bool again = false;
    std::shared_ptr<acp::AcpConnection> connection;
    // The thread runs on the supervisor's own set, which outlives it: a plain reference.
    Supervisor* supervisor = nullptr;
    SignInTimes times{};
    // The thread's stop: the sign-in ends at once, failed, when it is asked for.
    std::stop_token stop{};
};

// The thread body: sends exactly one outcome, after the process has ended.
void run_sign_in(SignInJob job);

// "{} did not sign in to corvane." once the browser was opened, else "{} could not reach corvane.".
[[nodiscard]] std::string sign_in_failure_text(AgentId agent, bool browser_opened);

// Writes "corvane sessions: {} keeps no corvane login: {}" and notes, for the agent and the login,
// the agent's version and the time.
void note_agent_keeps_no_corvane_login(Supervisor& supervisor, AgentId agent, LoginKey const& key,
                                       std::string_view reason);

}  // namespace corvane
