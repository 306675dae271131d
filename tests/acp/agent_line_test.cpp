#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acp/agent_line.hpp"

namespace corvane::acp {
namespace {

TEST(AgentLine, Utf8Check) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain ascii text that is longer than eight bytes"));
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("abcdefgh\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));                // cut short
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));            // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));        // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));    // beyond U+10FFFF
}

TEST(AgentLine, BlankLinesAreUnicodeWhiteSpaceOnly) {
    EXPECT_TRUE(is_blank_line(""));
    EXPECT_TRUE(is_blank_line("\r"));
    EXPECT_TRUE(is_blank_line("   \t "));
    EXPECT_TRUE(is_blank_line("\xC2\xA0\xE3\x80\x80"));  // no-break space, ideographic space
    EXPECT_FALSE(is_blank_line(" {} "));
    EXPECT_FALSE(is_blank_line("\xE2\x80\x8B"));         // zero-width space is not white space
}

TEST(AgentLine, ReadsTheRoutedMembersAndKeepsTheLastOfARepeatedOne) {
    auto line = read_agent_line(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,{"b":null}]},"id":"x"})");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "m");
    EXPECT_EQ(line->id, Json("x"));
    EXPECT_EQ(line->params, Json::parse(R"({"a":[1,{"b":null}]})"));
    EXPECT_FALSE(line->result);

    auto reply = read_agent_line(R"({"result":1,"error":null,"method":{"not":"text"},"id":null})");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->method);  // not text: no method
    EXPECT_FALSE(reply->id);      // null: no id
    EXPECT_EQ(reply->error, Json(nullptr));

    auto later_text = read_agent_line(R"({"method":7,"method":"m"})");
    ASSERT_TRUE(later_text);
    EXPECT_EQ(later_text->method, "m");
    auto escaped = read_agent_line(R"({"meth\u006fd":"a\/b"})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->method, "a/b");
}

TEST(AgentLine, RefusesWhatIsNotOneJsonObject) {
    for (std::string bad : std::vector<std::string>{R"({"id":1} x)", R"({"id":)", "[1]", "7", R"({"a":"\uZZZZ"})", R"({"a":1,})",
                            std::string(R"({"x":)") + std::string(130, '[') + std::string(130, ']') + "}"})
        EXPECT_FALSE(read_agent_line(bad)) << bad;
    EXPECT_TRUE(read_agent_line(std::string(R"({"x":)") + std::string(100, '[') + std::string(100, ']') + "}"));
}

// A JavaScript agent that cuts a string between the halves of a surrogate pair writes a lone
// surrogate escape: the line still reads, the lone half as U+FFFD, and what follows it as itself.
TEST(AgentLine, LoneSurrogateEscapesReadAsReplacementCharacters) {
    std::string const fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string escaped;
        std::string text;
    } const cases[] = {
        {R"(\ud83d)", fffd},
        {R"(a\ud83db)", "a" + fffd + "b"},
        {R"(\udc00x)", fffd + "x"},
        {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
        {R"(\ud83d\u0041)", fffd + "A"},
        {R"(\ud83d\n)", fffd + "\n"},
        {R"(\ud83d\\)", fffd + "\\"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a whole pair is unchanged
    };
    json::TextReader look(std::string_view(), agent_lone_surrogate);
    for (auto const& c : cases) {
        std::string const line = R"({"method":"session/update","params":{"text":")" + c.escaped + R"("},"id":3})";
        auto read = read_agent_line(line);
        ASSERT_TRUE(read) << c.escaped;
        EXPECT_EQ(read->params, (Json{{"text", c.text}})) << c.escaped;
        EXPECT_EQ(look_at_agent_line(look, line).kind, LineLook::Kind::Request) << c.escaped;
    }
    // The engine's own reading still refuses them.
    json::TextReader strict(R"("\ud83d")");
    EXPECT_FALSE(strict.skip_value());
}

}  // namespace
}  // namespace corvane::acp

