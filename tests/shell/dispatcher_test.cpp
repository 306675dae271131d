/*
 * Sends calls by name through a headless bridge and compares the outcome and exact JSON text of
 * each answer with what the page should receive. A call must pass the access list before a
 * registered body runs, in place or on the runtime's pool, and refusals and failures come back
 * through the same reply as results do. Bodies are registered before they are called, and a call
 * blocks until its reply arrives. Last-project records are written on another thread after the
 * answer, so the tests that read them wait on a condition variable. Name matching is tested
 * directly, without a bridge.
 */
#include "shell/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/headless/headless.hpp"
#include "shell/commands/command_names.hpp"
#include "shell/commands/quick_commands.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace corvane::shell {
namespace {

using platform::CallFrame;
using platform::Reply;

// The one origin the access list in Page grants, and the default origin of Page::call. A test that
// wants a refusal by origin has to pass a different one.
constexpr char const* site = "https://site.test";

// ---------------------------------------------------------------------------
// Matching names

TEST(CommandNames, EveryNameMatchesItsOwnId) {
    // Holds views into command_names, not into the local copy of the name, which is gone at the
    // end of each round.
    std::set<std::string_view> seen;
    for (std::size_t id = 0; id < command_count; ++id) {
        std::string const name(command_names[id]);  // a copy: matching looks at bytes, not addresses
        auto matched = match_command(name);
        ASSERT_TRUE(matched.has_value()) << name;
        // The id of a command is its index in command_names, so a table and a matcher that
        // disagree in order fail here even when both know the same names.
        EXPECT_EQ(*matched, id) << name;
        EXPECT_TRUE(seen.insert(command_names[id]).second) << "repeated " << name;
    }
}

// Derives five wrong spellings from each name, each one small step away from it. A matcher that
// checks just the length, a prefix or a few of the bytes would accept some of them.
TEST(CommandNames, NearMissesAreNotCommands) {
    for (std::string_view name : command_names) {
        std::string capital(name);
        // The arithmetic holds for a name that begins with a lower-case ASCII letter:
        // "sessions_get" becomes "Sessions_get".
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        std::string trailing_space = std::string(name) + " ";
        std::string short_of_last(name.substr(0, name.size() - 1));
        std::string last_changed(name);
        // Flipping the lowest bit gives another byte at the same length: the final 't' (0x74) of
        // "sessions_get" becomes 'u' (0x75). The length alone can't tell the two apart.
        last_changed.back() ^= 1;
        std::string first_changed(name);
        first_changed.front() ^= 1;
        for (auto const& miss : {capital, trailing_space, short_of_last, last_changed, first_changed}) {
            // "sessions_set_model" short of its last letter is another command.
            if (std::ranges::find(command_names, miss) != command_names.end()) continue;
            EXPECT_FALSE(match_command(miss).has_value()) << miss;
        }
    }
    for (std::string_view miss : {"", "show_m", "sessions_add_corvane_server_"}) {
        EXPECT_FALSE(match_command(miss).has_value()) << miss;
    }
    // The length is given by hand because a view made from the bare literal would stop at the zero
    // byte. The name has 12 characters, so 13 takes in the zero and the view must not match
    // "sessions_get".
    EXPECT_FALSE(match_command(std::string_view("sessions_get\0", 13)).has_value());
}

// ---------------------------------------------------------------------------
// Calls through the headless bridge

struct Answered {
    // What the reply callback was handed. The text is raw JSON, so a string answer still has its
    // quotes around it, and the expected texts in the tests spell them out.
    Reply::Outcome outcome;
    std::string text;
};

// The page's side: one window of the headless framework, calls through the
// bridge with the grants of the application, answers awaited from any thread.
class Page {
public:
    // The access list grants the label "main" and the pattern "window-*", for one origin. Of the
    // four windows made here "look-1234" fits neither, which makes it the window whose calls are
    // refused.
    Page() : framework(std::filesystem::temp_directory_path()) {
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", {"main", "window-*"}, site}}));
        for (auto label : {"main", "window-2", "look-1234", "window-settle"}) {
            platform::WindowOptions options;
            options.label = label;
            auto made = framework.create_window(std::move(options));
            // A constructor can't use the ASSERT_ macros, so a window that could not be made ends
            // the test by an exception.
            if (!made) throw std::runtime_error("no window");
        }
    }

