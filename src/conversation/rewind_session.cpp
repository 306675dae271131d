// Going back to an earlier message of the person, in phases: the checks, the agent's connection,
// a fresh look at the point, the agent's point in its conversation, the files, and the change of
// the session; and handing the taken-out message to the page.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "conversation/extension_requests.hpp"
#include "conversation/rewinds.hpp"
#include "store/kept_images.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/status.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

[[nodiscard]] CommandError files_not_kept_error() {
    return CommandError::make(
        ErrorCode::NotPending,
        "Only the conversation can go back here: Claude Code has no copy of the files from before this message.");
}

[[nodiscard]] CommandError rewind_too_late_error() {
    return CommandError::make(ErrorCode::NotPending,
                              "That message can't be rewound to now: Claude has started working again, or the "
                              "conversation has changed since.");
}

[[nodiscard]] CommandError files_uncertain_error() {
    return CommandError::make(ErrorCode::FilesUncertain,
                              "Claude Code restored the files but could not say which went back, so some may not "
                              "have. The conversation stayed where it was.");
}

[[nodiscard]] bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the next start resumes: `Unchanged` for a rewind of the files alone; otherwise the point
// or none (the agent's conversation starts over).
struct ResumePoint {
    bool changes = false;
    std::optional<ResumeAt> at;
};

// Phases 2 to 5 and the change of phase 6, run while the session is marked rewinding.
std::expected<Rewound, CommandError> rewind_marked(Supervisor& supervisor, std::string const& session_id,
                                                   std::string const& entry_id, RewindWhat what, bool take_back) {
    bool const conversation_goes = what != RewindWhat::Files;
    bool const files_go = what != RewindWhat::Conversation;

    // Phase 2: the agent's connection, when anything is to be asked of it.
    bool needed = true;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        if (slot == nullptr) return std::unexpected(missing_session(session_id));
        if (what == RewindWhat::Conversation)
            if (auto const target = rewind_targets(slot->live, entry_id); target && !target->uuid) needed = false;
    }
    std::optional<RewindConnection> connection;
    if (needed) connection = TRY(connection_for_rewind(supervisor, session_id));

    // Phase 3: the point, looked at afresh.
    RewindTarget target;
    std::optional<std::string> conversation;
    std::filesystem::path images;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        if (slot == nullptr) return std::unexpected(missing_session(session_id));
        auto fresh = rewind_targets(slot->live, entry_id);
        if (!fresh) return std::unexpected(rewind_refusal(*slot));
        target = std::move(*fresh);
        conversation = slot->conversation;
        images = slot->images_dir;
    }

    // Phase 4: the point in the agent's own conversation.
    ResumePoint resume;
    if (conversation_goes) {
        resume.changes = true;
        if (target.uuid) {
            if (!connection) return std::unexpected(rewind_too_late_error());
            std::string const sent_conversation = conversation.value_or(connection->acp_id);
            auto const answer = TRY(agent_extension_request(
                *connection->connection, acp::method::corvane_rewind_point,
                acp::Json{{"conversation", sent_conversation}, {"messageId", *target.uuid},
                          {"sessionId", connection->acp_id}},
                "This session's agent cannot go back to an earlier message.", extension_request_limit));
            if (!answer) {
                if (process_gone(answer.error())) return std::unexpected(process_stopped());
                return std::unexpected(CommandError::internal(
                    fmt::format("Claude Code could not go back to that message: {}", rpc_error_text(answer.error()))));
            }
            auto const& result = *answer;
            auto const uuid = result.is_object() ? result.find("uuid") : result.end();
            if (uuid == result.end() || !uuid->is_string() || !is_rewind_uuid(uuid->get_ref<std::string const&>()))
                return std::unexpected(CommandError::internal(
                    "Claude Code could not find that point in the conversation, so nothing changed."));
            resume.at = ResumeAt{sent_conversation, uuid->get<std::string>()};
        }
    }

    // Phase 5: the files.
    std::uint64_t restored = 0;
    std::vector<std::string> skipped;
    if (files_go) {
        if (!target.agent_id) return std::unexpected(files_not_kept_error());
        if (!connection) return std::unexpected(rewind_too_late_error());
        auto const home = supervisor.home_folder();
        auto const before = request_rewind_files(*connection, *target.agent_id, home);
        if (!before) return std::unexpected(files_not_kept_error());
        TRY(restore_files(*connection->connection, connection->acp_id, *target.agent_id));
        auto after = request_rewind_files(*connection, *target.agent_id, home);
        if (!after) return std::unexpected(files_uncertain_error());
        restored = static_cast<std::uint64_t>(std::ranges::count_if(
            *before, [&](std::string const& file) { return std::ranges::find(*after, file) == after->end(); }));
        skipped = std::move(*after);
    }

    // Phase 6: the change.
    TakenRunner taken;
    bool restart = false;
    AgentId agent{};
    {
        auto state = supervisor.lock();
        SessionSlot* found = find_slot(*state, session_id);
        if (found == nullptr) return std::unexpected(missing_session(session_id));
        SessionSlot& slot = *found;
        LiveSession& live = slot.live;
        if (conversation_goes) {
            auto now = is_at_rest_now(live) ? rewind_targets(live, entry_id) : std::nullopt;
            if (!now || !same_entry_id(target.uuid, std::move(*now))) return std::unexpected(rewind_refusal(slot));
            // The conversation at the point ran with Chrome as it was then; the person's choice
            // stays, so a next start with another setting records its switch again.
            switch (chrome_at_entry(live, entry_id)) {
                case ChromeAt::On: slot.chrome_running = slot.chrome_ran = true; break;
                case ChromeAt::Off: slot.chrome_running = slot.chrome_ran = false; break;
                case ChromeAt::Unknown: break;
            }
            rewind_entries(live, entry_id);
            if (take_back && live.rewound_texts) live.rewound_texts->handed_back = true;
            if (!resume.at) {
                slot.acp_id.reset();
                slot.conversation.reset();
            }
            slot.resume_at = resume.at;
            slot.earlier_conversations.clear();
            bool const had_process = slot.runner != nullptr;
            taken = take_runner_connection(slot);
            // Without a conversation to resume, an armed restart has nothing to come back to.
            if (!slot.acp_id) slot.restart_wanted = false;
            restart = had_process && taken.connection != nullptr;
            agent = live.session.agent;
            live.dirty = true;
        }
        supervisor.session_changed(*state, slot);
        supervisor.publish_sessions(*state, session_id);
    }
    if (taken.connection) taken.connection->kill();
    taken = {};
    // Comes back only when a restart was wanted or remote control needs the process; otherwise
    // the next message brings it back.
    if (restart)
        (void)supervisor.start_owned_thread([&supervisor, session_id, agent](std::stop_token) {
            restart_session_process(supervisor, session_id, agent);
        });

    auto renumbered = renumber_image_markers(images, target.prompt.text, target.prompt.images);
    return Rewound{target.prompt.entry_id, std::move(renumbered.text), std::move(renumbered.images), restored,
                   std::move(skipped), false};
}

}  // namespace

