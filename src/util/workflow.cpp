/*
 * Reads workflow scripts and task messages into the model's workflow types. A small recursive
 * reader turns the script's literal syntax into a JSON value: read_script_value picks a reader by
 * the first character, and arrays and objects call it again for what they hold. The readers share
 * one ScriptCursor, which they move forward as they consume text. read_workflow_script finds the
 * declaration and picks the name and phases out of that value. Tool input and start messages both
 * go through it, and read_workflow_progress later updates the workflow a start message made.
 */
#include "util/workflow.hpp"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "json/ascii.hpp"
#include "json/members.hpp"
#include "util/utf8.hpp"

namespace corvane {

using Json = nlohmann::json;

namespace {

bool is_identifier_char(char c) {
    return json::is_ascii_alnum(c) || c == '_' || c == '$';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole text is a number of the JSON grammar (RFC 8259).
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
    if (i < s.size() && s[i] == '-') ++i;
    if (!digit(i)) return false;
    // A leading zero must stand alone: for "01" the index stops after the 0, no later branch takes
    // the 1, and the final length check fails.
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == s.size();
}

// A JSON number's value, keeping unsigned, signed and float apart as a JSON reader does.
Json number_value(std::string_view s) {
    // Expects text that is_json_number accepted, so it is not empty and front() is valid. Without
    // a point or exponent it is tried as an integer first: "7" becomes unsigned and "-7" signed.
    // An integer too large for 64 bits, such as 18446744073709551616, falls through to the double
    // below.
    bool const integral = s.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
        if (s.front() != '-') {
            std::uint64_t value = 0;
            auto const [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
            if (error == std::errc{} && end == s.data() + s.size()) return Json(value);
        } else {
            std::int64_t value = 0;
            auto const [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
            if (error == std::errc{} && end == s.data() + s.size()) return Json(value);
        }
    }
    double value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value);  // out of range gives ±inf/0 as parsers do
    return Json(value);
}

// Expects the cursor on '['. On failure the cursor stays wherever reading stopped, so a caller
// must give up rather than try another reading from there.
std::optional<Json> read_array(ScriptCursor& cursor) {
    ++cursor.at;  // '['
    Json array = Json::array();
    for (;;) {
        skip_script_blanks(cursor);
        // Checked at the top of each round, so both "[]" and the trailing comma in "[1,]" end the
        // array. "[,]" fails instead, because no value starts with a comma.
        if (cursor.at < cursor.text.size() && cursor.text[cursor.at] == ']') {
            ++cursor.at;
            return array;
        }
        auto value = read_script_value(cursor);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
        skip_script_blanks(cursor);
        if (cursor.at >= cursor.text.size()) return std::nullopt;
        char const c = cursor.text[cursor.at];
        if (c == ',') {
            ++cursor.at;
        } else if (c == ']') {
            ++cursor.at;
            return array;
        } else {
            return std::nullopt;
        }
    }
}

// Works as read_array does, with the cursor on '{' and a key and colon before each value. The
// closing brace is looked for before a key, which allows "{}" and a trailing comma.
std::optional<Json> read_object(ScriptCursor& cursor) {
    ++cursor.at;  // '{'
    Json object = Json::object();
    for (;;) {
        skip_script_blanks(cursor);
        if (cursor.at >= cursor.text.size()) return std::nullopt;
        if (cursor.text[cursor.at] == '}') {
            ++cursor.at;
            return object;
        }
        char const first = cursor.text[cursor.at];
        // Keys may be quoted with " or ', or be bare. A backtick goes to the identifier reader,
        // which finds no identifier character there and fails the object.
        auto key = (first == '"' || first == '\'') ? read_script_string(cursor) : read_script_identifier(cursor);
        if (!key) return std::nullopt;
        skip_script_blanks(cursor);
        if (cursor.at >= cursor.text.size() || cursor.text[cursor.at] != ':') return std::nullopt;
        ++cursor.at;
        skip_script_blanks(cursor);
        auto value = read_script_value(cursor);
        if (!value) return std::nullopt;
        object[*key] = std::move(*value);  // a repeated key keeps the later value
        skip_script_blanks(cursor);
        if (cursor.at >= cursor.text.size()) return std::nullopt;
        char const c = cursor.text[cursor.at];
        if (c == ',') {
            ++cursor.at;
        } else if (c == '}') {
            ++cursor.at;
            return object;
        } else {
            return std::nullopt;
        }
    }
}

// ---- Reading members of a JSON value: a missing member and one of another type are alike ----

using json_read::member;
constexpr auto unsigned_member = &json_read::unsigned_at;

// Titles are compared exactly, so a difference in case or spacing makes another phase.
bool has_phase(Workflow const& workflow, std::string const& title) {
    for (auto const& phase : workflow.phases) {
        if (phase.title == title) return true;
    }
    return false;
}

}  // namespace

void skip_script_blanks(ScriptCursor& cursor) {
    auto const& text = cursor.text;
    while (cursor.at < text.size()) {
        char const c = text[cursor.at];
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            ++cursor.at;
        } else if (text.substr(cursor.at).starts_with("//")) {
            auto const end = text.find('\n', cursor.at);
            cursor.at = end == std::string_view::npos ? text.size() : end + 1;
        } else if (text.substr(cursor.at).starts_with("/*")) {
            auto const end = text.find("*/", cursor.at + 2);
            cursor.at = end == std::string_view::npos ? text.size() : end + 2;
        } else {
            return;
        }
    }
}

