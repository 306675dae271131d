#pragma once
// The agents' programs the MCP operations' tests run: shell scripts in the fixture's "bin" folder
// that answer the readiness probes and play a given body for their MCP commands, logging their
// arguments, working folder and process id to files the test reads.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "readiness_support.hpp"
#include "agents/agent_adapter.hpp"

namespace corvane::testing_support {

// What an agent program's MCP command left behind.
struct McpRun {
    std::filesystem::path args;    // its arguments, one line
    std::filesystem::path folder;  // its working folder
    std::filesystem::path pid;     // its process id (its process group's too)
    std::filesystem::path stop;    // made by the test to end a body that waits for it

    explicit McpRun(std::filesystem::path const& base)
        : args(base / "mcp-args"), folder(base / "mcp-folder"), pid(base / "mcp-pid"), stop(base / "mcp-stop") {}

    // Logs, then runs `body`.
    [[nodiscard]] std::string script(std::string const& body) const {
        return "echo \"$*\" > '" + args.string() + "'\npwd > '" + folder.string() + "'\necho $$ > '" + pid.string() +
               "'\n" + body;
    }
    // Waits until the test makes the stop file.
    [[nodiscard]] std::string wait_for_stop() const {
        return "while [ ! -e '" + stop.string() + "' ]; do /bin/sleep 0.05; done\n";
    }

    [[nodiscard]] std::string logged_args() const { return first_line(args); }
    [[nodiscard]] std::string logged_folder() const { return first_line(folder); }
    [[nodiscard]] pid_t logged_pid() const {
        auto const text = first_line(pid);
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    void end() const { write_text(stop, ""); }

    static std::string first_line(std::filesystem::path const& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    }
};

// An agent's program that passes the readiness probe (with its protocol adapter beside it where it
// has one) and runs `mcp_body` for its "mcp" commands.
inline void agent_program(ReadinessFixture& f, AgentId agent, std::string const& mcp_body,
                          std::string const& version = {}) {
    auto const& adapter = adapter_for(agent);
    std::string version_line;
    switch (agent) {
        case AgentId::ClaudeCode: version_line = version.empty() ? "2.1.400 (Claude Code)" : version; break;
        case AgentId::Codex: version_line = version.empty() ? "codex-cli 0.160.0" : version; break;
        case AgentId::Opencode: version_line = version.empty() ? "1.20.0" : version; break;
        case AgentId::Copilot: version_line = version.empty() ? "GitHub Copilot CLI 1.0.10" : version; break;
        case AgentId::Kiro: version_line = version.empty() ? "kiro-cli 3.9.0" : version; break;
    }
    write_script(f.bin / std::string(adapter.program_name()),
                 "case \"$1\" in\n"
                 "  --version) echo '" + version_line + "' ;;\n"
                 "  mcp)\n" + mcp_body + "\n  ;;\n"
                 "esac\n");
    if (auto const runner = adapter.adapter_command()) write_script(f.bin / std::string(*runner), "exit 0\n");
}

// The agent's readiness as its last check left it: not ready, for this reason.
inline void set_reason(ReadinessFixture& f, AgentId agent, NotReady reason) {
    AgentStatus status;
    status.id = agent;
    status.name = std::string(adapter_for(agent).display_name());
    status.reason = std::move(reason);
    f.supervisor->lock()->agent_table.insert_or_assign(agent, AgentTableEntry{f.clock.now(), std::move(status)});
}

}  // namespace corvane::testing_support
