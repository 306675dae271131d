/*
 * Pins the exact text of outgoing JSON-RPC lines by comparing what the line builders return with
 * literals. The builders run while the table of cases is set up, so the test body is one string
 * comparison. The expected texts fix the format: members sorted by name at each level, no spaces
 * between tokens, and a single line break at the end.
 */
#include <gtest/gtest.h>

#include "acp/protocol_line.hpp"

namespace corvane::acp {
namespace {

// The case owns its built line, while name and expected point at string literals, which live as
// long as the program.
struct LineCase {
    char const* name;
    std::string line;
    char const* expected;
};

class ProtocolLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProtocolLines, AreWrittenMemberForMember) { EXPECT_EQ(GetParam().line, GetParam().expected); }

// The closing lambda turns each name into a test name, so names must be unique and made of
// letters, digits and underscores. A raw string would keep \n as two characters, so the final line
// break is a separate ordinary literal joined to it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ProtocolLines,
    ::testing::Values(
        LineCase{"request", request_line(1, "initialize", Json{{"protocolVersion", 1}}),
                 R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1}})"
                 "\n"},
        LineCase{"cancel_notification_has_no_id", notification_line("session/cancel", Json{{"sessionId", "s"}}),
                 R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"
                 "\n"},
        LineCase{"meta_sorts_before_session_id",
                 notification_line("session/cancel", Json{{"sessionId", "s"}, {"_meta", {{"b", 1}, {"a", 2}}}}),
                 R"({"jsonrpc":"2.0","method":"session/cancel","params":{"_meta":{"a":2,"b":1},"sessionId":"s"}})"
                 "\n"},
        LineCase{"null_params_are_written", request_line(7, "x", nullptr),
                 R"({"id":7,"jsonrpc":"2.0","method":"x","params":null})"
                 "\n"},
        LineCase{"answer_echoes_a_text_id", answer_line(Json("abc"), Json{{"ok", true}}),
                 R"({"id":"abc","jsonrpc":"2.0","result":{"ok":true}})"
                 "\n"},
        LineCase{"failure_answer", failure_answer_line(Json("r-9"), -32601, "Method not found"),
                 R"({"error":{"code":-32601,"message":"Method not found"},"id":"r-9","jsonrpc":"2.0"})"
                 "\n"},
        LineCase{"failure_answer_numeric_id", failure_answer_line(Json(0), -32000, "no"),
                 R"({"error":{"code":-32000,"message":"no"},"id":0,"jsonrpc":"2.0"})"
                 "\n"},
        // Only what JSON requires is escaped: no raw line break can end a line early, while "/"
        // and non-ASCII letters stay plain UTF-8.
        LineCase{"escapes", notification_line("m", Json("a\nb\"c\\d/é\x01\t")),
                 R"({"jsonrpc":"2.0","method":"m","params":"a\nb\"c\\d/é\u0001\t"})"
                 "\n"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::acp