    // The bridge gets a plain pointer and no ownership: the handler has to stay alive for as long
    // as calls are made through this page.
    void attach(platform::CommandHandler& handler) { bridge.set_handler(&handler); }

    // Turns the callback of a reply into a blocking call: the callback fulfils a promise, and the
    // caller waits on its future. A reply that is not answered blocks here without a time limit,
    // and one answered twice makes set_value throw.
    Answered call(std::string const& name, std::string args = "{}", std::string const& label = "main",
                  std::string const& origin = site) {
        // Shared, so that the promise lives until the callback lets go of it, even if the waiting
        // thread has already returned from get(). It also keeps the lambda copyable, which a
        // promise captured by value would not.
        auto promise = std::make_shared<std::promise<Answered>>();
        auto answer = promise->get_future();
        Reply reply(name, [promise](Reply::Outcome outcome, std::string text) {
            promise->set_value(Answered{outcome, std::move(text)});
        });
        // The window is dereferenced unchecked, so the label must be one of the four made in the
        // constructor.
        bridge.handle(*framework.window(label), CallFrame::Top, origin, name, std::move(args), std::move(reply));
        return answer.get();
    }

    platform::headless::HeadlessFramework framework;
    platform::Bridge bridge;
};

// Checks the outcome and still returns the text, so a wrong outcome is reported together with the
// text that came instead. The check is EXPECT_ because ASSERT_ can't be used in a function that
// returns a value.
std::string resolved(Answered const& a) {
    EXPECT_EQ(a.outcome, Reply::Outcome::Resolved) << a.text;
    return a.text;
}

std::string rejected(Answered const& a) {
    EXPECT_EQ(a.outcome, Reply::Outcome::Rejected) << a.text;
    return a.text;
}

// Gives each test a fresh dispatcher with no commands registered, already attached to a page.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() { page.attach(dispatcher); }

    // The order of these members matters. The dispatcher is built from the runtime, so the runtime
    // comes first; on the way out the page and its bridge go before the dispatcher they point to,
    // and the runtime goes last.
    Runtime runtime;
    Dispatcher dispatcher{runtime};
    Page page;
};

TEST_F(DispatcherTest, EveryRegisteredCommandDispatchesInPlaceAndOnThePool) {
    for (std::size_t id = 0; id < command_count; ++id) {
        std::string name(command_names[id]);
        // Odd ids run on the pool and even ids in place, so both ways are taken across the table.
        // The body captures the name by copy, since the loop's own string is gone by the time the
        // call comes. A body returns finished JSON, hence the quotes it adds itself.
        dispatcher.add(name, id % 2 ? Runs::OnPool : Runs::InPlace,
                       [name](CommandContext const& call) -> Answer {
                           EXPECT_EQ(call.name(), name);
                           return "\"" + name + "\"";
                       });
    }
    for (auto name : command_names) {
        EXPECT_EQ(resolved(page.call(std::string(name))), "\"" + std::string(name) + "\"");
    }
}

TEST_F(DispatcherTest, UnknownAndUnregisteredNamesAreNotFound) {
    // One command is registered, so "sessions_list", a name the table knows, has no body here. It
    // gets the same answer as a name that is no command at all.
    dispatcher.add("sessions_get", Runs::OnPool, [](CommandContext const&) -> Answer { return "{}"; });
    for (std::string name : {"Sessions_get", "sessions_get ", "sessions_ge", "sessions_list", "", "nothing"}) {
        // The name is echoed exactly as it was sent, with its case and trailing space. For the
        // empty name this leaves two spaces in a row between "Command" and "not found".
        EXPECT_EQ(rejected(page.call(name)), "\"Command " + name + " not found\"") << name;
    }
}

