// Show me's commands and runs over a test supervisor; the fork is played over a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "../acp/acp_test_support.hpp"
#include "../supervisor/supervisor_test_support.hpp"
#include "json/json.hpp"
#include "previews/show_me.hpp"
#include "supervisor/start/life.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using acp::Json;
using testing_support::read_file;
using testing_support::session_record;
using testing_support::SupervisorFixture;
using testing_support::write_file;

// Plays the fork: the test's script reads what the run sends and answers it.
class FakeFork {
public:
    // Declared before the connection, so on destruction the fork's hold on the connection is
    // dropped before the socket it talks over.
    acp::testing::SocketPeer peer;
    std::shared_ptr<acp::AcpConnection> connection;
    // Counts calls of the opener. Zero shows that a run ended before it tried to fork.
    int opened = 0;
    Clock* clock = nullptr;  // the run's clock for its waits (none: the real one)

    // The closure captures this, so the FakeFork must live until the run is over. A temporary
    // FakeFork passed straight into a redraw call lives to the end of that statement, which is
    // long enough because the call returns only when the run has ended.
    ShowMeForkOpener opener() {
        return [this](Supervisor&, std::string const&, ShowMeForkOptions const&,
                      std::function<bool(std::shared_ptr<acp::AcpConnection>)> const& started)
                   -> std::expected<OpenedShowMeFork, ForkOpenFailure> {
            ++opened;
            // The sending end goes into the connection's deliver callback and the receiving end
            // into the ForkLink, so what the script sends reaches the run as batches.
            auto [sender, receiver] = channel<acp::AgentBatch>();
            acp::ConnectionSetup setup;
            setup.streams = peer.streams();
            setup.deliver = [sender = std::move(sender)](acp::AgentBatch&& batch) { (void)sender.send(std::move(batch)); };
            connection = acp::AcpConnection::start(std::move(setup)).value();
            // The run is told of the connection before the opener returns. If it answers false,
            // the fork is given up with the same kind of failure as a process that ended.
            if (!started(connection)) return std::unexpected(ForkOpenFailure(ForkExchangeFailure{"the fork's process ended", "conv-1"}));
            // The cost baseline of 1.0 is what the conversation had cost before the fork. The run
            // subtracts it from the totals the fork reports, so a reported 1.5 comes out as 0.5.
            return OpenedShowMeFork{.link = ForkLink{connection, std::move(receiver), "fork-1", clock},
                                    .parent_conversation = "conv-1",
                                    .after_turn = "t-9",
                                    .cost_baseline = 1.0};
        };
    }

    // Blocks until the run sends a line. The check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value; an empty line therefore fails the test and still yields an
    // empty Json.
    Json read() {
        auto line = peer.read_line();
        EXPECT_FALSE(line.empty()) << "the run sent nothing more";
        return line.empty() ? Json() : Json::parse(line);
    }
    // Messages are framed one to a line. dump() without an indent escapes line breaks inside
    // strings, so the added newline is the only one.
    void send(Json const& message) { peer.send(message.dump() + "\n"); }
    // The request's id is echoed, since that is how the answer is matched to the call still
    // waiting for it.
    void reply(Json const& request, Json result) {
        send(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}});
    }
    // Asks before using a tool, so the run can still refuse. One allow and one reject option are
    // offered, which lets a test read the decision from the optionId, "yes" or "no". The id must
    // differ between open requests, as it is both the request's id and part of the toolCallId.
    void ask_permission(std::string const& tool, std::string const& path, std::string const& id) {
        send(Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "session/request_permission"},
                  {"params",
                   {{"sessionId", "fork-1"},
                    {"toolCall",
                     {{"toolCallId", "c-" + id},
                      {"_meta", {{"claudeCode", {{"toolName", tool}}}}},
                      {"rawInput", {{"file_path", path}}}}},
                    {"options",
                     Json::array({Json{{"optionId", "yes"}, {"kind", "allow_once"}, {"name", "Allow"}},
                                  Json{{"optionId", "no"}, {"kind", "reject_once"}, {"name", "Reject"}}})}}}});
    }
    // Reports a tool call as a notification. Having no id, it cannot be answered with a refusal,
    // which leaves the run cancelling the turn as its way to object.
    void tool_call(std::string const& tool, std::string const& path) {
        send(Json{{"jsonrpc", "2.0"},
                  {"method", "session/update"},
                  {"params",
                   {{"sessionId", "fork-1"},
                    {"update",
                     {{"sessionUpdate", "tool_call"},
                      {"toolCallId", "t-" + tool},
                      {"_meta", {{"claudeCode", {{"toolName", tool}}}}},
                      {"rawInput", {{"file_path", path}}}}}}}});
    }
    // The cost is a running total while the output tokens belong to one turn. Sending (10, 1.5)
    // and then (5, 2.0) means 15 tokens but a total of 2.0, not 3.5.
    void usage(std::uint64_t output, double cost) {
        send(Json{{"jsonrpc", "2.0"},
                  {"method", "_claude/sdkMessage"},
                  {"params",
                   {{"message",
                     {{"type", "result"},
                      {"total_cost_usd", cost},
                      {"usage",
                       {{"output_tokens", output}, {"cache_read_input_tokens", 3}, {"cache_creation_input_tokens", 4}}}}}}}});
    }
};

