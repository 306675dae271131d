/*
 * Checks the questions the supervisor answers from its shared state, and the small rules for
 * choosing agents, accounts, statuses and error texts. Most tests build a fresh fixture, write the
 * state they need under the supervisor's lock, let the lock go and then call the method. Tables of
 * named cases cover the rules with several branches, with the name or input printed on failure.
 * Where a call may change something, the events sent to the host and the writes queued for the
 * store are drained and compared as well.
 */
#include <gtest/gtest.h>

#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

using namespace testing_support;

// With no list set, all five agents are offered in a fixed order. A default counts only if the
// list contains it; otherwise the first listed agent is taken, and an empty list still gives
// Claude Code.
TEST(AgentList, AllFiveUnlessChosenAndTheDefaultOnlyWhenListed) {
    SupervisorFixture f;
    EXPECT_EQ(f.supervisor->agent_list(), (std::vector<AgentId>{AgentId::ClaudeCode, AgentId::Codex, AgentId::Opencode,
                                                                 AgentId::Copilot, AgentId::Kiro}));
    EXPECT_EQ(f.supervisor->agent_or_default(AgentId::Kiro), AgentId::Kiro);
    // The temporary lock lasts until the end of this statement, so the next call finds it free.
    f.supervisor->lock()->agents.list = std::vector<AgentId>{};
    EXPECT_EQ(f.supervisor->agent_or_default(std::nullopt), AgentId::ClaudeCode);
    {
        auto state = f.supervisor->lock();
        state->agents.list = std::vector<AgentId>{AgentId::Codex, AgentId::Kiro};
        state->agents.default_agent = AgentId::Opencode;
    }
    // The default, Opencode, is not in the list {Codex, Kiro}, so the first entry wins. Below,
    // Kiro is listed and is therefore taken, though it stands second.
    EXPECT_EQ(f.supervisor->agent_or_default(std::nullopt), AgentId::Codex);
    f.supervisor->lock()->agents.default_agent = AgentId::Kiro;
    EXPECT_EQ(f.supervisor->agent_or_default(std::nullopt), AgentId::Kiro);
}

// Variable names match whatever their case, and an empty value counts as unset. So {"HOME": "",
// "UserProfile": "/q"} passes over the empty home and gives "/q"; with both empty the answer is
// "/".
TEST(HomeFolder, FollowsTheLastHomeElseTheUserProfile) {
    struct Case {
        char const* name;
        Environment environment;
        std::string home;
    };
    for (auto const& c : {Case{"two homes: the later wins", {{"HOME", "/a"}, {"home", "/b"}}, "/b"},
                          Case{"no home, a profile", {{"USERPROFILE", "/p"}}, "/p"},
                          Case{"an empty home, a profile", {{"HOME", ""}, {"UserProfile", "/q"}}, "/q"},
                          Case{"an empty home, an empty profile", {{"HOME", ""}, {"USERPROFILE", ""}}, "/"},
                          Case{"neither", {{"PATH", "/bin"}}, "/"}}) {
        // The environment is given at construction, so each case needs its own fixture.
        SupervisorFixture f(c.environment);
        EXPECT_EQ(f.supervisor->home_folder(), std::filesystem::path(c.home)) << c.name;
    }
}

// The email and the organisation's name are derived from the ids, so two accounts made from the
// same arguments compare equal. Without an organisation the field stays empty, a case the matching
// rules treat on its own.
WindowAccount account(std::string id, std::optional<std::string> organisation = std::nullopt) {
    WindowAccount a;
    a.id = std::move(id);
    a.email = a.id + "@example.com";
    if (organisation) a.organisation = Organisation{*organisation, "Org " + *organisation};
    return a;
}

