#pragma once
// Going back to an earlier message of the person: the checks a rewind and its files preview share,
// the agent's connection for them (a let-go process is brought back first), the files of a rewind
// point, the rewind itself in its phases, and handing the taken-out message to the page.
//
//   auto rewound = TRY(rewind_session(supervisor, "s-1", "u-3", RewindWhat::Conversation, false));
//   auto files = TRY(rewind_files(supervisor, "s-1", "u-3"));     // none: nothing to show
//   auto kept = TRY(take_rewound(supervisor, "s-1", true));        // the take-back's message, once
//
// The supervisor's lock is held only inside each phase; the session's `rewinding` mark keeps it
// still between them, and every phase looks the session up afresh.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "conversation/extension_requests.hpp"
#include "model/cards.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "transcript/turns.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;
struct SupervisorState;

// How long a let-go process gets to come back for a rewind.
inline constexpr std::chrono::seconds bring_back_limit{120};

// The live agent connection of a session, for a rewind or its preview.
struct RewindConnection {
    std::string acp_id;
    std::filesystem::path folder;  // the session's working folder
    std::shared_ptr<acp::AcpConnection> connection;
};

// The files a rewind of files would put back, as the page shows them.
using FilesToRestore = FilesRewound;

// --- Checks and the connection (caller holds the lock where a state or slot is taken) -------------

[[nodiscard]] std::expected<RewindTarget, CommandError> rewind_check(SessionSlot const& slot,
                                                                     std::string const& entry_id);
[[nodiscard]] CommandError rewind_refusal(SessionSlot const& slot);
[[nodiscard]] std::expected<std::optional<RewindConnection>, CommandError> find_session_for_rewind(
    SupervisorState& state, std::string const& session_id);
// Takes the lock itself: call it without. Brings a let-go process back and waits for it.
[[nodiscard]] std::expected<RewindConnection, CommandError> connection_for_rewind(
    Supervisor& supervisor, std::string const& session_id, std::chrono::nanoseconds limit = bring_back_limit);
[[nodiscard]] CommandError not_brought_back_error();

// --- Files ------------------------------------------------------------------------------------------

// The preview inside a rewind: the changed files (inside, memory, outside joined), or none on any
// failure.
[[nodiscard]] std::optional<std::vector<std::string>> request_rewind_files(
    RewindConnection const& connection, std::string const& user_message_id, std::filesystem::path const& home,
    std::chrono::nanoseconds limit = extension_request_limit);
// Puts the files back; waits as long as the agent takes, or until its process ends.
[[nodiscard]] std::expected<void, CommandError> restore_files(acp::AcpConnection& connection,
                                                              std::string const& acp_id,
                                                              std::string const& user_message_id);
[[nodiscard]] std::optional<FilesToRestore> read_files_to_restore(acp::Json const& result,
                                                                  std::filesystem::path const& folder,
                                                                  std::filesystem::path const& home);
[[nodiscard]] std::optional<FilesToRestore> read_rewind_files_reply(std::filesystem::path const& folder,
                                                                    Supervisor& supervisor,
                                                                    acp::Json const& result);
// The page's preview: none when there is nothing to show.
[[nodiscard]] std::expected<std::optional<FilesToRestore>, CommandError> rewind_files(Supervisor& supervisor,
                                                                                     std::string const& session_id,
                                                                                     std::string const& entry_id);

// --- The rewind -------------------------------------------------------------------------------------

[[nodiscard]] bool same_entry_id(std::optional<std::string> const& message_id, RewindTarget target);
// Exactly 36 characters, 8-4-4-4-12 hexadecimal digits.
[[nodiscard]] bool is_rewind_uuid(std::string_view text);
[[nodiscard]] std::expected<Rewound, CommandError> rewind_session(Supervisor& supervisor,
                                                                  std::string const& session_id,
                                                                  std::string const& entry_id, RewindWhat what,
                                                                  bool take_back);

// The message the last conversation rewind took out, once; with `handed_back_only` only a
// take-back's.
[[nodiscard]] std::expected<std::optional<Rewound>, CommandError> take_rewound(Supervisor& supervisor,
                                                                              std::string const& session_id,
                                                                              bool handed_back_only);

}  // namespace corvane
