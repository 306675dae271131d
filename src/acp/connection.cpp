/*
 * Moves outgoing lines from a shared queue to the agent's pipe on one thread, and keeps a sink for
 * each request under its id. A request enters the pending table first and the queue second;
 * whoever takes its sink out of the table, the reader or a failure path, is the one that calls it.
 * The threads share the queue, the table and the stop signal rather than the connection itself, so
 * they can outlive it. Teardown kills the process, sets the stopping flag, raises the signal and
 * only then joins.
 */
#include "acp/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <vector>
#include <system_error>

#include "acp/connection_internal.hpp"
#include "acp/protocol_line.hpp"
#include "util/guarded.hpp"

namespace corvane::acp {

namespace detail {

StopSignal::StopSignal() : m_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The waiting threads poll the descriptor but do not read the counter back, so one raise keeps it
// readable and a poll that starts later also returns at once.
void StopSignal::raise() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_event.get(), &one, sizeof one);
}

std::optional<std::string> Outbox::push(OutLine line) {
    {
        std::lock_guard lock(mutex);
        // The writer sets this text and empties the queue under the same lock, so a request is
        // either refused here or found in the queue the writer then fails.
        if (closed) return closed;
        queue.push_back(std::move(line));
    }
    wake.notify_one();
    return std::nullopt;
}

bool PendingReplies::insert(std::uint64_t id, ReplySink& sink) {
    std::lock_guard lock(mutex);
    // Checked under the lock that end() takes, so no sink can slip in after the final sweep and
    // wait forever. The caller's sink is not moved from on this path, and send_request relies on
    // that to call it itself.
    if (ended) return false;
    sinks.insert_or_assign(id, std::move(sink));
    return true;
}

// Finding and erasing under one lock gives the sink to a single taker: when a reply and a failed
// write race for the same id, the second gets nothing and the sink is not called twice.
std::optional<ReplySink> PendingReplies::take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = sinks.find(id);
    if (it == sinks.end()) return std::nullopt;
    ReplySink sink = std::move(it->second);
    sinks.erase(it);
    return sink;
}

std::vector<ReplySink> PendingReplies::end() {
    std::lock_guard lock(mutex);
    ended = true;
    // The sinks are handed out, not called here: one that sent another request would lock this
    // mutex again.
    std::vector<ReplySink> taken;
    taken.reserve(sinks.size());
    for (auto& [id, sink] : sinks) taken.push_back(std::move(sink));
    sinks.clear();
    return taken;
}

void fail_requests(PendingReplies& pending, std::vector<std::uint64_t> const& ids, std::string const& message) {
    // Ids whose sinks are already gone, answered or swept by end(), are passed over. Each sink
    // runs on the calling thread with the table's lock released.
    for (auto id : ids)
        if (auto sink = pending.take(id)) (*sink)(std::unexpected(RpcError::client(client_error_code, message)));
}

namespace {

enum class WriteEnd { Written, Failed, Stopped };

// Writes the whole line to a non-blocking descriptor, waiting for room without holding any lock.
WriteEnd write_whole(int fd, std::string_view bytes, int stop_fd, std::string& error) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // A pipe may take only part of a line: if 65536 of 100000 bytes went in, the next turn
            // writes the remaining 34464.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            error = "failed to write whole buffer";
            return WriteEnd::Failed;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // There is no time limit, so an agent that stops reading could hold the writer here
            // for good; the stop descriptor is what ends the wait at teardown.
            pollfd waits[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
                error = std::system_category().message(errno);
                return WriteEnd::Failed;
            }
            // Stopping wins even if room has come too, and the rest of a half-written line is
            // dropped. After an interrupted poll both results are zero, and the write is simply
            // tried again.
            if (waits[1].revents != 0) return WriteEnd::Stopped;
            continue;
        }
        // Kept before the signal calls below, which may overwrite errno.
        int code = errno;
        if (code == EPIPE) {
            // Take the SIGPIPE this write raised (it is blocked on this thread).
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            // A zero wait makes this a check: if no signal is pending, the call returns at once
            // instead of blocking.
            timespec zero{};
            ::sigtimedwait(&pipe_only, nullptr, &zero);
        }
        error = std::system_category().message(code);
        return WriteEnd::Failed;
    }
    return WriteEnd::Written;
}