TEST_F(DispatcherTest, LookWindowsAndOtherOriginsAreRefusedBeforeAnythingRuns) {
    // A plain int is enough: each call is awaited before the counter is read, so the body and the
    // test don't touch it at the same time.
    int ran = 0;
    dispatcher.add("sessions_list", Runs::InPlace, [&](CommandContext const&) -> Answer {
        ++ran;
        return answer_null();
    });
    EXPECT_EQ(rejected(page.call("sessions_list", "{}", "look-1234")),
              "\"Command sessions_list not allowed by ACL\"");
    // A granted window with a foreign origin gets the same words as a refused window with the
    // right origin; the rejection doesn't tell which of the two failed.
    EXPECT_EQ(rejected(page.call("sessions_list", "{}", "main", "https://other.test")),
              "\"Command sessions_list not allowed by ACL\"");
    EXPECT_EQ(ran, 0);
    // "window-2" falls under the pattern "window-*". This call shows that the zero above came from
    // the access list and not from a body that can't run.
    EXPECT_EQ(resolved(page.call("sessions_list", "{}", "window-2")), "null");
    EXPECT_EQ(ran, 1);
}

TEST_F(DispatcherTest, ArgumentFailuresNameTheKeyAndStopAtTheFirst) {
    int ran = 0;
    dispatcher.add("sessions_find", Runs::OnPool, [&](CommandContext const& call) -> Answer {
        // TRY leaves the body with the rejection as soon as an argument can't be read. The order
        // of these two lines therefore decides which key is named when both are wrong.
        auto project = TRY(call.text("projectId"));
        auto query = TRY(call.text("query"));
        ++ran;
        return answer_null();
    });
    struct Case {
        std::string args;
        std::string rejection;
    };
    // In the second case both values are numbers, yet the rejection speaks of `projectId` alone. A
    // missing key and a null value are told apart: the first is "missing required key", the second
    // "invalid type: null".
    for (auto const& c : std::initializer_list<Case>{
             {"{}", "\"invalid args `projectId` for command `sessions_find`: command sessions_find missing required "
                    "key projectId\""},
             {R"({"projectId":5,"query":7})",
              "\"invalid args `projectId` for command `sessions_find`: invalid type: integer `5`, expected a "
              "string\""},
             {R"({"projectId":"p"})",
              "\"invalid args `query` for command `sessions_find`: command sessions_find missing required key "
              "query\""},
             {R"({"projectId":"p","query":null})",
              "\"invalid args `query` for command `sessions_find`: invalid type: null, expected a string\""},
         }) {
        EXPECT_EQ(rejected(page.call("sessions_find", c.args)), c.rejection) << c.args;
    }
    // Text that is not JSON at all fails the first argument as a payload of bytes, not with the
    // reader's own words.
    for (std::string const text : {"{\"projectId\":", "not json"})
        EXPECT_EQ(rejected(page.call("sessions_find", text)),
                  "\"invalid args `projectId` for command `sessions_find`: command sessions_find expected a value "
                  "for key projectId but the IPC call used a bytes payload\"")
            << text;
    // Six failed calls, and the counter behind the two reads was not reached once. The next call,
    // with both keys as strings, gets through.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(resolved(page.call("sessions_find", R"({"projectId":"p","query":"q"})")), "null");
}

