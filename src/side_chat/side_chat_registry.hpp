#pragma once
// A session's side chat in memory, and the registry of them that the supervisor reaches through
// its `SideChatLink`. Every side chat operation finds or loads its record first:
//
//   auto side_chats = SideChats::create(supervisor);     // installed before any session runs
//   TRY(side_chats->load_side_chat(id));
//   auto waits = side_chats->with_record(id, [&](SideChatRecord& record) { ...; return sync_waits(record); });
//   if (waits) side_chats->set_side_waits(id, *waits);   // after the registry lock
//
// Locks: the registry lock and the supervisor's state mutex are never held together. Operations
// that take the state mutex (`set_side_waits`, `set_session_marker`, `set_side_peer`,
// `side_chat_agent`, `agent_kind_operation`) check that the calling thread does not hold the
// registry lock; writing the side chat's files and publishing happen under it. A process is never
// stopped under it: `release_driver` hands the runner out.

#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_adapter.hpp"
#include "model/commands.hpp"
#include "model/side_chat_state.hpp"
#include "side_chat/side_chat_channel.hpp"
#include "supervisor/side_chat_link.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/live_session.hpp"
#include "util/guarded.hpp"

namespace corvane {

// Set (to true) to stop the thread that holds it; a record then gets a fresh one.
using RunToken = std::shared_ptr<std::atomic<bool>>;

struct SideChatRecord {
    LiveSession state;  // the side chat's own conversation, derived from the session's
    std::optional<Sender<SideChatEvent>> sender;  // to the side chat's thread while one runs
    SideChat side_chat;                           // `pending` kept empty here
    std::optional<std::string> turn_session_id;
    std::optional<std::string> agent_session_id;
    RunToken run_token = std::make_shared<std::atomic<bool>>(false);
    std::map<std::string, acp::Json> ask_ids;  // pending ask id -> the agent's JSON-RPC id
    std::set<std::string> asks_on_screen;
    std::shared_ptr<acp::AcpConnection> runner;
    bool stop_asked = false;
    bool becoming_session = false;
    bool continues = false;  // the agent forks by loading the parent conversation
    bool waits_shown = false;
};

// Whether the record's thread may still change it: the registry holds this record, with this very
// token, and the token is not set.
[[nodiscard]] bool owns_record(std::shared_ptr<SideChatRecord> const& held, RunToken const& token);

// The stored form: the record's `SideChat` with the pending asks of its state and its `continues`.
[[nodiscard]] SideChat side_chat_stored_form(SideChatRecord const& record);
[[nodiscard]] std::vector<std::string> collect_ask_ids(std::vector<PendingRequest> const& asks);
// Drops the runner and every pending ask (the agent is not answered); true when one was on screen.
[[nodiscard]] bool teardown_driver(SideChatRecord& record);
struct ReleasedDriver {
    bool ask_on_screen = false;
    std::shared_ptr<acp::AcpConnection> runner;  // to be stopped once the registry lock is released
};
// Stops the record's thread (token set, `Wake` sent) and takes its runner out.
[[nodiscard]] ReleasedDriver release_driver(SideChatRecord& record);

class SideChats final : public SideChatLink {
public:
    [[nodiscard]] static std::shared_ptr<SideChats> create(Supervisor& supervisor);
    SideChats(SideChats const&) = delete;
    SideChats& operator=(SideChats const&) = delete;

    // --- SideChatLink ---
    [[nodiscard]] std::vector<std::shared_ptr<acp::AcpConnection>> release_all() override;
    [[nodiscard]] std::optional<std::string> take_note(std::string const& session_id) override;
    void put_note_back(std::string const& session_id, std::string note) override;
    void start_deliveries(std::string const& session_id, Deliveries deliveries) override;
    void renew(std::string const& session_id, bool renew) override;
    // Archiving's drop (`drop_side_chat` over this registry); called with no lock held.
    [[nodiscard]] std::shared_ptr<acp::AcpConnection> drop_side_chat(std::string const& session_id) override;

