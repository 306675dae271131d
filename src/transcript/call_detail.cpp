/*
 * Builds the detail view of one tool call, its input as a tree of fields and its answer as text,
 * and keeps the compact state of replayed calls that the view reads later. An id may also name one
 * card inside a call, which narrows both input and answer to that card. Replayed calls have a
 * table of their own, consulted after the live one. For most of them the raw input is reduced to
 * ready-made fields as updates arrive, while card calls keep theirs because the view searches it.
 */
#include <algorithm>
#include <utility>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "transcript/json_read.hpp"
#include "transcript/updates.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

// A field's text is shown whole up to this many bytes; a longer one is cut to its first characters.
constexpr std::size_t field_text_limit = 1024;
// At most 800 bytes of UTF-8, so a cut text is always shorter than the limit that triggered the
// cut.
constexpr std::size_t field_preview_chars = 200;

// `value` points into the object being listed, which must outlive this. `order` is the recorded
// order of the value's own members, or null when none was recorded.
struct OrderedMember {
    std::string key;
    Json const* value;
    Json order;
};

// The members of `object` in the recorded order, then the others by key bytes.
[[nodiscard]] std::vector<OrderedMember> ordered_entries(Json const& object, Json const& order) {
    std::vector<OrderedMember> members;
    std::vector<std::string> named;
    if (order.is_array())
        for (auto const& element : order) {
            // An order element is an array of a key and, optionally, the order inside that member,
            // as in ["a", [["b"]]]. Elements of another form are skipped, and their members fall
            // to the key-ordered rest.
            if (!element.is_array() || element.empty() || !element[0].is_string()) continue;
            std::string const& key = element[0].get_ref<std::string const&>();
            named.push_back(key);
            auto const it = object.find(key);
            // The order may name a key the object lacks; the card view relies on this after
            // erasing "cards".
            if (it == object.end()) continue;
            members.push_back(OrderedMember{key, &*it, element.size() > 1 ? element[1] : Json()});
        }
    // nlohmann keeps object members ordered by key bytes.
    for (auto const& item : object.items())
        if (std::ranges::find(named, item.key()) == named.end())
            members.push_back(OrderedMember{item.key(), &item.value(), Json()});
    return members;
}

[[nodiscard]] bool is_image_data(std::string_view text) {
    // The size checks keep substr within the text: it throws when its start lies past the end.
    return (text.size() >= 11 && text.starts_with("data:image/")) || text.starts_with("iVBORw0KGgo") ||
           text.starts_with("/9j/") || text.starts_with("R0lGODdh") || text.starts_with("R0lGODlh") ||
           (text.size() >= 16 && text.starts_with("UklGR") && text.substr(12, 4) == "RUJQ");
}

[[nodiscard]] std::vector<CallDetailItem> fields_of(Json const& object, Json const& order) {
    std::vector<CallDetailItem> fields;
    for (auto const& member : ordered_entries(object, order)) {
        // An empty object has no members to nest, so it goes to the leaf branch and shows as its
        // JSON text.
        if (member.value->is_object() && !member.value->empty()) {
            CallDetailItem item;
            item.key = member.key;
            item.nested = fields_of(*member.value, member.order);
            fields.push_back(std::move(item));
        } else {
            fields.push_back(leaf_input_field(member.key, *member.value));
        }
    }
    return fields;
}

// The first byte of each character up to `count` characters: where the cut falls.
[[nodiscard]] std::size_t bytes_of_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode_utf8(text, at).length;
    return at;
}

