#pragma once
// The reply forwarder: waits on one request's reply and posts it to a session's inbox as one
// message, so the session's lock is never taken on this thread. Used for prompts and interrupts.
//
//   start_reply_forwarder(connection.request("session/prompt", params), inbox, turn_token,
//                         InboxKind::PromptReply);

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/channel.hpp"
#include "util/oneshot.hpp"

namespace corvane {

inline constexpr std::string_view process_stopped_text = "The session's process stopped.";
inline constexpr std::string_view no_thread_text = "could not start a thread";

// Starts `job` on a detached thread of its own; false when no thread can start.
using ThreadStart = bool (*)(std::function<void()> job);
inline bool start_detached_thread(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
        return true;
    } catch (std::system_error const&) {
        return false;
    }
}

template <typename Kind, typename Token>
struct ForwardedReply {
    Kind kind;
    Token token;
    std::expected<nlohmann::json, nlohmann::json> outcome;  // the result, or the error value
};

// The body: a reply channel that closes without a reply becomes {"message": process_stopped_text}.
// `Error` is the request's error type, whose `value()` is the error's JSON value. A closed inbox
// is ignored.
template <typename Kind, typename Token, typename Error, typename Message>
    requires std::constructible_from<Message, ForwardedReply<Kind, Token>>
void forward_reply(ReplyReceiver<std::expected<nlohmann::json, Error>> reply, Sender<Message> inbox, Token token,
                   Kind kind) {
    auto got = reply.wait();
    std::expected<nlohmann::json, nlohmann::json> outcome;
    if (!got)
        outcome = std::unexpected(nlohmann::json{{"message", process_stopped_text}});
    else if (*got)
        outcome = std::move(**got);
    else
        outcome = std::unexpected(got->error().value());
    inbox.send(Message(ForwardedReply<Kind, Token>{kind, std::move(token), std::move(outcome)}));
}

// Runs the body on a detached thread of its own (it owns what it uses: the reply's receiving end
// and an inbox sender). When no thread can start, the reply is not waited for: the inbox gets
// {"message": no_thread_text} at once, so the turn ends failed and the caller, which may hold a
// lock, never waits for the agent.
template <typename Kind, typename Token, typename Error, typename Message>
void start_reply_forwarder(ReplyReceiver<std::expected<nlohmann::json, Error>> reply, Sender<Message> inbox,
                           Token token, Kind kind, ThreadStart start = start_detached_thread) {
    struct Job {
        ReplyReceiver<std::expected<nlohmann::json, Error>> reply;
        Sender<Message> inbox;
        Token token;
        Kind kind;
    };
    auto job = std::make_shared<Job>(Job{std::move(reply), std::move(inbox), std::move(token), kind});
    bool const started = start([job] {
        forward_reply<Kind, Token, Error, Message>(std::move(job->reply), std::move(job->inbox), std::move(job->token),
                                                   job->kind);
    });
    if (started) return;
    (void)job->inbox.send(Message(ForwardedReply<Kind, Token>{
        kind, std::move(job->token), std::unexpected(nlohmann::json{{"message", no_thread_text}})}));
}

}  // namespace corvane
