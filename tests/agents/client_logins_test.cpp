// The client logins: answering an agent's secret requests, the writer thread that coalesces writes
// per login, the keychain read that fails and blocks its key for a while, and the flush at quit.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "agents/kiro/kiro_extension.hpp"
#include "agents/logins/client_logins.hpp"
#include "json/json.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// An upper bound for waits that normally end much earlier; it is used up just when something
// hangs, and then the test fails instead of blocking forever.
constexpr auto wait_limit = 10s;

// The keychain in memory: reads can be made to fail, writes can be held back.
class FakeKeychain final : public KeyValueStore {
public:
    // There are three outcomes to keep apart: an error when the read fails, an empty optional when
    // the key is missing, and the value. The tests for memory-only logins depend on the first two
    // not being mixed up.
    std::expected<std::optional<std::string>, std::string> get(std::string_view key) const override {
        std::lock_guard lock(m_mutex);
        // Counted before the failure check, so a failed read counts as well.
        ++m_gets;
        if (m_failures > 0) {
            --m_failures;
            return std::unexpected(std::string("the keychain is locked"));
        }
        auto const found = m_values.find(std::string(key));
        if (found == m_values.end()) return std::optional<std::string>{};
        return std::optional<std::string>(found->second);
    }
    void put(std::string key, std::string value) override {
        std::unique_lock lock(m_mutex);
        // Counted and announced before the wait, so a test can tell that the writer is inside
        // put() while the write is still held back.
        ++m_puts_started;
        m_changed.notify_all();
        // Waiting releases the mutex, so reads and hold_puts() still work while a write is held.
        // Without that, the test could never let the write go.
        m_changed.wait(lock, [&] { return !m_blocked; });
        // Recorded after the wait, so puts() lists finished writes in their order. This line
        // copies key and value and must come before the next one, which moves them away.
        m_puts.emplace_back(key, value);
        m_values.insert_or_assign(std::move(key), std::move(value));
    }