// Leaves the cursor in place when no identifier starts there. A digit may come first, so a bare
// key such as 1 is accepted.
std::optional<std::string> read_script_identifier(ScriptCursor& cursor) {
    std::size_t end = cursor.at;
    while (end < cursor.text.size() && is_identifier_char(cursor.text[end])) ++end;
    if (end == cursor.at) return std::nullopt;
    std::string word(cursor.text.substr(cursor.at, end - cursor.at));
    cursor.at = end;
    return word;
}

// Works on its own index and moves the cursor only once the closing quote is found, so a failed
// read leaves it on the opening quote. The caller has already checked that the character there is
// a quote; whatever it is serves as the closing mark too.
std::optional<std::string> read_script_string(ScriptCursor& cursor) {
    auto const& text = cursor.text;
    if (cursor.at >= text.size()) return std::nullopt;
    char const quote = text[cursor.at];
    std::size_t at = cursor.at + 1;
    std::string out;
    while (at < text.size()) {
        char const c = text[at];
        if (c == quote) {
            cursor.at = at + 1;
            return out;
        }
        // A "${" needs an expression evaluated, which a reader of literals can't do. An escaped
        // "\${" takes the backslash path below and stays plain text.
        if (quote == '`' && c == '$' && at + 1 < text.size() && text[at + 1] == '{') return std::nullopt;
        if (c != '\\') {
            out += c;
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) return std::nullopt;
        char const escaped = text[at + 1];
        // From here the index is past the escaped character's first byte, which the cases below
        // rely on.
        at += 2;
        switch (escaped) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\n': break;  // a continued line
        case 'u': {
            if (at + 4 > text.size()) return std::nullopt;
            char32_t code = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                char const h = text[at + i];
                if (!is_hex(h)) return std::nullopt;
                code = code * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
            append_utf8(out, code);
            at += 4;
            break;
        }
        default: {
            // Any other character stands for itself (a whole character, not one byte of it).
            std::size_t const start = at - 1;
            auto const decoded = decode_utf8(text, start);
            out.append(text.substr(start, decoded.length));
            at = start + decoded.length;
            break;
        }
        }
    }
    return std::nullopt;
}