bool is_rewind_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

bool same_entry_id(std::optional<std::string> const& message_id, RewindTarget target) {
    return target.uuid == message_id;
}

std::expected<Rewound, CommandError> rewind_session(Supervisor& supervisor, std::string const& session_id,
                                                    std::string const& entry_id, RewindWhat what, bool take_back) {
    // Phase 1: may the session go back there now?
    {
        auto state = supervisor.lock();
        // The take-back path set the mark to hold other actions off until this call; it goes even
        // when the session was archived meanwhile, which the lookup below refuses.
        if (take_back)
            if (SessionSlot* marked = find_slot(*state, session_id)) marked->rewinding = false;
        SessionSlot& slot = *TRY(find_session(*state, session_id));
        auto target = rewind_check(slot, entry_id);
        std::optional<CommandError> refusal;
        if (!target)
            refusal = target.error();
        else if (what != RewindWhat::Conversation && !target->agent_id)
            refusal = files_not_kept_error();
        if (refusal) {
            supervisor.session_changed(*state, slot);
            return std::unexpected(std::move(*refusal));
        }
        slot.rewinding = true;
        supervisor.session_changed(*state, slot);
    }
    auto outcome = rewind_marked(supervisor, session_id, entry_id, what, take_back);
    // Whatever happened, the mark set above goes.
    {
        auto state = supervisor.lock();
        if (SessionSlot* slot = find_slot(*state, session_id)) {
            slot->rewinding = false;
            supervisor.session_changed(*state, *slot);
        }
    }
    return outcome;
}

std::expected<std::optional<Rewound>, CommandError> take_rewound(Supervisor& supervisor, std::string const& session_id,
                                                                bool handed_back_only) {
    std::optional<Rewound> taken;
    std::filesystem::path images;
    {
        auto state = supervisor.lock();
        SessionSlot* slot = find_slot(*state, session_id);
        if (slot == nullptr) return std::unexpected(missing_session(session_id));
        auto& kept = slot->live.rewound_texts;
        if (handed_back_only && (!kept || !kept->handed_back)) return std::optional<Rewound>{};
        taken = std::exchange(kept, std::nullopt);
        images = slot->images_dir;
        // The index keeps a take-back's message: written again without it.
        if (taken && taken->handed_back) supervisor.publish_sessions(*state);
    }
    if (!taken) return std::optional<Rewound>{};
    auto renumbered = renumber_image_markers(images, taken->text, taken->images);
    taken->text = std::move(renumbered.text);
    taken->images = std::move(renumbered.images);
    return taken;
}

}  // namespace corvane
