/*
 * Reads error values without assuming their shape, builds the reply sinks and hook answers, and
 * counts how much delivered output still waits. The count sits in a gate shared between threads
 * under its mutex: a hold adds its share when constructed and takes it off when destroyed. When a
 * removal brings the count back within bounds, the gate's eventfd becomes readable, so a held-back
 * reader can wait on it.
 */
#include "acp/rpc.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::acp {

RpcError RpcError::client(std::int64_t code, std::string_view message) {
    Json value = Json::object();
    value["code"] = code;
    value["message"] = std::string(message);
    return RpcError(std::move(value));
}

std::int64_t RpcError::code() const {
    if (!m_value.is_object()) return 0;
    auto it = m_value.find("code");
    if (it == m_value.end()) return 0;
    // The JSON library reports unsigned numbers as integers too, so they are split off here. They
    // convert only up to INT64_MAX: 9223372036854775808 reads as 0 instead of turning negative.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return 0;
}

std::string RpcError::message() const {
    if (!m_value.is_object()) return {};
    auto it = m_value.find("message");
    return it != m_value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json RpcError::data() const {
    if (!m_value.is_object()) return nullptr;
    auto it = m_value.find("data");
    return it != m_value.end() ? *it : Json(nullptr);
}

ReplySink discard_reply() {
    return [](RpcReply) {};
}

ReplySink record_reply_error(std::shared_ptr<ReplyErrorSlot> slot) {
    return [slot = std::move(slot)](RpcReply reply) {
        // A success leaves an earlier failure in the slot.
        if (reply) return;
        std::lock_guard lock(slot->mutex);
        slot->code = reply.error().code();
        slot->message = reply.error().message();
        slot->failed = true;
    };
}

HookAnswer HookAnswer::answer(Json result) { return {Answer{std::move(result)}}; }
HookAnswer HookAnswer::fail(std::int64_t code, std::string message) { return {Fail{code, std::move(message)}}; }
HookAnswer HookAnswer::pass() { return {Pass{}}; }

DeliveryGate::DeliveryGate(std::size_t max_bytes, std::size_t max_messages)
    : m_max_bytes(max_bytes), m_max_messages(max_messages), m_room(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DeliveryGate::~DeliveryGate() = default;

void DeliveryGate::take(std::size_t bytes, std::size_t messages) {
    std::lock_guard lock(m_mutex);
    m_bytes += bytes;
    m_messages += messages;
}

void DeliveryGate::give(std::size_t bytes, std::size_t messages) {
    bool was_full = false;
    bool now_full = false;
    {
        std::lock_guard lock(m_mutex);
        // Only the give that crosses the bound signals. With a bound of 2 messages and 3 waiting,
        // giving back 1 leaves 2, which is not full, and signals; the next give does not.
        was_full = m_bytes > m_max_bytes || m_messages > m_max_messages;
        // Clamped, since the unsigned counts would otherwise wrap to huge values.
        m_bytes -= std::min(bytes, m_bytes);
        m_messages -= std::min(messages, m_messages);
        now_full = m_bytes > m_max_bytes || m_messages > m_max_messages;
    }
    if (was_full && !now_full && m_room) {
        std::uint64_t const one = 1;
        (void)!::write(m_room.get(), &one, sizeof one);
    }
}

bool DeliveryGate::full() const {
    std::lock_guard lock(m_mutex);
    return m_bytes > m_max_bytes || m_messages > m_max_messages;
}

void DeliveryGate::clear_room_signal() const {
    std::uint64_t count = 0;
    // One read resets the eventfd however many signals piled up; it is non-blocking, so with none
    // pending this returns at once.
    if (m_room) (void)!::read(m_room.get(), &count, sizeof count);
}

DeliveryHold::DeliveryHold(std::shared_ptr<DeliveryGate> gate, std::size_t bytes, std::size_t messages)
    : m_gate(std::move(gate)), m_bytes(bytes), m_messages(messages) {
    if (m_gate) m_gate->take(m_bytes, m_messages);
}

DeliveryHold::~DeliveryHold() {
    if (m_gate) m_gate->give(m_bytes, m_messages);
}

}  // namespace corvane::acp
