#pragma once
// Signing an agent in to the service's MCP server through the browser.
//
// At most one sign-in per agent kind is open at a time: whoever drives one holds the agent's
// `SignInSlot`, and dropping the slot (on every path, exactly once) takes the agent out of the
// sign-in set, marks what was known of its readiness as stale and tells the windows ("runner").
//
// For an agent that keeps its own login to the server (Kiro) the sign-in runs on a process of its
// own: the agent reports the server's state; when it needs a login the thread asks the agent to
// reset the server, the agent opens the sign-in address in the browser (through the program's
// opener, `SignInBrowserOpener`) and stores what it receives through the client logins. The thread
// decides when that succeeded, failed or took too long, ends the process, sends one outcome and
// then drops its slot.
//
//   auto slot = TRY(SignInSlot::claim(supervisor, AgentId::Kiro));   // "not-pending" while one is open
//   auto [outcome, outcomes] = channel<SignInOutcome>();
//   supervisor.start_owned_thread([job = SignInJob{spawned.inbox_receiver, outcome, ..., std::move(slot)}](std::stop_token stop) mutable {
//       job.stop = stop;
//       run_sign_in(std::move(job));
//   });
//   auto first = outcomes.recv();   // OpenBrowser (from the opener), SignedIn or Failed; later ones are dropped

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "acp/connection.hpp"
#include "agents/agent_extension.hpp"
#include "agents/logins/client_logins.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "supervisor/inbox.hpp"
#include "util/channel.hpp"

namespace corvane {

class Supervisor;

// "A sign-in to corvane is already open in your browser."
inline constexpr std::string_view sign_in_already_open = "A sign-in to corvane is already open in your browser.";

// One agent's place in the sign-in set. Move-only; released when dropped (or by `release`), once.
// The release takes the supervisor's lock: never drop a slot while holding it.
class SignInSlot {
public:
    // Takes the agent's place; "not-pending" `sign_in_already_open` while another holds it.
    [[nodiscard]] static std::expected<SignInSlot, CommandError> claim(Supervisor& supervisor, AgentId agent);

    SignInSlot(SignInSlot&& other) noexcept;
    SignInSlot& operator=(SignInSlot&& other) noexcept;
    SignInSlot(SignInSlot const&) = delete;
    SignInSlot& operator=(SignInSlot const&) = delete;
    ~SignInSlot() { release(); }

    // Leaves the sign-in set, then refreshes the agent's readiness (`refresh_agent_readiness`).
    // Later calls do nothing.
    void release();

    [[nodiscard]] Supervisor& supervisor() const { return *m_supervisor; }
    [[nodiscard]] AgentId agent() const { return m_agent; }

private:
    SignInSlot(Supervisor& supervisor, AgentId agent) : m_supervisor(&supervisor), m_agent(agent) {}

    // Its owners run on the supervisor's own threads or on callers holding it: a plain reference.
    Supervisor* m_supervisor = nullptr;
    AgentId m_agent = AgentId::ClaudeCode;
    bool m_held = false;
};

// "{display name} did not sign in to corvane."
[[nodiscard]] std::string did_not_sign_in_text(AgentId agent);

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
// The agent asked for the browser at this address; the sign-in goes on.
struct OpenBrowser {
    std::string address;
    bool operator==(OpenBrowser const&) const = default;
};
struct SignedIn {
    bool operator==(SignedIn const&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(Failed const&) const = default;
};
}  // namespace sign_in_outcome
using SignInOutcome =
    std::variant<sign_in_outcome::OpenBrowser, sign_in_outcome::SignedIn, sign_in_outcome::Failed>;

// The opener a sign-in runner is started with (`login_choice::SignIn::opener`): the agent's request
// for the browser sets the shared flag and goes to whoever reads the outcomes, as `OpenBrowser`. A
// send nobody reads any more is dropped.
struct SignInBrowserOpener {
    Sender<SignInOutcome> outcome;
    std::shared_ptr<std::atomic<bool>> browser_opened;

    void operator()(std::string const& address) const {
        if (browser_opened) browser_opened->store(true);
        (void)outcome.send(sign_in_outcome::OpenBrowser{address});
    }
};

struct SignInTimes {
    std::chrono::nanoseconds limit = sign_in_limit;
    std::chrono::nanoseconds step_limit = sign_in_step_limit;
    std::chrono::nanoseconds pass = sign_in_pass;
};

// Everything the thread is given; it owns all of it once started.
struct SignInJob {
    // The runner's messages, as its connection delivers them (`spawn_session_runner`).
    Receiver<InboxMessage> messages;
    // Read once by the command; what is sent after that is dropped.
    Sender<SignInOutcome> outcome;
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
    // Dropped once the outcome is sent; none when the caller keeps the agent's place itself.
    std::optional<SignInSlot> slot{};
};

// The thread body: sends exactly one outcome, after the process has ended, then drops the slot.
void run_sign_in(SignInJob job);

// "{} did not sign in to corvane." once the browser was opened, else "{} could not reach corvane.".
[[nodiscard]] std::string sign_in_failure_text(AgentId agent, bool browser_opened);

// Writes "corvane sessions: {} keeps no corvane login: {}" and notes, for the agent and the login,
// the agent's version and the time.
void note_agent_keeps_no_corvane_login(Supervisor& supervisor, AgentId agent, LoginKey const& key,
                                       std::string_view reason);

}  // namespace corvane