namespace corvane::acp {
namespace {

// A piece of reply text is read from its line straight into its members, in any member order; any
// other shape is left to the whole read, and what the whole read gives for a piece is the same.
TEST(AgentLine, APieceOfReplyTextIsReadWithoutATreeAndAnyOtherShapeIsNot) {
    struct Case {
        std::string_view name;
        std::string_view line;
        std::optional<AgentTextChunk> chunk;  // none: not read as a piece of text
    };
    auto const piece = [](std::optional<std::string> session, std::optional<std::string> message, std::string text) {
        return std::optional<AgentTextChunk>(AgentTextChunk{std::move(session), std::move(message), std::move(text)});
    };
    Case const cases[] = {
        {"compact", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}}})",
         piece("s-1", std::nullopt, "Hello")},
        {"any order, spaces, a message id, escapes",
         R"( { "params" : { "update" : { "messageId" : "m1", "content" : { "text" : "a\"b\n\ud800c", "type" : "text" }, "sessionUpdate" : "agent_message_chunk" } }, "method" : "session/update" } )",
         piece(std::nullopt, "m1", "a\"b\n\xEF\xBF\xBD" "c")},
        {"empty text", R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}}})",
         piece("s", std::nullopt, "")},
        {"an id", R"({"id":1,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", std::nullopt},
        {"a subagent's", R"({"method":"session/update","params":{"update":{"_meta":{"claudeCode":{"parentToolUseId":"t"}},"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", std::nullopt},
        {"a thought", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"x"}}}})", std::nullopt},
        {"an image", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"aGk="}}}})", std::nullopt},
        {"text twice", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","text":"y"}}}})", std::nullopt},
        {"a number as jsonrpc", R"({"jsonrpc":2,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", std::nullopt},
        {"a session id that is not text", R"({"method":"session/update","params":{"sessionId":7,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", std::nullopt},
        {"another method", R"({"method":"session/other","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", std::nullopt},
        {"cut short", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})", std::nullopt},
        {"more after it", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}} 1)", std::nullopt},
    };
    json::TextReader reader(std::string_view(), agent_lone_surrogate);
    for (auto const& c : cases) {
        auto const chunk = read_text_chunk_line(reader, c.line);
        ASSERT_EQ(chunk.has_value(), c.chunk.has_value()) << c.name;
        if (!chunk) continue;
        EXPECT_EQ(chunk->session_id, c.chunk->session_id) << c.name;
        EXPECT_EQ(chunk->message_id, c.chunk->message_id) << c.name;
        EXPECT_EQ(chunk->text, c.chunk->text) << c.name;
        // The whole read of the same line gives the same members.
        auto const message = read_agent_message(reader, c.line);
        ASSERT_TRUE(message) << c.name;
        auto const* note = std::get_if<AgentNotification>(&*message);
        ASSERT_TRUE(note) << c.name;
        auto const& update = note->params["update"];
        EXPECT_EQ(update["content"]["text"], chunk->text) << c.name;
        EXPECT_EQ(note->params.contains("sessionId"), chunk->session_id.has_value()) << c.name;
        EXPECT_EQ(update.contains("messageId"), chunk->message_id.has_value()) << c.name;
    }
}

// A batch's lines are taken one at a time, in order; none is left after the last.
TEST(AgentLine, ABatchGivesItsLinesOneAtATime) {
    AgentBatch batch;
    batch.add_line(R"({"method":"a"})");
    batch.add_line(R"({"method":"b"})");
    EXPECT_EQ(batch.take_line(), R"({"method":"a"})");
    EXPECT_FALSE(batch.taken());
    EXPECT_EQ(batch.take_line(), R"({"method":"b"})");
    EXPECT_TRUE(batch.taken());
    EXPECT_EQ(batch.take_line(), std::nullopt);
}