TEST_F(DispatcherTest, PortsAndEnumerationsReadAsTheirTypesSay) {
    dispatcher.add("sessions_open_listener", Runs::OnPool, [](CommandContext const& call) -> Answer {
        // The C++ type sets the accepted range. 65535 passes, while 65536 and -1 are refused as
        // values instead of wrapping round to 0 and 65535; 80.5 is refused already for its type.
        auto port = TRY(call.arg<std::uint16_t>("port"));
        return std::to_string(port);
    });
    dispatcher.add("sessions_set_sessions_in", Runs::OnPool, [](CommandContext const& call) -> Answer {
        // An enumeration comes with its own reader. It takes the bare name "copy" or a map with
        // that name as its single key, and answers the bare name for both; a map with two keys is
        // refused.
        auto place = TRY(call.arg_with<SessionsIn>(read_sessions_in_arg, "place"));
        return answer_value(place);
    });
    struct Case {
        std::string name;
        std::string args;
        bool resolves;
        std::string text;
    };
    std::string const port_args = "invalid args `port` for command `sessions_open_listener`: ";
    std::string const place_args = "invalid args `place` for command `sessions_set_sessions_in`: ";
    for (auto const& c : std::initializer_list<Case>{
             {"sessions_open_listener", R"({"port":0})", true, "0"},
             {"sessions_open_listener", R"({"port":65535})", true, "65535"},
             {"sessions_open_listener", R"({"port":65536})", false,
              "\"" + port_args + "invalid value: integer `65536`, expected u16\""},
             {"sessions_open_listener", R"({"port":-1})", false,
              "\"" + port_args + "invalid value: integer `-1`, expected u16\""},
             {"sessions_open_listener", R"({"port":80.5})", false,
              "\"" + port_args + "invalid type: floating point `80.5`, expected u16\""},
             {"sessions_set_sessions_in", R"({"place":"copy"})", true, R"("copy")"},
             {"sessions_set_sessions_in", R"({"place":{"copy":null}})", true, R"("copy")"},
             {"sessions_set_sessions_in", R"({"place":{"copy":null,"checkout":null}})", false,
              "\"" + place_args + "invalid value: map, expected map with a single key\""},
         }) {
        auto answer = page.call(c.name, c.args);
        // Compared directly instead of through resolved() or rejected(), because the table mixes
        // both outcomes and keeps the expected one in each row.
        EXPECT_EQ(answer.text, c.text) << c.args;
        EXPECT_EQ(answer.outcome == Reply::Outcome::Resolved, c.resolves) << c.args;
    }
}

TEST_F(DispatcherTest, ACommandErrorIsTheRejectionUnchanged) {
    dispatcher.add("sessions_get", Runs::OnPool, [](CommandContext const& call) -> Answer {
        auto id = TRY(call.text("sessionId"));
        // The id travels twice, inside the message and as a field of its own. Unlike a failed
        // argument, which is rejected with a JSON string, a command error is rejected with an
        // object the page can read by key.
        return std::unexpected(reject(CommandError::not_found("No session " + id + " on this PC").with_session(id)));
    });
    EXPECT_EQ(rejected(page.call("sessions_get", R"({"sessionId":"s1"})")),
              R"({"code":"not-found","message":"No session s1 on this PC","sessionId":"s1"})");
}

TEST_F(DispatcherTest, ANotReadyStatusStandsBeforeTheSessionId) {
    dispatcher.add("sessions_send", Runs::OnPool, [](CommandContext const&) -> Answer {
        // Just the name is set. The other fields in the expected text, such as the id
        // "claude-code" and the null version, come from the defaults of AgentStatus, so changing
        // those defaults changes this answer.
        AgentStatus status;
        status.name = "Claude Code";
        // The session is attached before the status, but "notReady" is written before "sessionId":
        // the keys come out in alphabetical order, whatever the order of these calls.
        return std::unexpected(reject(CommandError::make(ErrorCode::RunnerUnavailable, "Not ready.")
                                          .with_session("s1")
                                          .with_not_ready(status)));
    });
    EXPECT_EQ(rejected(page.call("sessions_send")),
              R"({"code":"runner-unavailable","message":"Not ready.","notReady":{"chosen":null,"id":"claude-code",)"
              R"("mcp":false,"name":"Claude Code","ready":false,"version":null},"sessionId":"s1"})");
}

