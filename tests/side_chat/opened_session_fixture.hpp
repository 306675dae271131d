#pragma once
// The ground of the side chat tests that run a side chat's agent: the supervisor with the side chat
// registry installed (or not), one opened Claude Code session "s-1" titled "Fix login" on the
// conversation "conv-1", the scripted fake agent as the adapter program, and the lines of its script
// that every such test plays. Every test ends with no state lock taken under the registry lock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "side_chat/side_chat_registry.hpp"
#include "supervisor/start_support.hpp"

namespace corvane::side_chat_testing {

inline std::string const initialize = R"({"on": "initialize", "result": {"protocolVersion": 1}})" "\n";
inline std::string const load = R"({"on": "session/load", "result": {}})" "\n";
inline std::string const prompt = R"({"expect": "session/prompt"})" "\n";
inline std::string const end_turn = R"({"reply": {"result": {"stopReason": "end_turn"}}})" "\n";

struct OpenedSessionFixture : testing_support::StartFixture {
    std::shared_ptr<SideChats> chats = SideChats::create(*supervisor);

    explicit OpenedSessionFixture(bool link = true) {
        if (link) supervisor->install_side_chats(chats);
        add_opened_session("s-1", "2026-01-01T00:00:00.000Z");
        with_slot("s-1", [](SessionSlot& slot) {
            slot.live.session.title = "Fix login";
            slot.conversation = "conv-1";
            return 0;
        });
    }
    ~OpenedSessionFixture() { EXPECT_EQ(SideChats::lock_order_faults(), 0u); }

    void agent(std::string const& script) { fake_agent_program("claude-agent-acp", script, log); }

    // The body's answer over the side chat's record, which must exist.
    template <typename F>
    auto record(F&& body) {
        auto result = chats->with_record("s-1", std::forward<F>(body));
        EXPECT_TRUE(result.has_value());
        return *result;
    }
};

}  // namespace corvane::side_chat_testing