// Each row after the first changes something that decides whether a session counts as working or
// waiting, so the expected results show which fields matter.
TEST(ShellQueries, CountWaitAndRouteSessions) {
    SupervisorFixture f;
    struct Row {
        std::string id;
        SessionState state;
        bool free;
        bool ask;
        bool archived;
        std::optional<SetupStage> setup;
    };
    std::vector<Row> const rows = {
        {"working", SessionState::Working, false, false, false, std::nullopt},
        {"free", SessionState::Working, true, false, false, std::nullopt},
        {"folder-wait", SessionState::Working, false, false, false, SetupStage::Waiting},
        {"review-ask", SessionState::Review, false, true, false, std::nullopt},
        {"waiting", SessionState::Waiting, false, true, false, std::nullopt},
        {"archived", SessionState::Waiting, false, true, true, std::nullopt},
    };
    for (auto const& row : rows) {
        auto& slot = f.add(session_record(row.id, "p1", "t"));
        // The slot belongs to the shared state, so it is edited under the lock, which is released
        // at the end of each turn of the loop.
        auto state = f.supervisor->lock();
        slot.live.session.state = row.state;
        // A value made from the row's id, so a result can be traced back to its session.
        slot.live.session.state_since = row.id + "-since";
        slot.live.session.free = row.free;
        slot.live.session.setup = row.setup;
        if (row.ask) slot.live.session.pending.push_back(PendingRequest::Question{});
        slot.archived = row.archived;
    }
    // Left out are the free session, the one waiting for its folder and the archived one. A
    // session in review or waiting still counts.
    EXPECT_EQ(f.supervisor->working_count(), 3u);  // working, review-ask, waiting
    // A pending question is not enough: "review-ask" has one but is in review, and "archived" is
    // waiting but put away. Only "waiting" remains, paired with the time its state began.
    EXPECT_EQ(f.supervisor->session_ids(),
              (std::vector<std::pair<std::string, std::string>>{{"waiting", "waiting-since"}}));

    {
        auto state = f.supervisor->lock();
        state->sessions.at("archived").corvane_account = account("acc", "org");
        // "main" has the right id and no organisation, which still matches. "window-1" has the
        // right id under another organisation and "window-3" another id, so neither is named.
        state->window_accounts = {{"window-2", account("acc", "org")},
                                  {"main", account("acc")},
                                  {"window-1", account("acc", "other")},
                                  {"window-3", account("someone")}};
    }
    // Archived sessions are still routed; every matching window is named.
    EXPECT_EQ(f.supervisor->windows_for_session("archived"), (std::vector<std::string>{"main", "window-2"}));
    // A session without an account and an id that does not exist both give an empty list, not an
    // error.
    EXPECT_TRUE(f.supervisor->windows_for_session("working").empty());
    EXPECT_TRUE(f.supervisor->windows_for_session("nope").empty());
    auto const route = f.supervisor->session_route("archived");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->first, "p1");
    EXPECT_EQ(route->second, "org");
    // Without an account the session still has a route, only with no organisation in it. An
    // unknown id has no route at all.
    EXPECT_EQ(f.supervisor->session_route("working")->second, std::nullopt);
    EXPECT_FALSE(f.supervisor->session_route("nope"));
}

