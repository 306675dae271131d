/*
 * Folds streamed tool-call updates into one state per call and derives from it the text to show
 * and the files it changed. apply_tool_call_update and apply_file_changes write a ToolCallState,
 * and tool_call_output and tool_call_changes read it without altering it. Changes of nested agent
 * calls are gathered either by a plain recursive walk or from trees kept in the session's
 * call_trees. Those trees stay right only if a CallTreeNode is taken before a call changes and
 * handed to note_call_tree_change afterwards, which patches or drops the trees of the enclosing
 * calls.
 */
#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "json/ascii.hpp"
#include "json/json.hpp"
#include "transcript/json_read.hpp"
#include "transcript/updates.hpp"
#include "url/percent.hpp"
#include "util/mcp_names.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

// Cells of the common-subsequence table above which every middle line counts as changed.
constexpr std::uint64_t lcs_cell_limit = 4'000'000;
// How deep a call tree is followed for its changes.
constexpr int call_tree_depth_limit = 8;

// In UTF-8 the bytes after a character's first one have the top bits 10, so a cut right before
// such a byte would split a character.
[[nodiscard]] bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last `limit` bytes of `text`, starting at a character boundary.
[[nodiscard]] std::string_view tail_on_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The start moves forward, so the result can be shorter than the limit but not longer. With
    // the three bytes of "aé" and a limit of 1, it begins on the second byte of "é", steps past it
    // and returns an empty view.
    std::size_t from = text.size() - limit;
    while (from < text.size() && is_continuation(text[from])) ++from;
    return text.substr(from);
}

// The first bytes of `text`, at most `limit`, ending at a character boundary.
[[nodiscard]] std::string_view head_on_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Reading text[end] is in range because the text is longer than the limit here. With "aé" and
    // a limit of 2, text[2] is a continuation byte, so the end steps back to 1 and "a" is left.
    std::size_t end = limit;
    while (end > 0 && is_continuation(text[end])) --end;
    return text.substr(0, end);
}

[[nodiscard]] bool is_mcp_part(std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) {
        return json::is_ascii_alnum(c) || c == '-' || c == '_';
    });
}

// "mcp__{server}__corvane_{tool}" read from a title such as "@docs/corvane_x" or "docs-corvane_x".
[[nodiscard]] std::optional<std::string> mcp_name_from_title(std::string_view title) {
    std::string_view separator = "-corvane_";
    if (title.starts_with('@')) {
        title.remove_prefix(1);
        separator = "/corvane_";
    }
    // The first separator splits the title, so "docs-corvane_x" gives server "docs" and tool "x",
    // and the name "mcp__docs__corvane_x". An ordinary sentence that happens to hold the separator
    // is turned down below, because spaces are not allowed in either part.
    auto const at = title.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    auto const server = title.substr(0, at);
    auto const tool = title.substr(at + separator.size());
    if (!is_mcp_part(server) || !is_mcp_part(tool)) return std::nullopt;
    return "mcp__" + std::string(server) + "__corvane_" + std::string(tool);
}

[[nodiscard]] std::string joined(std::vector<std::string> const& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += '\n';
        text += parts[i];
    }
    return text;
}

// An array is read as text blocks, so one without any text gives an empty string and not its JSON.
// Other values, such as objects and numbers, are shown as JSON.
[[nodiscard]] std::string response_text(Json const& response) {
    if (response.is_string()) return response.get<std::string>();
    if (response.is_array()) return joined(text_block_texts(response));
    return json::dump(response);
}

// An image may be the block itself or sit one level down under "content", the same two places
// content_block_texts looks for text.
[[nodiscard]] bool holds_image(Json const& blocks) {
    return std::ranges::any_of(blocks, [](Json const& block) {
        if (string_at(block, "type") == "image") return true;
        auto const* content = object_at(block, "content");
        return content != nullptr && string_at(*content, "type") == "image";
    });
}

// `rawOutput.result.content` when it is an array.
[[nodiscard]] Json const* raw_output_content(Json const& update) {
    // Each step passes a missing level on as null, so callers need just one null check for the
    // whole path.
    auto const* raw = object_at(update, "rawOutput");
    auto const* result = raw == nullptr ? nullptr : object_at(*raw, "result");
    return result == nullptr ? nullptr : array_at(*result, "content");
}

[[nodiscard]] std::string diff_path(std::string const& path) {
    constexpr std::string_view scheme = "file://";
    if (path.size() < scheme.size() || !path.starts_with(scheme)) return path;
    std::string decoded = percent_decode(std::string_view(path).substr(scheme.size()));
    return is_valid_utf8(decoded) ? decoded : path;
}

