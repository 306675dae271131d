// The reader and copier threads of an agent process.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "acp/agent_line.hpp"
#include "acp/connection.hpp"
#include "acp/connection_internal.hpp"
#include "acp/methods.hpp"
#include "acp/protocol_line.hpp"
#include "acp/tool_calls.hpp"
#include "util/log_lines.hpp"

namespace corvane::acp::detail {

namespace {

enum class Readiness { Data, Stopped, Failed, ProcessEnded, Idle };

// A reader that has found nothing to read for this long lets its kept batch buffers go.
constexpr int idle_release_ms = 1000;

// Waits until `fd` can be read (data or its end), the connection stops, or the process behind
// `ended_fd` (a pidfd, or -1) has ended. Data that is already there wins over a stop, so the last
// bytes of an ended process are still read; the process's end wins over data, so a survivor that
// holds the output and goes on writing cannot keep the reader from ending. With a `timeout_ms`, a
// wait that long with nothing ready gives `Idle`.
Readiness wait_readable(int fd, int stop_fd, int ended_fd = -1, int timeout_ms = -1) {
    for (;;) {
        pollfd waits[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
        int const ready = ::poll(waits, 3, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Readiness::Failed;
        }
        if (ready == 0) return Readiness::Idle;
        if (waits[2].revents != 0) return Readiness::ProcessEnded;
        if (waits[0].revents != 0) return Readiness::Data;
        if (waits[1].revents != 0) return Readiness::Stopped;
    }
}

// How many bytes wait in the pipe now.
std::size_t buffered_bytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) < 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

// Waits while the owner's gate is full; false when the connection stopped meanwhile.
bool wait_for_room(DeliveryGate const& gate, int stop_fd) {
    while (gate.full()) {
        pollfd waits[2] = {{gate.room_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (waits[1].revents != 0) return false;
        gate.clear_room_signal();
    }
    return true;
}

// The reader's position in the agent's output: a buffer of bytes not yet split into lines, grown
// as a long line needs, up to the line limit and one read beyond it.
class LineBuffer {
public:
    LineBuffer() : m_bytes(initial_size, '\0') {}

    // Room for one more read at the end.
    char* room() {
        if (m_bytes.size() - m_end < agent_read_size) {
            std::memmove(m_bytes.data(), m_bytes.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_scanned -= m_begin;
            m_begin = 0;
            if (m_bytes.size() - m_end < agent_read_size)
                m_bytes.resize(std::max(m_end + agent_read_size, std::min(2 * m_bytes.size(), largest_size)));
        }
        return m_bytes.data() + m_end;
    }
    void grew(std::size_t n) { m_end += n; }

    // The next whole line, line feed included, or none.
    std::optional<std::string_view> next_line() {
        auto const* start = m_bytes.data() + m_scanned;
        auto const* found = static_cast<char const*>(std::memchr(start, '\n', m_end - m_scanned));
        if (!found) {
            m_scanned = m_end;
            return std::nullopt;
        }
        std::string_view line(m_bytes.data() + m_begin, static_cast<std::size_t>(found + 1 - (m_bytes.data() + m_begin)));
        m_begin = m_scanned = static_cast<std::size_t>(found + 1 - m_bytes.data());
        return line;
    }
    // What is left after the last line feed (the last line of an output that ends without one).
    std::string_view rest() const { return {m_bytes.data() + m_begin, m_end - m_begin}; }

    // Drops the unfinished line and gives back what it had grown to; returns its size.
    std::size_t drop_rest() {
        std::size_t const dropped = m_end - m_begin;
        if (m_bytes.size() > initial_size) m_bytes.assign(initial_size, '\0');
        m_begin = m_scanned = m_end = 0;
        return dropped;
    }

private:
    static constexpr std::size_t initial_size = 2 * agent_read_size;
    static constexpr std::size_t largest_size = agent_line_limit + 2 * agent_read_size;

    std::string m_bytes;
    std::size_t m_begin = 0;    // start of the first line not yet taken
    std::size_t m_scanned = 0;  // bytes up to here hold no line feed
    std::size_t m_end = 0;      // end of the bytes read
};

// Whether a line (its line feed included, when it has one) is longer than the reader keeps.
bool is_overlong(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line.size() > agent_line_limit;
}

class Reader {
public:
    explicit Reader(ReaderState& state) : m_state(state) {}

    // The bytes the lines of the coming read can take at most: a batch of lines is sized to them
    // once, so it costs one allocation per read.
    void expect(std::size_t bytes) { m_expected = bytes; }

    // Routes one line; false when the line ends the output (not UTF-8).
    bool take_line(std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // One skim first: most lines go on as text and are read by whoever uses them.
        // Without a hook every request goes on as text too, so a piece of text needs no more look
        // than its kind.
        auto const look = look_at_agent_line(m_look, line, m_state.hook ? LookDepth::Whole : LookDepth::UntilText, m_last_piece);
        using Kind = LineLook::Kind;
        if (look.kind == Kind::NotUtf8) return false;
        if (look.kind == Kind::Skip) return true;
        bool const read_here =
            look.kind == Kind::Reply || (look.kind == Kind::Request && m_state.hook) || look.names_tool_call;
        if (!read_here) {
            push_line(line);
            return true;
        }
        auto message = read_agent_line(line);
        if (message) route(line, std::move(*message));
        return true;
    }

    // The size of the line being routed, for the owner's bound on what waits.
    void set_line_bytes(std::size_t bytes) { m_line_bytes = bytes; }

    // A line past the limit, dropped unread: one log line, and the owner is told.
    void skipped(std::uint64_t bytes) {
        log_line(fmt::format("corvane sessions: an agent line of more than {} bytes was skipped ({} bytes read)",
                             agent_line_limit, bytes));
        push(AgentLineSkipped{bytes});
    }

    // Hands the messages read so far to the owner.
    void flush() {
        if (m_batch.empty()) return;
        if (m_state.deliver) m_state.deliver(std::move(m_batch));
        m_batch = AgentBatch(m_pool);
    }

    // Nothing came for a while: the kept buffers go.
    void idle() { m_pool->clear(); }

    void end(std::optional<std::string> const& fault, OutputEnd why) {
        m_state.output.reset();
        if (fault) {
            // Left running, the agent would go on with nobody reading it.
            log_line(fmt::format("corvane sessions: agent output ended ({}); its process is stopped", *fault));
            if (auto process = m_state.process.lock()) process->kill();
        }
        flush();
        for (auto& sink : m_state.pending->end())
            sink(std::unexpected(RpcError::client(client_error_code, agent_exited_message)));
        push(AgentEnded{why});
        flush();
    }

private:
    void route(std::string_view line, AgentLine message) {
        if (!message.method) {
            if (message.id) take_reply(*message.id, message);
            return;
        }
        Json params = message.params ? std::move(*message.params) : Json(nullptr);
        if (!message.id) {
            if (*message.method == acp::method::session_update) note_tool_call_update(m_tool_calls, line, params);
            push(AgentNotification{std::move(*message.method), std::move(params)});
            return;
        }
        if (!m_state.hook) {
            push(AgentRequest{std::move(*message.method), std::move(*message.id), std::move(params)});
            return;
        }
        flush();  // the hook sees the agent's messages in their order
        auto answer = m_state.hook(*message.method, params);
        Json const& id = *message.id;
        if (auto* result = std::get_if<HookAnswer::Answer>(&answer.what)) {
            (void)m_state.outbox->push({answer_line(id, result->result), std::nullopt});
        } else if (auto* failure = std::get_if<HookAnswer::Fail>(&answer.what)) {
            (void)m_state.outbox->push({failure_answer_line(id, failure->code, failure->message), std::nullopt});
        } else {
            push(AgentRequest{std::move(*message.method), std::move(*message.id), std::move(params)});
        }
    }

    void take_reply(Json const& id, AgentLine& message) {
        std::uint64_t key;
        if (id.is_number_unsigned()) key = id.get<std::uint64_t>();
        else if (id.is_number_integer() && id.get<std::int64_t>() >= 0) key = static_cast<std::uint64_t>(id.get<std::int64_t>());
        else return;  // texts, negative numbers and fractions match no request
        auto sink = m_state.pending->take(key);
        if (!sink) return;
        RpcReply reply = nullptr;
        if (message.error) reply = std::unexpected(RpcError(std::move(*message.error)));
        else if (message.result) reply = std::move(*message.result);
        flush();  // whatever the agent sent before its reply reaches the owner first
        (*sink)(std::move(reply));
    }

    void push(AgentMessage message) {
        if (m_batch.holds_lines()) flush();
        m_batch.add_read(std::move(message), std::exchange(m_line_bytes, 0));
    }

    void push_line(std::string_view line) {
        m_line_bytes = 0;  // counted in the batch's text
        if (!m_state.deliver) return;
        if (m_batch.holds_read()) flush();
        if (m_batch.line_capacity() - m_batch.line_size() < line.size() + 1) {
            // A large read's room is rounded up, so that a kept buffer fits the next one's lines too.
            std::size_t want = m_batch.line_size() + std::max(m_expected, line.size() + 1);
            if (want >= LineBufferPool::smallest_kept) want = (want + buffer_granule - 1) / buffer_granule * buffer_granule;
            m_batch.reserve_lines(want);
        }
        m_batch.add_line(line);
    }

    static constexpr std::size_t buffer_granule = std::size_t{64} * 1024;

    ReaderState& m_state;
    ToolCallTable m_tool_calls;
    std::shared_ptr<LineBufferPool> m_pool = std::make_shared<LineBufferPool>();
    AgentBatch m_batch{m_pool};
    std::size_t m_expected = 0;
    std::size_t m_line_bytes = 0;
    json::TextReader m_look{std::string_view(), agent_lone_surrogate};  // kept across lines, so looking allocates nothing
    LastTextPiece m_last_piece;
};

}  // namespace

void read_agent_messages(ReaderState state) {
    Reader reader(state);
    LineBuffer buffer;
    // An agent that writes faster than one read at a time then fills the pipe and blocks far less
    // often, and each wake-up carries more lines; a pipe that keeps its size reads as before.
    (void)::fcntl(state.output.get(), F_SETPIPE_SZ, static_cast<int>(agent_pipe_size));
    std::optional<std::string> fault;
    OutputEnd why = OutputEnd::Closed;
    int const fd = state.output.get();
    // Set while the rest of a line past the limit is dropped: the line was reported when it passed
    // the limit, so an agent that never ends it still shows why nothing more comes of it.
    bool skipping = false;
    // Routes the whole lines the buffer holds; false when one ends the output.
    auto const take_lines = [&] {
        for (;;) {
            auto line = buffer.next_line();
            if (!line) break;
            if (std::exchange(skipping, false)) continue;
            if (is_overlong(*line)) {
                reader.skipped(line->size());
                continue;
            }
            reader.set_line_bytes(line->size());
            if (!reader.take_line(*line)) return false;
        }
        if (skipping) {
            (void)buffer.drop_rest();
        } else if (buffer.rest().size() > agent_line_limit) {
            reader.skipped(buffer.drop_rest());
            skipping = true;
        }
        return true;
    };
    // Once the agent's process has ended, only what is buffered then is read: whatever else holds
    // the output open is not the agent.
    std::optional<std::size_t> left_after_end;
    for (;;) {
        if (state.gate && !wait_for_room(*state.gate, state.stop->fd())) break;
        if (!left_after_end) {
            auto ready = wait_readable(fd, state.stop->fd(), state.process_ended.get(), idle_release_ms);
            if (ready == Readiness::Idle) {
                reader.idle();
                ready = wait_readable(fd, state.stop->fd(), state.process_ended.get());
            }
            if (ready == Readiness::Stopped) break;
            if (ready == Readiness::Failed) {
                fault = std::system_category().message(errno);
                break;
            }
            if (ready == Readiness::ProcessEnded) left_after_end = buffered_bytes(fd);
        }
        std::size_t const want = left_after_end ? std::min(*left_after_end, agent_read_size) : agent_read_size;
        ssize_t n = want == 0 ? 0 : ::read(fd, buffer.room(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fault = std::system_category().message(errno);
            break;
        }
        if (n == 0) {
            auto const rest = buffer.rest();
            if (!skipping && !rest.empty()) {
                reader.set_line_bytes(rest.size());
                if (!reader.take_line(rest)) fault = "invalid UTF-8", why = OutputEnd::NotUtf8;
            }
            break;
        }
        if (left_after_end) *left_after_end -= std::min(*left_after_end, static_cast<std::size_t>(n));
        buffer.grew(static_cast<std::size_t>(n));
        reader.expect(buffer.rest().size());
        if (!take_lines()) {
            fault = "invalid UTF-8";
            why = OutputEnd::NotUtf8;
            break;
        }
        reader.flush();
    }
    reader.end(fault, why);
}

void copy_agent_output_to_log(platform::UniqueFd error, std::optional<std::string> log_path,
                              std::shared_ptr<StopSignal> stop) {
    // Without a log, or when it cannot be opened, the bytes are still drained so the agent never
    // blocks on a full pipe.
    platform::UniqueFd log;
    if (log_path) log.reset(::open(log_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    char bytes[8192];
    for (;;) {
        if (wait_readable(error.get(), stop->fd()) != Readiness::Data) break;
        ssize_t n = ::read(error.get(), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; log && at < n;) {
            ssize_t written = ::write(log.get(), bytes + at, static_cast<std::size_t>(n - at));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;  // a failed write is dropped; copying goes on
            at += written;
        }
    }
}

}  // namespace corvane::acp::detail
