#include "example_records.hpp"

#include <gtest/gtest.h>

namespace json = corvane::json;
using namespace example;

namespace {

// Reads `text` through all three sources; the parsed source goes through
// parse_value first, the buffered one through parse_buffered.
template <class T>
struct ThreeWays {
    std::expected<T, json::ReadError> text, buffered, parsed;
};

template <class T>
ThreeWays<T> read_three(std::string_view text) {
    ThreeWays<T> out{json::from_text<T>(text), std::unexpected(json::ReadError{"no document", std::nullopt}),
                     std::unexpected(json::ReadError{"no value", std::nullopt})};
    if (auto doc = json::parse_buffered(text))
        out.buffered = json::from_buffered<T>(doc->root());
    if (auto v = json::parse_value(text))
        out.parsed = json::from_value<T>(*v);
    return out;
}

std::string text_of(auto const& value) {
    auto t = json::to_text(value);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
}

}  // namespace

TEST(Records, WritesInDeclarationOrderWithPresenceRules) {
    Session s;
    s.id = "s1";
    s.state = State::Working;
    EXPECT_EQ(text_of(s), R"({"id":"s1","state":"working","agent":"claude-code","title":null,"extra":null,"writtenOnly":""})");
    s.title = "T";
    s.cards = {"c"};
    s.labels = {{"b", "2"}, {"a", "1"}};
    s.chosen = {{Agent::Kiro, Choice{"m", "M", std::nullopt}}};
    s.origin = SessionOrigin{origin::Card{"k", std::nullopt}};
    s.peers = {peer::Main{}, peer::Other{"x"}};
    s.extra = nlohmann::json{{"z", 1}, {"a", 1.0}};
    s.archived = true;
    s.turns = 3;
    s.cost = 0.5;
    s.images = {"i"};
    EXPECT_EQ(text_of(s),
              R"({"id":"s1","state":"working","agent":"claude-code","title":"T","cards":["c"],"labels":{"a":"1","b":"2"},)"
              R"("chosen":{"kiro":{"id":"m","name":"M","description":null}},"origin":{"kind":"card","cardId":"k","title":null},)"
              R"("peers":[{"kind":"main"},{"kind":"other","name":"x"}],"extra":{"a":1.0,"z":1},"archived":true,"turns":3,)"
              R"("cost":0.5,"writtenOnly":"","pictures":["i"]})");

    // Round trip through every source.
    std::string const text = text_of(s);
    auto three = read_three<Session>(text);
    for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(text_of(**r), text);
    }
}

TEST(Records, ValueFormHasKeysInByteOrder) {
    auto v = json::to_value(QuestionAnswer{answer::Accept{nlohmann::json{{"b", 1}}}});
    EXPECT_EQ(json::dump(v), R"({"action":"accept","content":{"b":1}})");
    auto p = json::to_value(PermissionOutcome{answer::Selected{"o1"}});
    EXPECT_EQ(json::dump(p), R"({"optionId":"o1","outcome":"selected"})");
    EXPECT_EQ(text_of(PermissionOutcome{answer::Selected{"o1"}}), R"({"outcome":"selected","optionId":"o1"})");
}

TEST(Records, DefaultsAliasesAndArrayForm) {
    for (std::string_view text : {R"({"state":"review","id":"a"})", R"(["a","review","claude-code",null])"}) {
        SCOPED_TRACE(text);
        auto three = read_three<Session>(text);
        for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
            ASSERT_TRUE(r->has_value()) << r->error().to_string();
            EXPECT_EQ((*r)->id, "a");
            EXPECT_EQ((*r)->state, State::Review);
            EXPECT_EQ((*r)->agent, Agent::ClaudeCode);
        }
    }
    auto s = json::from_text<Session>(R"({"id":"a","state":"review","images":["x"],"writtenOnly":5})");
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->images, std::vector<std::string>{"x"});
    EXPECT_EQ(s->written_only, "");
    EXPECT_EQ(json::from_text<Session>(R"({"id":"a","state":"review","images":[],"pictures":[]})").error().to_string(),
              "duplicate field `images` at line 1 column 49");
}

TEST(Records, UnionsOnThreeSources) {
    auto three = read_three<SessionOrigin>(R"({"cardId":"c","title":null,"kind":"card"})");
    for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(std::get<origin::Card>(**r).card_id, "c");
    }
    auto arr = read_three<SessionOrigin>(R"(["task"])");
    for (auto* r : {&arr.text, &arr.buffered, &arr.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_TRUE(std::holds_alternative<origin::Task>(**r));
    }
    auto untagged = read_three<AnswerResponse>(R"({"optionId":"o","outcome":"selected"})");
    for (auto* r : {&untagged.text, &untagged.buffered, &untagged.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(std::get<answer::Selected>(std::get<PermissionOutcome>(**r)).option_id, "o");
    }
}

TEST(Records, FlattenedUnion) {
    AgentStatus s;
    s.id = Agent::Codex;
    s.name = "Codex";
    s.version = "1";
    s.not_ready = NotReady{reason::Missing{"codex"}};
    std::string const text = text_of(s);
    EXPECT_EQ(text, R"({"id":"codex","name":"Codex","ready":false,"version":"1","reason":"missing","program":"codex"})");
    auto three = read_three<AgentStatus>(text);
    for (auto* r : {&three.text, &three.buffered, &three.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_EQ(text_of(**r), text);
    }
    // A reason that does not read is left out without error.
    auto bad = read_three<AgentStatus>(R"({"id":"codex","name":"C","ready":true,"reason":"missing"})");
    for (auto* r : {&bad.text, &bad.buffered, &bad.parsed}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_FALSE((*r)->not_ready.has_value());
    }
    EXPECT_EQ(json::from_text<AgentStatus>("[]").error().to_string(),
              "invalid type: sequence, expected struct AgentStatus at line 1 column 0");
}
