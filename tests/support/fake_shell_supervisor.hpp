#pragma once
// A stand-in for the session supervisor as the shell's periphery sees it; each answer is a field a
// test sets:
//   tests::FakeShellSupervisor supervisor;
//   tests::FakeShellSupervisor counting({2, 0});        // two sessions work, then none
//   supervisor.windows["s2"] = {"window-b", "main"};

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/notices/shell_supervisor.hpp"

namespace corvane::tests {

class FakeShellSupervisor final : public shell::ShellSupervisor {
public:
    explicit FakeShellSupervisor(std::deque<std::size_t> working_counts = {0}) : working(std::move(working_counts)) {}

    // Each call takes the next count; the last one stays.
    std::deque<std::size_t> working;
    std::function<std::optional<shell::AskNotice>(std::string const&)> notice =
        [](std::string const&) -> std::optional<shell::AskNotice> { return std::nullopt; };
    std::map<std::string, std::vector<std::string>> windows;  // session id -> labels; none for others
    std::optional<shell::SessionRoute> route;                 // the same for every session
    std::vector<std::pair<std::string, std::string>> waiting;
    int waiting_asked = 0;  // how often `waiting_sessions` was called

    std::size_t working_count() override {
        auto const n = working.front();
        if (working.size() > 1) working.pop_front();
        return n;
    }
    std::optional<shell::AskNotice> ask_notice(std::string const& session_id) override { return notice(session_id); }
    std::vector<std::string> windows_for_session(std::string const& session_id) override {
        auto const found = windows.find(session_id);
        return found == windows.end() ? std::vector<std::string>{} : found->second;
    }
    std::optional<shell::SessionRoute> session_route(std::string const&) override { return route; }
    std::vector<std::pair<std::string, std::string>> waiting_sessions() override {
        ++waiting_asked;
        return waiting;
    }
};

}  // namespace corvane::tests