// Runs the real commands on a supervisor that already holds session s-1. A redraw blocks its
// caller until the run ends, so tests that need a conversation play the fork on a second thread.
class ShowMe : public ::testing::Test, public SupervisorFixture {
protected:
    void SetUp() override { add(session_record("s-1", "proj-1", "2026-12-17T08:00:00.000Z")); }
    ShowMeFolder folder() { return *show_me_folder(*supervisor, "s-1"); }
    fs::path scratch(Renderer renderer) { return fork_file_of(folder(), renderer).path; }
    // Copies the marks while the supervisor is locked; the copy is complete before the lock is
    // released on return. A caller must not hold that lock already. The slot is used without a
    // check because SetUp has added s-1.
    std::vector<BesideKind> beside() {
        auto state = supervisor->lock();
        return find_slot(*state, "s-1")->live.session.beside;
    }
    // The table of runs is shared by all supervisors in the process, so the count is narrowed to
    // this fixture's own by address.
    std::size_t runs() {
        return redraw_table().with_locked([&](RedrawTable const& table) {
            return static_cast<std::size_t>(std::count_if(
                table.begin(), table.end(), [&](auto const& run) { return run.first.supervisor == supervisor.get(); }));
        });
    }
    std::expected<RedrawReply, CommandError> redraw(Renderer renderer, ShowMeForkOpener const& opener,
                                                    std::optional<LookAsk> look = std::nullopt,
                                                    std::vector<ShowMeStage>* stages = nullptr) {
        // The stages pointer is captured as it is, so the vector has to outlive the run; without
        // one the stages are ignored.
        return start_redraw(*supervisor,
                            RedrawAsk{.session_id = "s-1",
                                      .renderer = renderer,
                                      .prompt = "draw",
                                      .look = std::move(look),
                                      .stage = [stages](ShowMeStage stage) {
                                          if (stages != nullptr) stages->push_back(stage);
                                      }},
                            opener);
    }
};

TEST_F(ShowMe, ViewsOfAFreshSessionAndTheChosenRenderer) {
    auto view = show_me_view(*supervisor, "s-1");
    ASSERT_TRUE(view);
    auto const files = folder().folder / "fork";
    EXPECT_EQ(*json::to_text(*view), R"({"renderer":null,"results":{},"files":{"views":")" + (files / "views.md").string() +
                                         R"(","page":")" + (files / "page.html").string() + R"("}})");
    ASSERT_TRUE(set_renderer(*supervisor, "s-1", Renderer::Page));
    EXPECT_EQ(show_me_view(*supervisor, "s-1")->renderer, Renderer::Page);
    // An id that is well formed but unknown to the supervisor is an error here, whereas a known
    // session without any files answers an empty view.
    auto missing = show_me_view(*supervisor, "s-2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    EXPECT_EQ(missing.error().message, "No session s-2 on this PC");
    EXPECT_EQ(json::enum_from_string<Renderer>("page"), Renderer::Page);
    // Names are matched with their case, so "Page" is no renderer.
    EXPECT_FALSE(json::enum_from_string<Renderer>("Page"));
}

TEST_F(ShowMe, ArchivedSessionsShowButDoNotRedraw) {
    // The lock is a temporary that ends with this statement, which frees it before the commands
    // below need it.
    supervisor->lock()->sessions.at("s-1").archived = true;
    EXPECT_TRUE(show_me_view(*supervisor, "s-1"));
    EXPECT_TRUE(set_renderer(*supervisor, "s-1", Renderer::Views));
    FakeFork fork;
    auto reply = redraw(Renderer::Page, fork.opener());
    ASSERT_FALSE(reply);
    // To a redraw an archived session looks like an absent one, and it is refused before the
    // opener is called.
    EXPECT_EQ(reply.error().message, "No session s-1 on this PC");
    EXPECT_EQ(fork.opened, 0);
}

