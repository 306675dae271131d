#pragma once
// The client logins: secrets an agent keeps through the program (Kiro's "_kiro/secret/..."), one
// JSON object per login key, read from the keychain on first use, cached for the run, and written
// back by one writer thread that keeps only the last value of each login.
//
//   ClientLogins logins(host.open_keychain());                       // once, for the whole run
//   RunnerLogin login = logins.login_for_runner(*adapter.extension(), login_choice::Stored{key});
//   connection.set_request_hook(login.hook);                         // answers the agent's secret requests
//   if (login.flags->memory_only) ...;                               // the keychain could not be read
//   logins.shutdown(std::chrono::seconds(10));                       // at quit: what is queued reaches the keychain
//
// Secret values leave a login only as the answer to the agent that owns it, as the text handed to
// the keychain and as the access token `lookup` gives; they are never logged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "acp/rpc.hpp"
#include "agents/agent_extension.hpp"
#include "agents/logins/key_value_store.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"
#include "util/oneshot.hpp"

namespace corvane {

// A failed keychain read of a login is not retried for this long.
inline constexpr std::chrono::seconds login_read_retry_after{600};

// A login's name (the service's address) and optional scope (an MCP server entry's name).
struct LoginKey {
    std::string name;
    std::optional<std::string> scope;
    bool operator==(LoginKey const&) const = default;
};

struct LoginKeyHash {
    [[nodiscard]] std::size_t operator()(LoginKey const& key) const;
};

// "{name}|{scope}", the scope empty when absent: a key without scope and one with an empty scope
// share their store key.
[[nodiscard]] std::string login_store_key(LoginKey const& key);

// One login's secrets (a JSON object), shared by the registry's cache and every runner using it.
using LoginEntry = Guarded<nlohmann::json>;

struct LoginHandle {
    std::shared_ptr<LoginEntry> entry;
    // Absent when the login lives in memory only (the keychain could not be read).
    std::optional<std::string> store_key;
};

// Opens one address in the browser for a sign-in.
using UrlOpener = std::function<void(std::string const& url)>;

namespace login_choice {
struct None {};
struct Stored {
    LoginKey key;
};
// The login, plus the MCP server whose browser sign-in the agent may start and the opener.
struct SignIn {
    LoginKey key;
    std::string server_name;
    UrlOpener opener;
};
}  // namespace login_choice

using LoginChoice = std::variant<login_choice::None, login_choice::Stored, login_choice::SignIn>;

// Written by the runner's reader thread, read by the sign-in and the supervisor.
struct RunnerLoginFlags {
    // Set at each secret stored into the login; cleared when the hook opens an address.
    std::atomic<bool> stored_since_open{false};
    // Set when the agent sent a login request of an unexpected shape.
    std::atomic<bool> odd_request{false};
    // The runner has a login but the keychain could not be read: nothing of it is written back.
    std::atomic<bool> memory_only{false};
};

struct RunnerLogin {
    acp::AgentRequestHook hook;
    std::shared_ptr<RunnerLoginFlags> flags;
};

// What the writer thread is sent: a login's whole text under its store key, or a marker answered
// once everything sent before it was handed to the keychain.
namespace login_writer {
struct Write {
    std::string store_key;
    std::string text;
};
struct Flush {
    ReplySender<bool> done;
};
}  // namespace login_writer

using LoginWriterMessage = std::variant<login_writer::Write, login_writer::Flush>;

// The writer thread's body: each pass takes every queued message, keeps the last write of each
// store key (keys in the order of their last change), hands them to `put`, then answers the flush
// markers. Ends when every sender is gone or the stop is requested, after writing what was queued.
void login_writer_thread(Receiver<LoginWriterMessage> messages, std::shared_ptr<KeyValueStore> store,
                         std::stop_token stop = {});

class ClientLogins {
public:
    // Starts the writer thread; the clock times failed reads.
    explicit ClientLogins(std::shared_ptr<KeyValueStore> store, Clock& clock = real_clock());
    // Writes what is queued, then ends the writer thread. Hooks that outlive the registry keep
    // answering from their logins; their changes are no longer written.
    ~ClientLogins() = default;
    ClientLogins(ClientLogins const&) = delete;
    ClientLogins& operator=(ClientLogins const&) = delete;

    // The login under the key, read from the keychain on first use. Blocks on the keychain: never
    // call it on a runner's reader thread or under the supervisor's lock.
    [[nodiscard]] LoginHandle get(LoginKey const& key);

    // The access token the extension finds in the login for the address, when the login is
    // already cached; never reads the keychain.
    [[nodiscard]] std::optional<std::string> lookup(LoginKey const& key, AgentExtension const& extension,
                                                    std::string_view address) const;

    // The hook that answers a runner's login requests from its login, with its flags. The
    // extension lives for the whole run.
    [[nodiscard]] RunnerLogin login_for_runner(AgentExtension const& extension, LoginChoice choice);

    // Waits at most `limit` for every change queued so far to reach the keychain; whether it did.
    // Stops nothing.
    bool shutdown(std::chrono::nanoseconds limit);

private:
    ClientLogins(std::pair<Sender<LoginWriterMessage>, Receiver<LoginWriterMessage>> ends,
                 std::shared_ptr<KeyValueStore> store, Clock& clock);

    Sender<LoginWriterMessage> m_writer;
    Clock& m_clock;
    std::shared_ptr<KeyValueStore> m_store;
    Guarded<std::unordered_map<LoginKey, std::shared_ptr<LoginEntry>, LoginKeyHash>> m_entries;
    Guarded<std::unordered_map<LoginKey, Clock::Instant, LoginKeyHash>> m_failed_reads;
    // Last, so it ends (and joins) first.
    std::jthread m_writer_thread;
};

}  // namespace corvane
