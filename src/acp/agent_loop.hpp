#pragma once
// One loop over an agent's messages, shared by every owner that reads them: a session's inbox, a
// side chat's thread, Show me's fork and a fork's opening handshake.
//
// The handler table names what each kind of message does; `handle_agent_message` hands one message
// to its handler (the handlers' results share one type, returned as is):
//
//   AgentHandlers handlers{
//       .request = [&](AgentRequest& r) { answer(r); },
//       .notification = [&](AgentNotification& n) { apply(n); },
//       .ended = [&](AgentEnded const& e) { note_end(e.why); },
//       .skipped = [&](AgentLineSkipped const&) { note_skipped(); },
//   };
//   handle_agent_message(message, handlers);
//
// An owner that handles requests or notifications by method gives per-method slots instead of one
// callable; the method is compared here, once, and a slot left out goes to `other`:
//
//   .notification = acp::NotificationSlots{
//       .update = [&](AgentNotification& n) { apply(n); },
//       .cancel_request = [&](AgentNotification& n) { withdraw(n); },
//       .other = [](AgentNotification&) {},
//   },
//
// `ReplyLoop` waits for one reply of the agent while its messages keep coming: it hands each to the
// owner's handler as it arrives, and ends with the reply, the end of the agent's output, a stop, or
// the deadline (measured on the owner's clock, so a test's clock serves: the test moves it, and the
// loop looks at it at least every `poll` of real time).
//
//   BatchSource source(incoming);
//   ReplyLoop loop(source, [&](AgentMessage& m) { handle_agent_message(m, handlers); return false; },
//                  ReplyLoopSetup{.clock = clock, .stop = stop});
//   auto const deadline = clock.now() + limit;            // before the request goes out
//   auto reply = connection.request(method, params);
//   auto got = loop.wait(reply, deadline);                // RpcReply, or why the wait ended

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "acp/methods.hpp"
#include "acp/rpc.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/oneshot.hpp"

namespace corvane::acp {

// A slot of `RequestSlots` or `NotificationSlots` left out: its messages go to the `other` slot,
// which is always given.
struct ToOther {};

// Per-method slots for an agent's requests: one for each request the program answers, `other`
// for any other method. `route_request` looks at the method once and calls one slot.
template <class OnPermission = ToOther, class OnQuestion = ToOther, class OnOther = ToOther>
struct RequestSlots {
    OnPermission permission = {};  // method::session_request_permission
    OnQuestion question = {};      // method::elicitation_create
    OnOther other = {};
};

// Per-method slots for an agent's notifications, as `RequestSlots` for requests.
template <class OnUpdate = ToOther, class OnCancelRequest = ToOther, class OnStreamMessage = ToOther,
          class OnAuthStatus = ToOther, class OnOther = ToOther>
struct NotificationSlots {
    OnUpdate update = {};                 // method::session_update
    OnCancelRequest cancel_request = {};  // method::cancel_request
    OnStreamMessage stream_message = {};  // method::claude_sdk_message
    OnAuthStatus auth_status = {};        // method::auth_status_update
    OnOther other = {};
};

namespace slots_detail {
template <class Slots, class Slot, class... Args>
decltype(auto) call_slot(Slots& slots, Slot& slot, Args&&... args) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Slot>, ToOther>)
        return slots.other(std::forward<Args>(args)...);
    else
        return slot(std::forward<Args>(args)...);
}
template <class T>
inline constexpr bool is_request_slots = false;
template <class... Slot>
inline constexpr bool is_request_slots<RequestSlots<Slot...>> = true;
template <class T>
inline constexpr bool is_notification_slots = false;
template <class... Slot>
inline constexpr bool is_notification_slots<NotificationSlots<Slot...>> = true;
}  // namespace slots_detail

// Calls the slot of the request method `name` with `args` and returns what it returns.
template <class Slots, class... Args>
decltype(auto) route_request(std::string_view name, Slots& slots, Args&&... args) {
    using slots_detail::call_slot;
    if (name == method::session_request_permission)
        return call_slot(slots, slots.permission, std::forward<Args>(args)...);
    if (name == method::elicitation_create) return call_slot(slots, slots.question, std::forward<Args>(args)...);
    return slots.other(std::forward<Args>(args)...);
}

// Calls the slot of the notification method `name` with `args` and returns what it returns.
template <class Slots, class... Args>
decltype(auto) route_notification(std::string_view name, Slots& slots, Args&&... args) {
    using slots_detail::call_slot;
    if (name == method::session_update) return call_slot(slots, slots.update, std::forward<Args>(args)...);
    if (name == method::cancel_request) return call_slot(slots, slots.cancel_request, std::forward<Args>(args)...);
    if (name == method::claude_sdk_message)
        return call_slot(slots, slots.stream_message, std::forward<Args>(args)...);
    if (name == method::auth_status_update) return call_slot(slots, slots.auth_status, std::forward<Args>(args)...);
    return slots.other(std::forward<Args>(args)...);
}