TEST_F(ShowMe, AnAgentThatCannotForkHasNoShowMe) {
    Session codex = session_record("s-codex", "proj-1", "2026-12-17T08:00:00.000Z");
    codex.agent = AgentId::Codex;
    add(codex);
    // The agent is checked before anything is registered, so the refusal leaves no entry in the
    // table.
    auto reply = start_redraw(*supervisor, RedrawAsk{.session_id = "s-codex", .renderer = Renderer::Page, .prompt = {}, .look = {}, .stage = {}}, FakeFork{}.opener());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ErrorCode::NotImplemented);
    EXPECT_EQ(reply.error().message, "Codex sessions have no Show me.");
    EXPECT_EQ(runs(), 0u);
}

TEST_F(ShowMe, OneRunPerRendererAndTheMarkWhileAnyRuns) {
    // Each run has a pair of latches: one tells the test that the run has reached its opener, the
    // other keeps it there. They are declared before the threads that use them and so outlive
    // them.
    std::latch page_open(1), release_page(1), views_open(1), release_views(1);
    auto holding = [&](std::latch& open, std::latch& release) -> ShowMeForkOpener {
        // Latches can be neither copied nor moved, so the opener holds references to them.
        return [&open, &release](Supervisor&, std::string const&, ShowMeForkOptions const&, auto const&)
                   -> std::expected<OpenedShowMeFork, ForkOpenFailure> {
            open.count_down();
            release.wait();
            return std::unexpected(ForkOpenFailure(CommandError::make(ErrorCode::Internal, "held")));
        };
    };
    std::jthread page([&] { (void)redraw(Renderer::Page, holding(page_open, release_page)); });
    // Without this wait the checks could come before the run is registered and marked.
    page_open.wait();
    EXPECT_EQ(beside(), std::vector<BesideKind>{BesideKind::ShowMe});
    // A second run for the same renderer is answered at once, and busy is an ordinary reply, not
    // an error. The other renderer, started next, is let through.
    auto busy = redraw(Renderer::Page, FakeFork{}.opener());
    ASSERT_TRUE(busy);
    EXPECT_EQ(*json::to_text(*busy), R"({"busy":true})");
    std::jthread views([&] { (void)redraw(Renderer::Views, holding(views_open, release_views)); });
    views_open.wait();
    EXPECT_EQ(runs(), 2u);
    // Whichever ends first, the mark stays until the other has ended too.
    release_views.count_down();
    // The latch only lets the opener return; the run clears its entry before redraw returns.
    // Joining first keeps the checks from racing with that cleanup.
    views.join();
    EXPECT_EQ(beside(), std::vector<BesideKind>{BesideKind::ShowMe});
    release_page.count_down();
    page.join();
    EXPECT_TRUE(beside().empty());
    EXPECT_EQ(runs(), 0u);
    // Stopping without a run changes nothing.
    stop_redraw(*supervisor, "s-1", Renderer::Page);
    EXPECT_EQ(runs(), 0u);
}

TEST_F(ShowMe, ARunThatFailsBeforeTheForkLeavesNoRun) {
    // A regular file named fork keeps the folder from being made. The run then fails after it was
    // asked for but before the opener, so this early way out has to clear the entry and the mark
    // too.
    write_file(folder().folder / "fork", "a file where the folder goes");
    FakeFork fork;
    auto reply = redraw(Renderer::Views, fork.opener());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ErrorCode::Internal);
    // Only the start is compared, as the rest is the system's own error text.
    EXPECT_TRUE(reply.error().message.starts_with("Show me's file could not be made ready: ")) << reply.error().message;
    EXPECT_EQ(runs(), 0u);
    EXPECT_TRUE(beside().empty());
    EXPECT_EQ(fork.opened, 0);
}