TEST_F(DispatcherTest, ResultsAreWrittenAsJsonAndAWriteFailureIsTheRejection) {
    dispatcher.add("sessions_commands", Runs::OnPool, [](CommandContext const&) -> Answer {
        // The second string contains a quote, which has to come out escaped for the answer to stay
        // valid JSON.
        return answer_value(std::vector<std::string>{"a", "b\"c"});
    });
    dispatcher.add("sessions_change", Runs::OnPool,
                   [](CommandContext const&) -> Answer { return answer_value(std::optional<std::string>{}); });
    dispatcher.add("sessions_change_patch", Runs::OnPool, [](CommandContext const&) -> Answer {
        // The byte 0xff can't occur in UTF-8, so this path has no JSON form. The failure to write
        // it turns into a rejection with a plain string, not with a code and a message.
        return answer_value(std::filesystem::path(std::string("/tmp/\xff")));
    });
    EXPECT_EQ(resolved(page.call("sessions_commands")), R"(["a","b\"c"])");
    EXPECT_EQ(resolved(page.call("sessions_change")), "null");
    EXPECT_EQ(rejected(page.call("sessions_change_patch")), "\"JSON error: path contains invalid UTF-8 characters\"");
}

TEST_F(DispatcherTest, AThrowingCommandAnswersInternalAndTheNextCallWorks) {
    // Counts the runs of the body to choose what it throws. The calls are made one after another,
    // each awaited, so the runs don't overlap.
    int calls = 0;
    dispatcher.add("sessions_runner", Runs::OnPool, [&](CommandContext const&) -> Answer {
        ++calls;
        if (calls == 1) throw std::runtime_error("disk on fire");
        if (calls == 2) throw std::runtime_error("a \"quoted\"\nline");
        // An int is no std::exception and has no what(), so the answer says that the task panicked
        // and gives no message.
        if (calls == 3) throw 42;
        return "1";
    });
    dispatcher.add("sessions_list", Runs::InPlace,
                   [](CommandContext const&) -> Answer { throw std::logic_error("in place"); });
    // Calls are numbered by the dispatcher, in the order it runs them.
    EXPECT_EQ(rejected(page.call("sessions_runner")),
              R"({"code":"internal","message":"task 1 panicked with message \"disk on fire\""})");
    // The text is escaped twice. It is first quoted inside the message, which turns the quotes
    // into \" and the line break into \n, and then written as JSON, which escapes those
    // backslashes and quotes once more.
    EXPECT_EQ(rejected(page.call("sessions_runner")),
              R"({"code":"internal","message":"task 2 panicked with message \"a \\\"quoted\\\"\\nline\""})");
    EXPECT_EQ(rejected(page.call("sessions_runner")), R"({"code":"internal","message":"task 3 panicked"})");
    // A command run in place draws from the same count as those on the pool, which is why this one
    // is task 4.
    EXPECT_EQ(rejected(page.call("sessions_list")),
              R"({"code":"internal","message":"task 4 panicked with message \"in place\""})");
    // The fourth run of the body throws nothing. It answers 1, so the earlier exceptions have not
    // taken the pool's threads with them.
    EXPECT_EQ(resolved(page.call("sessions_runner")), "1");
}