    // Puts a value in place without recording a write, so that a test's preparation does not show
    // up in puts().
    void set(std::string key, std::string value) {
        std::lock_guard lock(m_mutex);
        m_values.insert_or_assign(std::move(key), std::move(value));
    }
    void fail_reads(int count) {
        std::lock_guard lock(m_mutex);
        m_failures = count;
    }
    void hold_puts(bool held) {
        {
            std::lock_guard lock(m_mutex);
            m_blocked = held;
        }
        // The one condition variable serves both the held writer and a test waiting for a write to
        // start, so every waiter is woken and checks its own condition.
        m_changed.notify_all();
    }
    [[nodiscard]] bool wait_for_puts_started(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // At least count, not exactly, because further writes may have started before this thread
        // wakes. Returns false when the limit passes first.
        return m_changed.wait_for(lock, wait_limit, [&] { return m_puts_started >= count; });
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> puts() const {
        std::lock_guard lock(m_mutex);
        return m_puts;
    }
    [[nodiscard]] int gets() const {
        std::lock_guard lock(m_mutex);
        return m_gets;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_values;
    std::vector<std::pair<std::string, std::string>> m_puts;
    // Changed by get(), which is const, hence mutable like the mutex.
    mutable int m_gets = 0;
    mutable int m_failures = 0;
    std::size_t m_puts_started = 0;
    bool m_blocked = false;
};

// Turns an answer into one line of text so that the tests can compare it in a table: the dumped
// result, "fail" with code and message, or "pass" when the hook gives neither and leaves the
// request to others.
std::string described(acp::HookAnswer const& answer) {
    if (auto const* result = std::get_if<acp::HookAnswer::Answer>(&answer.what)) return json::dump(result->result);
    if (auto const* fail = std::get_if<acp::HookAnswer::Fail>(&answer.what))
        return "fail " + std::to_string(fail->code) + " " + fail->message;
    return "pass";
}

std::string ask(RunnerLogin const& login, std::string_view method, Json params) {
    return described(login.hook(method, params));
}

constexpr std::string_view not_found = "fail -32601 Method not found";

class ClientLoginsTest : public ::testing::Test {
protected:
    // Declared before m_logins, which takes the keychain and the clock in its constructor. Members
    // are destroyed in reverse order, so both are still there while m_logins shuts down.
    std::shared_ptr<FakeKeychain> m_keychain = std::make_shared<FakeKeychain>();
    ManualClock m_clock;
    ClientLogins m_logins{m_keychain, m_clock};
    LoginKey const m_key{"https://svc.example", "corvane"};
    AgentExtension const& m_kiro = kiro_extension();
};

TEST_F(ClientLoginsTest, AStoredLoginAnswersTheAgentsRequestsAndReachesTheKeychain) {
    m_keychain->set("https://svc.example|corvane", R"({"pre":"x"})");
    RunnerLogin const login = m_logins.login_for_runner(m_kiro, login_choice::Stored{m_key});
    EXPECT_FALSE(login.flags->memory_only);
    struct Step {
        std::string method;
        Json params;
        std::string answer;
    };
    // The steps share one login and build on each other, so their order matters. Storing null
    // removes the key, as the final write without "pre" confirms, and deleting a missing key
    // succeeds. The two requests answered with "not found" are known ones that this login does not
    // serve.
    std::vector<Step> const steps{
        {"_kiro/secret/get", {{"key", "pre"}}, R"({"value":"x"})"},
        {"_kiro/secret/get", {{"key", "k"}}, R"({"value":null})"},
        {"_kiro/secret/store", {{"key", "k"}, {"value", {{"a", 1}}}}, "{}"},
        {"_kiro/secret/get", {{"key", "k"}}, R"({"value":{"a":1}})"},
        {"_kiro/secret/store", {{"key", "pre"}, {"value", nullptr}}, "{}"},
        {"_kiro/secret/delete", {{"key", "missing"}}, "{}"},
        {"_kiro/secret/get", {{"key", "pre"}}, R"({"value":null})"},
        {"_kiro/openExternalUrl", {{"url", "https://a"}, {"serverName", "corvane"}}, std::string(not_found)},
        {"_kiro/mcp/status", Json::object(), std::string(not_found)},
        {"session/request_permission", Json::object(), "pass"},
    };
    for (auto const& step : steps) EXPECT_EQ(ask(login, step.method, step.params), step.answer) << step.method;
    EXPECT_TRUE(login.flags->stored_since_open);
    EXPECT_FALSE(login.flags->odd_request);
    // An unknown secret request gets the same answer as those above, but it also sets odd_request,
    // so the flag separates unexpected requests from merely unsupported ones.
    EXPECT_EQ(ask(login, "_kiro/secret/list", Json::object()), not_found);
    EXPECT_TRUE(login.flags->odd_request);

    // Waits for the writer thread to finish, so the writes can be examined without a race.
    ASSERT_TRUE(m_logins.shutdown(wait_limit));
    auto const puts = m_keychain->puts();
    ASSERT_FALSE(puts.empty());
    // Only the last write is compared. How many came before it depends on how quickly the writer
    // ran between the two changes.
    EXPECT_EQ(puts.back(), (std::pair<std::string, std::string>{"https://svc.example|corvane", R"({"k":{"a":1}})"}));

    // A second runner of the same key shares the login, without reading the keychain again.
    RunnerLogin const second = m_logins.login_for_runner(m_kiro, login_choice::Stored{m_key});
    EXPECT_EQ(ask(second, "_kiro/secret/get", {{"key", "k"}}), R"({"value":{"a":1}})");
    // One read for two runners: the login stays cached even after the shutdown.
    EXPECT_EQ(m_keychain->gets(), 1);
}

TEST_F(ClientLoginsTest, ARunnerWithoutALoginStoresNothing) {
    RunnerLogin const login = m_logins.login_for_runner(m_kiro, login_choice::None{});
    // The store is acknowledged with "{}" although nothing is kept, so the agent carries on
    // normally; the next request shows that the value is gone.
    EXPECT_EQ(ask(login, "_kiro/secret/store", {{"key", "k"}, {"value", "v"}}), "{}");
    EXPECT_EQ(ask(login, "_kiro/secret/get", {{"key", "k"}}), R"({"value":null})");
    EXPECT_FALSE(login.flags->stored_since_open);
    EXPECT_FALSE(login.flags->memory_only);
    ASSERT_TRUE(m_logins.shutdown(wait_limit));
    EXPECT_TRUE(m_keychain->puts().empty());
    EXPECT_EQ(m_keychain->gets(), 0);
}

TEST_F(ClientLoginsTest, OnlyTheSignInsOwnServerOpensTheBrowser) {
    std::vector<std::string> opened;
    // The callback stands in for the browser and records the address. It holds a reference to
    // opened, which must outlive the login.
    RunnerLogin const login = m_logins.login_for_runner(
        m_kiro, login_choice::SignIn{m_key, "corvane", [&](std::string const& url) { opened.push_back(url); }});
    EXPECT_EQ(ask(login, "_kiro/secret/store", {{"key", "k"}, {"value", "v"}}), "{}");
    EXPECT_TRUE(login.flags->stored_since_open);
    EXPECT_EQ(ask(login, "_kiro/openExternalUrl", {{"url", "https://a"}, {"serverName", "other"}}), not_found);
    // The server name is compared exactly, so "Corvane" is refused like any other server, and the
    // callback is not called.
    EXPECT_EQ(ask(login, "_kiro/openExternalUrl", {{"url", "https://a"}, {"serverName", "Corvane"}}), not_found);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(ask(login, "_kiro/openExternalUrl", {{"url", "https://sign.in/x"}, {"serverName", "corvane"}}),
              R"({"success":true})");
    EXPECT_EQ(opened, std::vector<std::string>{"https://sign.in/x"});
    // Opening the page resets the flag that the earlier store had set. From then on it tells
    // whether the agent has stored something since the page was opened, not at some time before.
    EXPECT_FALSE(login.flags->stored_since_open);
}

TEST_F(ClientLoginsTest, KeysWithoutAndWithAnEmptyScopeShareTheirStoreKeyOnly) {
    LoginKey const bare{"n", std::nullopt};
    LoginKey const empty{"n", ""};
    EXPECT_EQ(login_store_key(bare), "n|");
    EXPECT_EQ(login_store_key(empty), "n|");
    EXPECT_EQ(login_store_key(m_key), "https://svc.example|corvane");
    auto const first = m_logins.get(bare);
    auto const second = m_logins.get(empty);
    // The cache goes by the key itself, where no scope and an empty scope differ, so there are two
    // entries and two reads. In the keychain both use "n|", since the store key writes a missing
    // scope as nothing.
    EXPECT_NE(first.entry, second.entry);
    EXPECT_EQ(first.store_key, second.store_key);
    EXPECT_EQ(m_keychain->gets(), 2);
    // Bytes that are not a JSON object read as an empty login, overwritten by the first change.
    m_keychain->set("other|", "[1, 2]");
    RunnerLogin const login = m_logins.login_for_runner(m_kiro, login_choice::Stored{{"other", std::nullopt}});
    EXPECT_EQ(ask(login, "_kiro/secret/store", {{"key", "k"}, {"value", true}}), "{}");
    ASSERT_TRUE(m_logins.shutdown(wait_limit));
    EXPECT_EQ(m_keychain->puts().back(), (std::pair<std::string, std::string>{"other|", R"({"k":true})"}));
}

TEST_F(ClientLoginsTest, WritesQueuedTogetherAreCoalescedPerLoginInTheOrderOfTheirLastChange) {
    RunnerLogin const x = m_logins.login_for_runner(m_kiro, login_choice::Stored{{"x", std::nullopt}});
    RunnerLogin const a = m_logins.login_for_runner(m_kiro, login_choice::Stored{{"a", std::nullopt}});
    RunnerLogin const b = m_logins.login_for_runner(m_kiro, login_choice::Stored{{"b", std::nullopt}});
    // Writes are held so that the next changes must pile up behind the one for x, which makes the
    // result independent of timing.
    m_keychain->hold_puts(true);
    EXPECT_EQ(ask(x, "_kiro/secret/store", {{"key", "k"}, {"value", 0}}), "{}");
    ASSERT_TRUE(m_keychain->wait_for_puts_started(1));  // the writer is busy with x
    EXPECT_EQ(ask(a, "_kiro/secret/store", {{"key", "k"}, {"value", 1}}), "{}");
    EXPECT_EQ(ask(b, "_kiro/secret/store", {{"key", "k"}, {"value", 1}}), "{}");
    // The second change to a moves it behind b and joins its first change. Four stores therefore
    // become three writes: x, then b, then a with both "j" and "k".
    EXPECT_EQ(ask(a, "_kiro/secret/store", {{"key", "j"}, {"value", 2}}), "{}");
    m_keychain->hold_puts(false);
    ASSERT_TRUE(m_logins.shutdown(wait_limit));
    using Put = std::pair<std::string, std::string>;
    EXPECT_EQ(m_keychain->puts(),
              (std::vector<Put>{{"x|", R"({"k":0})"}, {"b|", R"({"k":1})"}, {"a|", R"({"j":2,"k":1})"}}));
}

TEST_F(ClientLoginsTest, AFailedReadGivesMemoryOnlyLoginsForTenMinutes) {
    m_keychain->set("https://svc.example|corvane", R"({"kept":"secret"})");
    // Just one read fails, so the next read that reaches the keychain would succeed. The count of
    // reads then shows whether the waiting time is kept.
    m_keychain->fail_reads(1);
    ::testing::internal::CaptureStderr();
    RunnerLogin const first = m_logins.login_for_runner(m_kiro, login_choice::Stored{m_key});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "corvane sessions: client logins could not be read from the keychain: the keychain is locked\n");
    EXPECT_TRUE(first.flags->memory_only);
    EXPECT_EQ(ask(first, "_kiro/secret/store", {{"key", "k"}, {"value", "mine"}}), "{}");
    EXPECT_EQ(ask(first, "_kiro/secret/get", {{"key", "k"}}), R"({"value":"mine"})");
    // The login works from memory but starts empty: the value in the keychain stays hidden instead
    // of being guessed at or overwritten.
    EXPECT_EQ(ask(first, "_kiro/secret/get", {{"key", "kept"}}), R"({"value":null})");
    // A login without a store key has nowhere to be written, which is what keeps it in memory.
    EXPECT_FALSE(m_logins.get(m_key).store_key);

    // Within the 600 s every runner gets its own empty login and the keychain is left alone.
    m_clock.advance(599s);
    RunnerLogin const second = m_logins.login_for_runner(m_kiro, login_choice::Stored{m_key});
    EXPECT_TRUE(second.flags->memory_only);
    // The second runner does not see the first one's "mine", so memory-only logins are not shared
    // even for the same key.
    EXPECT_EQ(ask(second, "_kiro/secret/get", {{"key", "k"}}), R"({"value":null})");
    EXPECT_EQ(m_keychain->gets(), 1);

    // The first runner after them reads the keychain again.
    m_clock.advance(1s);
    // 599 s + 1 s is exactly 600 s, and at that moment the block is already over.
    RunnerLogin const third = m_logins.login_for_runner(m_kiro, login_choice::Stored{m_key});
    EXPECT_FALSE(third.flags->memory_only);
    EXPECT_EQ(ask(third, "_kiro/secret/get", {{"key", "kept"}}), R"({"value":"secret"})");
    EXPECT_EQ(m_keychain->gets(), 2);
    ASSERT_TRUE(m_logins.shutdown(wait_limit));
    EXPECT_TRUE(m_keychain->puts().empty());  // memory-only logins are never written
}

TEST_F(ClientLoginsTest, LookupReadsOnlyCachedLogins) {
    std::string const address = "https://svc.example/mcp";
    // The stored values are themselves JSON texts, so each record is dumped once here and again as
    // a string inside the login. The discovery record names the server's address, and the tokens
    // record with the same id holds the token.
    std::string const discovery =
        json::dump(Json{{"discovery_state", {{"resourceMetadata", {{"resource", address}}}}}});
    std::string const tokens = json::dump(Json{{"token_type", "bearer"}, {"access_token", "tok"}});
    m_keychain->set("https://svc.example|corvane",
                    json::dump(Json{{"kiro.mcp.id.discovery", discovery}, {"kiro.mcp.id.tokens", tokens}}));
    // A lookup of a login that is not cached gives nothing and leaves the keychain alone, although
    // the token is there. Someone has to call get() first.
    EXPECT_EQ(m_logins.lookup(m_key, m_kiro, address), std::nullopt);
    EXPECT_EQ(m_keychain->gets(), 0);
    (void)m_logins.get(m_key);
    EXPECT_EQ(m_logins.lookup(m_key, m_kiro, address), "tok");
}

TEST_F(ClientLoginsTest, AFlushWithAKeychainThatBlocksReturnsAtItsLimit) {
    RunnerLogin const login = m_logins.login_for_runner(m_kiro, login_choice::Stored{m_key});
    m_keychain->hold_puts(true);
    EXPECT_EQ(ask(login, "_kiro/secret/store", {{"key", "k"}, {"value", 1}}), "{}");
    // Makes sure that the writer is already stuck inside put() before the flush begins.
    ASSERT_TRUE(m_keychain->wait_for_puts_started(1));
    // False says that the write was not finished in time. It is not lost: once the keychain is
    // released, a second shutdown can wait for it and returns true.
    EXPECT_FALSE(m_logins.shutdown(50ms));
    m_keychain->hold_puts(false);
    EXPECT_TRUE(m_logins.shutdown(wait_limit));
}

}  // namespace
}  // namespace corvane