TEST_F(ShowMe, AStopWhileTheForkStartsAnswersStopped) {
    std::latch opening(1);
    ShowMeForkOpener opener = [&](Supervisor& s, std::string const& id, ShowMeForkOptions const&,
                                  auto const&) -> std::expected<OpenedShowMeFork, ForkOpenFailure> {
        // Signals that the run is registered, so the stop below cannot come too early and find
        // nothing to stop. The loop then waits until show_me_state reports that stop.
        opening.count_down();
        while (!show_me_state(s, id, Renderer::Page)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The opener fails as it would if the stop had ended the process. The run has to answer
        // stopped and not this failure, so the stop is looked at first.
        return std::unexpected(ForkOpenFailure(ForkExchangeFailure{"the fork's process ended", "conv-1"}));
    };
    std::expected<RedrawReply, CommandError> reply;
    std::jthread run([&] { reply = redraw(Renderer::Page, opener); });
    opening.wait();
    stop_redraw(*supervisor, "s-1", Renderer::Page);
    // The reply is written on the other thread, and the join is what makes it ready to read here.
    run.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*json::to_text(*reply), R"({"stopped":true})");
    EXPECT_FALSE(fs::exists(folder().folder / "state.json"));
}

TEST_F(ShowMe, ARunAskedForOnceTheProgramQuitsAnswersStopped) {
    // The quit stops every run, a run registered after it began too: nothing forks.
    ::testing::internal::CaptureStderr();
    // The shutdown has returned before the redraw is asked for, so the run cannot have been among
    // those stopped on the way. It is answered as stopped all the same, and is no error.
    shut_down(*supervisor, ShutDownLimits{.workers = std::chrono::seconds(20), .flush = std::chrono::milliseconds(10),
                                          .logins = std::chrono::seconds(1)});
    (void)::testing::internal::GetCapturedStderr();
    FakeFork fork;
    auto reply = redraw(Renderer::Page, fork.opener());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*json::to_text(*reply), R"({"stopped":true})");
    EXPECT_EQ(fork.opened, 0);
    EXPECT_EQ(runs(), 0u);
    EXPECT_TRUE(beside().empty());
}

TEST_F(ShowMe, AnotherSupervisorsRunsOfTheSameSessionIdAreItsOwn) {
    std::latch open(1), release(1);
    ShowMeForkOpener const holding = [&](Supervisor&, std::string const&, ShowMeForkOptions const&,
                                         auto const&) -> std::expected<OpenedShowMeFork, ForkOpenFailure> {
        open.count_down();
        release.wait();
        return std::unexpected(ForkOpenFailure(CommandError::make(ErrorCode::Internal, "held")));
    };
    std::jthread page([&] { (void)redraw(Renderer::Page, holding); });
    // This supervisor's run is now held inside its opener and stays registered while the other
    // supervisor acts.
    open.wait();

    SupervisorFixture other;
    other.add(session_record("s-1", "proj-1", "2026-12-17T08:00:00.000Z"));
    // Neither busy with this supervisor's run, nor able to stop it.
    stop_redraw(*other.supervisor, "s-1", Renderer::Page);
    // Runs are told apart by supervisor as well as by session and renderer. If they were not, the
    // stop above would show here and the redraw below would answer busy.
    EXPECT_FALSE(show_me_state(*supervisor, "s-1", Renderer::Page));
    auto const refused = [](Supervisor&, std::string const&, ShowMeForkOptions const&,
                            auto const&) -> std::expected<OpenedShowMeFork, ForkOpenFailure> {
        return std::unexpected(ForkOpenFailure(CommandError::make(ErrorCode::Internal, "refused")));
    };
    auto const reply = start_redraw(
        *other.supervisor,
        RedrawAsk{.session_id = "s-1", .renderer = Renderer::Page, .prompt = "draw", .look = {}, .stage = {}}, refused);
    ASSERT_FALSE(reply);
    // This text comes from the other supervisor's opener, which shows that its run got as far as
    // forking.
    EXPECT_EQ(reply.error().message, "refused");
    // The other run has come and gone without touching this one's entry or mark.
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(beside(), std::vector<BesideKind>{BesideKind::ShowMe});

    release.count_down();
    page.join();
    EXPECT_EQ(runs(), 0u);
    EXPECT_TRUE(beside().empty());
}

