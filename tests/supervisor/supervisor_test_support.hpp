#pragma once
// Shared by the supervisor's tests: a host that records what is published and answers dialogs
// from a script, and a supervisor over a store in a temporary folder whose store writes the test
// reads from its own channel, on a manual clock.

#include <functional>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../store/store_test_support.hpp"
#include "supervisor/host.hpp"
#include "supervisor/inbox.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/rebuild.hpp"

namespace corvane::testing_support {

// A keychain that keeps its values in memory only.
class MemoryStore final : public KeyValueStore {
public:
    std::expected<std::optional<std::string>, std::string> get(std::string_view key) const override {
        std::lock_guard lock(m_mutex);
        auto const found = m_values.find(std::string(key));
        if (found == m_values.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    void put(std::string key, std::string value) override {
        std::lock_guard lock(m_mutex);
        m_values.insert_or_assign(std::move(key), std::move(value));
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
};

class RecordingHost final : public SupervisorHost {
public:
    void publish_session_event(SessionEvent event) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::optional<std::string> choose_folder(std::string const&) override { return next_answer(); }
    std::optional<std::string> ask_with_buttons(std::string const& title, std::string const& message,
                                                std::vector<std::string> const& buttons) override {
        std::function<void()> during;
        {
            std::lock_guard lock(m_mutex);
            m_dialogs.push_back(Dialog{title, message, buttons});
            during = m_during_dialog;
        }
        if (during) during();
        return next_answer();
    }
    // Records each target; answers the scripted failure (none: opened).
    std::optional<std::string> open_target(std::string const& target) override {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(target);
        return m_open_failure;
    }
    void close_on_screen_ask() override {
        std::lock_guard lock(m_mutex);
        ++m_closed_asks;
    }
    std::optional<std::vector<std::string>> run_look(std::string const& page,
                                                     std::vector<std::uint32_t> const& widths) override {
        return look ? look(page, widths) : std::nullopt;
    }
    std::shared_ptr<KeyValueStore> open_keychain() override {
        return keychain ? keychain : std::make_shared<MemoryStore>();
    }
    // Given to the supervisor at its start when set; else a keychain in memory.
    std::shared_ptr<KeyValueStore> keychain;

    [[nodiscard]] std::vector<std::string> opened() {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    void fail_opens(std::optional<std::string> text) {
        std::lock_guard lock(m_mutex);
        m_open_failure = std::move(text);
    }

    // What `run_look` answers; none: the look did not run.
    std::function<std::optional<std::vector<std::string>>(std::string const&, std::vector<std::uint32_t> const&)> look;

    // Dialogs take these answers in order; none left answers nothing.
    void script(std::vector<std::optional<std::string>> answers) {
        std::lock_guard lock(m_mutex);
        m_answers.assign(answers.begin(), answers.end());
    }
    // What each dialog showed, in order.
    struct Dialog {
        std::string title;
        std::string message;
        std::vector<std::string> buttons;
    };
    [[nodiscard]] std::vector<Dialog> dialogs() {
        std::lock_guard lock(m_mutex);
        return m_dialogs;
    }
    // Runs while a dialog is open, before it is answered.
    void during_dialog(std::function<void()> during) {
        std::lock_guard lock(m_mutex);
        m_during_dialog = std::move(during);
    }
    [[nodiscard]] std::size_t closed_asks() {
        std::lock_guard lock(m_mutex);
        return m_closed_asks;
    }
    [[nodiscard]] std::vector<SessionEvent> take_events() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    std::optional<std::string> next_answer() {
        std::lock_guard lock(m_mutex);
        if (m_answers.empty()) return std::nullopt;
        auto answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer;
    }

    std::mutex m_mutex;
    std::vector<SessionEvent> m_events;
    std::deque<std::optional<std::string>> m_answers;
    std::size_t m_closed_asks = 0;
    std::vector<std::string> m_opened;
    std::optional<std::string> m_open_failure;
    std::vector<Dialog> m_dialogs;
    std::function<void()> m_during_dialog;
};

// Every store write sent so far.
inline std::vector<StoreWrite> drain(Receiver<StoreWrite>& writes) {
    std::vector<StoreWrite> sent;
    while (auto write = writes.try_recv()) sent.push_back(std::move(*write));
    return sent;
}

template <typename W>
std::vector<W> only(std::vector<StoreWrite> const& writes) {
    std::vector<W> picked;
    for (auto const& write : writes)
        if (auto const* w = std::get_if<W>(&write)) picked.push_back(*w);
    return picked;
}

inline Session session_record(std::string id, std::string project, std::string started_at) {
    Session session;
    session.id = std::move(id);
    session.project_id = std::move(project);
    session.started_at = std::move(started_at);
    session.state = SessionState::Finished;
    session.state_since = session.started_at;
    return session;
}

// What every test supervisor shares: the recording host, a store and the end its writes are sent
// to, the test site, program version and remote-control prefix, and the test's clock.
inline SupervisorOptions test_supervisor_options(RecordingHost& host, std::filesystem::path const& store_folder,
                                                 std::filesystem::path const& data_folder, Sender<StoreWrite> writes,
                                                 Clock& clock) {
    return SupervisorOptions{
        .host = host,
        .store = SessionStore::open(store_folder),
        .store_writes = std::move(writes),
        .site = "https://corvane.test",
        .client_version = "9.8.7",
        .remote_control_prefix = "https://remote.test/",
        .data_folder = data_folder,
        .clock = clock,
    };
}

class SupervisorFixture {
public:
    TempFolder data;
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 56)};
    RecordingHost host;
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends = channel<StoreWrite>();
    Receiver<StoreWrite>& writes = ends.second;
    std::shared_ptr<Supervisor> supervisor;

    explicit SupervisorFixture(std::optional<Environment> environment = Environment{},
                               std::chrono::nanoseconds rest_after = default_rest_after) {
        auto options = test_supervisor_options(host, data.path(), data.path(), ends.first, clock);
        options.store_write_interval = std::chrono::seconds(2);
        options.environment = std::move(environment);
        options.rest_after = rest_after;
        supervisor = Supervisor::create(std::move(options));
    }

    // Adds a session the way a start or the restore does.
    SessionSlot& add(Session session, std::vector<TranscriptEntry> entries = {}) {
        auto live = rebuild_from_transcript(session, std::move(entries), {}, clock);
        auto state = supervisor->lock();
        return supervisor->insert_session(*state, session.id,
                                          supervisor->new_slot(std::move(live), data.path() / session.id,
                                                               data.path() / "sessions" / "images"));
    }
};

// The next inbox message, or nothing after the hang guard.
inline std::optional<InboxMessage> next_message(Receiver<InboxMessage>& inbox) {
    std::stop_source stop;
    std::jthread guard([&stop](std::stop_token own) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        if (!woken.wait_for(lock, own, std::chrono::seconds(20), [] { return false; }) && !own.stop_requested()) stop.request_stop();
    });
    return inbox.recv(stop.get_token());
}

}  // namespace corvane::testing_support