void run_writer(std::shared_ptr<Outbox> outbox, std::shared_ptr<PendingReplies> pending,
                platform::UniqueFd input, std::shared_ptr<StopSignal> stop) {
    // A closed pipe must come back as EPIPE, not kill the program.
    sigset_t pipe_only;
    // The mask applies to this thread alone, and the signal of a failed pipe write goes to the
    // thread that wrote, so the rest of the program keeps its own handling.
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);

    for (;;) {
        OutLine line;
        {
            std::unique_lock lock(outbox->mutex);
            outbox->wake.wait(lock, [&] { return outbox->stopping || !outbox->queue.empty(); });
            // Stopping comes before queued lines: they are dropped unwritten, and their requests
            // are left to the reader's final sweep of the pending table.
            if (outbox->stopping) return;
            line = std::move(outbox->queue.front());
            outbox->queue.pop_front();
        }
        std::string error;
        auto end = write_whole(input.get(), line.bytes, stop->fd(), error);
        if (end == WriteEnd::Written) continue;
        if (end == WriteEnd::Stopped) error = "connection closed";

        // The pipe is closed: later writes fail at once, and every request not yet written fails now.
        std::vector<std::uint64_t> failed;
        // The current line has already left the queue, so its id is added by hand. If request 7
        // fails while request 8, a notification and request 9 are queued, the list becomes 7, 8,
        // 9.
        if (line.request_id) failed.push_back(*line.request_id);
        {
            std::lock_guard lock(outbox->mutex);
            outbox->closed = error;
            for (auto& queued : outbox->queue)
                if (queued.request_id) failed.push_back(*queued.request_id);
            outbox->queue.clear();
        }
        // The agent's input closes before any sink runs, and the queue's lock is free by then,
        // since a sink may send again.
        input.reset();
        fail_requests(*pending, failed, error);
        return;
    }
}

// Joins the threads a connection could not join itself. The last owner may let the connection go
// on one of its own threads (inside a sink or a delivery): that thread cannot join itself, so it is
// handed here and finishes on its own, holding only shared state; this joiner joins it once it
// has ended, and at the program's exit whatever is left.
class LateJoiner {
public:
    static LateJoiner& instance() {
        // Made on first use, so the joiner's thread does not exist until some thread has to be
        // handed over.
        static LateJoiner joiner;
        return joiner;
    }

    void hand_over(std::thread thread) {
        m_handed.with_locked([&](Handed& handed) { handed.threads.push_back(std::move(thread)); });
        m_wake.notify_one();
    }

    ~LateJoiner() {
        m_handed.with_locked([](Handed& handed) { handed.stopping = true; });
        m_wake.notify_one();
        if (m_joiner.joinable()) m_joiner.join();
    }

private:
    struct Handed {
        std::vector<std::thread> threads;
        bool stopping = false;
    };

    LateJoiner() : m_joiner([this] { run(); }) {}

    void run() {
        for (;;) {
            std::vector<std::thread> threads;
            bool stopping = false;
            m_handed.wait(m_wake, [](Handed const& handed) { return handed.stopping || !handed.threads.empty(); },
                          [&](Handed& handed) {
                              threads = std::move(handed.threads);
                              // The wait condition tests for emptiness, so the moved-from vector
                              // is put into a known state.
                              handed.threads.clear();
                              stopping = handed.stopping;
                          });
            for (auto& thread : threads) thread.join();
            // Tested after the joins, so threads taken in the same turn as the flag are still
            // joined; destroying a joinable std::thread would terminate the program.
            if (stopping) return;
        }
    }

    Guarded<Handed> m_handed;
    std::condition_variable m_wake;
    // Declared last because its thread starts during construction and uses the two members above
    // at once.
    std::thread m_joiner;
};

void join_or_hand_over(std::thread& thread) {
    // A thread that was never started ends here: the copier when there is no error stream, or
    // those after the one that failed in start().
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) LateJoiner::instance().hand_over(std::move(thread));
    else thread.join();
}

}  // namespace
}  // namespace detail

struct AcpConnection::Private {
    std::shared_ptr<AgentProcess> process;
};

AcpConnection::AcpConnection(Private p)
    : m_outbox(std::make_shared<detail::Outbox>()),
      m_pending(std::make_shared<detail::PendingReplies>()),
      m_stop(std::make_shared<detail::StopSignal>()),
      m_process(std::move(p.process)) {}