TEST_F(ShowMe, TheForkMayTouchOnlyItsScratchFile) {
    FakeFork fork;
    auto const page = scratch(Renderer::Page).string();
    // Started before the redraw, since that call blocks. The script's first read simply waits
    // until the run sends its prompt.
    std::jthread agent([&] {
        auto prompt = fork.read();
        EXPECT_EQ(prompt["method"], "session/prompt");
        EXPECT_EQ(prompt["params"]["sessionId"], "fork-1");
        EXPECT_EQ(prompt["params"]["prompt"], Json::array({Json{{"type", "text"}, {"text", "draw"}}}));
        fork.ask_permission("Read", "/etc/passwd", "p-1");
        EXPECT_EQ(fork.read()["result"]["outcome"]["optionId"], "no");
        // One character more than the allowed path, for instance page.htmlx. A rule that compared
        // only the beginning would let it through.
        fork.ask_permission("Read", page + "x", "p-2");
        EXPECT_EQ(fork.read()["result"]["outcome"]["optionId"], "no");
        fork.ask_permission("Write", page, "p-3");
        EXPECT_EQ(fork.read()["result"]["outcome"]["optionId"], "yes");
        // The file has to be there before the prompt is answered, because the end of the turn is
        // when the run reads it. The usage is sent before the answer for the same reason.
        write_file(page, "<p>drawn</p>");
        fork.usage(10, 1.5);
        fork.reply(prompt, Json{{"stopReason", "end_turn"}});
    });
    auto reply = redraw(Renderer::Page, fork.opener());
    agent.join();
    ASSERT_TRUE(reply) << reply.error().message;
    // The cost is 1.5 less the baseline of 1.0, while the token counts are passed on as the fork
    // reported them.
    EXPECT_EQ(*json::to_text(*reply),
              R"({"drawing":"<p>drawn</p>","afterTurn":"t-9","usage":{"output_tokens":10,"cache_read_input_tokens":3,)"
              R"("cache_creation_input_tokens":4,"total_cost_usd":0.5}})");
    EXPECT_EQ(show_me_view(*supervisor, "s-1")->results.at(Renderer::Page).drawing, "<p>drawn</p>");
    EXPECT_EQ(runs(), 0u);
}

TEST_F(ShowMe, AToolOutsideTheRuleStopsTheRunOnce) {
    // The two cases break one half of the rule each. The empty path stands for the scratch file,
    // so Bash is refused for its name alone, while Write is an allowed tool on a path that is not.
    for (auto const& [tool, path] : std::vector<std::pair<std::string, std::string>>{
             {"Bash", ""}, {"Write", "/tmp/elsewhere.html"}}) {
        FakeFork fork;
        std::jthread agent([&] {
            auto prompt = fork.read();
            fork.tool_call(tool, path.empty() ? scratch(Renderer::Views).string() : path);
            // The tool call was only reported, not asked for, so the run answers it by cancelling
            // the whole turn.
            auto cancel = fork.read();
            EXPECT_EQ(cancel["method"], "session/cancel");
            EXPECT_EQ(cancel["params"]["sessionId"], "fork-1");
            fork.tool_call(tool + "2", "/x");  // a second refusal sends no second cancel
            fork.reply(prompt, Json{{"stopReason", "cancelled"}});
        });
        auto reply = redraw(Renderer::Views, fork.opener());
        agent.join();
        ASSERT_FALSE(reply) << tool;
        // The cancelled turn ends in an error of its own and not in the stopped reply, which
        // belongs to a stop the user asked for.
        EXPECT_EQ(reply.error().message, "The Show me fork was stopped at a tool it may not use.");
        EXPECT_FALSE(show_me_view(*supervisor, "s-1")->results.contains(Renderer::Views));
    }
}