TEST(Dispatcher, WorkDroppedByTheRuntimeAnswersInternal) {
    Page page;
    // One thread, so that a single blocked command fills the pool. The pointer lets the test end
    // the runtime while the dispatcher and the page still exist.
    auto runtime = std::make_unique<Runtime>(1);
    Dispatcher dispatcher(*runtime);
    page.attach(dispatcher);
    std::promise<void> release;
    std::promise<void> started;
    dispatcher.add("sessions_cancel", Runs::OnPool, [&](CommandContext const&) -> Answer {
        // A promise can be set once, so this command may be called a single time in the test. The
        // body then holds the pool's thread until release is set.
        started.set_value();
        release.get_future().wait();
        return answer_null();
    });
    dispatcher.add("sessions_archive", Runs::OnPool, [](CommandContext const&) -> Answer { return answer_null(); });

    std::future<Answered> first = std::async(std::launch::async, [&] { return page.call("sessions_cancel"); });
    // Waiting for the body to start fixes the order. Without it the second call could reach the
    // pool first, run to its end and take number 1.
    started.get_future().wait();
    // The pool's only thread is busy: the second call waits in its queue
    // until the runtime ends and drops it.
    std::future<Answered> second = std::async(std::launch::async, [&] { return page.call("sessions_archive"); });
    while (runtime->queued_jobs() == 0) std::this_thread::yield();
    // Ended on a thread of its own, because the first command is still blocked at this point. If
    // the end waits for that command, doing it here would keep the test from ever reaching the
    // release below.
    std::thread ender([&] { runtime.reset(); });
    // Read before the release, so the queued call has to be answered while the running one is
    // still held. The two calls are tasks 1 and 2 in the order they were made.
    EXPECT_EQ(rejected(second.get()), R"({"code":"internal","message":"task 2 was cancelled"})");
    release.set_value();
    ender.join();
    // The command that was already running is not cancelled: it finishes after the release and its
    // own result reaches the page.
    EXPECT_EQ(resolved(first.get()), "null");
}

TEST(Dispatcher, RegistrationIsCheckedAtStartUp) {
    Runtime runtime;
    Dispatcher dispatcher(runtime);
    auto body = [](CommandContext const&) -> Answer { return answer_null(); };
    // A name outside the table is refused at registration, so a misspelt command shows up at start
    // and not at its first call.
    EXPECT_THROW(dispatcher.add("sessions_frobnicate", Runs::OnPool, body), std::logic_error);
    dispatcher.add("sessions_get", Runs::OnPool, body);
    // A second body for the same name throws as well, and the name stays registered.
    EXPECT_THROW(dispatcher.add("sessions_get", Runs::OnPool, body), std::logic_error);
    EXPECT_TRUE(dispatcher.registered("sessions_get"));
    EXPECT_FALSE(dispatcher.registered("sessions_list"));
}

// ---------------------------------------------------------------------------
// The quick commands

class FakeNotices final : public NoticeCommands {
public:
    // Each method adds one line to the same list, so a test can compare the order across different
    // commands and not just the count of each.
    void unseen_asks() override { calls.push_back("unseen"); }
    void open_notice(std::string session_id, bool side) override {
        calls.push_back("open " + session_id + (side ? " side" : ""));
    }
    void dismiss(std::string const& session_id, std::string const& at) override {
        calls.push_back("dismiss " + session_id + " " + at);
    }
    void clear(std::string const& session_id, std::string const& at) override {
        calls.push_back("clear " + session_id + " " + at);
    }
    std::vector<std::string> calls;
};

// The records the last projects are written into. A base ahead of the dispatcher: they outlive it,
// since the commands' writer thread writes what is pending into them until the dispatcher joins it.
struct WindowRecords {
    // The mutex guards the records, which are appended on the writer thread and read by the test.
    // The condition variable is notified after every append.
    std::mutex records_mutex;
    std::condition_variable records_changed;
    std::vector<std::string> records;
};

class QuickCommandsTest : protected WindowRecords, public DispatcherTest {
protected:
    // Call it once per test, before the first quick command, since registering a name twice
    // throws. A null pointer yields an empty-looking shared_ptr, which stands for a shell without
    // notices; a real one is handed on without ownership and must outlive the calls.
    void register_with(NoticeCommands* notices) {
        register_quick_commands(dispatcher, QuickCommandState{
                                                .update_window_records =
                                                    [this](std::string const& label, std::optional<std::string> path) {
                                                        {
                                                            // The inner block ends the lock before the
                                                            // notification, so a woken test thread doesn't have
                                                            // to wait for the mutex straight away.
                                                            std::lock_guard lock(records_mutex);
                                                            // A missing path means that the project was
                                                            // forgotten and is written as "(none)": "main
                                                            // (none)" for the window "main".
                                                            records.push_back(label + " " + path.value_or("(none)"));
                                                        }
                                                        records_changed.notify_all();
                                                    },
                                                .notices =
                                                    [notices] {
                                                        // Not owned: the test keeps it.
                                                        return std::shared_ptr<NoticeCommands>(
                                                            std::shared_ptr<void>(), notices);
                                                    },
                                            });
    }

