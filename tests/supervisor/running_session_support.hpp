#pragma once
// A session of the supervisor whose agent is the scripted fake agent behind a real connection,
// with its inbox thread taking what the agent sends; and waits with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fake_agent_launch.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor_test_support.hpp"
#include "../support/eventually.hpp"
#include "transcript/turns.hpp"

namespace corvane::dispatch_support {

using namespace std::chrono_literals;
using testing_support::SupervisorFixture;
using acp::Json;

inline constexpr auto deadline = std::chrono::seconds(30);

using testing_support::read_file;

// Waits, with a deadline, until `ready` holds.
inline bool eventually(std::function<bool()> const& ready) { return tests::eventually(ready, deadline); }

// Under the lock: whether the session's slot satisfies `test`.
template <typename Test>
bool slot_holds(SupervisorFixture& f, std::string const& id, Test test) {
    auto state = f.supervisor->lock();
    SessionSlot* slot = find_slot(*state, id);
    return slot != nullptr && test(*slot);
}

// The first line of the agent's log with this method, parsed.
inline std::optional<Json> received_request(std::filesystem::path const& log, std::string_view method) {
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && value.value("method", "") == method) return value;
    }
    return std::nullopt;
}

inline std::string chunk(std::string_view text) {
    return R"({"notify": "session/update", "params": {"sessionId": "s-1", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ")" +
           std::string(text) + R"("}}}})" + "\n";
}

// A session whose agent runs behind a real connection, its inbox thread taking what it sends.
struct RunningSession {
    SupervisorFixture& f;
    std::string id;
    std::filesystem::path received;
    std::shared_ptr<acp::AcpConnection> connection;

    std::optional<Receiver<InboxMessage>> inbox;  // when the test takes the inbox itself
    std::uint64_t generation = 0;

    RunningSession(SupervisorFixture& fixture, std::string session_id, std::string const& script, AgentId agent,
                   bool inbox_thread = true)
        : f(fixture), id(std::move(session_id)) {
        auto record = testing_support::session_record(id, "p1", "2026-12-17T09:00:00.000Z");
        record.agent = agent;
        f.add(record);
        attach(script, inbox_thread);
    }

    // Starts an agent on `script` and makes it the session's process, with a generation of its own.
    void attach(std::string const& script, bool inbox_thread = true) {
        static int starts = 0;
        std::string const name = id + "-" + std::to_string(++starts);
        received = f.data.path() / (name + "-received.log");
        {
            auto state = f.supervisor->lock();
            generation = ++find_slot(*state, id)->generation_counter;
        }
        auto spawned = testing_support::launch_fake_agent(
            f, f.data.path() / (name + "-script.jsonl"),
            std::string(R"({"expect": "session/new", "result": {"sessionId": "s-1"}})") + "\n" + script, received,
            generation);
        if (!spawned) return;
        connection = spawned->connection;
        auto opened = wait_runner_answer(connection->request("session/new", Json::object()), deadline);
        auto const* result = std::get_if<runner_answer::Result>(&opened);
        if (result == nullptr) {
            ADD_FAILURE() << "session/new was not answered";
            return;
        }
        {
            auto state = f.supervisor->lock();
            SessionSlot* slot = find_slot(*state, id);
            slot->runner = connection;
            slot->inbox = spawned->inbox_sender;
            slot->runner_generation = generation;
            slot->acp_id = result->result.value("sessionId", "");
        }
        if (inbox_thread)
            EXPECT_TRUE(start_inbox_thread(*f.supervisor, id, std::move(spawned->inbox_receiver)));
        else
            inbox = std::move(spawned->inbox_receiver);
    }

    // Queues a message of the person the way the send does while a turn runs.
    std::string queue(std::string text, std::vector<MessageImage> images = {}) {
        auto state = f.supervisor->lock();
        SessionSlot* slot = find_slot(*state, id);
        auto const entry = add_prompt_entry(slot->live, text, images, true, false, std::nullopt);
        slot->queued_messages.push_back(QueuedMessage{entry, std::move(text), std::move(images)});
        return entry;
    }
};

}  // namespace corvane::dispatch_support
