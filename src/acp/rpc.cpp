#include "acp/rpc.hpp"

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

}  // namespace corvane::acp