// One handler per kind of agent message. Each takes its message (by reference, so a handler may
// move out of it); all return the same type. `request` may be a `RequestSlots` and `notification`
// a `NotificationSlots`: the message then goes to the slot of its method.
template <class OnRequest, class OnNotification, class OnEnded, class OnSkipped>
struct AgentHandlers {
    OnRequest request;
    OnNotification notification;
    OnEnded ended;
    OnSkipped skipped;
};
template <class OnRequest, class OnNotification, class OnEnded, class OnSkipped>
AgentHandlers(OnRequest, OnNotification, OnEnded, OnSkipped)
    -> AgentHandlers<OnRequest, OnNotification, OnEnded, OnSkipped>;

// Hands `message` (an `AgentMessage`, const or not) to its handler and returns what it returns.
template <class Message, class Handlers>
decltype(auto) handle_agent_message(Message&& message, Handlers& handlers) {
    return std::visit(
        [&](auto& one) -> decltype(auto) {
            using T = std::decay_t<decltype(one)>;
            if constexpr (std::is_same_v<T, AgentRequest>) {
                if constexpr (slots_detail::is_request_slots<decltype(handlers.request)>)
                    return route_request(one.method, handlers.request, one);
                else
                    return handlers.request(one);
            } else if constexpr (std::is_same_v<T, AgentNotification>) {
                if constexpr (slots_detail::is_notification_slots<decltype(handlers.notification)>)
                    return route_notification(one.method, handlers.notification, one);
                else
                    return handlers.notification(one);
            } else if constexpr (std::is_same_v<T, AgentEnded>) {
                return handlers.ended(one);
            } else {
                return handlers.skipped(one);
            }
        },
        message);
}

// What a source of agent messages gives on a take: one message, nothing within the wait, or the
// end of the source (no sender left).
namespace source_item {
struct Nothing {};
struct Closed {};
}  // namespace source_item
using SourceItem = std::variant<AgentMessage, source_item::Nothing, source_item::Closed>;

// A source over the channel an agent's reader delivers batches to. A batch is read when it is
// taken; what is left of it stays in hand for the next take, so a loop that ends in the middle of a
// batch can finish it (`in_hand`) and leave the batches behind it in the channel, in order.
class BatchSource {
public:
    explicit BatchSource(Receiver<AgentBatch>& inbox) : m_inbox(inbox) {}

    // The next message, waiting at most `wait` of real time for one (0: only what is there).
    SourceItem next(std::chrono::nanoseconds wait, std::stop_token const& stop) {
        if (auto held = in_hand()) return std::move(*held);
        for (;;) {
            auto batch = wait.count() > 0
                             ? m_inbox.recv_until(std::chrono::steady_clock::now() + wait, stop)
                             : m_inbox.try_recv();
            if (!batch) {
                if (m_inbox.closed()) return source_item::Closed{};
                return source_item::Nothing{};
            }
            for (auto& message : std::move(*batch).messages()) m_unread.push_back(std::move(message));
            if (auto held = in_hand()) return std::move(*held);
            // A batch whose lines all failed to read: look again at once, without waiting.
            wait = std::chrono::nanoseconds(0);
        }
    }

    // The next message of a batch already taken; none once that batch is done.
    std::optional<AgentMessage> in_hand() {
        if (m_unread.empty()) return std::nullopt;
        std::optional<AgentMessage> message(std::move(m_unread.front()));
        m_unread.pop_front();
        return message;
    }

private:
    Receiver<AgentBatch>& m_inbox;
    std::deque<AgentMessage> m_unread;
};

// What the loop sleeps on between its looks: the agent's messages and the reply (each wakes it at
// once), or the reply alone (messages are taken within `poll`, and what came after the reply is
// never taken from the source).
enum class WakeOn : std::uint8_t { Messages, Reply };
// Once the reply is there: every message that already waits is handled first, or only the rest
// of the batch in hand, leaving what came after it to the owner's next take.
enum class AfterReply : std::uint8_t { TakeWhatWaits, LeaveTheRest };

struct ReplyLoopSetup {
    Clock& clock;
    std::stop_token stop{};
    // Ends the wait as a stop does (the owner's own reasons); may be empty.
    std::function<bool()> stopped = {};
    std::chrono::nanoseconds poll = std::chrono::milliseconds(50);
    WakeOn wake = WakeOn::Messages;
    AfterReply after = AfterReply::TakeWhatWaits;
    // Once the agent's output ended, how long its reply may still be on the way.
    std::chrono::nanoseconds end_grace = std::chrono::nanoseconds(0);
};