std::expected<std::shared_ptr<AcpConnection>, platform::SysError> AcpConnection::start(ConnectionSetup setup) {
    std::shared_ptr<AcpConnection> connection(new AcpConnection(Private{std::move(setup.process)}));
    auto& c = *connection;
    try {
        c.m_writer = std::thread(detail::run_writer, c.m_outbox, c.m_pending, std::move(setup.streams.input), c.m_stop);
        // The process becomes a weak pointer in this state, so a reader that runs on after the
        // connection is gone does not keep the process handle alive.
        detail::ReaderState reader{std::move(setup.streams.output), std::move(setup.streams.ended), c.m_pending, c.m_outbox, c.m_stop,
                                   c.m_process, std::move(setup.hook), std::move(setup.deliver),
                                   std::move(setup.gate)};
        c.m_reader = std::thread(detail::read_agent_messages, std::move(reader));
        if (setup.streams.error) {
            std::optional<std::string> log_path;
            if (setup.log_path) log_path = setup.log_path->string();
            c.m_copier = std::thread(detail::copy_agent_output_to_log, std::move(setup.streams.error),
                                     std::move(log_path), c.m_stop);
        }
    } catch (std::system_error const& error) {
        // The threads that did start are stopped and joined, and the agent's process stopped, as the
        // half-made connection goes here.
        return std::unexpected(platform::SysError::from_code("start a connection thread", error.code().value()));
    }
    return connection;
}

AcpConnection::~AcpConnection() {
    kill();
    {
        // Without the lock, the writer could find the flag unset, miss the notification and then
        // sleep with nobody left to wake it.
        std::lock_guard lock(m_outbox->mutex);
        m_outbox->stopping = true;
    }
    m_outbox->wake.notify_all();
    // The condition variable reaches a writer waiting for lines; this reaches the threads waiting
    // in poll, including a writer waiting for room in the pipe.
    m_stop->raise();
    detail::join_or_hand_over(m_writer);
    detail::join_or_hand_over(m_reader);
    detail::join_or_hand_over(m_copier);
}

void AcpConnection::send_request(std::string_view method, Json params, ReplySink sink) {
    // Relaxed order is enough because only uniqueness matters: two callers may queue id 6 before
    // id 5.
    std::uint64_t id = m_next_id.fetch_add(1, std::memory_order_relaxed);
    // The entry is in place before the line is queued, so a reply can never arrive before it.
    if (!m_pending->insert(id, sink)) {
        sink(std::unexpected(RpcError::client(client_error_code, agent_exited_message)));
        return;
    }
    // The table owns the sink by now, so a refused line is failed through it; if the reader's
    // sweep came first, nothing is called a second time.
    if (auto closed = m_outbox->push({request_line(id, method, params), id}))
        detail::fail_requests(*m_pending, {id}, *closed);
}

ReplyReceiver<RpcReply> AcpConnection::request(std::string_view method, Json params) {
    auto [reply, receiver] = oneshot<RpcReply>();
    // A reply whose waiter has given up is dropped by the one-shot sender.
    send_request(method, std::move(params),
                 [reply = std::move(reply)](RpcReply value) mutable { reply.send(std::move(value)); });
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(receiver);
}

std::expected<void, SendError> AcpConnection::notify(std::string_view method, Json params) {
    // With no request id, a write that fails later is not reported to this caller: success means
    // queued, not written.
    if (auto closed = m_outbox->push({notification_line(method, params), std::nullopt}))
        return std::unexpected(SendError{*closed});
    return {};
}

std::expected<void, SendError> AcpConnection::respond(Json const& id, Json result) {
    if (auto closed = m_outbox->push({answer_line(id, result), std::nullopt}))
        return std::unexpected(SendError{*closed});
    return {};
}

std::expected<void, SendError> AcpConnection::respond_error(Json const& id, std::int64_t code,
                                                            std::string_view message) {
    if (auto closed = m_outbox->push({failure_answer_line(id, code, message), std::nullopt}))
        return std::unexpected(SendError{*closed});
    return {};
}

void AcpConnection::kill() {
    if (m_process) m_process->kill();
}

bool AcpConnection::output_ended() const {
    // Only a snapshot: the output may end right after this returns false, so send_request depends
    // on its own check in insert().
    std::lock_guard lock(m_pending->mutex);
    return m_pending->ended;
}

void stop_agent_on_thread(std::shared_ptr<AcpConnection> connection) {
    connection->kill();
    // If this was the last owner, the destructor's joins run here, on the thread meant to wait for
    // them.
    connection.reset();
}

std::optional<pid_t> AcpConnection::pid() const {
    if (!m_process) return std::nullopt;
    return m_process->pid();
}

}  // namespace corvane::acp
