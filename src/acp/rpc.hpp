#pragma once
// The values that travel between the protocol client and its users: replies and their errors, what
// an agent's reader delivers, and the request hook's answers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/process/unique_fd.hpp"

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
// Why the output ended: it closed (or could not be read), or the agent sent bytes that are not UTF-8
// (its process is then stopped).
enum class OutputEnd : std::uint8_t { Closed, NotUtf8 };
struct AgentEnded {  // once, last
    OutputEnd why = OutputEnd::Closed;
};
// A line longer than the reader keeps was dropped unread; reading went on after it.
struct AgentLineSkipped {
    std::uint64_t bytes = 0;  // what was read of it before it was dropped
};
using AgentMessage = std::variant<AgentRequest, AgentNotification, AgentEnded, AgentLineSkipped>;

// The most one line of an agent's output may hold; past it the line is skipped.
inline constexpr std::size_t agent_line_limit = std::size_t{64} << 20;
// The transcript's word for a skipped line, in a session's transcript and a side chat's alike.
inline constexpr std::string_view agent_line_skipped_text =
    "The agent sent a message larger than 64 MiB; it was skipped.";

// Holds a reader back while its owner has too much of the agent's output waiting: the owner's
// delivery takes what each batch carries and gives it back once applied (a `DeliveryHold` does
// both), and the reader reads nothing more from the agent's pipe while more than the bounds wait.
// The agent then blocks on its own writes, so a flood costs pipe space, not the program's memory.
class DeliveryGate {
public:
    DeliveryGate(std::size_t max_bytes, std::size_t max_messages);
    DeliveryGate(DeliveryGate const&) = delete;
    DeliveryGate& operator=(DeliveryGate const&) = delete;
    ~DeliveryGate();

    void take(std::size_t bytes, std::size_t messages);
    void give(std::size_t bytes, std::size_t messages);
    [[nodiscard]] bool full() const;
    // Readable after a `give` that may have made room (read it to clear it).
    [[nodiscard]] int room_fd() const { return m_room.get(); }
    void clear_room_signal() const;

private:
    std::size_t const m_max_bytes;
    std::size_t const m_max_messages;
    mutable std::mutex m_mutex;
    std::size_t m_bytes = 0;
    std::size_t m_messages = 0;
    platform::UniqueFd m_room;  // an eventfd
};

// What one delivered batch took from its gate, given back when the last message of the batch
// that shares it is gone (applied, or dropped with its inbox).
class DeliveryHold {
public:
    DeliveryHold(std::shared_ptr<DeliveryGate> gate, std::size_t bytes, std::size_t messages);
    DeliveryHold(DeliveryHold const&) = delete;
    DeliveryHold& operator=(DeliveryHold const&) = delete;
    ~DeliveryHold();

private:
    std::shared_ptr<DeliveryGate> m_gate;
    std::size_t m_bytes;
    std::size_t m_messages;
};

// The text buffers of emptied batches, handed back to the reader that filled them, up to
// `kept_buffers` of them: a reader that writes each read's lines into memory it has written before
// spares the allocator (a block freed on another thread takes its slow path) and the first touch of
// fresh pages, which on a virtual machine costs more than reading the lines written there.
class LineBufferPool {
public:
    static constexpr std::size_t kept_buffers = 4;
    // Only the buffers of large reads are kept, and given for large reads: a batch of a few short
    // lines keeps its own small buffer. A buffer larger than `largest_kept` (one that held a very
    // long line) is let go instead of kept.
    static constexpr std::size_t smallest_kept = std::size_t{64} * 1024;
    static constexpr std::size_t largest_kept = std::size_t{4} << 20;

    // An empty buffer, with whatever room it kept; empty-handed when none is kept.
    [[nodiscard]] std::string take();
    // Keeps `buffer` (emptied here) while there is room for it.
    void give(std::string&& buffer);
    // Lets every kept buffer go: a reader that has waited a while gives its memory back.
    void clear();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_buffers;
};

