#pragma once
// Turning the person's messages into one prompt of the agent, and the small walks the supervisor
// makes over a session's queue and inbox.
//
//   auto messages = std::exchange(slot.queued_messages, {});
//   auto const ids = collect_message_ids(messages);
//   if (send_prompt(supervisor.threads(), slot, std::move(messages))) mark_messages_sent(slot.live, ids);
//
// Everything here runs under the supervisor's lock and never waits: the prompt only goes on the
// connection's queue, and its reply is awaited by a reply forwarder of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/rpc.hpp"
#include "model/background_work.hpp"
#include "model/session.hpp"
#include "model/transcript_entry.hpp"
#include "store/named_images.hpp"
#include "supervisor/inbox.hpp"
#include "util/channel.hpp"
#include "util/oneshot.hpp"
#include "util/thread_set.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;
struct SupervisorState;

// The content blocks of one prompt: each message's text (also when empty), then its images in
// order. An image whose data is neither inline nor readable from `images` is left out.
[[nodiscard]] std::vector<acp::Json> collect_prompt_blocks(std::vector<QueuedMessage> messages,
                                                           std::filesystem::path const& images);
[[nodiscard]] std::vector<std::string> collect_message_ids(std::vector<QueuedMessage> const& messages);
// The Message entries still marked queued, in transcript order: what waited to be sent when the
// program ended.
[[nodiscard]] std::vector<QueuedMessage> queued_messages_from_transcript(std::vector<TranscriptEntry> const& entries);
// Every message already waiting in the inbox, in arrival order, without waiting for more; the
// agent's batches read into their messages.
[[nodiscard]] std::vector<InboxMessage> drain_inbox(Receiver<InboxMessage>& inbox);

// Whether a message's image still has to be read from the image store before it can be sent.
[[nodiscard]] bool prompt_images_unread(std::vector<QueuedMessage> const& messages);

// Reads the images of the session's queued messages from the image store without the lock and
// puts their data into the messages, so the prompt that sends them reads nothing under it. An
// image that cannot be read is left out of its message. The session is looked up again after the
// reads: a session gone, or messages sent or dropped meanwhile, take nothing.
void read_queued_images(Supervisor& supervisor, std::string const& session_id);

// Waits on `threads` for a request's reply and posts it to the session's inbox as a `kind` reply
// of the process of `generation`; a steer's reply carries its waiting `message`. False when the
// set refused the thread: a reply of the stopped process is then posted at once instead.
[[nodiscard]] bool start_reply_waiter(ThreadSet& threads, ReplyReceiver<acp::RpcReply> reply, InboxSender inbox,
                                      std::uint64_t generation, InboxKind kind,
                                      std::optional<QueuedMessage> message = std::nullopt);

// Sends the messages as one "session/prompt" and begins the turn; the reply is waited for on a
// thread of `threads`. Sends nothing (false) when the slot has no process, no inbox, no
// conversation or no message; the messages then stay the caller's, so it marks them sent only on
// true.
bool send_prompt(ThreadSet& threads, SessionSlot& slot, std::vector<QueuedMessage> messages);

// A named image copied into the image store, for the message that named it.
struct KeptNamedImage {
    NamedImageRef ref;
    MessageImage image;
};
// Copies each named file into the image store, in order; a file that cannot be kept is left out.
// Reads and copies files: call it without the supervisor's lock.
[[nodiscard]] std::vector<KeptNamedImage> kept_named_images(std::vector<NamedImageRef> const& refs,
                                                            std::filesystem::path const& images);

// The work running beside the turn, keyed "teammate {}", "workflow {}", "command {}" and
// "check-in {}" with its id: background subagents still running (and not gone), then workflows,
// background commands and check-ins, each in the session's order.
[[nodiscard]] std::vector<std::pair<std::string, BesideWork>> beside_work_list(Session const& session);

// Sessions whose remote control was being turned on when their process went and whose process is
// neither running nor being started: (id, agent), in table order.
[[nodiscard]] std::vector<std::pair<std::string, AgentId>> remote_sessions_to_resume(SupervisorState const& state);

}  // namespace corvane
