#pragma once
// Reading one line of an agent's output: UTF-8 check, blank lines, and the parse to a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/rpc.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace corvane::acp {

// Agents written in JavaScript cut strings by UTF-16 units, so a lone surrogate escape in an agent
// line is read as U+FFFD instead of losing the whole line.
inline constexpr json::LoneSurrogate agent_lone_surrogate = json::LoneSurrogate::Replace;

// A reader for the lines a batch carries (`AgentBatch::take_line`), reset to each line: they were
// checked as UTF-8 when they arrived, so their strings are not checked again.
[[nodiscard]] inline json::TextReader batch_line_reader() {
    return json::TextReader(std::string_view(), agent_lone_surrogate, json::Utf8::Checked);
}

// The engine's check, sixteen bytes at a time where the processor allows.
using json::is_valid_utf8;

// Whether the (valid UTF-8) line holds nothing but Unicode white space.
[[nodiscard]] bool is_blank_line(std::string_view line);

// The members of one JSON-RPC message that routing looks at. A repeated member keeps its last value.
struct AgentLine {
    std::optional<std::string> method;  // when "method" is text
    std::optional<Json> id;             // when "id" is there and not null
    std::optional<Json> params;
    std::optional<Json> result;
    std::optional<Json> error;
};

// What the reader does with a line, and what routing needs from it, found without building any
// value. A repeated member keeps its last value, as when the line is read.
struct LineLook {
    enum class Kind : std::uint8_t {
        Skip,     // blank, not one JSON object, or neither a text "method" nor an "id": dropped
        NotUtf8,  // the line is not UTF-8: the agent's output ends there
        Reply,    // an "id" that is not null and no text "method"
        Notification,
        Request,
    };
    Kind kind = Kind::Skip;
    bool session_update = false;   // "method" is "session/update"
    bool names_tool_call = false;  // ... and its "params" → "update" has a text "toolCallId"
};

// How much of a line a look must tell.
enum class LookDepth : std::uint8_t {
    // Everything in `LineLook`, exactly: a request is told from a notification wherever its "id" is.
    Whole,
    // Enough for a reader whose requests all go on as text: once "method" is "session/update" and
    // the update's "sessionUpdate" is a piece of text ("agent_message_chunk", "agent_thought_chunk",
    // "user_message_chunk") with no "toolCallId" before it, the look stops there, the rest only
    // checked as UTF-8. Such a line is a notification unless an "id" came before: a later "id", or a
    // later member that makes the line another message, is left to whoever reads the line.
    UntilText,
};

// One pass over the line (without its line feed): its UTF-8 checked, its routed members found, its
// other values skimmed (strings sixteen bytes at a time) and left unchecked for whoever reads the
// line. A line that would be dropped may be taken for a message here: reading it later drops it.
// A line the pass cannot tell quickly (an escape in a key or in "method", a byte outside a string
// that is not ASCII, something after the object) is looked at the slow way: checked whole as UTF-8,
// then looked at with `reader` (the caller's, made with `agent_lone_surrogate`, kept across lines
// so looking allocates nothing), every value checked.
[[nodiscard]] LineLook look_at_agent_line(json::TextReader& reader, std::string_view line,
                                          LookDepth depth = LookDepth::Whole);

// What a reader's looks keep between lines: the last line that `LookDepth::UntilText` stopped at
// a piece of text, up to where it stopped. An agent writes the pieces of a reply with the same
// bytes up to their kind (the same method, session and kind, in the same order), and the look of
// a line that begins with those bytes and goes on past them stops there the same way: only the
// rest is left to check as UTF-8.
class LastTextPiece {
public:
    // The look of `line` when it begins as the last piece did; none otherwise.
    [[nodiscard]] std::optional<LineLook> recall(std::string_view line) const;
    // `head`: the bytes of a line up to where its look stopped at a piece of text (all ASCII).
    void keep(std::string_view head, LineLook look);

private:
    static constexpr std::size_t longest_kept = 512;  // a longer head is not kept
    std::string m_head;  // empty while there is none
    LineLook m_look;
};

// The same look, `memory` consulted first and kept up to date when `depth` is
// `LookDepth::UntilText`.
[[nodiscard]] LineLook look_at_agent_line(json::TextReader& reader, std::string_view line, LookDepth depth,
                                          LastTextPiece& memory);

// The commonest line of a stream, a piece of the agent's reply text, exactly as
// {"jsonrpc": text, "method": "session/update", "params": {"sessionId": text, "update":
// {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}, "messageId": text}}}
// in any order, "jsonrpc", "sessionId" and "messageId" optional.
struct AgentTextChunk {
    std::optional<std::string> session_id;
    std::optional<std::string> message_id;
    std::string text;
};

// Reads a line of exactly that shape straight into its members, without a value tree; none for any
// other line (another member anywhere, a member twice, another type or kind, a line that does not
// parse), which is then read as a message (`read_agent_message`). `reader` as for `read_agent_line`.
[[nodiscard]] std::optional<AgentTextChunk> read_text_chunk_line(json::TextReader& reader, std::string_view line);

// The line as the message a batch gives for it: a request or a notification; none when it does not
// read, or has no text "method".
[[nodiscard]] std::optional<AgentMessage> read_agent_message(json::TextReader& reader, std::string_view line);

// Reads the line as one JSON object (nesting limit 128, nothing but white space after it), straight
// into the members routing needs; other members are checked and dropped. None when the line does
// not parse or is not an object (such a value has neither method nor id, and is dropped anyway).
[[nodiscard]] std::optional<AgentLine> read_agent_line(std::string_view line);
// The same with the caller's reader (made with `agent_lone_surrogate`), reset to the line: one
// reader kept across the lines of a batch.
[[nodiscard]] std::optional<AgentLine> read_agent_line(json::TextReader& reader, std::string_view line);

}  // namespace corvane::acp
