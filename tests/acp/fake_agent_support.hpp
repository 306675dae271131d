#pragma once
// Starting the scripted fake agent (tests/tools/fake_agent) behind a real connection.

#include <dirent.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acp/connection.hpp"
#include "acp_test_support.hpp"
#include "../platform/process/process_probe.hpp"
#include "../support/eventually.hpp"

namespace corvane::acp::testing {

struct FakeAgent {
    TempDir dir;
    std::filesystem::path script;
    std::filesystem::path received;     // every line the agent got
    std::filesystem::path adapter_log;  // its error output
    Delivered delivered;
    std::shared_ptr<AcpConnection> connection;

    // Starts the agent on `script_text`; `wrapper` runs before it (a shell or node that starts the
    // agent as its own child).
    explicit FakeAgent(std::string const& script_text, std::vector<std::string> wrapper = {},
                       AgentRequestHook hook = {}) {
        script = dir.write("script.jsonl", script_text);
        received = dir.path() / "received.log";
        adapter_log = dir.path() / "logs" / "adapter.log";
        std::filesystem::create_directories(adapter_log.parent_path());

        platform::SpawnRequest request;
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {FAKE_AGENT_PATH, script.string(), received.string()});
        request.program = argv.front();
        request.args.assign(argv.begin() + 1, argv.end());
        request.environment = platform::current_environment();
        auto started = AgentProcess::spawn(std::move(request));
        if (!started) {
            ADD_FAILURE() << "spawn failed: " << started.error().message();
            return;
        }
        ConnectionSetup setup;
        setup.streams = std::move(started->streams);
        setup.process = started->process;
        setup.deliver = delivered.sink();
        setup.hook = std::move(hook);
        setup.log_path = adapter_log;
        connection = AcpConnection::start(std::move(setup)).value();
    }
};

// Live (not zombie) processes whose process group is `group`.
inline std::vector<pid_t> live_processes_of_group(pid_t group) {
    std::vector<pid_t> live;
    DIR* proc = ::opendir("/proc");
    if (!proc) return live;
    while (auto* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string const text = corvane::testing::proc_stat_text(static_cast<pid_t>(pid));
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') live.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return live;
}

// A killed process leaves /proc a moment after the signal; wait (with a hang guard) until the
// group has no live process, and give what is left.
inline std::vector<pid_t> live_processes_after_stop(pid_t group) {
    std::vector<pid_t> live;
    (void)tests::eventually(
        [&] {
            live = live_processes_of_group(group);
            return live.empty();
        },
        hang_guard, std::chrono::milliseconds(10));
    return live;
}

inline bool is_live_process(pid_t pid) {
    std::string const text = corvane::testing::proc_stat_text(pid);
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char const state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// Waits (with the hang guard) until none of `pids` runs (a zombie counts as ended); gives those
// still running.
inline std::vector<pid_t> processes_still_running(std::vector<pid_t> const& pids) {
    std::vector<pid_t> left = pids;
    (void)tests::eventually(
        [&] {
            std::erase_if(left, [](pid_t pid) { return !is_live_process(pid); });
            return left.empty();
        },
        hang_guard, std::chrono::milliseconds(10));
    return left;
}

inline std::optional<std::string> find_node() {
    for (char const* path : {"/usr/bin/node", "/usr/local/bin/node"})
        if (::access(path, X_OK) == 0) return std::string(path);
    return std::nullopt;
}

}  // namespace corvane::acp::testing
