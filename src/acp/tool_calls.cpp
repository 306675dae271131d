/*
 * Recovers the order in which an agent wrote a tool call's input members, which parsed values lose
 * because nlohmann::json objects sort their keys, and keeps per-call state across session updates.
 * For the order, the parsed params decide whether an outline is needed, then the raw line is
 * scanned for it and the result is attached to the update. Separately, the tracker remembers names
 * and inputs by call id, and its caller learns whether a new call falls outside the allowed names.
 */
#include "acp/tool_calls.hpp"

#include "acp/agent_line.hpp"

#include <algorithm>

#include "json/text_reader.hpp"

namespace corvane::acp {

namespace {

// The outline of the value at the reader: member names down to `budget` levels, no scalar. Read
// straight from the text, so a large input text is scanned once and never copied.
bool read_json_value_bounded(json::TextReader& reader, std::uint8_t budget, Json& out) {
    // An object becomes an array of [name, value] pairs, which keeps text order and repeated
    // names; a scalar becomes null. With budget 1, {"b":{"c":1},"a":2} gives
    // [["b",null],["a",null]]; with budget 2 the first pair is ["b",[["c",null]]]. A false return
    // leaves the reader part way through, so the callers give it up.
    int const c = reader.peek_ws();
    if (c == '[') {
        if (!reader.enter()) return false;
        reader.eat();
        Json items = Json::array();
        bool shows = false;
        bool more = false;
        if (!reader.next_element(true, more)) return false;
        while (more) {
            if (budget >= 2) {
                Json item;
                if (!read_json_value_bounded(reader, static_cast<std::uint8_t>(budget - 1), item)) return false;
                shows = shows || !item.is_null();
                items.push_back(std::move(item));
            } else if (!reader.skip_value()) {
                return false;
            }
            if (!reader.next_element(false, more)) return false;
        }
        reader.leave();
        // An array whose elements all outline to null collapses to null, as [1,2] does. Under
        // budget 2, [1,{"a":2}] gives {"items":[null,[["a",null]]]}, the null keeping positions
        // aligned.
        out = shows ? Json{{"items", std::move(items)}} : Json(nullptr);
        return true;
    }
    if (c == '{') {
        if (!reader.enter()) return false;
        reader.eat();
        Json members = Json::array();
        bool more = false;
        if (!reader.next_member(true, more)) return false;
        while (more) {
            std::string_view key;
            if (!reader.string(key)) return false;
            std::string name(key);
            if (!reader.colon()) return false;
            Json value = nullptr;
            if (budget >= 2) {
                if (!read_json_value_bounded(reader, static_cast<std::uint8_t>(budget - 1), value)) return false;
            } else if (!reader.skip_value()) {
                return false;
            }
            members.push_back(Json::array({std::move(name), std::move(value)}));
            if (!reader.next_member(false, more)) return false;
        }
        reader.leave();
        out = std::move(members);
        return true;
    }
    out = nullptr;
    return reader.skip_value();
}

// The one-field records a "session/update" line nests: the line's "params", their "update", and
// the update's "rawInput". Each may come as an object (the field by name, other members skipped, a
// repeated or missing field an error) or as an array of exactly that one element.
bool read_record(json::TextReader& reader, std::span<std::string_view const> path, std::uint8_t budget, Json& out) {
    // Each level drops the front of the path; once it is empty, the reader stands at the wanted
    // value.
    if (path.empty()) return read_json_value_bounded(reader, budget, out);
    int const c = reader.peek_ws();
    bool more = false;
    if (c == '[') {
        if (!reader.enter()) return false;
        reader.eat();
        // An empty array fails here and a second element fails below.
        if (!reader.next_element(true, more) || !more) return false;
        if (!read_record(reader, path.subspan(1), budget, out)) return false;
        if (!reader.next_element(false, more) || more) return false;
        reader.leave();
        return true;
    }
    if (c != '{' || !reader.enter()) return false;
    reader.eat();
    bool found = false;
    if (!reader.next_member(true, more)) return false;
    while (more) {
        std::string_view key;
        if (!reader.string(key)) return false;
        bool const wanted = key == path.front();
        if (!reader.colon()) return false;
        if (wanted) {
            if (found) return false;  // a repeated field
            if (!read_record(reader, path.subspan(1), budget, out)) return false;
            found = true;
        } else if (!reader.skip_value()) {
            return false;
        }
        // The scan goes on after a match, so a repeated field or broken text later in the object
        // still fails the read.
        if (!reader.next_member(false, more)) return false;
    }
    reader.leave();
    return found;
}

std::optional<Json> read_input_order(std::string_view line, std::uint8_t budget) {
    static constexpr std::string_view path[] = {"params", "update", "rawInput"};
    json::TextReader reader(line, agent_lone_surrogate);
    Json outline;
    if (!read_record(reader, path, budget, outline) || !reader.finish()) return std::nullopt;
    return outline;
}

// Gives null for a non-object as well as for a missing name; otherwise the pointer leads into the
// object and lasts only as long as that member.
Json const* member(Json const& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_text(Json const* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<std::string const&>() == text;
}

}  // namespace

std::optional<Json> outline_json_value(std::string_view text, std::uint8_t budget) {
    json::TextReader reader(text);
    Json outline;
    if (!read_json_value_bounded(reader, budget, outline) || !reader.finish()) return std::nullopt;
    return outline;
}

void note_tool_call_update(ToolCallTable& table, std::string_view line, Json& params) {
    if (!params.is_object()) return;
    auto update_it = params.find("update");
    if (update_it == params.end() || !update_it->is_object()) return;
    Json& update = *update_it;
    Json const* id_value = member(update, "toolCallId");
    if (!id_value || !id_value->is_string()) return;
    std::string const& id = id_value->get_ref<std::string const&>();

    Json const* raw_input = member(update, "rawInput");
    std::size_t count = raw_input && raw_input->is_object() ? raw_input->size() : 0;
    Json const* status = member(update, "status");
    bool finished = is_text(status, "failed") || is_text(status, "completed");

    bool read;
    // A new call is outlined whenever it has input, a later update only when its call is not in
    // the table or its member count differs. After a call with 2 members, an update with 2 is left
    // alone and one with 3 is outlined again.
    if (is_text(member(update, "sessionUpdate"), "tool_call")) {
        read = count > 0;
    } else if (count == 0) {
        read = false;
    } else {
        auto known = table.member_counts.find(id);
        read = known == table.member_counts.end() || known->second != count;
    }

    std::string key = id;  // the update may change below
    if (read) {
        Json const* meta = member(update, "_meta");
        Json const* mcp = meta ? member(*meta, "is_mcp_tool_call") : nullptr;
        bool is_mcp = mcp && mcp->is_boolean() && mcp->get<bool>();
        // The count is recorded below even when no outline could be read, so an update with the
        // same count does not scan its line again.
        if (auto order = read_input_order(line, is_mcp ? mcp_input_outline_budget : input_outline_budget))
            update["_corvaneInputOrder"] = std::move(*order);
        // Only an insertion can outgrow the table: a call it already holds keeps its neighbours.
        auto const known = table.member_counts.find(key);
        if (known != table.member_counts.end()) {
            known->second = count;
        } else {
            // Emptying a full table keeps it bounded; calls still running then look unknown, so
            // their next update with input is outlined once more.
            if (table.member_counts.size() >= tool_call_table_limit) table.member_counts.clear();
            table.member_counts.emplace(key, count);
        }
    }
    // Done last, so a finishing update that was just recorded does not stay in the table.
    if (finished) table.member_counts.erase(key);
}

// Gives true only for a tool_call whose remembered name is missing or not in allowed; a
// tool_call_update gives false but still refreshes the tracker. With only "read" allowed, a new
// call named "edit", or one with no known name, gives true.
bool track_tool_call_update(ToolCallTracker& tracker, Json const& update, std::span<std::string const> allowed,
                            ToolNameReader const& tool_name) {
    Json const* kind = member(update, "sessionUpdate");
    bool is_new = is_text(kind, "tool_call");
    if (!is_new && !is_text(kind, "tool_call_update")) return false;

    Json const* id_value = member(update, "toolCallId");
    std::string id = id_value && id_value->is_string() ? id_value->get<std::string>() : std::string();

    if (tool_name) {
        // Stored before the check below, so a name carried by the call itself counts at once; when
        // none is found, an earlier name stays.
        if (auto name = tool_name(update)) tracker.tool_names[id] = std::move(*name);
    }
    // A non-empty input replaces the stored one whole, without merging; an empty one leaves it in
    // place.
    if (Json const* input = member(update, "rawInput"); input && input->is_object() && !input->empty())
        tracker.inputs[id] = *input;

    if (!is_new) return false;
    auto known = tracker.tool_names.find(id);
    if (known == tracker.tool_names.end()) return true;
    return std::find(allowed.begin(), allowed.end(), known->second) == allowed.end();
}

}  // namespace corvane::acp