// Why a wait ended without the reply.
enum class LoopEnd : std::uint8_t {
    OutputEnded,   // the agent's output ended (or its source closed) and no reply came
    Stopped,       // the stop token or the owner's `stopped`
    TimedOut,      // the deadline passed on the owner's clock
    HandlerEnded,  // a handler said the wait is over
};

// `Source`: `next(wait, stop)` and `in_hand()` as `BatchSource` has them. `Handle`: `bool(AgentMessage&)`,
// true to end the wait.
template <class Source, class Handle>
class ReplyLoop {
public:
    ReplyLoop(Source& source, Handle handle, ReplyLoopSetup setup)
        : m_source(source), m_handle(std::move(handle)), m_setup(std::move(setup)) {}

    // Handles every message that waits now; why the loop must end, when a handler said so or the
    // source closed.
    [[nodiscard]] std::optional<LoopEnd> take_waiting() {
        for (;;) {
            auto item = m_source.next(std::chrono::nanoseconds(0), m_setup.stop);
            if (std::holds_alternative<source_item::Closed>(item)) return LoopEnd::OutputEnded;
            auto* message = std::get_if<AgentMessage>(&item);
            if (message == nullptr) return std::nullopt;
            if (auto end = handle(*message)) return end;
        }
    }

    // Waits for `reply`, handling the agent's messages meanwhile; no deadline: no time limit.
    [[nodiscard]] std::expected<RpcReply, LoopEnd> wait(ReplyReceiver<RpcReply>& reply,
                                                        std::optional<Clock::Instant> deadline) {
        Clock& clock = m_setup.clock;
        std::optional<RpcReply> got;
        std::optional<Clock::Instant> ended_at;
        // While it sleeps on the messages, the reply's arrival and the owner's stop both end the
        // sleep at once: a reply that comes after the agent's last message is not left for the
        // end of a slice.
        std::stop_source woken;
        std::stop_callback const owner_stops(m_setup.stop, [&woken] { woken.request_stop(); });
        if (m_setup.wake == WakeOn::Messages) reply.stop_when_settled(woken);
        for (;;) {
            if (got || reply.settled()) return finish(reply, std::move(got));
            if (auto end = take_waiting()) return std::unexpected(*end);
            if (reply.settled()) continue;
            auto const now = clock.now();
            if (m_ended && !ended_at) ended_at = now;
            if (ended_at && now - *ended_at >= m_setup.end_grace) return std::unexpected(LoopEnd::OutputEnded);
            if (m_setup.stop.stop_requested() || (m_setup.stopped && m_setup.stopped()))
                return std::unexpected(LoopEnd::Stopped);
            if (deadline && now >= *deadline) return std::unexpected(LoopEnd::TimedOut);
            auto slice = m_setup.poll;
            if (deadline) slice = std::min<std::chrono::nanoseconds>(slice, *deadline - now);
            if (ended_at) slice = std::min<std::chrono::nanoseconds>(slice, *ended_at + m_setup.end_grace - now);
            if (m_setup.wake == WakeOn::Reply) {
                got = reply.wait_for(slice, m_setup.stop);
                continue;
            }
            auto item = m_source.next(slice, woken.get_token());
            if (std::holds_alternative<source_item::Closed>(item)) return std::unexpected(LoopEnd::OutputEnded);
            if (auto* message = std::get_if<AgentMessage>(&item))
                if (auto end = handle(*message)) return std::unexpected(*end);
        }
    }

private:
    std::optional<LoopEnd> handle(AgentMessage& message) {
        if (std::holds_alternative<AgentEnded>(message)) m_ended = true;
        if (m_handle(message)) return LoopEnd::HandlerEnded;
        return std::nullopt;
    }

    std::expected<RpcReply, LoopEnd> finish(ReplyReceiver<RpcReply>& reply, std::optional<RpcReply> got) {
        if (m_setup.after == AfterReply::TakeWhatWaits) {
            for (;;) {
                auto item = m_source.next(std::chrono::nanoseconds(0), m_setup.stop);
                auto* message = std::get_if<AgentMessage>(&item);
                if (message == nullptr) break;
                if (auto end = handle(*message)) return std::unexpected(*end);
            }
        } else {
            while (auto message = m_source.in_hand())
                if (auto end = handle(*message)) return std::unexpected(*end);
        }
        if (!got) got = reply.try_take();
        // The sender went without a value: nothing can answer any more.
        if (!got) return std::unexpected(LoopEnd::OutputEnded);
        return std::move(*got);
    }

    Source& m_source;
    Handle m_handle;
    ReplyLoopSetup m_setup;
    bool m_ended = false;
};

// Whether the connection failed the reply itself: the agent's output ended or the line could not go.
[[nodiscard]] inline bool connection_failed(RpcReply const& reply) {
    return !reply && reply.error().code() == client_error_code;
}

}  // namespace corvane::acp