// A batch of the agent's messages as the reader hands them over. Most messages travel as the
// agent's text, all of a read's lines in one buffer, and are read on the thread that asks for them:
// a tree built on the reader's thread and freed on another was measured to cost far more in the
// allocator than the parse itself. Messages the reader had to read anyway (a request the hook
// passed on, an update that names a tool call) travel read.
class AgentBatch {
public:
    AgentBatch() = default;
    // A batch whose text buffer comes from `pool` and goes back there once its lines are taken or
    // the batch is let go.
    explicit AgentBatch(std::shared_ptr<LineBufferPool> pool);
    AgentBatch(AgentBatch const&) = default;  // a copy has its own buffer
    AgentBatch& operator=(AgentBatch const&) = default;
    AgentBatch(AgentBatch&& other) noexcept;
    AgentBatch& operator=(AgentBatch&& other) noexcept;
    ~AgentBatch();

    // The messages in the order the agent sent them, read here, on the calling thread. A line that
    // does not read as a message is dropped, as it always was.
    [[nodiscard]] std::vector<AgentMessage> messages() &&;
    // At most `max` of the messages not taken yet, appended to `out`, read here; gives how many
    // lines or read messages it used (a line that does not read counts, and adds nothing). A
    // consumer that reads a large batch a slice at a time keeps only that slice's values alive.
    std::size_t take(std::size_t max, std::vector<AgentMessage>& out);
    // The next line not taken yet, without its line feed, taken; none once every line is (or when
    // the batch holds read messages). The view lasts as long as the batch; read it with
    // `read_agent_message` (acp/agent_line.hpp) or the engine's own readers.
    std::optional<std::string_view> take_line();
    // Whether every message was taken.
    [[nodiscard]] bool taken() const { return m_taken >= m_lines.size() && m_read_taken >= m_read.size(); }
    // So a sink may take the messages straight away: `[](std::vector<AgentMessage>&& batch) {…}`.
    operator std::vector<AgentMessage>() && { return std::move(*this).messages(); }

    // The lines the batch carries as text, each followed by a line feed, for a consumer that reads
    // them with the engine's own readers (a tape, records straight from text) instead of as parsed
    // values; every line is UTF-8 and looked like one JSON object with a text "method" (its values
    // are not checked yet: a line that does not read is dropped). Empty when the batch holds read
    // messages (take those with `messages()`).
    [[nodiscard]] std::string_view text() const { return m_lines; }

    [[nodiscard]] bool empty() const { return m_lines.empty() && m_read.empty(); }

    // The reader's side. A batch holds either lines or read messages, never both: the reader hands
    // over what it has before it switches, so the order holds across batches.
    [[nodiscard]] bool holds_lines() const { return !m_lines.empty(); }
    [[nodiscard]] bool holds_read() const { return !m_read.empty(); }
    // Room for `bytes` of lines; an empty batch with a pool takes a kept buffer first for a large read.
    void reserve_lines(std::size_t bytes) {
        if (m_pool && m_lines.empty() && m_lines.capacity() < bytes && bytes >= LineBufferPool::smallest_kept)
            m_lines = m_pool->take();
        m_lines.reserve(bytes);
    }
    [[nodiscard]] std::size_t line_capacity() const { return m_lines.capacity(); }
    [[nodiscard]] std::size_t line_size() const { return m_lines.size(); }
    // A line without its line feed, checked as UTF-8, that looked like a JSON object with a text
    // "method".
    void add_line(std::string_view line) {
        m_lines.append(line);
        m_lines.push_back('\n');
        ++m_line_count;
    }
    void add_read(AgentMessage message, std::size_t line_bytes = 0) {
        m_read.push_back(std::move(message));
        m_read_bytes += line_bytes;
    }
    // The agent's bytes the batch carries (as text or read), for the owner's bound on what waits.
    [[nodiscard]] std::size_t bytes() const { return m_lines.size() + m_read_bytes; }
    // How many messages the batch carries at most (a line that does not read is dropped later).
    [[nodiscard]] std::size_t count() const { return m_read.size() + m_line_count; }

private:
    void give_back_lines();

    std::shared_ptr<LineBufferPool> m_pool;  // none: the text buffer is simply freed
    std::string m_lines;  // each line followed by a line feed
    std::vector<AgentMessage> m_read;
    std::size_t m_read_bytes = 0;
    std::size_t m_line_count = 0;  // lines added
    std::size_t m_taken = 0;       // where the lines not taken yet begin
    std::size_t m_read_taken = 0;  // how many read messages were taken
};

// Receives routed messages in the order the agent sent them, a batch at a time (never empty),
// on the reader thread. The last batch ends with AgentEnded. A sink that passes the batch on to
// another thread reads it there (`messages()`).
using AgentMessageSink = std::function<void(AgentBatch&&)>;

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