// A large batch's text buffer goes back to its pool once its lines are read or the batch is let go
// (moved batches carry it along), and the next large batch writes into it; the pool keeps only a
// few, none that grew past its bound, and none of a small batch, which never takes a kept one.
TEST(AgentLine, ABatchGivesItsBufferBackToItsPool) {
    auto pool = std::make_shared<LineBufferPool>();
    auto filled = [&](std::size_t bytes) {
        AgentBatch batch(pool);
        batch.reserve_lines(bytes);
        batch.add_line(R"({"method":"a"})");
        return batch;
    };
    std::size_t const large = LineBufferPool::smallest_kept;
    char const* first = nullptr;
    {
        AgentBatch batch = filled(large);
        first = batch.text().data();
        AgentBatch moved = std::move(batch);
        EXPECT_EQ(moved.text().data(), first);
        EXPECT_TRUE(batch.empty());
    }
    EXPECT_NE(filled(100).text().data(), first);  // a small batch has its own
    {
        AgentBatch batch = filled(large);
        EXPECT_EQ(batch.text().data(), first);  // the kept buffer, not a new one
        auto const messages = std::move(batch).messages();
        EXPECT_EQ(messages.size(), 1u);
        EXPECT_TRUE(batch.text().empty());
    }
    EXPECT_EQ(filled(large).text().data(), first);  // back again after `messages()`

    std::vector<AgentBatch> batches;
    for (std::size_t i = 0; i < LineBufferPool::kept_buffers + 2; ++i) batches.push_back(filled(large));
    batches.clear();
    std::size_t kept = 0;
    while (pool->take().capacity() >= large) ++kept;
    EXPECT_EQ(kept, LineBufferPool::kept_buffers);

    (void)filled(LineBufferPool::largest_kept + 1);
    EXPECT_LT(pool->take().capacity(), LineBufferPool::largest_kept);
    pool->give(std::string(large, 'x'));
    pool->clear();
    EXPECT_LT(pool->take().capacity(), large);
}

}  // namespace
}  // namespace corvane::acp

namespace corvane::acp {
namespace {

// What reading the line whole says routing should do with it: the look must agree wherever the line
// reads (a line that does not read is dropped wherever it is read, so the look may take it for a
// message). Whether the update names a tool call is exact where the skim could tell, and never
// missed where it could not.
TEST(AgentLine, TheLookAgreesWithReadingTheLineWhole) {
    using Kind = LineLook::Kind;
    std::string const chunk =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"content":{"text":"caf\u00e9 \"x\" ]}","type":"text"},"sessionUpdate":"agent_message_chunk"}}})";
    std::string const call =
        R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"t1","rawInput":{"b":[1,{"c":"}"}],"a":2}}}})";
    struct Case {
        std::string line;
        bool quick;  // told by the skim alone
    };
    Case const cases[] = {
        {chunk, true},
        {call, true},
        {R"({"params":{"update":{"toolCallId":"t"}},"method":"session/update"})", true},  // any member order
        {R"( { "method" : "session/update" , "params" : { "update" : { "toolCallId" : "t" } } } )", true},
        {"{\"method\":\"session/update\",\"params\":{\"update\":{\"content\":{\"text\":\"\xC3\xA9\xE2\x82\xAC\"}}}}", true},
        {R"({"method":"session/update","params":{"update":{"toolCallId":7}}})", true},  // not text: no call
        {R"({"method":"session/update","params":{"update":{"toolCallId":"t"},"update":{"x":1}}})", true},
        {R"({"method":"session/update","params":{"update":{"toolCallId":"t"}},"params":{}})", true},
        {R"({"method":"session/update","params":{"update":{"toolCallId":"t"}},"params":[1]})", true},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","toolCallId":"t","rawInput":{"a":1}}}})", true},
        {R"({"method":"session/other","params":{"update":{"toolCallId":"t"}}})", true},
        {R"({"method":"session/update","params":{"update":{"toolCallId":"t"}},"id":9})", true},  // a request after all
        {R"({"method":"session/update","params":{"update":{"content":{"text":"x"}}},"method":7,"id":4})", true},  // a reply
        {R"({"method":"m","method":{"a":"b"}})", true},
        {R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s","list":[1,-2.5e3,true,false,null,"]"]}})", true},
        {R"({"id":null,"result":1})", true},
        {R"({"id":null,"method":"note"})", true},
        {R"({"jsonrpc":"2.0","result":1})", true},
        {"{}", true},
        {R"({"method":"a\\b"})", false},               // an escape in "method"
        {R"({"method":"session\/update","params":{"update":{"toolCallId":"t"}}})", false},
        {R"({"meth\u006fd":"x"})", false},             // an escape in a key
        {R"({"method":"session/update","params":{"upd\u0061te":{"toolCallId":"t"}}})", false},
        {"[1,2]", false},
        {"\"text\"", false},
        {"   ", false},
        {"\xC2\xA0", false},                          // Unicode white space only: blank
        {R"({"method":"x"} 1)", false},
    };
    json::TextReader look(std::string_view(), agent_lone_surrogate);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        LineLook const seen = look_at_agent_line(look, c.line);
        auto const read = read_agent_line(c.line);
        Kind want = Kind::Skip;
        bool session_update = false, names_tool_call = false;
        if (read && read->method) {
            want = read->id ? Kind::Request : Kind::Notification;
            session_update = *read->method == "session/update";
            if (session_update && read->params && read->params->is_object() && read->params->contains("update")) {
                auto const& update = (*read->params)["update"];
                names_tool_call = update.is_object() && update.contains("toolCallId") && update["toolCallId"].is_string();
            }
        } else if (read && read->id) {
            want = Kind::Reply;
        }
        EXPECT_EQ(seen.kind, want);
        EXPECT_EQ(seen.session_update, session_update);
        if (c.quick) EXPECT_EQ(seen.names_tool_call, names_tool_call);
        else EXPECT_TRUE(seen.names_tool_call || !names_tool_call);
    }
}