    // The records written so far, once `count` have arrived (they are written on the commands'
    // own thread) or the deadline has passed.
    std::vector<std::string> records_after(std::size_t count) {
        std::unique_lock lock(records_mutex);
        // The test is "at least count", so surplus records end the wait too; the callers compare
        // the whole list and see them there. The predicate is checked before sleeping, so records
        // that arrived earlier are not missed.
        bool const arrived = records_changed.wait_for(lock, std::chrono::seconds(30),
                                                      [&] { return records.size() >= count; });
        EXPECT_TRUE(arrived) << "only " << records.size() << " of " << count << " records were written";
        return records;
    }
    // Waits until every write posted so far is done: a marker call for a window of its own is
    // written after them.
    // Waiting for a count is not enough: a write posted before the marker may still be arriving, so
    // the wait is for the marker's own record, which is then taken away.
    void settle() {
        EXPECT_EQ(resolved(page.call("forget_last_project", "{}", "window-settle")), "null");
        std::string const marker = "window-settle (none)";
        std::unique_lock lock(records_mutex);
        // Relies on the writes being done in the order they were posted: once the marker is the
        // last record, everything posted before it is already in the list.
        bool const arrived = records_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return !records.empty() && records.back() == marker;
        });
        // ASSERT_ leaves this function alone and not the calling test, but that is enough to keep
        // pop_back from running on an empty list.
        ASSERT_TRUE(arrived) << "the settle marker was not written";
        records.pop_back();
    }
};

TEST_F(QuickCommandsTest, LastProjectIsRecordedOnlyForProjectPaths) {
    register_with(nullptr);
    struct Case {
        std::string path;
        bool recorded;
    };
    for (auto const& c : std::initializer_list<Case>{
             {"/r/abc", true}, {"/r/", true}, {"/r", false}, {"/x/abc", false}, {"", false}, {"r/abc", false}}) {
        // The page gets null for a path that is ignored as well as for one that is recorded, so
        // the answer can't serve as the check. The path is pasted into the JSON unescaped, so the
        // cases must not hold quotes or backslashes.
        EXPECT_EQ(resolved(page.call("set_last_project", R"({"path":")" + c.path + R"("})")), "null") << c.path;
        // Needed most for the cases that record nothing: without it a late write could arrive
        // after the list was found empty.
        settle();
        // The lock ends with each round. Held any longer, it would block the writer that the next
        // settle() waits for.
        std::lock_guard lock(records_mutex);
        EXPECT_EQ(records.size(), c.recorded ? 1u : 0u) << c.path;
        records.clear();
    }
    EXPECT_EQ(resolved(page.call("set_last_project", R"({"path":"/r/p1"})", "window-2")), "null");
    EXPECT_EQ(resolved(page.call("forget_last_project", "{}", "main")), "null");
    EXPECT_EQ(records_after(2), (std::vector<std::string>{"window-2 /r/p1", "main (none)"}));
}