// An empty result means that the own account applies; otherwise the given account comes back
// unchanged.
TEST(ResolveWindowAccount, NoneMeansThePersonsOwnAccount) {
    struct Case {
        char const* name;
        // Written either as an id alone or as "id/organisation".
        std::optional<std::string> own;
        std::optional<WindowAccount> main;
        WindowAccount given;
        bool own_applies;
    };
    // An own account with an organisation must match in both parts. With the id alone, an account
    // without organisation matches directly; one with an organisation needs a main window of the
    // same id whose organisation is equal or absent. So own "a" and given "a" in "o" match when
    // main is "a" or "a" in "o", but not when main is "a" in "x" or there is no main window.
    std::vector<Case> const cases = {
        {"no own account", std::nullopt, std::nullopt, account("a", "o"), false},
        {"own with organisation, matching", "a/o", std::nullopt, account("a", "o"), true},
        {"own with organisation, other", "a/o", std::nullopt, account("a", "x"), false},
        {"own id, account without organisation", "a", std::nullopt, account("a"), true},
        {"own id, main with the same organisation", "a", account("a", "o"), account("a", "o"), true},
        {"own id, main without organisation", "a", account("a"), account("a", "o"), true},
        {"own id, main of another organisation", "a", account("a", "x"), account("a", "o"), false},
        {"own id, no main", "a", std::nullopt, account("a", "o"), false},
        {"another account", "b", std::nullopt, account("a", "o"), false},
    };
    for (auto const& c : cases) {
        SupervisorFixture f;
        {
            auto state = f.supervisor->lock();
            state->agents.own_corvane_account = c.own;
            if (c.main) state->window_accounts["main"] = *c.main;
        }
        auto const resolved = f.supervisor->resolve_window_account(c.given);
        // The comparison is turned round because a missing value is what says that the own account
        // applies.
        EXPECT_EQ(!resolved.has_value(), c.own_applies) << c.name;
        if (resolved) {
            EXPECT_EQ(*resolved, c.given) << c.name;
        }
    }
    SupervisorFixture f;
    // No account given also resolves to none, with nothing set up in the state.
    EXPECT_FALSE(f.supervisor->resolve_window_account(std::nullopt));
}

// The function is static and gets a constant table, so it cannot store anything itself: it returns
// the status to be stored.
TEST(StoreAgentStatus, ASignedOutStatusKeepsEarlierChoices) {
    RunnerChoices choices;
    choices.default_model = "opus";
    AgentStatus old;
    old.choices = std::optional<RunnerChoices>(choices);
    std::map<AgentId, AgentTableEntry> const table = {{AgentId::ClaudeCode, AgentTableEntry{{}, old}}};

    AgentStatus signed_out;
    signed_out.reason = NotReady::SignedOut{};
    // The earlier choices are carried over only for the same agent: Codex has no entry in the
    // table, so its status stays without choices.
    EXPECT_EQ(Supervisor::store_agent_status(table, AgentId::ClaudeCode, signed_out).choices, old.choices);
    EXPECT_FALSE(Supervisor::store_agent_status(table, AgentId::Codex, signed_out).choices);

    AgentStatus with_choices = signed_out;
    RunnerChoices newer;
    newer.default_model = "sonnet";
    with_choices.choices = std::optional<RunnerChoices>(newer);
    // A signed-out status that brings its own choices keeps them; "sonnet" is not replaced by the
    // older "opus".
    EXPECT_EQ(Supervisor::store_agent_status(table, AgentId::ClaudeCode, with_choices), with_choices);
    AgentStatus other;
    other.reason = NotReady::Missing{};
    // Any reason other than signed out, or no reason at all, is stored as it came and drops the
    // earlier choices.
    EXPECT_EQ(Supervisor::store_agent_status(table, AgentId::ClaudeCode, other), other);
    EXPECT_EQ(Supervisor::store_agent_status(table, AgentId::ClaudeCode, AgentStatus{}), AgentStatus{});
}