// A byte that is not UTF-8 anywhere in a line ends the output, wherever the skim meets it; a line
// that is not JSON still is checked.
TEST(AgentLine, TheLookFindsBytesThatAreNotUtf8AnywhereInTheLine) {
    std::string const bad[] = {
        "{\"method\":\"session/update\",\"params\":{\"update\":{\"content\":{\"text\":\"long enough to be skimmed \xFF in blocks\"}}}}",
        "{\"method\":\"x\",\"params\":\"\xC3\"}",       // cut short at the end of a string
        "{\"method\":\"x\",\"params\":\"\\\xC3\xA9\xFF\"}",  // after a backslash
        "{\"k\xFF\":1,\"method\":\"x\"}",               // in a key
        "{\"method\":\"x\",\"params\":[1,\xFF]}",       // outside a string, in a skipped value
        "{\"method\":\"x\",\"params\":1\xFF}",          // in a number
        "{\"method\":\"x\"}\xFF",                       // after the object
        "{\"method\":\"x\"}\xED\xA0\x80",               // a surrogate
        "not json \xFF",
        "{\"method\":\"x\",\"params\":\"\xF4\x90\x80\x80\"}",  // beyond U+10FFFF
    };
    json::TextReader look(std::string_view(), agent_lone_surrogate);
    for (auto const& line : bad) EXPECT_EQ(look_at_agent_line(look, line).kind, LineLook::Kind::NotUtf8) << line;
}

