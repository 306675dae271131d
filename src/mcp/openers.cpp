/*
 * Turns an id or a port from the caller into an address taken from the supervisor's records or
 * from a fresh scan, and hands it to the host's opener. Artifacts and pull requests share one
 * path: address_of copies the stored address under the lock, and open_web_address checks its
 * scheme before opening it. For listeners, the session table is copied under the lock, then
 * folders are resolved and scanned without it, and the asked session's part of the result is
 * picked out. open_listener goes through session_listeners first, so it depends on what the scan
 * finds at that moment.
 */
#include "mcp/openers.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "git/session_folders.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/updates.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

// Opens a copied address when it is a secure web address; `what` names the thing in the errors.
[[nodiscard]] std::expected<void, CommandError> open_web_address(Supervisor& supervisor, std::string const& address,
                                                                 std::string_view what) {
    if (!address.starts_with("https://")) return std::unexpected(CommandError::internal(fmt::format("That {} has no web address.", what)));
    // open_target gives back a text when it fails; an empty result means success.
    if (auto failure = supervisor.host().open_target(address)) return std::unexpected(CommandError::internal(std::move(*failure)));
    return {};
}

// The first of the session's records whose id is `id`, its address copied under the lock.
template <typename Record, typename Id>
[[nodiscard]] std::expected<std::string, CommandError> address_of(Supervisor& supervisor, std::string const& session_id,
                                                                  std::string const& id, std::string_view what,
                                                                  std::vector<Record> Session::*records, Id Record::*key) {
    // The two member pointers choose the list and its id field, so one body serves artifacts and
    // pull requests alike.
    auto state = supervisor.lock();
    SessionSlot const* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    for (Record const& record : slot->live.session.*records)
        if (record.*key == id) return record.url;
    return std::unexpected(CommandError::not_found(fmt::format("This session has no {} {}", what, id)));
}

// What the scan needs of one session, copied under the lock; its folder is resolved after it.
struct ScanCopy {
    std::string id;
    std::filesystem::path root;
    SessionFolder folder;
    // Stays empty when the session has no runner or its runner gives no pid.
    std::optional<std::uint32_t> agent_pid;
    std::vector<BackgroundCommand> commands;
};

}  // namespace

ListenerScanner system_listener_scanner() {
    return [](Environment const& environment, std::vector<previews::ScanSession> const& sessions) {
        return previews::scan_listeners(environment, sessions);
    };
}

std::expected<void, CommandError> open_artifact(Supervisor& supervisor, std::string const& session_id,
                                                std::string const& artifact_id) {
    std::string const address = TRY(address_of(supervisor, session_id, artifact_id, "artifact", &Session::artifacts,
                                               &SessionArtifact::artifact_id));
    // Only the artifact site's addresses are kept as artifacts, but the stored index may have been
    // edited by hand since: the site is checked again where the address is opened.
    if (!address.starts_with(artifact_site_prefix))
        return std::unexpected(CommandError::internal("That artifact has no web address."));
    return open_web_address(supervisor, address, "artifact");
}

std::expected<void, CommandError> open_pull_request(Supervisor& supervisor, std::string const& session_id,
                                                    std::string const& pull_request_id) {
    std::string const address = TRY(address_of(supervisor, session_id, pull_request_id, "pull request",
                                               &Session::pull_requests, &PullRequest::id));
    return open_web_address(supervisor, address, "pull request");
}

std::expected<std::vector<Listener>, CommandError> session_listeners(Supervisor& supervisor,
                                                                      std::string const& session_id,
                                                                      ListenerScanner const& scan) {
    std::vector<ScanCopy> copies;
    {
        auto state = supervisor.lock();
        // Fails early for a session that cannot be found, before anything is copied or scanned;
        // the slot itself is not needed here.
        TRY(find_session(*state, session_id));
        for (auto const& [id, slot] : state->sessions) {
            if (slot.archived) continue;
            // The values follow the declared order of ScanCopy's fields; the pid starts empty and
            // is filled in below.
            ScanCopy copy{id, slot.working_folder, slot.live.session.folder, std::nullopt,
                          slot.live.session.background_commands};
            if (slot.runner != nullptr)
                if (auto const pid = slot.runner->pid()) copy.agent_pid = static_cast<std::uint32_t>(*pid);
            copies.push_back(std::move(copy));
        }
    }
    std::vector<previews::ScanSession> sessions;
    sessions.reserve(copies.size());
    for (auto& copy : copies) {
        Session folder_record;
        // session_folder_path takes a whole Session, so a blank one carries just the folder.
        folder_record.folder = std::move(copy.folder);
        auto folder = session_folder_path(copy.root, folder_record);
        // A session whose folder does not resolve is left out of the scan. If it is the asked one,
        // the caller gets an empty list, not an error.
        if (!folder) continue;
        sessions.push_back({std::move(copy.id), std::move(*folder), copy.agent_pid, std::move(copy.commands)});
    }
    auto found = scan(*supervisor.environment(), sessions);
    auto const own = found.find(session_id);
    if (own == found.end()) return std::vector<Listener>{};
    // The scan covers the other sessions too, but their results are dropped here.
    return std::move(own->second);
}

std::expected<void, CommandError> open_listener(Supervisor& supervisor, std::string const& session_id,
                                                std::uint16_t port, ListenerScanner const& scan) {
    // The scan runs again on every call, so a server that stopped after it was listed gives the
    // not-found error below.
    auto const listeners = TRY(session_listeners(supervisor, session_id, scan));
    auto const listener = std::ranges::find(listeners, port, &Listener::port);
    if (listener == listeners.end())
        return std::unexpected(CommandError::not_found(fmt::format("Nothing listens on {} in this session's folder.", port)));
    auto const address = fmt::format("{}://localhost:{}", listener->secure ? "https" : "http", port);
    if (auto failure = supervisor.host().open_target(address)) return std::unexpected(CommandError::internal(std::move(*failure)));
    return {};
}

}  // namespace corvane
