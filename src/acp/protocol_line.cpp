/*
 * Builds each line by appending to one string: fixed JSON text supplies the braces, keys and
 * commas, and the JSON writer supplies the variable texts and values. Since the key order lives in
 * those literals, a new member has to be placed by hand where its name sorts.
 */
#include "acp/protocol_line.hpp"

#include "json/json.hpp"

namespace corvane::acp {

void append_json(std::string& out, Json const& value) {
    json::Writer writer(out);
    json::Codec<Json>::write(writer, value);
}

namespace {

// Only a starting size; a longer line grows the string.
constexpr std::size_t initial_line_capacity = 128;

void append_text(std::string& out, std::string_view text) {
    // Written as a JSON string, because a raw quote or line feed in the text would break the line.
    json::Writer writer(out);
    writer.string(text);
}

// Every line's members stand in sorted key order.
std::string start_line(std::string_view opening) {
    std::string line;
    line.reserve(initial_line_capacity);
    line += opening;
    return line;
}

// The members that a request and a notification share (after a request's id), and the line's end.
void end_call(std::string& line, std::string_view method, Json const& params) {
    line += "\"jsonrpc\":\"2.0\",\"method\":";
    append_text(line, method);
    line += ",\"params\":";
    append_json(line, params);
    line += "}\n";
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view method, Json const& params) {
    std::string line = start_line("{\"id\":");
    line += std::to_string(id);
    line += ',';
    end_call(line, method, params);
    return line;
}

std::string notification_line(std::string_view method, Json const& params) {
    std::string line = start_line("{");
    end_call(line, method, params);
    return line;
}

std::string answer_line(Json const& id, Json const& result) {
    std::string line = start_line("{\"id\":");
    append_json(line, id);
    line += ",\"jsonrpc\":\"2.0\",\"result\":";
    append_json(line, result);
    line += "}\n";
    return line;
}

std::string failure_answer_line(Json const& id, std::int64_t code, std::string_view message) {
    // The name error sorts before id, so this shape opens with the error object and the id follows
    // it; within the object, code stands before message.
    std::string line = start_line("{\"error\":{\"code\":");
    line += std::to_string(code);
    line += ",\"message\":";
    append_text(line, message);
    line += "},\"id\":";
    append_json(line, id);
    line += ",\"jsonrpc\":\"2.0\"}\n";
    return line;
}

}  // namespace corvane::acp
