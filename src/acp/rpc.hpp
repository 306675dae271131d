#pragma once
// The values that travel between the protocol client and its users: replies and their errors, what
// an agent's reader delivers, and the request hook's answers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::acp {

using Json = nlohmann::json;

// The client's own error code: a request whose line could not be written, or that was still
// waiting when the agent's output ended.
inline constexpr std::int64_t client_error_code = -32099;
inline constexpr std::int64_t method_not_found_code = -32601;
inline constexpr std::string_view agent_exited_message = "agent process exited";

// The "error" member of a reply, kept as the JSON value that arrived (its shape is not checked).
class RpcError {
public:
    explicit RpcError(Json value) : m_value(std::move(value)) {}

    // A failure the client makes itself: exactly {"code", "message"}.
    [[nodiscard]] static RpcError client(std::int64_t code, std::string_view message);

    [[nodiscard]] Json const& value() const { return m_value; }
    // "code" as a signed 64-bit integer, 0 when absent or not an integer.
    [[nodiscard]] std::int64_t code() const;
    // "message" when it is text, else empty.
    [[nodiscard]] std::string message() const;
    // "data" unchanged, or null when absent.
    [[nodiscard]] Json data() const;

private:
    Json m_value;
};

// A reply: the "result" value, or the "error" value.
using RpcReply = std::expected<Json, RpcError>;

// The one-shot consumer registered with a request; called at most once, never while a lock of the
// connection is held.
using ReplySink = std::move_only_function<void(RpcReply)>;

// A sink for requests whose answer nobody uses.
[[nodiscard]] ReplySink discard_reply();

// The last failure a request received, as code and message: a code that is absent or not an
// integer reads 0, a message that is absent or not text reads empty.
struct ReplyErrorSlot {
    std::mutex mutex;
    std::int64_t code = 0;
    std::string message;
    bool failed = false;
};
// A sink that drops a success and stores a failure in `slot`, replacing what was there.
[[nodiscard]] ReplySink record_reply_error(std::shared_ptr<ReplyErrorSlot> slot);

// A write that could not be made: the pipe to the agent is closed, with the system's error text.
struct SendError {
    std::string message;
};

// What an agent's reader delivers to the process's owner.
struct AgentRequest {
    std::string method;
    Json id;      // never null: a number or text, as the agent sent it
    Json params;  // null when absent
};
struct AgentNotification {
    std::string method;
    Json params;  // null when absent
};
struct AgentEnded {};  // once, last
using AgentMessage = std::variant<AgentRequest, AgentNotification, AgentEnded>;

// Receives routed messages in the order the agent sent them, a batch at a time (never empty),
// on the reader thread. The last batch ends with AgentEnded.
using AgentMessageSink = std::function<void(std::vector<AgentMessage>&&)>;

// The request hook's answer to one request of the agent.
struct HookAnswer {
    struct Answer {
        Json result;
    };
    struct Fail {
        std::int64_t code;
        std::string message;
    };
    struct Pass {};
    std::variant<Answer, Fail, Pass> what;

    [[nodiscard]] static HookAnswer answer(Json result);
    [[nodiscard]] static HookAnswer fail(std::int64_t code, std::string message);
    [[nodiscard]] static HookAnswer pass();
};

// Sees every request of the agent first, on the reader thread.
using AgentRequestHook = std::function<HookAnswer(std::string_view method, Json& params)>;

}  // namespace corvane::acp
