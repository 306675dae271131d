/*
 * Builds one agent prompt from the messages queued in a session, and gathers small lists from
 * session state for the supervisor. Image bytes reach a prompt in two steps: read_queued_images
 * fills them into the queue with the lock released during file access, and send_prompt later turns
 * messages into content blocks, hands the request to the connection and begins the turn. The
 * agent's reply does not return through send_prompt; a waiter thread posts it to the session's
 * inbox, tagged with the process generation. The remaining functions walk the transcript, inbox or
 * session table and return copies, so their results stay valid once the lock is gone.
 */
#include "supervisor/runner/prompts.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "store/kept_images.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/entries.hpp"
#include "transcript/live_session.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/reply_forwarder.hpp"
#include "util/log_lines.hpp"

namespace corvane {

// Takes the messages by value so that each text can be moved into its block. A message with the
// text "hi" and two images, the second unreadable, gives two blocks: the text and the first image.
std::vector<acp::Json> collect_prompt_blocks(std::vector<QueuedMessage> messages, std::filesystem::path const& images) {
    std::vector<acp::Json> blocks;
    for (auto& message : messages) {
        blocks.push_back(acp::Json{{"text", std::move(message.text)}, {"type", "text"}});
        for (auto const& image : message.images) {
            auto data = load_message_image(images, image);
            if (!data) continue;
            blocks.push_back(acp::Json{{"data", std::move(*data)}, {"mimeType", image.mime_type}, {"type", "image"}});
        }
    }
    return blocks;
}

// Copies the ids in message order. Call it before the messages are moved away, as send_prompt
// does.
std::vector<std::string> collect_message_ids(std::vector<QueuedMessage> const& messages) {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    for (auto const& message : messages) ids.push_back(message.entry_id);
    return ids;
}

// Only Message entries can be queued; entries of other kinds are passed over. The queue is rebuilt
// from id, text and images alone.
std::vector<QueuedMessage> queued_messages_from_transcript(std::vector<TranscriptEntry> const& entries) {
    std::vector<QueuedMessage> queued;
    for (auto const& entry : entries)
        if (auto const* message = std::get_if<entry::Message>(&entry); message != nullptr && message->queued)
            queued.push_back(QueuedMessage{message->id, message->text, message->images});
    return queued;
}

// Stops at the first try_recv that finds nothing. One received item can be a batch of agent lines,
// so the result's length need not match the number of receives.
std::vector<InboxMessage> drain_inbox(Receiver<InboxMessage>& inbox) {
    std::vector<InboxMessage> drained;
    while (auto message = inbox.try_recv()) unpack_agent_lines(std::move(*message), drained);
    return drained;
}

// Looks only at whether the data is present and opens no file. Messages without images, or an
// empty list, give false.
bool prompt_images_unread(std::vector<QueuedMessage> const& messages) {
    return std::ranges::any_of(messages, [](QueuedMessage const& message) {
        return std::ranges::any_of(message.images, [](MessageImage const& image) { return !image.data; });
    });
}

// Works in three steps: copy what is wanted under the lock, read the files without it, then lock
// again and match the results to the queue as it stands by then.
void read_queued_images(Supervisor& supervisor, std::string const& session_id) {
    std::vector<MessageImage> wanted;
    std::filesystem::path images;
    {
        auto state = supervisor.lock();
        SessionSlot const* slot = find_slot(*state, session_id);
        if (slot == nullptr) return;
        // The path and the images are copied out because the slot pointer means nothing once this
        // block releases the lock.
        images = slot->images_dir;
        for (auto const& message : slot->queued_messages)
            for (auto const& image : message.images)
                if (!image.data) wanted.push_back(image);
    }
    // Reading and encoding take as long as the files do (a large image, a slow disk): never locked.
    std::vector<std::optional<std::string>> data;
    // data[i] is the result for wanted[i]. A failed read still takes its place as nullopt, which
    // keeps the two lists aligned.
    data.reserve(wanted.size());
    for (auto const& image : wanted) data.push_back(load_message_image(images, image, supervisor.store().files()));

    auto state = supervisor.lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return;
    // Say A and B were wanted, B could not be read, and C was queued during the reads: A gets its
    // data, B is erased from its message, and C matches nothing and stays without data.
    for (auto& message : slot->queued_messages) {
        std::erase_if(message.images, [&](MessageImage& image) {
            if (image.data) return false;
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                // Matched by id and MIME type, not by position, since the queue may have changed
                // during the reads.
                if (wanted[i].id != image.id || wanted[i].mime_type != image.mime_type) continue;
                if (!data[i]) return true;  // unreadable: left out, as the prompt would leave it
                // Copied, not moved: the same image may sit in two queued messages, and both find
                // this first match.
                image.data = data[i];
                return false;
            }
            return false;  // queued after the look: the next look reads it
        });
    }
}