// Expects blanks to be skipped already: a space or comment under the cursor begins no value and
// gives nothing.
std::optional<Json> read_script_value(ScriptCursor& cursor) {
    if (cursor.at >= cursor.text.size()) return std::nullopt;
    char const c = cursor.text[cursor.at];
    if (c == '"' || c == '\'' || c == '`') {
        auto text = read_script_string(cursor);
        if (!text) return std::nullopt;
        return Json(std::move(*text));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t end = cursor.at;
        // Takes the longest run of number characters and then checks it as a whole, so "1-2" is
        // refused rather than read as 1 with a rest. A leading '+' or '.' never gets here, since
        // only '-' or a digit starts a number.
        while (end < cursor.text.size() && std::string_view("0123456789+-.eE").find(cursor.text[end]) != std::string_view::npos)
            ++end;
        std::string_view const run = cursor.text.substr(cursor.at, end - cursor.at);
        if (!is_json_number(run)) return std::nullopt;
        cursor.at = end;
        return number_value(run);
    }
    if (c == '[') return read_array(cursor);
    if (c == '{') return read_object(cursor);
    // The whole word is read before comparing, so "trueish" is not taken for true. Other words,
    // such as undefined or a variable's name, fail because nothing is evaluated. An absent word
    // equals none of the three.
    auto const word = read_script_identifier(cursor);
    if (word == "true") return Json(true);
    if (word == "false") return Json(false);
    if (word == "null") return Json(nullptr);
    return std::nullopt;
}

namespace {

// Sets the length even when the answer is no. Bytes that do not decode count as not white, which
// ends skip_white.
bool is_white_at(std::string_view text, std::size_t at, std::size_t& length) {
    auto const c = decode_utf8(text, at);
    length = c.length;
    return c.valid && is_white_space(c.code_point);
}

std::size_t skip_white(std::string_view text, std::size_t at) {
    std::size_t length = 0;
    while (at < text.size() && is_white_at(text, at, length)) at += length;
    return at;
}

// Where the value of a `const meta =` declaration starting at `at` begins, if one starts there.
std::optional<std::size_t> declaration_at(std::string_view text, std::size_t at) {
    if (!text.substr(at).starts_with("const")) return std::nullopt;
    // Refuses a "const" that is the tail of a longer word, as in "myconst". The check after "meta"
    // does the same at the other end, so "metadata" does not match.
    if (at > 0 && is_identifier_char(text[at - 1])) return std::nullopt;
    std::size_t i = skip_white(text, at + 5);
    if (!text.substr(i).starts_with("meta")) return std::nullopt;
    i += 4;
    if (i < text.size() && is_identifier_char(text[i])) return std::nullopt;
    i = skip_white(text, i);
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    // Just past the '='. Blanks and comments before the value are left for the caller to skip.
    return i + 1;
}

}  // namespace

// Walks the script once, passing over strings and comments whole, so that a declaration quoted
// inside one is not mistaken for the real one. Elsewhere it tries declaration_at at each position.
std::optional<WorkflowScript> read_workflow_script(std::string_view script) {
    std::size_t at = 0;
    while (at < script.size()) {
        char const c = script[at];
        if (c == '"' || c == '\'' || c == '`') {
            ++at;
            while (at < script.size()) {
                if (script[at] == '\\') {
                    // Jumps over the backslash and the character after it, so an escaped quote
                    // does not end the string. The index may land past the end, which the loop
                    // conditions catch before the text is read again.
                    at += 2;
                } else if (script[at++] == c) {
                    break;
                }
            }
            continue;
        }
        if (script.substr(at).starts_with("//")) {
            auto const end = script.find('\n', at);
            at = end == std::string_view::npos ? script.size() : end;
            continue;
        }
        if (script.substr(at).starts_with("/*")) {
            auto const end = script.find("*/", at + 2);
            // Stricter than skip_script_blanks, which lets an open comment run to the end: here
            // the script is given up.
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 2;
            continue;
        }
        if (auto const value_at = declaration_at(script, at)) {
            ScriptCursor cursor{script, *value_at};
            skip_script_blanks(cursor);
            auto const value = read_script_value(cursor);
            if (!value || !value->is_object()) return std::nullopt;  // a later declaration is never tried
            WorkflowScript result;
            result.name = json_read::owned_string_at(*value, "name");
            // Phases are optional: if missing or not an array, the result still carries the name
            // with an empty list. Elements that give no phase are dropped without failing the
            // rest.
            if (Json const* phases = member(*value, "phases"); phases != nullptr && phases->is_array()) {
                for (auto const& element : *phases) {
                    if (auto phase = phase_from_json_value(element))
                        result.phases.push_back(ScriptPhase{std::move(phase->title), std::move(phase->detail)});
                }
            }
            return result;
        }
        ++at;
    }
    return std::nullopt;
}