// The short look stops at a piece of text's kind: what comes after is only checked as UTF-8, and a
// line it does not stop in is told exactly as the whole look tells it.
TEST(AgentLine, TheShortLookStopsAtAPieceOfTextAndStillChecksTheRest) {
    using Kind = LineLook::Kind;
    std::string const head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":)";
    struct Case {
        std::string line;
        Kind kind;
        bool session_update;
        bool names_tool_call;
    };
    Case const cases[] = {
        {head + R"("agent_message_chunk","content":{"type":"text","text":"hi"}}}})", Kind::Notification, true, false},
        {head + R"("agent_thought_chunk","content":{"type":"text","text":"hm"}}}})", Kind::Notification, true, false},
        // Past the stop nothing but UTF-8 is looked at: the taker drops such a line when it reads it.
        {head + R"("agent_message_chunk","content":{"text":"hi"}}}} trailing)", Kind::Notification, true, false},
        {head + "\"agent_message_chunk\",\"content\":{\"text\":\"long enough to be skimmed in blocks \xFF\"}}}}", Kind::NotUtf8, false, false},
        {head + "\"agent_message_chunk\",\"content\":{\"text\":\"caf\xC3\xA9\"}}}}", Kind::Notification, true, false},
        {head + "\"agent_message_chunk\"}}}\xFF", Kind::NotUtf8, false, false},  // in the last bytes
        {R"({"id":3,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", Kind::Request, true, false},
        // No stop: a call's id before the kind, a kind that is not text, "method" after the update.
        {R"({"method":"session/update","params":{"update":{"toolCallId":"t","sessionUpdate":"agent_message_chunk"}}})", Kind::Notification, true, true},
        {head + R"("tool_call","toolCallId":"t","rawInput":{"a":1}}}})", Kind::Notification, true, true},
        {R"({"params":{"update":{"sessionUpdate":"agent_message_chunk"}},"method":"session/update","id":2})", Kind::Request, true, false},
        {R"({"method":"session/other","params":{"update":{"sessionUpdate":"agent_message_chunk"}},"id":2})", Kind::Request, false, false},
        {R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan"}},"id":5})", Kind::Request, true, false},
    };
    json::TextReader look(std::string_view(), agent_lone_surrogate);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        LineLook const seen = look_at_agent_line(look, c.line, LookDepth::UntilText);
        EXPECT_EQ(seen.kind, c.kind);
        EXPECT_EQ(seen.session_update, c.session_update);
        EXPECT_EQ(seen.names_tool_call, c.names_tool_call);
    }
}

TEST(AgentLine, ALineThatBeginsAsTheLastPieceOfTextDidLooksAsItWouldAlone) {
    // Each line in turn, looked at with the memory of the lines before it, against its look alone.
    std::string const head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk")";
    std::string const with_id = R"({"id":7,"method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk")";
    std::string const content = R"(,"content":{"type":"text","text":"a"}}}})";
    std::vector<std::string> const lines = {
        head + content,
        head + content,
        head,  // ends at the kind's closing quote: no message
        head + "}",
        head + ",\"content\":{\"text\":\"long enough to be skimmed in blocks \xFF\"}}}}",
        head + ",\"content\":{\"text\":\"caf\xC3\xA9\"}}}}",
        head + "\xFF",
        with_id + content,
        with_id + content,
        head + content,
        // The same bytes up to the kind's last letter, then another kind.
        head.substr(0, head.size() - 1) + R"(_x","toolCallId":"t"}}})",
        head.substr(0, head.size() - 1) + R"(x","toolCallId":"t"}}})",
        // A head that is not all ASCII, twice.
        "{\"method\":\"session/update\",\"params\":{\"sessionId\":\"caf\xC3\xA9\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\"" + content,
        "{\"method\":\"session/update\",\"params\":{\"sessionId\":\"caf\xC3\xA9\",\"update\":{\"sessionUpdate\":\"agent_message_chunk\"" + content,
        head + content,
        R"({"jsonrpc":"2.0","result":{}})",
        head + content,
    };
    json::TextReader look(std::string_view(), agent_lone_surrogate);
    LastTextPiece memory;
    for (auto const& line : lines) {
        SCOPED_TRACE(line);
        LineLook const alone = look_at_agent_line(look, line, LookDepth::UntilText);
        LineLook const remembered = look_at_agent_line(look, line, LookDepth::UntilText, memory);
        EXPECT_EQ(remembered.kind, alone.kind);
        EXPECT_EQ(remembered.session_update, alone.session_update);
        EXPECT_EQ(remembered.names_tool_call, alone.names_tool_call);
    }
    // What the memory kept is what it gives back for a line that begins the same way.
    EXPECT_FALSE(memory.recall(head).has_value());
    ASSERT_TRUE(memory.recall(head + content).has_value());
    EXPECT_EQ(memory.recall(head + content)->kind, LineLook::Kind::Notification);
    EXPECT_EQ(memory.recall(head + "\xC3")->kind, LineLook::Kind::NotUtf8);
}

}  // namespace
}  // namespace corvane::acp