bool start_reply_waiter(ThreadSet& threads, ReplyReceiver<acp::RpcReply> reply, InboxSender inbox,
                        std::uint64_t generation, InboxKind kind, std::optional<QueuedMessage> message) {
    return start_reply_forwarder(threads, std::move(reply), std::move(inbox), generation, kind, std::move(message));
}

// All refusals come before the first change to the slot, so false leaves it as it was.
bool send_prompt(ThreadSet& threads, SessionSlot& slot, std::vector<QueuedMessage> messages) {
    if (slot.runner == nullptr || !slot.inbox || !slot.acp_id || messages.empty()) return false;
    // The ids and the lone text are taken here because the messages are moved into the prompt
    // below.
    auto const ids = collect_message_ids(messages);
    // Set only for a single message; with two or more joined in one prompt, the check for a clear
    // command is skipped.
    std::optional<std::string> const lone_text =
        messages.size() == 1 ? std::optional<std::string>(messages.front().text) : std::nullopt;

    acp::Json params{{"prompt", collect_prompt_blocks(std::move(messages), slot.images_dir)},
                     {"sessionId", *slot.acp_id}};
    // Only queued: the connection's writer thread writes it, so a full pipe holds up no one here.
    auto reply = slot.runner->request(acp::method::session_prompt, std::move(params));
    if (!start_reply_waiter(threads, std::move(reply), InboxSender(*slot.inbox), slot.runner_generation,
                            InboxKind::PromptReply))
        // The turn still begins: the failed reply already waiting in the inbox ends it.
        log_line(fmt::format("corvane sessions: {}: no thread to wait for the prompt's reply", slot.live.session.id));

    // From here on the slot records the turn, whether or not the waiter thread started.
    begin_turn(slot.live);
    slot.messages_wait_for_process = false;
    mark_turn_message(slot.live, ids);
    // lone_text implies exactly one message, so ids.front() is the id of that text.
    if (lone_text) note_clear_command(slot.live, ids.front(), *lone_text);
    return true;
}

// The result can be shorter than `refs`, so each kept image carries its own ref; positions in the
// two lists need not agree.
std::vector<KeptNamedImage> kept_named_images(std::vector<NamedImageRef> const& refs,
                                              std::filesystem::path const& images) {
    std::vector<KeptNamedImage> kept;
    for (auto const& ref : refs)
        if (auto image = keep_named_image(images, ref.path)) kept.push_back(KeptNamedImage{ref, std::move(*image)});
    return kept;
}

// The kind in front of the id keeps keys of different kinds apart: a workflow and a command that
// both have the id 7 become "workflow 7" and "command 7". Only subagents are filtered by state;
// the other lists are taken whole.
std::vector<std::pair<std::string, BesideWork>> beside_work_list(Session const& session) {
    std::vector<std::pair<std::string, BesideWork>> work;
    for (auto const& subagent : session.subagents)
        if (subagent.background && subagent.state == SubagentState::Running && !subagent.gone)
            work.emplace_back("teammate " + subagent.id, BesideWork::Teammate{subagent.name, subagent.subagent_type});
    for (auto const& workflow : session.workflows)
        work.emplace_back("workflow " + workflow.id, BesideWork::Workflow{workflow.name});
    for (auto const& command : session.background_commands)
        work.emplace_back("command " + command.id, BesideWork::Command{command.command, command.purpose});
    for (auto const& check_in : session.checkins)
        work.emplace_back("check-in " + check_in.id, BesideWork::Checkin{check_in.due});
    return work;
}

// Picks only sessions still in TurningOn; one with no remote state, or in another state, is passed
// over.
std::vector<std::pair<std::string, AgentId>> remote_sessions_to_resume(SupervisorState const& state) {
    std::vector<std::pair<std::string, AgentId>> resume;
    for (auto const& [id, slot] : state.sessions) {
        // Archived sessions are left alone, and a slot with a process or a start under way needs
        // no resuming.
        if (slot.archived || slot.runner != nullptr || slot.starting) continue;
        auto const& remote = slot.live.session.remote;
        if (remote && std::holds_alternative<RemoteControl::TurningOn>(*remote))
            resume.emplace_back(id, slot.live.session.agent);
    }
    return resume;
}

}  // namespace corvane
