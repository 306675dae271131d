#pragma once
// The supervisor's start and end: the restore that turns the stored sessions into live slots
// (repairing what an earlier run left half done), and the start of the store writer they are
// written through; and the exit step, `shut_down`.
//
//   auto running = start_supervisor({.host = host, .site = site, .data_folder = data});
//   ...the windows run; the start-up threads bring back the sessions whose remote control was on...
//   shut_down(*running.supervisor);   // every session written once more, every agent stopped
//
// The restore runs on the setup thread before any command can reach the supervisor; nothing it
// changes is published to the windows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "store/store_files.hpp"
#include "supervisor/store_writer.hpp"
#include "supervisor/supervisor.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/single_flight.hpp"

namespace corvane {

// The error entry a session gets when the program stopped while it worked.
inline constexpr std::string_view quit_while_working_text = "Corvane quit while this session was working.";

struct StartOptions {
    SupervisorHost& host;
    std::string site;
    // The application's data folder; the store is its folder "sessions".
    std::filesystem::path data_folder;
    std::string client_version{};
    std::string remote_control_prefix{};
    std::shared_ptr<StoreFiles> files = posix_store_files();
    Clock& clock = real_clock();
    std::optional<Environment> environment{};
    // Where the store writes go. Absent: a store writer over the store is started for them.
    std::optional<Sender<StoreWrite>> store_writes{};
    // As the supervisor's own options: the login shell's PATH and the adapter programs' folder.
    PathSource path_source{};
    std::optional<std::filesystem::path> program_dir{};
    // `start_supervisor` starts its start-up threads (the runner status, the git pass over archived
    // and idle sessions, and the resume pass);
    // off for a caller that wants the restored state alone.
    bool start_up_threads = true;
    // The sessions are read on a thread of the supervisor's own, beside whatever the caller does
    // next (the window's start): the supervisor is handed out at once, and every lock of its state
    // waits until the restored sessions are in the table. Off: they are in it on return.
    bool restore_beside = false;
    // With `restore_beside`: the restore waits for the word of `RunningSupervisor::restore_start`
    // (or the supervisor's stop) before it reads anything, so that the caller's own start (the
    // windows') has the processor and the memory map to itself first.
    bool restore_when_told = false;
    // Makes the side chats' link, installed right after the supervisor's own hooks, before any
    // session runs; none: the supervisor runs without side chats.
    std::function<std::shared_ptr<SideChatLink>(Supervisor&)> side_chats{};
    // Installs the dispatch hooks of the layers above the supervisor (the take-back after an
    // interruption), right after the supervisor's own, before any session runs.
    std::function<void(Supervisor&)> install_hooks{};
};

// The word a restore beside the caller waits for (`restore_when_told`). Only the first `begin`
// counts.
class RestoreStart {
public:
    void begin() { m_begun.notify(); }
    // Until `begin`, or until `stop` is set: a supervisor that stops first still restores, since
    // its exit writes every session.
    void wait(Clock& clock, std::stop_token const& stop) const {
        (void)m_begun.wait(EndSignal::Ticket{0}, clock, std::nullopt, stop);
    }

private:
    EndSignal m_begun;
};

struct RunningSupervisor {
    // Absent when the caller gave its own queue. Declared first, so it goes last: what is still
    // queued when the run ends is written before its thread is joined.
    std::unique_ptr<StoreWriter> store_writer;
    std::shared_ptr<Supervisor> supervisor;
    // With `restore_when_told`, the word that lets the restore begin; else none.
    std::shared_ptr<RestoreStart> restore_start;
};

// Opens the store, starts the store writer, reads every stored record and turns each indexed
// session into a slot, then queues the session index once (beside the caller with
// `restore_beside`).
[[nodiscard]] RunningSupervisor restore_sessions(StartOptions options);

// The restore, for the application's setup, then its start-up threads on the supervisor's own
// thread set (joined when the supervisor goes): the runner status, worked out once and dropped,
// and the resume pass.
[[nodiscard]] RunningSupervisor start_supervisor(StartOptions options);

// Brings back, one after another, every session that is not archived, has no process and is not
// starting, and whose remote control is turning on: after a restart of the program, those whose
// remote control was on. Stops between sessions once `stop` is set.
void resume_pass(Supervisor& supervisor, std::stop_token const& stop = {});

// How long the exit waits for the supervisor's threads to end once asked, for the store writer's
// confirmation and for the logins' pending writes.
inline constexpr std::chrono::seconds worker_end_limit{5};
struct ShutDownLimits {
    std::chrono::milliseconds workers = worker_end_limit;
    std::chrono::milliseconds flush = flush_wait_limit;
    std::chrono::milliseconds logins = std::chrono::seconds(10);
};

// Once, when the windows are gone: the supervisor's threads are asked to stop and new ones
// refused, its timers stopped, agents still being brought up killed, and its threads get
// `limits.workers` to end (a start cut short is recorded as failed); then every runner is taken
// out (what it still sends is ignored), the index and every transcript are queued, the store
// writer gets `limits.flush` to confirm them (a line on standard error when it does not, or when a
// write failed), every agent process is stopped on a thread of its own, and the logins get
// `limits.logins`.
void shut_down(Supervisor& supervisor, ShutDownLimits limits = {});

}  // namespace corvane