// The two tables are given different versions, and only the shown status has choices, so the reply
// reveals which table each part was taken from.
TEST(RunnerUnavailableReply, CarriesASignedOutReadinessAndLeavesTheTablesAlone) {
    SupervisorFixture f;
    RunnerChoices choices;
    choices.default_model = "opus";
    AgentStatus shown;
    shown.version = "1.0.0";
    shown.choices = std::optional<RunnerChoices>(choices);
    {
        auto state = f.supervisor->lock();
        state->agent_table[AgentId::ClaudeCode] = AgentTableEntry{{}, shown};
        AgentStatus probed;
        probed.version = "2.0.0";
        state->runner_table[AgentId::ClaudeCode] = RunnerEntry{probed, std::nullopt, {}};
    }
    auto const error = CommandError::make(ErrorCode::RunnerUnavailable, "gone");
    auto const reply = f.supervisor->runner_unavailable_reply(error, AgentId::ClaudeCode);
    EXPECT_EQ(reply.code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(reply.message, "gone");
    ASSERT_TRUE(reply.not_ready);
    // Neither table holds a reason: the reply itself adds the signed-out one.
    EXPECT_TRUE(std::holds_alternative<NotReady::SignedOut>(*reply.not_ready->reason));
    EXPECT_EQ(reply.not_ready->version, "2.0.0");  // the runner's probe first
    EXPECT_EQ(reply.not_ready->choices, shown.choices);
    EXPECT_FALSE(reply.not_ready->ready);
    // The reply was built from a copy, so the status shown for the agent has not become signed
    // out.
    EXPECT_EQ(f.supervisor->lock()->agent_table.at(AgentId::ClaudeCode).status, shown);
    auto const other = CommandError::internal("other");
    // An error with another code passes through unchanged, with no readiness attached.
    EXPECT_EQ(f.supervisor->runner_unavailable_reply(other, AgentId::ClaudeCode), other);
}

TEST(RemoteControlDefault, AStaleRevisionChangesNothing) {
    SupervisorFixture f;
    {
        auto state = f.supervisor->lock();
        // The caller names the revision it last saw. The current one is 0, so 5 does not match and
        // the call has no effect.
        f.supervisor->set_remote_control_default(*state, true, 5);
        EXPECT_EQ(state->agents_revision, 0u);
        EXPECT_FALSE(state->agents.remote_control);
    }
    // Both are checked before the accepted calls, so whatever is collected later belongs to those.
    EXPECT_TRUE(f.host.take_events().empty());
    EXPECT_TRUE(drain(f.writes).empty());
    {
        auto state = f.supervisor->lock();
        // Revision 0 matches and moves it to 1. The next call gives no revision, which skips the
        // check and moves it to 2.
        f.supervisor->set_remote_control_default(*state, true, 0);
        f.supervisor->set_remote_control_default(*state, false, std::nullopt);
        EXPECT_EQ(state->agents_revision, 2u);
    }
    EXPECT_EQ(f.host.take_events(), (std::vector<SessionEvent>{SessionEvent::Runner{}, SessionEvent::Runner{}}));
    auto const agents = only<StoreWrite::Agents>(drain(f.writes));
    // Each accepted change queues its own write; the second carries the final value.
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[1].record.remote_control, false);

    // The method takes over the lock it is handed. One write is queued even though no setting was
    // changed.
    f.supervisor->save_agents_and_unlock(f.supervisor->lock());
    EXPECT_EQ(only<StoreWrite::Agents>(drain(f.writes)).size(), 1u);
    EXPECT_TRUE(f.supervisor->github_repository_listed("o", "n") == false);
}

// "Internal error: session gone" becomes "session gone", but when only blanks follow the prefix
// the message is kept whole, so the person never gets an empty text. A message that is missing or
// not a string gives the whole error as JSON.
TEST(RpcErrorText, CutsTheInternalErrorPrefixOnlyBeforeRealText) {
    struct Case {
        acp::Json error;
        std::string text;
    };
    std::vector<Case> const cases = {
        {{{"code", -32603}, {"message", "Internal error: session gone"}}, "session gone"},
        {{{"message", "Internal error:    "}}, "Internal error:    "},
        {{{"message", "Internal error: "}}, "Internal error: "},
        {{{"message", "plain"}}, "plain"},
        {{{"code", 1}, {"message", 5}}, R"({"code":1,"message":5})"},
        {{{"code", 1}}, R"({"code":1})"},
    };
    for (auto const& c : cases) EXPECT_EQ(rpc_error_text(c.error), c.text) << c.error.dump();
    // Only decides whether to keep the text; it does not trim, so " x " keeps its blanks.
    EXPECT_EQ(keep_if_not_blank(std::string(" \n")), std::nullopt);
    EXPECT_EQ(keep_if_not_blank(std::string(" x ")), " x ");
}

}  // namespace
}  // namespace corvane