TEST_F(ShowMe, LookWidthsAndTheLookAndFix) {
    // 200 and 3000 are dropped, 240, 800 and 1200 are kept in the order given, and 2560, the
    // fourth of those left, no longer gets in.
    EXPECT_EQ(look_widths(std::vector<std::uint32_t>{200, 240, 3000, 800, 1200, 2560}),
              (std::vector<std::uint32_t>{240, 800, 1200}));
    EXPECT_TRUE(look_widths(std::vector<std::uint32_t>{100, 2561}).empty());

    std::vector<std::vector<std::uint32_t>> looked;
    host.look = [&](std::string const& page, std::vector<std::uint32_t> const& widths) {
        EXPECT_EQ(page, "<p>one</p>");
        looked.push_back(widths);
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"It is too wide."});
    };
    auto const page = scratch(Renderer::Page).string();
    // Of these widths 200 is too small, so the look gets 390 and 1280. The placeholder {findings}
    // is replaced by a line starting with "- " for each finding.
    LookAsk const look{.widths = {200, 390, 1280}, .fix = "Fix:\n{findings}"};
    {
        // The fix is sent with the findings; the fix's drawing is taken in with both usages.
        FakeFork fork;
        std::jthread agent([&] {
            auto prompt = fork.read();
            write_file(page, "<p>one</p>");
            fork.usage(10, 1.5);
            // The answer ends the first turn and lets the look begin. The next read then waits for
            // the fix, which comes as a further prompt on the same connection.
            fork.reply(prompt, Json::object());
            auto fix = fork.read();
            EXPECT_EQ(fix["params"]["prompt"][0]["text"], "Fix:\n- It is too wide.");
            write_file(page, "<p>two</p>");
            fork.usage(5, 2.0);
            fork.reply(fix, Json::object());
        });
        std::vector<ShowMeStage> stages;
        auto reply = redraw(Renderer::Page, fork.opener(), look, &stages);
        agent.join();
        ASSERT_TRUE(reply) << reply.error().message;
        auto const& drawing = std::get<redraw_reply::Drawing>(*reply);
        EXPECT_EQ(drawing.drawing, "<p>two</p>");
        // Output tokens are added over both turns: 10 for the drawing and 5 for the fix.
        EXPECT_EQ(drawing.usage->output_tokens, 15u);
        // The first drawing reports no stage; Checking and Fixing belong to the steps after it.
        EXPECT_EQ(stages, (std::vector<ShowMeStage>{ShowMeStage::Checking, ShowMeStage::Fixing}));
        // There is one look only, so the fixed drawing is taken in without being looked at again.
        EXPECT_EQ(looked, (std::vector<std::vector<std::uint32_t>>{{390, 1280}}));
    }
    {
        // A fix that fails puts the drawing back as it was before it.
        host.look = [&](std::string const&, std::vector<std::uint32_t> const&) {
            // The earlier look expected the page "<p>one</p>" and would fail on the drawing made
            // here, so it is replaced.
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"Too faint."});
        };
        FakeFork fork;
        std::jthread agent([&] {
            auto prompt = fork.read();
            write_file(page, "<p>three</p>");
            fork.usage(7, 1.25);
            fork.reply(prompt, Json::object());
            auto fix = fork.read();
            // By the time the fix fails, the scratch file already holds the broken text. The run
            // must therefore have kept the earlier drawing itself and cannot read it back from
            // there.
            write_file(page, "<p>broken</p>");
            fork.send(Json{{"jsonrpc", "2.0"}, {"id", fix["id"]}, {"error", {{"code", -1}, {"message", "no"}}}});
        });
        auto reply = redraw(Renderer::Page, fork.opener(), look);
        agent.join();
        ASSERT_TRUE(reply) << reply.error().message;
        auto const& drawing = std::get<redraw_reply::Drawing>(*reply);
        EXPECT_EQ(drawing.drawing, "<p>three</p>");
        EXPECT_EQ(drawing.usage->output_tokens, 7u);
    }
    {
        // A drawing equal to the stored page is not looked at; nothing found sends no fix.
        int looks = 0;
        host.look = [&](std::string const&, std::vector<std::uint32_t> const&) {
            ++looks;
            return std::optional<std::vector<std::string>>(std::vector<std::string>{});
        };
        // The first text is the page the block above left in the store, so these blocks depend on
        // their order. It is unchanged and skips the look, while the second differs and is looked
        // at once.
        for (std::string const text : {"<p>three</p>", "<p>four</p>"}) {
            FakeFork fork;
            std::jthread agent([&] {
                auto prompt = fork.read();
                write_file(page, text);
                fork.reply(prompt, Json::object());
            });
            std::vector<ShowMeStage> stages;
            auto reply = redraw(Renderer::Page, fork.opener(), look, &stages);
            agent.join();
            ASSERT_TRUE(reply);
        }
        EXPECT_EQ(looks, 1);
        // A views run never looks.
        FakeFork fork;
        std::jthread agent([&] {
            auto prompt = fork.read();
            write_file(scratch(Renderer::Views), "notes");
            fork.reply(prompt, Json::object());
        });
        // The look is asked for here as well, so it is the renderer that keeps it from happening.
        auto reply = redraw(Renderer::Views, fork.opener(), look);
        agent.join();
        ASSERT_TRUE(reply);
        EXPECT_EQ(looks, 1);
    }
}