TEST_F(QuickCommandsTest, ArgumentFailuresOfTheQuickCommands) {
    // The dispatcher gets this by pointer, so it is declared before the registration and stays
    // alive through all the calls of the test.
    FakeNotices notices;
    register_with(&notices);
    struct Case {
        std::string name;
        std::string args;
        std::string rejection;
    };
    // The refused string "yes" is quoted in the message, and the message is itself a JSON string,
    // so the quotes appear escaped in the expected text.
    for (auto const& c : std::initializer_list<Case>{
             {"set_last_project", "{}",
              "\"invalid args `path` for command `set_last_project`: command set_last_project missing required key "
              "path\""},
             {"set_last_project", R"({"path":3})",
              "\"invalid args `path` for command `set_last_project`: invalid type: integer `3`, expected a "
              "string\""},
             {"set_view_menu", R"({"sidebar":"yes"})",
              "\"invalid args `sidebar` for command `set_view_menu`: invalid type: string \\\"yes\\\", expected a "
              "boolean\""},
             {"sessions_open_notice", R"({"side":true})",
              "\"invalid args `sessionId` for command `sessions_open_notice`: command sessions_open_notice missing "
              "required key sessionId\""},
             {"sessions_notice_dismissed", R"({"sessionId":"s"})",
              "\"invalid args `at` for command `sessions_notice_dismissed`: command sessions_notice_dismissed "
              "missing required key at\""},
             {"sessions_notice_cleared", R"({"at":"t"})",
              "\"invalid args `sessionId` for command `sessions_notice_cleared`: command sessions_notice_cleared "
              "missing required key sessionId\""},
         }) {
        EXPECT_EQ(rejected(page.call(c.name, c.args)), c.rejection) << c.name << " " << c.args;
    }
    EXPECT_TRUE(records.empty());
    // An argument that can't be read stops a command before it touches the notices, even when
    // another argument was fine, as with the dismissal that lacks just its `at`.
    EXPECT_TRUE(notices.calls.empty());
}

TEST_F(QuickCommandsTest, NoticeCommandsReachTheNoticeBookWhenThereIsOne) {
    FakeNotices notices;
    register_with(&notices);
    // An optional flag may be left out or be null, and both mean not set: "s1" and "s3" are opened
    // without the side, "s2" with it.
    for (auto [name, args] : std::initializer_list<std::pair<std::string, std::string>>{
             {"set_view_menu", "{}"},
             {"set_view_menu", R"({"sidebar":true,"details":null})"},
             {"sessions_unseen_asks", "{}"},
             {"sessions_open_notice", R"({"sessionId":"s1"})"},
             {"sessions_open_notice", R"({"sessionId":"s2","side":true})"},
             {"sessions_open_notice", R"({"sessionId":"s3","side":null})"},
             {"sessions_notice_dismissed", R"({"sessionId":"s1","at":"2026-01-01T00:00:00.000Z"})"},
             {"sessions_notice_cleared", R"({"sessionId":"s1","at":"later"})"},
         }) {
        EXPECT_EQ(resolved(page.call(name, args)), "null") << name << " " << args;
    }
    // Eight calls leave six lines, since set_view_menu has nothing to do with the notices. The
    // time is passed on as text and not parsed, which is why "later" goes through.
    EXPECT_EQ(notices.calls, (std::vector<std::string>{"unseen", "open s1", "open s2 side", "open s3",
                                                       "dismiss s1 2026-01-01T00:00:00.000Z", "clear s1 later"}));
}

TEST_F(QuickCommandsTest, WithoutNoticesTheNoticeCommandsOnlyAnswer) {
    // With no notices behind them the commands must still answer null, so the page needs no
    // special case for such a shell.
    register_with(nullptr);
    EXPECT_EQ(resolved(page.call("sessions_unseen_asks")), "null");
    EXPECT_EQ(resolved(page.call("sessions_open_notice", R"({"sessionId":"s1","side":true})")), "null");
    EXPECT_EQ(resolved(page.call("sessions_notice_dismissed", R"({"sessionId":"s1","at":"t"})")), "null");
    EXPECT_EQ(resolved(page.call("sessions_notice_cleared", R"({"sessionId":"s1","at":"t"})")), "null");
    // The shell shows no system notifications: it has never asked for the permission.
    EXPECT_EQ(resolved(page.call("sessions_notifications")), "\"unasked\"");
}

}  // namespace
}  // namespace corvane::shell
