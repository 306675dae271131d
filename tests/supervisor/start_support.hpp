#pragma once
// A supervisor whose Claude Code is the scripted fake agent (its adapter program a launcher in the
// fixture's "bin" folder), with a project "p1" of one git repository whose sessions work in copies.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_runner.hpp"
#include "json/json.hpp"
#include "readiness_support.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/start/session_start.hpp"
#include "transcript/rebuild.hpp"

namespace corvane::testing_support {

using namespace std::chrono_literals;

// A supervisor whose Claude Code is the fake agent, and a project with one git repository.
struct StartFixture : ReadinessFixture {
    std::filesystem::path log = data.path() / "agent.log";
    std::filesystem::path project = data.path() / "project";
    std::filesystem::path repository = project / "web";

    explicit StartFixture(std::chrono::nanoseconds rest_after = default_rest_after)
        : ReadinessFixture(std::nullopt, rest_after) {
        supervisor->install_dispatch_hooks([](DispatchHooks& hooks) { hooks = {}; });
        install_restart_hooks(*supervisor);
        write_script(bin / "claude", "echo '2.1.400 (Claude Code)'\n");
        std::filesystem::create_directories(repository);
        Environment const environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()},
                                      {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
                                      {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"}};
        for (std::vector<std::string> const& args :
             {std::vector<std::string>{"init", "-q", "-b", "main"}, {"commit", "-q", "--allow-empty", "-m", "first"}})
            EXPECT_TRUE(run_git(repository, environment, args, 30s));
        // git itself must be found by the supervisor's own runs.
        supervisor->set_environment(Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", home.string()}});
        // The service's server answered for the agent a moment ago: no probe runner before the start.
        auto const entry = corvane_server_entry(*supervisor, AgentId::ClaudeCode, {}, std::nullopt).first;
        auto state = supervisor->lock();
        state->corvane_checks.insert_or_assign({AgentId::ClaudeCode, json::dump(entry)},
                                               StoredCorvaneCheck{CorvaneCheck::Connected{}, clock.now()});
        state->agents.remote_control = false;
        state->workspaces.push_back(WorkspaceRecord{
            .project_id = "p1",
            .folder = project,
            .repositories = {RepositoryRecord{.id = "r1", .name = "web", .path = repository}},
            .sessions_in = SessionsIn::Copy,
        });
    }

    StartSession request(std::string prompt) {
        StartSession request;
        request.project_id = "p1";
        request.project_name = "Shop";
        request.prompt = std::move(prompt);
        request.agent = AgentId::ClaudeCode;
        return request;
    }

    void add_session(Session session) {
        auto live = rebuild_from_transcript(session, {}, {}, clock);
        auto state = supervisor->lock();
        (void)supervisor->insert_session(*state, session.id,
                                         supervisor->new_slot(std::move(live), project, data.path() / "images"));
    }

    template <class F>
    auto with_slot(std::string const& id, F&& f) {
        auto state = supervisor->lock();
        SessionSlot* slot = find_slot(*state, id);
        EXPECT_NE(slot, nullptr);
        return f(*slot);
    }

    // A Claude Code session whose conversation "a-1" was opened in the repository before and that
    // has no process now: what a bring-back restarts.
    void add_opened_session(std::string const& id, std::string const& started_at) {
        Session session = testing_support::session_record(id, "p1", started_at);
        session.agent = AgentId::ClaudeCode;
        add_session(session);
        with_slot(id, [&](SessionSlot& slot) {
            slot.acp_id = "a-1";
            slot.cwd = repository;
            slot.working_folder = repository;
        });
    }

    std::string agent_text(std::string const& id) {
        return with_slot(id, [](SessionSlot& slot) {
            std::string text;
            for (auto const& entry : slot.live.entries)
                if (auto const* message = std::get_if<entry::Message>(&entry); message && message->role == Role::Claude)
                    text += message->text;
            return text;
        });
    }
};

}  // namespace corvane::testing_support