    // Finds the record or loads it from the side chat's files.
    [[nodiscard]] std::expected<void, CommandError> load_side_chat(std::string const& session_id);
    // A new record over the session's view; nullptr when there is no such session.
    [[nodiscard]] std::shared_ptr<SideChatRecord> side_chat_record(std::string const& session_id, SideChat side_chat,
                                                                   std::vector<TranscriptEntry> transcript);
    [[nodiscard]] std::expected<AgentId, CommandError> side_chat_agent(std::string const& session_id);
    [[nodiscard]] ForkSupport agent_kind_operation(AgentId agent);

    // The record, taken out of the registry; nullptr when there was none.
    [[nodiscard]] std::shared_ptr<SideChatRecord> take_record(std::string const& session_id);

    // Runs `body` on the record under the registry lock; none when there is no record. `body`
    // returns a value.
    template <typename F>
    auto with_record(std::string const& session_id, F&& body)
        -> std::optional<std::invoke_result_t<F, SideChatRecord&>>;

    // Under the registry lock.
    void publish_side_chat_changes(LiveSession& state);
    void save_side_chat(std::string const& session_id, SideChatRecord const& record);
    // The waits flag to report after the lock, when it changed.
    [[nodiscard]] static std::optional<bool> sync_waits(SideChatRecord& record);

    // Take the state mutex: never under the registry lock.
    void set_side_waits(std::string const& session_id, bool on);
    void set_session_marker(std::string const& session_id, std::optional<BesideKind> marker, bool on);
    void set_side_peer(std::string const& session_id, std::optional<std::string> name);

    // The end of a run that held `token`: a record its thread still owns is settled (working off,
    // saved) and the marker comes off the session.
    void release_side_chat_run(std::string const& session_id, RunToken const& token, std::optional<BesideKind> marker);

    [[nodiscard]] Supervisor& supervisor() const { return m_supervisor; }
    // Starts a side chat agent's connection; a test may put a failing start in its place.
    using ConnectionStart =
        std::expected<std::shared_ptr<acp::AcpConnection>, platform::SysError>(acp::ConnectionSetup);
    std::function<ConnectionStart> connection_start;
    [[nodiscard]] std::expected<std::shared_ptr<acp::AcpConnection>, platform::SysError> start_connection(
        acp::ConnectionSetup setup) {
        return connection_start ? connection_start(std::move(setup)) : acp::AcpConnection::start(std::move(setup));
    }
    // How often a thread took the state mutex while it held the registry lock (0 unless a path is
    // wrong; debug builds stop there).
    [[nodiscard]] static std::size_t lock_order_faults();

private:
    explicit SideChats(Supervisor& supervisor) : m_supervisor(supervisor) {}
    void check_outside_registry() const;
    template <typename F>
    decltype(auto) locked(F&& body);

    // Delivers the session's texts waiting in its outbox, one at a time in the order they came,
    // until none is left.
    void deliver_outbox(std::string const& session_id);

    Supervisor& m_supervisor;
    Guarded<std::map<std::string, std::shared_ptr<SideChatRecord>>> m_registry;
    // Per session, the texts its agent sent the side chat that are not delivered yet; a session is
    // listed exactly while one worker delivers its texts, so that two changes in a row cannot
    // overtake each other. Taken alone, never with another lock.
    Guarded<std::map<std::string, std::deque<std::string>>> m_outboxes;
};

namespace side_chat_detail {
// Whether this thread holds a registry lock now.
[[nodiscard]] bool& registry_held();
struct RegistryHeld {
    RegistryHeld() { registry_held() = true; }
    ~RegistryHeld() { registry_held() = false; }
    RegistryHeld(RegistryHeld const&) = delete;
    RegistryHeld& operator=(RegistryHeld const&) = delete;
};
}  // namespace side_chat_detail

template <typename F>
decltype(auto) SideChats::locked(F&& body) {
    return m_registry.with_locked([&](auto& registry) -> decltype(auto) {
        side_chat_detail::RegistryHeld const held;
        return body(registry);
    });
}

template <typename F>
auto SideChats::with_record(std::string const& session_id, F&& body)
    -> std::optional<std::invoke_result_t<F, SideChatRecord&>> {
    using Result = std::invoke_result_t<F, SideChatRecord&>;
    return locked([&](auto& registry) -> std::optional<Result> {
        auto const found = registry.find(session_id);
        if (found == registry.end()) return std::nullopt;
        return body(*found->second);
    });
}

}  // namespace corvane