// Lines without their ends; a carriage return before a line feed goes with the end.
[[nodiscard]] std::vector<std::string_view> plain_lines(std::string_view text) {
    // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b":
    // a final line feed adds no empty line, and a carriage return with no line feed after it stays
    // in its line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto const feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = feed;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = feed + 1;
    }
    return lines;
}

[[nodiscard]] std::vector<std::string_view> lines_with_ends(std::string_view text) {
    // Keeping the ends makes "a" and "a\n" different lines, so a changed line ending or a dropped
    // final line feed shows up in a comparison.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto const feed = text.find('\n', start);
        std::size_t const end = feed == std::string_view::npos ? text.size() : feed + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Folding goes byte by byte and lowers ASCII letters alone, so letters outside ASCII must match
// exactly.
[[nodiscard]] char fold(char c) {
    if (c == '\\') return '/';
    return json::ascii_lower(c);
}

[[nodiscard]] std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs of separators yield no empty parts: "C:\x//y" gives "C:", "x" and "y". Whether the path
    // began with a separator is lost here, so display_path_within checks that on its own.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

[[nodiscard]] bool same_component(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

ToolCallState new_tool_call(LiveSession const& live) {
    ToolCallState call;
    // The time is more than a label: sibling calls are sorted by it, and it is part of the key
    // that places a call in a kept tree.
    call.at = now_timestamp(*live.clock);
    return call;
}

std::vector<std::string> content_block_texts(Json const& blocks) {
    std::vector<std::string> texts;
    if (!blocks.is_array()) return texts;
    for (auto const& block : blocks) {
        // The nested "content.text" wins over the block's own "text", and a block with neither is
        // skipped. The result can therefore have fewer entries than there are blocks.
        auto const* content = object_at(block, "content");
        if (auto const text = content != nullptr ? string_at(*content, "text") : std::nullopt)
            texts.emplace_back(*text);
        else if (auto const own = string_at(block, "text"))
            texts.emplace_back(*own);
    }
    return texts;
}

std::vector<std::string> text_block_texts(Json const& blocks) {
    std::vector<std::string> texts;
    if (!blocks.is_array()) return texts;
    for (auto const& block : blocks)
        if (auto const text = string_at(block, "text")) texts.emplace_back(*text);
    return texts;
}

// Fields absent from the update keep their earlier values, so updates can be partial. The order of
// the steps matters: name, title, kind and status are settled first, because the handling of input
// and output below depends on them.
void apply_tool_call_update(ToolCallState& call, Json const& update) {
    auto const* meta = object_at(update, "_meta");
    auto const* claude = claude_meta(update);
    // A JSON null counts as absent, so it cannot wipe a value that came earlier.
    auto const present = [](Json const* value) { return value != nullptr && !value->is_null(); };

    if (claude != nullptr)
        if (auto const name = string_at(*claude, "toolName")) call.tool_name = std::string(*name);
    if (auto const title = nonempty_string_at(update, "title")) call.title = *title;
    if (auto const kind = string_at(update, "kind"))
        if (auto const read = enum_from_string<ToolKind>(*kind)) call.kind = read;
    // A call that has ended stays ended: a late "tool_call" replaying the start of a finished call
    // must not make it pending again.
    bool const ended = call.status == ToolStatus::Completed || call.status == ToolStatus::Failed;
    // The ended flag was taken before this line, so the update that brings the end still takes
    // effect, and the checks further down see the new status.
    if (auto const status = string_at(update, "status"); status && !ended)
        if (auto const read = enum_from_string<ToolStatus>(*status)) call.status = *read;
    if (meta != nullptr && is_true_at(*meta, "is_mcp_tool_call")) call.is_mcp = true;
    // The title is a fallback for calls that have no name and are not marked as MCP. It has to
    // come after title and kind are read, since both decide whether and what it finds.
    if (!call.tool_name && !call.is_mcp && call.kind == ToolKind::Other)
        call.tool_name = mcp_name_from_title(call.title);

    auto const* raw_input = member(update, "rawInput");
    // An empty object is treated like no input, so arguments that arrived earlier are not replaced
    // by "{}".
    if (present(raw_input) && !(raw_input->is_object() && raw_input->empty())) {
        std::optional<McpToolCallName> mcp;
        if (call.is_mcp) mcp = mcp_tool_call_name(*raw_input);
        // For an MCP call the raw input can be a wrapper that holds the tool's name and its
        // arguments. The arguments alone are kept, and if the wrapper is not recognised the input
        // is stored whole.
        if (mcp) {
            call.tool_name = mcp->name;
            call.raw_input = *mcp->arguments;
        } else {
            call.raw_input = *raw_input;
        }
        // The key order is taken over together with the input it describes, and is ignored when
        // the update brings no usable input.
        if (auto const* order = member(update, "_corvaneInputOrder")) {
            if (mcp) {
                // The order given covers the wrapper, while the stored input is just its
                // arguments, so the nested order is picked out. From [["tool"], ["arguments",
                // ["b", "a"]]] the value ["b", "a"] is kept; without such an entry the order stays
                // null.
                call.input_order = nullptr;
                if (order->is_array())
                    for (auto const& element : *order)
                        if (element.is_array() && !element.empty() && element[0] == "arguments") {
                            if (element.size() > 1) call.input_order = element[1];
                            break;
                        }
            } else {
                call.input_order = *order;
            }
        }
    }
    // This is repeated on each update, because an update's own title and kind have just been
    // written over the earlier ones above.
    if (call.tool_name && call.is_mcp) {
        call.kind = ToolKind::Other;
        call.title = *call.tool_name;
    }

    auto const* response = claude != nullptr ? member(*claude, "toolResponse") : nullptr;
    if (!present(response)) response = nullptr;
    auto const* content = array_at(update, "content");
    if (call.status == ToolStatus::Completed || call.status == ToolStatus::Failed) {
        // The first result of an ended call is kept, so later updates do not replace it. The raw
        // output is consulted when the update has no content array.
        if (!call.result_text) {
            Json const* blocks = content != nullptr ? content : raw_output_content(update);
            if (blocks != nullptr) {
                call.result_text = joined(content_block_texts(*blocks));
                if (holds_image(*blocks)) call.result_has_image = true;
            }
        }
        // A tool response replaces the output even after the end. The content fills in when no
        // output is known yet, and the raw output is used for that with MCP calls alone.
        if (response != nullptr) {
            call.output = response_text(*response);
        } else if (!call.output) {
            if (content != nullptr)
                call.output = joined(content_block_texts(*content));
            else if (auto const* result = raw_output_content(update); result != nullptr && call.is_mcp)
                call.output = joined(content_block_texts(*result));
        }
    } else if (response != nullptr) {
        // While a call is still going, each new response replaces the output of the one before.
        call.output = response_text(*response);
    }

    // A start message begins the terminal text anew. Otherwise, deltas replayed after it would be
    // added to the text already collected and show twice.
    if (string_at(update, "sessionUpdate") == "tool_call") {
        call.terminal_output.reset();
        call.output_cut = false;
    }
    if (meta != nullptr)
        if (auto const* delta = object_at(*meta, "terminal_output_delta"))
            if (auto const data = string_at(*delta, "data")) {
                // value_or makes a copy before emplace replaces the old text, so nothing is lost.
                // Even an empty delta leaves a value here, and tool_call_output then prefers it to
                // the result text.
                std::string& text = call.terminal_output.emplace(call.terminal_output.value_or(""));
                text.append(*data);
                if (text.size() > output_limit) {
                    // The end of the terminal text is kept and the oldest bytes go. A new string
                    // is built first because the tail is a view into the very text being assigned.
                    text = std::string(tail_on_boundary(text, output_limit));
                    call.output_cut = true;
                }
            }
}

// Takes off one fence that encloses the whole text, so "```console\nls\n```" gives "ls". Whatever
// does not fit that shape exactly, including text after the closing fence, comes back unchanged.
std::string strip_code_fence(std::string const& text) {
    auto const feed = text.find('\n');
    if (feed == std::string::npos) return text;
    std::string_view const opening = std::string_view(text).substr(0, feed);
    std::string_view fence = opening;
    // An opening that is just "console" leaves an empty fence, which the length check below turns
    // down.
    if (opening.size() > 6 && opening.ends_with("console")) fence = opening.substr(0, opening.size() - 7);
    if (fence.size() < 3 || !std::ranges::all_of(fence, [](char c) { return c == '`'; })) return text;
    std::string_view const rest = std::string_view(text).substr(feed + 1);
    // With no lines between the two fences there is no line feed in front of the closing one, so
    // the check below would not recognise this case.
    if (rest == fence) return {};
    // The closing fence must start its own line and have the opening's length: after "```", an
    // ending of "````" has a backtick and not a line feed before its last three. The size check
    // comes first to keep the index from wrapping below zero.
    if (rest.size() <= fence.size() || !rest.ends_with(fence) || rest[rest.size() - fence.size() - 1] != '\n')
        return text;
    std::string_view const inner = rest.substr(0, rest.size() - fence.size() - 1);
    std::size_t start = 0;
    // An inner line that starts with the fence means the text is not one single block.
    // "```\na\n```\nb\n```" is therefore left alone, as taking off the outer lines would pair the
    // remaining fences wrongly.
    while (start <= inner.size()) {
        auto const end = inner.find('\n', start);
        if (inner.substr(start).starts_with(fence)) return text;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(inner);
}

// Commands show the end of their output and other calls the beginning when it is over the limit.
// An empty optional means nothing has arrived, which differs from an output that is an empty
// string.
std::optional<ShownOutput> tool_call_output(ToolCallState const& call) {
    bool const mcp_named = call.tool_name && call.tool_name->starts_with("mcp__");
    std::string source;
    bool cut = false;
    if (call.kind == ToolKind::Execute) {
        if (call.terminal_output) {
            source = *call.terminal_output;
        } else if (call.result_text) {
            // Fences are taken off unless the output is settled. Terminal text above is used as it
            // came, fences included.
            source = call.output_settled ? *call.result_text : strip_code_fence(*call.result_text);
        } else {
            return std::nullopt;
        }
        if (source.size() > output_limit) {
            source = std::string(tail_on_boundary(source, output_limit));
            cut = true;
        }
    } else {
        // For names starting with "mcp__" a fence is taken as part of the tool's own answer and
        // kept, except when the call failed.
        bool const strip = !mcp_named || call.status == ToolStatus::Failed;
        if (call.result_text) {
            source = !call.output_settled && strip ? strip_code_fence(*call.result_text) : *call.result_text;
        } else if (call.output) {
            source = strip ? strip_code_fence(*call.output) : *call.output;
        } else {
            return std::nullopt;
        }
        if (source.size() > output_limit) {
            source = std::string(head_on_boundary(source, output_limit));
            cut = true;
        }
    }
    // The text may have been cut here or earlier, when the terminal deltas were collected, and
    // either one is reported.
    return ShownOutput{std::move(source), cut || call.output_cut};
}

void merge_file_change(std::vector<FileChange>& changes, FileChange change) {
    // An unknown count makes the sum unknown: 3 added plus an unknown number is unknown, not 3.
    auto const add = [](std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) -> std::optional<std::uint32_t> {
        if (!a || !b) return std::nullopt;
        return static_cast<std::uint32_t>(*a + *b);
    };
    // Paths are compared exactly. A file keeps the place of its first change, while the deleted
    // flag follows the latest one, so the order in which changes are passed in matters.
    for (auto& existing : changes)
        if (existing.path == change.path) {
            existing.added = add(existing.added, change.added);
            existing.removed = add(existing.removed, change.removed);
            existing.deleted = change.deleted;
            return;
        }
    changes.push_back(std::move(change));
}

std::vector<FileChange> tool_call_changes(ToolCallState const& call) {
    std::vector<FileChange> changes = call.changes;
    // A diff without a path may belong to one of the listed files, so no count can be relied on
    // and all are made unknown.
    if (call.changes_incomplete)
        for (auto& change : changes) change.added = change.removed = std::nullopt;
    // Locations fill in files for which no diff came, with unknown counts. The search also covers
    // entries just added, so a path listed twice gives one entry.
    if (call.kind == ToolKind::Edit || call.kind == ToolKind::Delete || call.kind == ToolKind::Move)
        for (auto const& path : call.locations)
            if (std::ranges::none_of(changes, [&](FileChange const& c) { return c.path == path; }))
                changes.push_back(FileChange{path, std::nullopt, std::nullopt, call.kind == ToolKind::Delete});
    return changes;
}

std::vector<std::pair<std::string, ToolCallState const*>> child_tool_calls(LiveSession const& live,
                                                                          std::string const& call_id,
                                                                          bool background) {
    // The pointers refer to entries of live.tool_calls and are good only while those entries stay
    // there.
    std::vector<std::pair<std::string, ToolCallState const*>> children;
    for (auto const& [id, call] : live.tool_calls) {
        // Skipping the call's own id keeps a call that names itself as parent from becoming its
        // own child.
        if (id == call_id || call.parent != call_id) continue;
        // A call that does not know whether it runs in the background takes the answer from its
        // parent, passed in by the caller.
        bool const inside_background = call.in_background_subagent == InBackground::Yes ||
                                       (call.in_background_subagent == InBackground::Unknown && background);
        if (!inside_background) children.emplace_back(id, &call);
    }
    return children;
}

void collect_call_tree_changes(LiveSession const& live, std::string const& call_id, ToolCallState const& call,
                               std::vector<FileChange>& into, int depth) {
    // A call's own changes go in before those of its children, and a call that is not completed
    // adds none of its own, though its children are still visited.
    if (call.status == ToolStatus::Completed)
        for (auto& change : tool_call_changes(call)) merge_file_change(into, std::move(change));
    // Calls at depths 0 to 8 are expanded, so changes are picked up down to depth 9. The limit
    // also ends the recursion if parent links form a loop.
    if (depth > call_tree_depth_limit || (call.tool_name != "Agent" && call.tool_name != "Task")) return;
    bool const background = std::ranges::any_of(
        live.session.subagents, [&](Subagent const& s) { return s.id == call_id && s.background; });
    auto children = child_tool_calls(live, call_id, background);
    // The id breaks ties between equal times, which makes the order the same on each walk. That
    // order decides where a file is listed and which change sets its deleted flag.
    std::ranges::sort(children, [](auto const& a, auto const& b) {
        if (a.second->at != b.second->at) return a.second->at < b.second->at;
        return a.first < b.first;
    });
    for (auto const& [id, child] : children) collect_call_tree_changes(live, id, *child, into, depth + 1);
}

namespace {

[[nodiscard]] bool is_agent_call(ToolCallState const& call) {
    return call.tool_name == "Agent" || call.tool_name == "Task";
}

[[nodiscard]] bool runs_in_background(LiveSession const& live, std::string const& id) {
    return std::ranges::any_of(live.session.subagents, [&](Subagent const& s) { return s.id == id && s.background; });
}

// Which subagents run in the background: a kept tree read with other ones is built again.
[[nodiscard]] std::size_t background_mark(LiveSession const& live) {
    // The mark depends on the order of the subagents as well as on their ids. A reordered list
    // thus leads to a rebuild, which costs time but gives the same changes.
    std::size_t mark = 0x9E3779B97F4A7C15u;
    for (auto const& subagent : live.session.subagents)
        if (subagent.background) mark = (mark ^ std::hash<std::string>{}(subagent.id)) * 0x100000001B3u + 1;
    return mark;
}

using TreeKey = CallTreeChanges::Key;

// Where a file first named by the call at `key` goes: after every file first named by a call
// before it in the walk, or by the same call (whose changes come in their own order).
[[nodiscard]] std::vector<std::uint32_t>::iterator place_for(CallTreeChanges& tree, TreeKey const& key) {
    // Keys list the time and id of each call on the way down from the tree's root and compare
    // element by element. A parent's key is a prefix of its children's and sorts before them, just
    // as the walk visits them. The first test is the quick way out for a call that comes last.
    if (tree.order.empty() || !(key < tree.merged[tree.order.back()].first)) return tree.order.end();
    // The upper bound puts a file behind others with an equal key, which keeps the files of one
    // call in their own order.
    return std::ranges::upper_bound(tree.order, key, std::less<>{},
                                    [&](std::uint32_t at) -> TreeKey const& { return tree.merged[at].first; });
}

// `merge_file_change` for the changes of the call at `key`, in whatever order the calls come:
// the result is the walk's, which meets the calls in the order of their keys.
void merge_into(CallTreeChanges& tree, FileChange change, TreeKey const& key) {
    // Three parts must agree: position maps a path to its index in merged, order holds those
    // indexes in walk order, and built holds the changes in that same order. Entries of merged are
    // never moved or removed, so the indexes stay valid.
    auto const [at, added] = tree.position.try_emplace(change.path, tree.merged.size());
    if (added) {
        auto const index = static_cast<std::uint32_t>(tree.merged.size());
        // The place is used for built before order is changed, because inserting into order
        // invalidates it. The change is moved away last, since built still needs it.
        auto const place = place_for(tree, key);
        tree.built.insert(static_cast<std::size_t>(place - tree.order.begin()), change);
        tree.order.insert(place, index);
        tree.merged.push_back(CallTreeChanges::Merged{std::move(change), key, key});
        return;
    }
    // Sums come out the same in whatever order calls arrive, but the deleted flag does not. Each
    // entry therefore remembers the key of the last call that set it.
    auto& existing = tree.merged[at->second];
    auto const sum = [](std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) -> std::optional<std::uint32_t> {
        if (!a || !b) return std::nullopt;
        return static_cast<std::uint32_t>(*a + *b);
    };
    existing.change.added = sum(existing.change.added, change.added);
    existing.change.removed = sum(existing.change.removed, change.removed);
    // An equal key passes too, so when one call changes a file twice its later change decides. A
    // call that sits earlier in the walk but is merged late leaves the flag alone.
    if (!(key < existing.last)) {
        existing.change.deleted = change.deleted;
        existing.last = key;
    }
    auto const index = static_cast<std::uint32_t>(at->second);
    // Its place in the walk's order: a scan of small numbers, not of the changes.
    auto const place = std::ranges::find(tree.order, index);
    if (key < existing.first) {
        // Named earlier in the walk than before: the file moves up to that call's place.
        tree.built.erase(static_cast<std::size_t>(place - tree.order.begin()));
        // The index must be out of the order before its key changes and a new place is sought.
        // Otherwise the search would run over a list that is no longer sorted.
        tree.order.erase(place);
        existing.first = key;
        auto const moved_to = place_for(tree, key);
        tree.built.insert(static_cast<std::size_t>(moved_to - tree.order.begin()), existing.change);
        tree.order.insert(moved_to, index);
    } else {
        tree.built.set(static_cast<std::size_t>(place - tree.order.begin()), existing.change);
    }
}

// `collect_call_tree_changes` into a kept tree.
void collect_into_tree(LiveSession const& live, std::string const& call_id, ToolCallState const& call,
                       CallTreeChanges& tree, TreeKey& path, int depth) {
    // The path must be the key of this very call, and it is empty for the root, so the root's
    // files come first.
    if (call.status == ToolStatus::Completed)
        for (auto& change : tool_call_changes(call)) merge_into(tree, std::move(change), path);
    if (depth > call_tree_depth_limit || !is_agent_call(call)) return;
    auto children = child_tool_calls(live, call_id, runs_in_background(live, call_id));
    std::ranges::sort(children, [](auto const& a, auto const& b) {
        if (a.second->at != b.second->at) return a.second->at < b.second->at;
        return a.first < b.first;
    });
    for (auto const& [id, child] : children) {
        // One path is shared by the whole recursion, so each push needs its pop, or the next
        // sibling would get a key below this child.
        path.emplace_back(child->at, id);
        collect_into_tree(live, id, *child, tree, path, depth + 1);
        path.pop_back();
    }
}

}  // namespace

FileChangeList call_tree_changes(LiveSession& live, std::string const& call_id, ToolCallState const& call) {
    // Calls that are not agents have no children to follow, so their changes are worked out
    // directly and no tree is kept.
    if (!is_agent_call(call)) {
        std::vector<FileChange> changes;
        collect_call_tree_changes(live, call_id, call, changes, 0);
        return changes;
    }
    auto const mark = background_mark(live);
    auto found = live.call_trees.find(call_id);
    // A tree is reused as long as the set of background subagents is the same. Changes to the
    // calls themselves are not noticed here; note_call_tree_change must have been told of them.
    if (found == live.call_trees.end() || found->second.background_mark != mark) {
        CallTreeChanges tree;
        tree.background_mark = mark;
        TreeKey path;
        collect_into_tree(live, call_id, call, tree, path, 0);
        found = live.call_trees.insert_or_assign(call_id, std::move(tree)).first;
    }
    return found->second.built;
}

// Collects what a call's part in a tree depends on: its parent, whether it is an agent, whether it
// is walked, and its changes. Take it before altering the call, since note_call_tree_change
// compares it with the state afterwards.
CallTreeNode call_tree_node(LiveSession const& live, ToolCallState const& call) {
    CallTreeNode node;
    node.parent = call.parent;
    node.agent = is_agent_call(call);
    bool const background = call.parent && runs_in_background(live, *call.parent);
    node.included = !(call.in_background_subagent == InBackground::Yes ||
                      (call.in_background_subagent == InBackground::Unknown && background));
    // Changes stay empty until completion, so the step to Completed is what makes them appear in
    // the comparison.
    if (call.status == ToolStatus::Completed) node.changes = tool_call_changes(call);
    return node;
}

void note_call_tree_change(LiveSession& live, std::string const& call_id, CallTreeNode const& before) {
    if (live.call_trees.empty()) return;
    auto const record = live.tool_calls.find(call_id);
    if (record == live.tool_calls.end()) return;
    CallTreeNode const after = call_tree_node(live, record->second);
    if (after == before) return;
    // A call that is no Agent call and has no changes, before or after, adds nothing to any tree
    // wherever it sits: a new child of an Agent call (most of them) keeps its ancestors' trees.
    if (!before.agent && !after.agent && before.changes.empty() && after.changes.empty()) return;
    // The tree rooted at an agent call is dropped whole, since a new name or new changes at its
    // root affect it directly.
    if (before.agent || after.agent) live.call_trees.erase(call_id);
    // Changes that appear on a call that keeps its place in the trees (a new child, or one that
    // completes) go into a tree at the call's place; anything else is worked out again from the
    // calls.
    bool const appends = !before.agent && !after.agent && before.changes.empty() && !after.changes.empty() &&
                         (!before.parent || (before.parent == after.parent && before.included == after.included));
    // The key begins with the call alone and gains each enclosing call at its front, so at every
    // level it is relative to the tree being patched. For c under b under a, the tree of b gets
    // the key (c) and the tree of a gets (b, c), the same keys collect_into_tree builds.
    TreeKey key{{record->second.at, call_id}};
    bool walked = after.included;  // whether the call is walked from the enclosing call looked at
    std::set<std::string> seen{call_id};
    std::optional<std::string> parent = after.parent;
    // The bound of nine levels matches the deepest call that collect_into_tree can reach from a
    // root. The set of seen ids stops the climb if parent links form a loop.
    for (int level = 1; level <= call_tree_depth_limit + 1 && parent && seen.insert(*parent).second; ++level) {
        auto const enclosing = live.tool_calls.find(*parent);
        if (enclosing == live.tool_calls.end()) break;
        if (auto tree = live.call_trees.find(*parent); tree != live.call_trees.end()) {
            // Changes already merged cannot be taken out of the sums again, so a tree touched by
            // anything but an addition is dropped and built anew when next asked for.
            if (!appends) {
                live.call_trees.erase(tree);
            } else if (walked) {
                for (auto const& change : after.changes) merge_into(tree->second, change, key);
            }
        }
        ToolCallState const& call = enclosing->second;
        // For trees further out the call counts only if the enclosing call is an agent and is
        // itself walked. Once this is false it stays false, and the outer trees are left as they
        // are. It is worked out after the enclosing call's own tree, which does not depend on it.
        walked = walked && is_agent_call(call) && call_tree_node(live, call).included;
        key.insert(key.begin(), {call.at, *parent});
        if (call.parent == *parent) break;
        parent = call.parent;
    }
}

// --- File changes and locations ---------------------------------------------------------------

std::string display_path_within(std::string const& path, std::optional<std::string> const& folder) {
    // With the folder "c:/work", the path "C:\Work\a.txt" is shown as "a.txt". A path outside the
    // folder comes back unchanged, and the rest of a matching path keeps its own spelling.
    if (!folder || folder->empty()) return path;
    auto const folder_parts = components(*folder);
    if (folder_parts.empty()) return path;
    // Walk the path's components alongside the folder's, remembering where the rest starts.
    std::size_t at = 0;
    std::size_t matched = 0;
    while (matched < folder_parts.size()) {
        while (at < path.size() && (path[at] == '/' || path[at] == '\\')) ++at;
        std::size_t end = at;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        // Whole components are compared, so "/work2/a" is not taken to lie within "/work".
        if (end == at || !same_component(std::string_view(path).substr(at, end - at), folder_parts[matched]))
            return path;
        at = end;
        ++matched;
    }
    // A folder given with a root ("/x", "C:\x") matches only a path rooted the same way.
    bool const folder_rooted = folder->front() == '/' || folder->front() == '\\';
    // Components do not tell "/x" from "x", so without this check "x/a" would be shortened for the
    // folder "/x".
    bool const path_rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
    if (folder_rooted != path_rooted) return path;
    while (at < path.size() && (path[at] == '/' || path[at] == '\\')) ++at;
    return path.substr(at);
}

// Equal lines at both ends are set aside first, and the longest common subsequence is sought in
// the middle alone. For a b c d against a x c d, the prefix is 1 and the suffix 2, which leaves
// one line on each side and gives one added and one removed.
LineCounts count_line_changes(std::vector<std::string_view> const& before, std::vector<std::string_view> const& after) {
    std::size_t const n = before.size();
    std::size_t const m = after.size();
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && before[prefix] == after[prefix]) ++prefix;
    // The suffix may not reach into the prefix, or a line would be matched twice. For "a" against
    // "a", "a" the prefix takes the only old line, the suffix is 0, and one line counts as added.
    std::size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && before[n - 1 - suffix] == after[m - 1 - suffix]) ++suffix;
    std::size_t const a = n - prefix - suffix;
    std::size_t const b = m - prefix - suffix;
    std::uint64_t common = 0;
    // The product is formed in 64 bits. Middles of 2000 by 2000 lines are still compared; with
    // 2001 by 2000 the common count stays 0, so the result may be too high but not too low.
    if (a > 0 && b > 0 && static_cast<std::uint64_t>(a) * b <= lcs_cell_limit) {
        // One row is enough, as each cell needs just its left, upper and diagonal neighbours. For
        // x y z against y z w the rows end as 0 0 0, then 1 1 1, then 1 2 2, so two lines are
        // common and one is added and one removed.
        std::vector<std::uint32_t> row(b + 1, 0);
        for (std::size_t i = 1; i <= a; ++i) {
            std::uint32_t diagonal = 0;  // row[j - 1] of the previous row
            for (std::size_t j = 1; j <= b; ++j) {
                // The old value is saved before it is overwritten, because the next column needs
                // it as its diagonal.
                std::uint32_t const above = row[j];
                row[j] = before[prefix + i - 1] == after[prefix + j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
                diagonal = above;
            }
        }
        common = row[b];
    }
    return LineCounts{.added = static_cast<std::uint32_t>(b - common), .removed = static_cast<std::uint32_t>(a - common)};
}

void apply_file_changes(ToolCallState& call, Json const& content, std::optional<std::string> const& folder,
                        bool replay_update) {
    // The list is built afresh and replaces the call's earlier changes, so content without any
    // diff leaves the call with none.
    std::vector<FileChange> changes;
    bool incomplete = false;
    for (auto const& item : content) {
        if (string_at(item, "type") != "diff") continue;
        auto const raw_path = nonempty_string_at(item, "path");
        // A diff without a path cannot be listed, but it must not vanish silently: the flag set
        // here makes tool_call_changes report all counts of this call as unknown.
        if (!raw_path) {
            incomplete = true;
            continue;
        }
        std::string const path = diff_path(*raw_path);
        auto const* old_member = member(item, "oldText");
        // A null old text means the same as none at all. A value of another type is neither, and
        // leaves the counts unknown.
        bool const old_present = old_member != nullptr && !old_member->is_null();
        bool const old_usable = !old_present || old_member->is_string();
        std::string_view const old_text = old_present && old_member->is_string()
                                              ? std::string_view(old_member->get_ref<std::string const&>())
                                              : std::string_view();
        auto const* meta = member(item, "_meta");
        auto const kind = meta != nullptr ? string_at(*meta, "kind") : std::nullopt;
        bool const deleted = kind == "delete";
        auto const new_text = string_at(item, "newText");
        // Metadata with keys other than "kind" also leaves the counts unknown, though the file
        // itself is still listed.
        bool const meta_only_kind =
            meta == nullptr || !meta->is_object() ||
            std::ranges::all_of(meta->items(), [](auto const& m) { return m.key() == "kind"; });
        FileChange change{display_path_within(path, folder), std::nullopt, std::nullopt, deleted};
        // An empty new text with no old text gives nothing to compare, so its counts stay unknown
        // and are not shown as zero.
        if (new_text && old_usable && !replay_update && meta_only_kind && (!new_text->empty() || old_present)) {
            std::optional<LineCounts> counts;
            // With a kind, line ends count: "a\n" against "a\r\n" is one line added and one
            // removed. Without a kind the same pair gives 0 and 0, and identical texts leave the
            // counts unknown. A "delete" of "a\nb\n" with an empty new text gives two removed.
            if (kind)
                counts = count_line_changes(lines_with_ends(old_text), lines_with_ends(*new_text));
            else if (old_text != *new_text)
                counts = count_line_changes(plain_lines(old_text), plain_lines(*new_text));
            if (counts) {
                change.added = counts->added;
                change.removed = counts->removed;
            }
        }
        // Several diffs of one file in the same content become one entry with summed counts.
        merge_file_change(changes, std::move(change));
    }
    call.changes = std::move(changes);
    call.changes_incomplete = incomplete;
}

std::vector<std::string> location_paths(Json const& locations, std::optional<std::string> const& folder) {
    std::vector<std::string> paths;
    // Items without a path are skipped, while order and repeats are kept; tool_call_changes drops
    // the repeats.
    for (auto const& item : locations)
        if (auto const path = string_at(item, "path")) paths.push_back(display_path_within(std::string(*path), folder));
    return paths;
}

}  // namespace corvane
