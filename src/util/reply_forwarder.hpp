#pragma once
// The reply forwarder: waits on one request's reply on a thread of the caller's `ThreadSet` and
// posts it, with what the caller hands along (the payload), to a session's inbox as one message,
// so no lock of the session is ever taken on this thread. Used for prompts, interrupts and the
// messages sent into a running turn.
//
//   bool const waits = start_reply_forwarder(supervisor.threads(), connection.request("session/prompt", params),
//                                            inbox, generation, InboxKind::PromptReply, payload);
//
// A value is posted as it came (the result, or the error's value); a reply channel that closes
// without one becomes {"message": process_stopped_text}. The wait has no time limit: it ends with
// the reply, the request's pending entry dropped, or the set's stop (then nothing is posted). A
// post to an inbox whose receiver is gone drops the message, payload included.
//
// A start refused by the set (closed, or no thread to be had) answers false and posts the
// closed-channel outcome at once: the reply is never waited for on the caller's thread, which
// holds the supervisor's lock — an agent that asks something before it answers would wait on that
// lock for good.

#include <concepts>
#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/channel.hpp"
#include "util/oneshot.hpp"
#include "util/thread_set.hpp"

namespace corvane {

inline constexpr std::string_view process_stopped_text = "The session's process stopped.";

// What a closed reply channel becomes: an error value without a code.
[[nodiscard]] inline nlohmann::json process_stopped_error() { return nlohmann::json{{"message", process_stopped_text}}; }

template <typename Kind, typename Token, typename Payload = std::monostate>
struct ForwardedReply {
    Kind kind;
    Token token;
    std::expected<nlohmann::json, nlohmann::json> outcome;  // the result, or the error value
    Payload payload{};                                       // as the starter handed it over
};

// The body. `Error` is the request's error type, whose `value()` is the error's JSON value.
template <typename Kind, typename Token, typename Error, typename Message, typename Payload = std::monostate>
    requires std::constructible_from<Message, ForwardedReply<Kind, Token, Payload>>
void forward_reply(ReplyReceiver<std::expected<nlohmann::json, Error>> reply, Sender<Message> inbox, Token token,
                   Kind kind, Payload payload = {}, std::stop_token stop = {}) {
    auto got = reply.wait(stop);
    // Stopped: whoever reads the inbox is going away too.
    if (!got && stop.stop_requested()) return;
    std::expected<nlohmann::json, nlohmann::json> outcome;
    if (!got)
        outcome = std::unexpected(process_stopped_error());
    else if (*got)
        outcome = std::move(**got);
    else
        outcome = std::unexpected(got->error().value());
    (void)inbox.send(Message(
        ForwardedReply<Kind, Token, Payload>{kind, std::move(token), std::move(outcome), std::move(payload)}));
}

// Runs the body on a thread of `threads`; false when the set refused it, after posting the
// closed-channel outcome with the kind, token and payload.
template <typename Kind, typename Token, typename Error, typename Message, typename Payload = std::monostate>
    requires std::constructible_from<Message, ForwardedReply<Kind, Token, Payload>>
[[nodiscard]] bool start_reply_forwarder(ThreadSet& threads, ReplyReceiver<std::expected<nlohmann::json, Error>> reply,
                                         Sender<Message> inbox, Token token, Kind kind, Payload payload = {}) {
    // Shared so that a refused start leaves everything here for the post below.
    struct Job {
        ReplyReceiver<std::expected<nlohmann::json, Error>> reply;
        Sender<Message> inbox;
        Token token;
        Kind kind;
        Payload payload;
    };
    auto job = std::make_shared<Job>(Job{std::move(reply), std::move(inbox), std::move(token), kind, std::move(payload)});
    bool const started = threads.start([job](std::stop_token stop) {
        forward_reply<Kind, Token, Error, Message, Payload>(std::move(job->reply), std::move(job->inbox),
                                                            std::move(job->token), job->kind,
                                                            std::move(job->payload), std::move(stop));
    });
    if (started) return true;
    { auto const unheard = std::move(job->reply); }  // whatever the agent answers later goes nowhere
    (void)job->inbox.send(Message(ForwardedReply<Kind, Token, Payload>{
        kind, std::move(job->token), std::unexpected(process_stopped_error()), std::move(job->payload)}));
    return false;
}

}  // namespace corvane