// JSON text with line breaks and two spaces of indentation per level, in our writer's spelling.
void write_pretty(Json const& value, std::string& out, std::size_t depth) {
    bool const object = value.is_object();
    // Scalars and empty containers stay on one line and end the recursion. With {"a":[1]}, "a" is
    // indented by two spaces, 1 by four, and the closing bracket by two again.
    if ((!object && !value.is_array()) || value.empty()) {
        json::dump(value, out);
        return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto const& item : value.items()) {
        if (!first) out += ',';
        first = false;
        out += '\n';
        out.append(2 * (depth + 1), ' ');
        // For an array, items() yields indexes as keys, which must not be written.
        if (object) {
            json::dump(Json(item.key()), out);
            out += ": ";
        }
        write_pretty(item.value(), out, depth + 1);
    }
    out += '\n';
    out.append(2 * depth, ' ');
    out += object ? '}' : ']';
}

[[nodiscard]] std::string pretty(Json const& value) {
    std::string out;
    write_pretty(value, out, 0);
    return out;
}

}  // namespace

CallDetailItem leaf_input_field(std::string name, Json const& value) {
    CallDetailItem item;
    item.key = std::move(name);
    if (value.is_string() && is_image_data(value.get_ref<std::string const&>())) {
        item.image = true;
        return item;
    }
    // A string is shown without quotes or escapes; any other value is shown as its JSON text.
    std::string text = value.is_string() ? value.get<std::string>() : json::dump(value);
    if (text.size() > field_text_limit) {
        std::size_t const keep = bytes_of_chars(text, field_preview_chars);
        // Counts the bytes left out: 1500 ASCII bytes keep 200 and report 1300, while 1024 bytes
        // are still shown whole.
        item.more = text.size() - keep;
        text.resize(keep);
    }
    item.value = std::move(text);
    return item;
}

std::optional<std::vector<CallDetailItem>> input_fields(Json const& value, Json const& order) {
    if (value.is_null()) return std::nullopt;
    if (value.is_object()) return fields_of(value, order);
    // A scalar or array becomes a single field with an empty name. An empty object gives an empty
    // list instead, and null gives none at all.
    return std::vector<CallDetailItem>{leaf_input_field("", value)};
}

std::optional<CallDetail> call_detail_view(LiveSession const& live, std::string_view call_id) {
    std::string id(call_id);
    std::optional<std::string> card_id;
    auto lookup = [&](std::string const& key) -> std::pair<ToolCallState const*, bool> {
        // The live table wins when both tables hold the id.
        if (auto const it = live.tool_calls.find(key); it != live.tool_calls.end()) return {&it->second, false};
        if (auto const it = live.replayed_tool_calls.find(key); it != live.replayed_tool_calls.end())
            return {&it->second, true};
        return {nullptr, false};
    };
    auto [call, replayed] = lookup(id);
    if (call == nullptr) {
        // The whole id is tried first, so a call id that itself contains '#' is still found.
        // Otherwise "call7#c2" splits at the first '#' into call "call7" and card "c2".
        auto const hash = id.find('#');
        if (hash == std::string::npos) return std::nullopt;
        card_id = id.substr(hash + 1);
        id.resize(hash);
        std::tie(call, replayed) = lookup(id);
        if (call == nullptr) return std::nullopt;
    }
    CallDetail detail;
    detail.ended = call->status == ToolStatus::Completed || call->status == ToolStatus::Failed;
    detail.image = call->result_has_image;
    if (auto const output = tool_call_output(*call)) {
        detail.answer = output->text;
        detail.cut = output->cut;
    } else if (detail.ended && !replayed) {
        // An ended live call without output gets an empty answer; a replayed one, or one still
        // running, keeps the answer unset.
        detail.answer = std::string();
    }
    if (!card_id) {
        // Stored fields come first, because a replayed call that has them had its raw input
        // cleared.
        if (call->input_fields)
            detail.input = *call->input_fields;
        else if (auto fields = input_fields(call->raw_input, call->input_order))
            detail.input = std::move(*fields);
        return detail;
    }

    Json const* card = nullptr;
    std::size_t card_position = 0;
    if (auto const* cards = array_at(call->raw_input, "cards"))
        for (std::size_t i = 0; i < cards->size(); ++i)
            if (string_at((*cards)[i], "id") == *card_id) {
                card = &(*cards)[i];
                card_position = i;
                break;
            }
    if (call->raw_input.is_object()) {
        // Works on a copy, since the call is const and `card` points into its raw input.
        Json without_cards = call->raw_input;
        without_cards.erase("cards");
        detail.input = fields_of(without_cards, call->input_order);
    }
    if (card != nullptr) {
        Json card_order;
        if (call->input_order.is_array())
            for (auto const& element : call->input_order)
                if (element.is_array() && !element.empty() && element[0] == "cards") {
                    // The order recorded for "cards" holds an "items" array parallel to the cards,
                    // so the card's position picks its own order. Without one, the card's members
                    // are listed by key bytes.
                    if (element.size() > 1)
                        if (auto const* items = array_at(element[1], "items"); items && card_position < items->size())
                            card_order = (*items)[card_position];
                    break;
                }
        CallDetailItem item;
        item.key = "card";
        if (card->is_object()) item.nested = fields_of(*card, card_order);
        detail.input.push_back(std::move(item));
    }
    // The answer set earlier covers the whole call. It is replaced only when the result parses as
    // an object with an array holding an element of this card's id; otherwise it stands.
    std::optional<std::string> const source = call->result_text ? call->result_text : call->output;
    if (source) {
        auto const parsed = json::parse_value(strip_code_fence(*source));
        if (parsed && parsed->is_object()) {
            Json const& value = *parsed;
            for (auto const& member : value.items()) {
                if (!member.value().is_array()) continue;
                for (auto const& element : member.value()) {
                    if (string_at(element, "id") != *card_id) continue;
                    std::string text = pretty(element);
                    bool cut = false;
                    if (text.size() > output_limit) {
                        text.resize(json::utf8_cut(text, output_limit));
                        cut = true;
                    }
                    detail.answer = std::move(text);
                    // Overwrites the flag taken from the whole output, which says nothing about
                    // this element.
                    detail.cut = cut;
                    return detail;
                }
            }
        }
    }
    return detail;
}

