#pragma once
// A supervisor whose agents' programs are short scripts in a temporary "bin" folder, the only
// folder on its PATH, with the adapter programs beside the application in that folder too.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "supervisor_test_support.hpp"
#include "../support/eventually.hpp"

namespace corvane::testing_support {

inline void write_text(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline void write_script(std::filesystem::path const& path, std::string const& body) {
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

inline std::size_t count_lines(std::filesystem::path const& path, std::string const& needle) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

// Polls until the condition holds; false after the deadline.
using tests::eventually;

class ReadinessFixture {
public:
    TempFolder data;
    std::filesystem::path bin = data.path() / "bin";
    std::filesystem::path home = data.path() / "home";
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 56)};
    RecordingHost host;
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends = channel<StoreWrite>();
    // The store's file operations, which a test may hold or fail.
    std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
    std::shared_ptr<Supervisor> supervisor;

    explicit ReadinessFixture(std::optional<std::string> fresh_path = std::nullopt,
                              std::chrono::nanoseconds rest_after = default_rest_after,
                              std::shared_ptr<KeyValueStore> keychain = nullptr) {
        host.keychain = std::move(keychain);
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(home);
        auto options = test_supervisor_options(host, data.path() / "store", data.path(), ends.first, clock);
        options.store = SessionStore::open(data.path() / "store", files);
        options.environment = Environment{{"PATH", bin.string()}, {"HOME", home.string()}};
        options.path_source = [fresh_path] { return fresh_path; };
        options.program_dir = bin;
        options.rest_after = rest_after;
        supervisor = Supervisor::create(std::move(options));
    }
    ~ReadinessFixture() { supervisor.reset(); }

    // A program that plays the fake agent's script, each process appending what it receives to `log`.
    void fake_agent_program(std::string const& name, std::string const& script, std::filesystem::path const& log) {
        auto const script_path = data.path() / (name + ".jsonl");
        write_text(script_path, script);
        write_script(bin / name, "exec '" + std::string(FAKE_AGENT_PATH) + "' '" + script_path.string() + "' '" +
                                     log.string() + "'\n");
    }

    std::size_t runner_events() {
        std::size_t count = 0;
        for (auto const& event : host.take_events())
            if (std::holds_alternative<SessionEvent::Runner>(event)) ++count;
        return count;
    }
};

}  // namespace corvane::testing_support