std::optional<WorkflowAsk> workflow_of_tool_input(Json const& input) {
    auto const script = json_read::owned_string_at(input, "script");
    if (!script) return std::nullopt;
    auto read = read_workflow_script(*script);
    // A script without a text name gives no ask at all, though read_workflow_script accepts one.
    if (!read || !read->name) return std::nullopt;
    WorkflowAsk ask;
    ask.name = std::move(*read->name);
    for (auto& phase : read->phases) ask.phases.push_back(std::move(phase.title));
    return ask;
}

std::optional<Workflow> read_workflow_start(Json const& message, std::string const& started_at) {
    if (json_read::owned_string_at(message, "type") != "system" ||
        json_read::owned_string_at(message, "subtype") != "task_started" ||
        json_read::owned_string_at(message, "task_type") != "local_workflow")
        return std::nullopt;
    auto id = json_read::owned_string_at(message, "tool_use_id");
    // The tool use id becomes the workflow's id, so a message without one, or with an empty one,
    // starts nothing.
    if (!id || id->empty()) return std::nullopt;
    Workflow workflow;
    workflow.id = std::move(*id);
    workflow.name = std::string(trim_white_space(json_read::owned_string_at(message, "workflow_name").value_or("")));
    workflow.description =
        std::string(trim_white_space(json_read::owned_string_at(message, "description").value_or("")));
    workflow.started_at = started_at;
    // The prompt may be any text. If no script can be read from it, the workflow still starts,
    // with no phases. Only the phases come from the script; the name is the message's own.
    if (auto prompt = json_read::owned_string_at(message, "prompt")) {
        if (auto script = read_workflow_script(*prompt)) {
            for (auto& phase : script->phases)
                workflow.phases.push_back(WorkflowPhase{std::move(phase.title), std::move(phase.detail), false});
        }
    }
    return workflow;
}

bool read_workflow_progress(Workflow& workflow, Json const& message) {
    // A full copy taken before any change, so the comparison at the end reports real differences:
    // a message that repeats known values returns false.
    Workflow const before = workflow;
    if (Json const* usage = member(message, "usage")) {
        // A missing or zero total keeps the count already known.
        if (auto total = unsigned_member(*usage, "total_tokens"); total && *total > 0) workflow.tokens = *total;
    }
    Json const* progress = member(message, "workflow_progress");
    if (progress != nullptr && progress->is_array()) {
        bool mark = false;  // phases learnt now are undeclared only beside declared ones
        // Settled before any phase is added, so new phases of one message share one mark. With no
        // phases known, "Plan" and "Build" both arrive unmarked; deciding again after each
        // addition would let "Plan" mark "Build".
        for (auto const& phase : workflow.phases) mark = mark || !phase.undeclared;
        auto const learn = [&](std::string const& title) {
            if (!has_phase(workflow, title)) workflow.phases.push_back(WorkflowPhase{title, std::nullopt, mark});
        };
        // Phase items go first, so their order sets the order of new phases, before the titles
        // that only agents mention.
        for (auto const& item : *progress) {
            if (json_read::owned_string_at(item, "type") != "workflow_phase") continue;
            if (auto title = json_read::owned_string_at(item, "title")) learn(*title);
        }
        std::vector<WorkflowAgent> agents;
        for (auto const& item : *progress) {
            if (json_read::owned_string_at(item, "type") != "workflow_agent") continue;
            if (auto agent = workflow_agent_from_json_value(item)) agents.push_back(std::move(*agent));
        }
        // The message's agents replace the earlier list as a whole. A message that yields none
        // keeps the old list.
        if (!agents.empty()) workflow.agents = std::move(agents);
        // learn adds to the phases only, so the agent list is not changed while it is walked.
        for (auto const& agent : workflow.agents) {
            if (agent.phase) learn(*agent.phase);
        }
    }
    return !(workflow == before);
}

}  // namespace corvane