void note_replayed_tool_call(LiveSession& live, Json const& update) {
    auto const id = string_at(update, "toolCallId");
    // A call already in the live table is left alone, and the view would prefer that one anyway.
    if (!id || live.tool_calls.contains(std::string(*id))) return;
    if (parent_key(update)) return;
    std::string const call_id(*id);
    // A new start event discards what an earlier replay gathered for the id; other updates build
    // on the existing state.
    if (string_at(update, "sessionUpdate") == "tool_call") live.replayed_tool_calls.erase(call_id);
    auto [it, inserted] = live.replayed_tool_calls.try_emplace(call_id);
    if (inserted) it->second = new_tool_call(live);
    ToolCallState& call = it->second;
    apply_tool_call_update(call, update);
    bool const card_tool = call.tool_name && call.tool_name->ends_with("__corvane_update_cards");
    // Card calls keep their raw input, which the view needs to find a card and its position. For
    // others the fields replace it, and they survive later updates that leave the raw input null.
    if (!card_tool && !call.raw_input.is_null()) {
        call.input_fields = input_fields(call.raw_input, call.input_order);
        call.raw_input = nullptr;
    }
    bool const done = call.status == ToolStatus::Completed || call.status == ToolStatus::Failed;
    bool const execute_with_terminal = call.kind == ToolKind::Execute && call.terminal_output;
    // Settles the output once, when the call has ended. Card calls are left out because their
    // result is parsed as JSON, which a cut text could break.
    if (done && !card_tool && !call.output_settled && !execute_with_terminal)
        if (auto const output = tool_call_output(call)) {
            call.result_text = output->text;
            call.output_cut = output->cut;
            call.output_settled = true;
        }
    // Dropped only once result_text stands in for it; the card view reads result_text first.
    if (call.output_settled || (card_tool && call.result_text)) call.output.reset();
}

}  // namespace corvane