TEST_F(ShowMe, AFixPastItsDeadlineLeavesThePreFixDrawing) {
    host.look = [&](std::string const&, std::vector<std::uint32_t> const&) {
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"Too wide."});
    };
    ManualClock waits;
    FakeFork fork;
    // The run measures its waits on this clock, so the deadline can pass without any real waiting.
    fork.clock = &waits;
    auto const page = scratch(Renderer::Page).string();
    std::jthread agent([&] {
        auto prompt = fork.read();
        write_file(page, "<p>before</p>");
        fork.usage(12, 1.25);
        fork.reply(prompt, Json::object());
        // The clock may move only after the fix prompt has been read. By then the first turn is
        // over, and only the wait for the fix can run out.
        auto fix = fork.read();
        EXPECT_EQ(fix["method"], "session/prompt");
        write_file(page, "<p>half fixed</p>");
        // One second past the limit, and the script never answers the fix.
        waits.advance(show_me_answer_limit + std::chrono::seconds(1));
    });
    auto reply = redraw(Renderer::Page, fork.opener(), LookAsk{.widths = {800}, .fix = "{findings}"});
    agent.join();
    ASSERT_TRUE(reply) << reply.error().message;
    auto const& drawing = std::get<redraw_reply::Drawing>(*reply);
    // The scratch file holds "<p>half fixed</p>" by now, but the reply still carries the text from
    // before the fix.
    EXPECT_EQ(drawing.drawing, "<p>before</p>");
    EXPECT_EQ(drawing.usage->output_tokens, 12u);
    // 1.25 less the baseline of 1.0. These values are exact in binary, so comparing with EXPECT_EQ
    // works.
    EXPECT_EQ(drawing.usage->total_cost_usd, 0.25);
}

TEST_F(ShowMe, AStopDuringTheLookSendsNoFix) {
    FakeFork fork;
    auto const page = scratch(Renderer::Page).string();
    host.look = [&](std::string const&, std::vector<std::uint32_t> const&) {
        // The stop comes from inside the look, so a run that held a lock stop_redraw needs while
        // looking would deadlock here. Findings are still returned, which leaves the stop as the
        // one reason to send no fix.
        stop_redraw(*supervisor, "s-1", Renderer::Page);
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"Too wide."});
    };
    std::jthread agent([&] {
        auto prompt = fork.read();
        write_file(page, "<p>x</p>");
        fork.reply(prompt, Json::object());
        // The stop cancels the fork's turn; then the run ends without a fix.
        auto next = fork.read();
        EXPECT_EQ(next["method"], "session/cancel");
    });
    auto reply = redraw(Renderer::Page, fork.opener(), LookAsk{.widths = {800}, .fix = "{findings}"});
    agent.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*json::to_text(*reply), R"({"stopped":true})");
    // The fork had finished a drawing in the scratch file, but a stopped run does not take it into
    // the store.
    EXPECT_FALSE(show_me_view(*supervisor, "s-1")->results.contains(Renderer::Page));
}

TEST_F(ShowMe, ErrorTexts) {
    EXPECT_EQ(show_me_failed_error("the fork did not answer in time").message,
              "The Show me fork failed: the fork did not answer in time");
    auto const file = show_me_file_error(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(file.code, ErrorCode::Internal);
    EXPECT_EQ(file.message, "Show me's file could not be made ready: Permission denied");
    // The options follow from the agent and the fork's file alone, so the rule can be tried
    // without a supervisor or a run.
    auto const options = show_me_fork_options(AgentId::ClaudeCode, ForkFile{.path = "/s/fork/page.html", .renderer = Renderer::Page});
    EXPECT_EQ(options.tools, (std::vector<std::string>{"Read", "Edit", "Write"}));
    EXPECT_EQ(options.answer_limit, std::chrono::seconds(300));
    // The rule wants a listed tool and a path equal as text. A different case or a doubled slash
    // is refused, although on POSIX the doubled slash would name the same file, and Bash is
    // refused even on the right path.
    EXPECT_TRUE(options.rule(std::string("Edit"), Json{{"file_path", "/s/fork/page.html"}}));
    EXPECT_FALSE(options.rule(std::string("Edit"), Json{{"file_path", "/S/fork/page.html"}}));
    EXPECT_FALSE(options.rule(std::string("Edit"), Json{{"file_path", "/s//fork/page.html"}}));
    EXPECT_FALSE(options.rule(std::string("Bash"), Json{{"file_path", "/s/fork/page.html"}}));
}

}  // namespace
}  // namespace corvane
