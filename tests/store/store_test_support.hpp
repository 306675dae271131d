#pragma once
// Shared by the store's and the store writer's tests: a temporary data folder, file helpers, a
// file-operations seam that records and fails on demand, small records, and a child process for a
// call that might never return.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/session.hpp"
#include "model/store_records.hpp"
#include "model/transcript_entry.hpp"
#include "store/store_files.hpp"
#include "../support/temp_folder.hpp"

namespace corvane::testing_support {

namespace fs = std::filesystem;

using tests::TempFolder;

inline std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(fs::path const& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(fs::path const& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool any_name_contains(fs::path const& folder, std::string_view part) {
    for (auto const& name : names_in(folder))
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// The real file system, with calls recorded and any of them failing where a test says.
class FaultyFiles final : public StoreFiles {
public:
    std::function<bool(fs::path const&)> fail_write = [](fs::path const&) { return false; };
    std::function<bool(fs::path const&)> fail_rename = [](fs::path const&) { return false; };
    std::function<bool(fs::path const&)> fail_overwrite = [](fs::path const&) { return false; };
    std::function<bool(fs::path const&)> fail_link = [](fs::path const&) { return false; };
    // Called before each write, for tests that hold the writer busy; before each read, for tests
    // that hold a reader at its file.
    std::function<void(fs::path const&)> before_write = [](fs::path const&) {};
    std::function<void(fs::path const&)> before_read = [](fs::path const&) {};

    std::expected<std::string, std::error_code> read(fs::path const& path) override {
        before_read(path);
        return posix_store_files()->read(path);
    }
    std::expected<std::string, std::error_code> read_no_link(fs::path const& path) override {
        before_read(path);
        return posix_store_files()->read_no_link(path);
    }
    std::expected<void, std::error_code> write_synced(fs::path const& path, std::string_view bytes) override {
        before_write(path);
        if (fail_write(path)) {
            // A write that fails half-way leaves a partial file behind.
            (void)posix_store_files()->write_synced(path, bytes.substr(0, bytes.size() / 2));
            return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        }
        return posix_store_files()->write_synced(path, bytes);
    }
    std::expected<void, std::error_code> overwrite_synced(fs::path const& path, std::string_view bytes) override {
        if (fail_overwrite(path)) {
            // Half the new text over the old: the file holds neither.
            (void)posix_store_files()->overwrite_synced(path, bytes.substr(0, bytes.size() / 2));
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        return posix_store_files()->overwrite_synced(path, bytes);
    }
    std::expected<void, std::error_code> link(fs::path const& from, fs::path const& to) override {
        if (fail_link(to)) return std::unexpected(std::make_error_code(std::errc::too_many_links));
        return posix_store_files()->link(from, to);
    }
    std::expected<void, std::error_code> rename(fs::path const& from, fs::path const& to) override {
        if (fail_rename(to)) return std::unexpected(std::make_error_code(std::errc::permission_denied));
        auto renamed = posix_store_files()->rename(from, to);
        if (renamed) {
            std::lock_guard lock(m_mutex);
            m_renamed.push_back({to, read_file(to)});
        }
        return renamed;
    }
    std::expected<void, std::error_code> remove(fs::path const& path) override {
        return posix_store_files()->remove(path);
    }

    struct Renamed {
        fs::path target;
        std::string content;
    };
    // Every file put in place, in order, with what it held then.
    [[nodiscard]] std::vector<Renamed> renamed() const {
        std::lock_guard lock(m_mutex);
        return m_renamed;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Renamed> m_renamed;
};

inline Session make_session(std::string id) {
    Session session;
    session.id = std::move(id);
    session.project_id = "proj-1";
    session.first_prompt = "Fix the build";
    session.state_since = "2026-12-17T09:00:00.000Z";
    session.started_at = "2026-12-17T09:00:00.000Z";
    return session;
}

inline IndexedSession make_indexed(std::string id) {
    IndexedSession indexed;
    indexed.session = make_session(std::move(id));
    indexed.root = "/home/me/work";
    return indexed;
}

inline TranscriptEntry make_message(std::string id, Role role, std::string text,
                                    std::optional<Via> via = std::nullopt,
                                    std::string at = "2026-12-17T09:00:00.000Z") {
    TranscriptEntry::Message message;
    message.id = std::move(id);
    message.role = role;
    message.text = std::move(text);
    message.at = std::move(at);
    message.via = via;
    return TranscriptEntry{std::move(message)};
}

// Runs `call` in a child process, so that a read that never returns cannot take the test with it:
// whether the child came back within `limit` with its expectations met (one that did not come
// back is killed). The limit is far beyond what the call takes; only a call that blocks or never
// ends reaches it.
inline bool answers_in_child(std::function<void()> const& call,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Only the child's own failures count: a table's earlier cases may have failed in this test.
    auto const* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int const before = result->total_part_count();
    pid_t const pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        call();
        for (int i = before; i < result->total_part_count(); ++i)
            if (result->GetTestPartResult(i).failed()) std::_Exit(1);
        std::_Exit(0);
    }
    auto const deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return false;
}

}  // namespace corvane::testing_support
