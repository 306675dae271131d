#pragma once
// A session of the supervisor whose agent is the test itself, over a socket pair: the test reads
// each request the program writes and answers it (or not) while the operation waits on a thread.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../acp/acp_test_support.hpp"
#include "../supervisor/supervisor_test_support.hpp"
#include "acp/connection.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane::conversation_testing {

using Json = acp::Json;
using testing_support::SupervisorFixture;
using namespace std::chrono_literals;

inline entry::Message person(std::string id, std::string text, std::optional<std::string> agent_id = std::nullopt,
                             std::optional<std::string> follows = std::nullopt) {
    entry::Message message;
    message.id = std::move(id);
    message.role = Role::Person;
    message.text = std::move(text);
    message.at = "2026-12-17T09:00:00.000Z";
    message.agent_id = std::move(agent_id);
    message.follows = std::move(follows);
    return message;
}

inline entry::Message claude(std::string id, std::string text) {
    entry::Message message;
    message.id = std::move(id);
    message.role = Role::Claude;
    message.text = std::move(text);
    message.at = "2026-12-17T09:00:01.000Z";
    return message;
}

// Two exchanges: "u1" (the conversation's first message) answered by "a1", then "u2" answered by
// "a2". Claude Code kept copies of the files before each message ("uu-1", "uu-2").
inline std::vector<TranscriptEntry> two_exchanges() {
    return {person("u1", "first", "uu-1"), claude("a1", "one"), person("u2", "second", "uu-2", "a1"),
            claude("a2", "two")};
}

class PeerSession {
public:
    explicit PeerSession(SupervisorFixture& fixture, AgentId agent = AgentId::ClaudeCode,
                         std::vector<TranscriptEntry> entries = {}, std::string id = "s1")
        : f(fixture), session_id(std::move(id)) {
        auto record = testing_support::session_record(session_id, "p1", "2026-12-17T09:00:00.000Z");
        record.agent = agent;
        SessionSlot& slot = f.add(record, std::move(entries));
        auto state = f.supervisor->lock();
        std::filesystem::create_directories(f.data.path() / session_id);
        slot.live.folder_path = (f.data.path() / session_id).string();
        connect(slot);
    }

    void connect(SessionSlot& slot) {
        peer = std::make_unique<acp::testing::SocketPeer>();
        acp::ConnectionSetup setup;
        setup.streams = peer->streams();
        connection = acp::AcpConnection::start(std::move(setup)).value();
        slot.runner = connection;
        slot.acp_id = "agent-s1";
    }

    // The next request or notification the program wrote; none at the end.
    std::optional<Json> next() {
        std::string const line = peer->read_line();
        if (line.empty()) return std::nullopt;
        return Json::parse(line);
    }
    // Reads up to the next message with `method`; the ones before it are kept in `skipped`.
    std::optional<Json> next(std::string_view method) {
        while (auto message = next()) {
            if (message->value("method", "") == method) return message;
            skipped.push_back(std::move(*message));
        }
        return std::nullopt;
    }
    void reply(Json const& request, Json result) {
        peer->send(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}}.dump() + "\n");
    }
    void reply_error(Json const& request, Json error) {
        peer->send(Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", std::move(error)}}.dump() + "\n");
    }
    // Every method written up to a marker sent now.
    std::vector<std::string> methods_written() {
        (void)connection->notify("test/marker", Json::object());
        std::vector<std::string> methods;
        while (auto message = next()) {
            auto const method = message->value("method", "");
            if (method == "test/marker") break;
            methods.push_back(method);
        }
        return methods;
    }

    template <typename Test>
    auto with_slot(Test test) {
        auto state = f.supervisor->lock();
        SessionSlot* slot = find_slot(*state, session_id);
        if (slot == nullptr) throw std::runtime_error("no slot");
        return test(*slot);
    }

    SupervisorFixture& f;
    std::string session_id;
    std::unique_ptr<acp::testing::SocketPeer> peer;
    std::shared_ptr<acp::AcpConnection> connection;
    std::vector<Json> skipped;
};

// Runs `work` on a thread of its own; the test answers what it asks meanwhile.
template <typename Work>
auto in_background(Work work) {
    return std::async(std::launch::async, std::move(work));
}

// An operation that succeeded with nothing to answer (the page's null).
template <typename T, typename E>
bool answered_none(std::expected<std::optional<T>, E> const& outcome) {
    return outcome.has_value() && !outcome->has_value();
}

template <typename T>
T settled(std::future<T>& pending) {
    if (pending.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the operation did not end");
    return pending.get();
}

}  // namespace corvane::conversation_testing
