// What some families of tool calls change beyond their Tool entry: the artifacts the agent
// publishes and deletes, the subagents its Agent and Task calls start, and the cards it wrote.

#include <algorithm>

#include "json/json.hpp"
#include "transcript/entries.hpp"
#include "transcript/json_read.hpp"
#include "transcript/updates.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

using namespace json_read;

namespace {

// The most card writes a session remembers.
constexpr std::size_t written_limit = 100;

// Keeps the list newest first. An artifact equal to the one in front changes nothing; otherwise an
// older entry with the same id is dropped before the new one goes in front, so a republish with a
// new title or address moves the artifact instead of listing it twice.
void publish_artifact(LiveSession& live, SessionArtifact artifact) {
    auto& artifacts = live.session.artifacts;
    if (!artifacts.empty() && artifacts.front() == artifact) return;
    // Has to run before the insert, because the test reads the id out of `artifact`, which the
    // insert moves from.
    std::erase_if(artifacts, [&](SessionArtifact const& a) { return a.artifact_id == artifact.artifact_id; });
    artifacts.insert(artifacts.begin(), std::move(artifact));
    live.dirty = true;
}

// Compares the sizes before and after, so a delete that matches nothing does not mark the session
// as changed.
void remove_artifacts(LiveSession& live, auto const& matches) {
    auto const before = live.session.artifacts.size();
    std::erase_if(live.session.artifacts, matches);
    if (live.session.artifacts.size() != before) live.dirty = true;
}

// Takes whole numbers from zero up in either integer form: 5 gives 5, while -1, a floating-point
// number, a string or a missing member gives nothing.
[[nodiscard]] std::optional<std::uint64_t> unsigned_of(Json const* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// --- Artifacts ----------------------------------------------------------------------------------------

std::string_view const artifact_site_prefix = CORVANE_ARTIFACT_SITE_PREFIX;

// Trims before it tests the prefix and returns the trimmed text, so addresses can later be
// compared with plain equality. An address outside the prefix gives nothing.
std::optional<std::string> artifact_url(Json const& value, std::string_view prefix) {
    auto const text = string_at(value, "url");
    if (!text) return std::nullopt;
    auto const trimmed = trim_white_space(*text);
    if (trimmed.size() < prefix.size() || !trimmed.starts_with(prefix)) return std::nullopt;
    return std::string(trimmed);
}

// All four members must be there: a url under the site prefix, a version, an id and a title. The
// version is only required to exist and is not kept. The caller names the id member, since one
// family of tools calls it "artifact_id" and the other "slug".
std::optional<SessionArtifact> artifact_from_result(Json const& value, std::string_view id_key) {
    auto url = artifact_url(value, artifact_site_prefix);
    if (!url || !trimmed_string_at(value, "version")) return std::nullopt;
    auto id = trimmed_string_at(value, id_key);
    auto title = trimmed_string_at(value, "title");
    if (!id || !title) return std::nullopt;
    return SessionArtifact{std::move(*id), std::move(*title), std::move(*url)};
}

// Returns the first text item that parses as a JSON object. Items of another type, text that is
// not JSON, and JSON that is not an object are passed over, so prose ahead of the object does no
// harm.
std::optional<Json> json_object_in_text_content(Json const& value) {
    if (!value.is_array()) return std::nullopt;
    for (auto const& item : value) {
        if (string_at(item, "type") != "text") continue;
        auto const text = string_at(item, "text");
        if (!text) continue;
        auto parsed = json::parse_value(*text);
        if (parsed && parsed->is_object()) return std::move(*parsed);
    }
    return std::nullopt;
}

// Puts the title on the newest Unprompted entry only. If that entry already names an artifact, the
// first name stays and older entries are not tried.
void note_unprompted_artifact(LiveSession& live, std::string const& title) {
    if (!live.unprompted_begun) return;
    // Testing before the decrement lets an unsigned index reach 0 and stop: three entries are
    // visited as 2, 1, 0.
    for (std::size_t i = live.entries.size(); i-- > 0;) {
        auto const* found = std::get_if<entry::Unprompted>(&live.entries[i]);
        if (found == nullptr) continue;
        if (found->artifact) return;
        // `found` points into the live entries, so the title is set on a copy and reaches the
        // transcript through upsert_entry.
        entry::Unprompted copy = *found;
        copy.artifact = title;
        upsert_entry(live, std::nullopt, std::move(copy));
        return;
    }
}

// Publishing and the MCP delete are judged by the response and are skipped when it is null. The
// Artifact tool's own delete is judged by the call's status and input, so it works without one.
void apply_artifact_call(LiveSession& live, ToolCallState const& call, Json const* response) {
    auto const& name = call.tool_name;
    Json const& input = call.raw_input;
    if (response != nullptr) {
        std::optional<SessionArtifact> artifact;
        if (name == "Artifact") {
            auto const* action = member(input, "action");
            // A missing or null action counts as a publish, the same as the word itself. Any other
            // action, or an input marked as an asset, lists nothing.
            bool const publishes =
                action == nullptr || action->is_null() || (action->is_string() && *action == "publish");
            if (input.is_object() && publishes && !is_true_at(input, "asset"))
                artifact = artifact_from_result(*response, "artifact_id");
        } else if (name == "mcp__claude-artifacts__publish_version" || name == "mcp__claude-artifacts__publish_files" ||
                   name == "mcp__claude-artifacts__edit_version") {
            // These tools wrap their answer in text content, so the object has to be parsed out
            // first. Its slug is stored as the artifact_id, which the MCP delete below relies on
            // to find the entry again.
            if (auto const object = json_object_in_text_content(*response))
                artifact = artifact_from_result(*object, "slug");
        }
        if (artifact) publish_artifact(live, std::move(*artifact));
    }
    // This delete names its target by url, so entries are matched on that and not on the id.
    // Waiting for Completed keeps the artifact listed when the delete fails.
    if (name == "Artifact" && call.status == ToolStatus::Completed && input.is_object() &&
        string_at(input, "action") == "delete" && !input.contains("path"))
        if (auto const url = artifact_url(input, artifact_site_prefix))
            remove_artifacts(live, [&](SessionArtifact const& a) { return a.url == *url; });
    // Here the result itself must say `deleted` is true; a response without it leaves the list
    // alone.
    if (response != nullptr && name == "mcp__claude-artifacts__delete_artifact")
        if (auto const object = json_object_in_text_content(*response); object && is_true_at(*object, "deleted"))
            if (auto const slug = trimmed_string_at(*object, "slug"))
                remove_artifacts(live, [&](SessionArtifact const& a) { return a.artifact_id == *slug; });
    // Only a live call of the main agent that names a thread counts. The title comes from the
    // session's own list, so an artifact that is not listed there is not noted.
    if (name == "ArtifactComments" && !call.parent && !live.replay_update && trimmed_string_at(input, "thread_id")) {
        auto const url = std::string(trim_white_space(string_at(input, "url").value_or("")));
        auto const& artifacts = live.session.artifacts;
        auto const found = std::ranges::find_if(artifacts, [&](SessionArtifact const& a) { return a.url == url; });
        if (found != artifacts.end()) note_unprompted_artifact(live, std::string(found->title));
    }
}

// --- Subagents from Agent and Task calls ------------------------------------------------------------------

void update_subagent_from_call(LiveSession& live, std::string const& call_id, ToolCallState const& call) {
    // Kept as an index, from which the element is looked up again further down. The copy on the
    // next line is what the end of the function compares with to see whether anything changed.
    std::size_t const index = subagent_index(live, call_id);
    Subagent const before = live.session.subagents[index];
    SubagentState const previous = before.state;
    Json const& input = call.raw_input;

    // Goes from the call to its task and from the task to its ended state; a call with no known
    // task counts as not ended.
    auto const task = live.agent_task_of_call.find(call_id);
    bool const has_task = task != live.agent_task_of_call.end();
    bool const task_ended = has_task && live.ended_task_states.contains(task->second);

    auto const* in_background = member(input, "run_in_background");
    bool const background_bool = in_background != nullptr && in_background->is_boolean();
    // A live call that completes while its subagent runs and its task has not ended is taken for a
    // background start. An explicit run_in_background of false overrules the guess; a missing or
    // non-boolean value lets it stand.
    bool guess = false;
    if (call.status == ToolStatus::Completed && previous == SubagentState::Running && !live.replay_update && has_task &&
        !task_ended)
        guess = background_bool ? in_background->get<bool>() : true;

    Subagent& subagent = live.session.subagents[index];
    SubagentState state = previous;
    bool const open = call.status == ToolStatus::Pending || call.status == ToolStatus::InProgress;
    // Background is sticky: once set, by the input, by the live record or by an earlier guess,
    // later updates come through here. Live, Completed then leaves the state as it was, for
    // instance Running, since the call ending does not mean the subagent has. In a replay,
    // Completed means Done.
    if ((background_bool && in_background->get<bool>()) || live.background_agent_calls.contains(call_id) ||
        subagent.background) {
        subagent.background = true;
        if (call.status == ToolStatus::Failed)
            state = SubagentState::Failed;
        else if (live.replay_update)
            state = call.status == ToolStatus::Completed ? SubagentState::Done : SubagentState::Running;
    } else {
        // Without a guess the call's status decides: Completed gives Idle live and Done in a
        // replay. A guess, or a task that has already ended, keeps the previous state, so the
        // call's update does not overwrite it.
        subagent.background = guess;
        if (call.status == ToolStatus::Failed)
            state = SubagentState::Failed;
        else if ((task_ended || guess) && !live.replay_update)
            state = previous;
        else if (call.status == ToolStatus::Completed)
            state = live.replay_update ? SubagentState::Done : SubagentState::Idle;
        else if (open)
            state = SubagentState::Running;
    }
    // The start only ever moves earlier, and the fields after it change only when the update
    // carries a value, so a sparse update cannot blank what is known.
    if (call.at < subagent.started_at) subagent.started_at = call.at;
    if (!call.title.empty()) subagent.task = call.title;
    if (auto const value = nonempty_string_at(input, "subagent_type")) subagent.subagent_type = value;
    if (auto const value = nonempty_string_at(input, "model")) subagent.model = value;
    if (auto const value = nonempty_string_at(input, "name")) subagent.name = value;
    // The first parent stays, and a call that names itself as parent is ignored, which would
    // otherwise make a loop.
    if (!subagent.parent && call.parent && *call.parent != call_id) subagent.parent = call.parent;
    // The end time is stamped only when the state changes, so repeated updates do not move it;
    // going back to Running clears it.
    if (state != subagent.state) {
        if (state != SubagentState::Running)
            subagent.ended_at = now_timestamp(*live.clock);
        else
            subagent.ended_at.reset();
        subagent.state = state;
    }
    if (subagent.task != before.task || subagent.started_at != before.started_at ||
        subagent.subagent_type != before.subagent_type || subagent.name != before.name ||
        subagent.model != before.model || subagent.background != before.background || subagent.state != before.state)
        live.dirty = true;

    auto const prompt = nonempty_string_at(input, "prompt");
    if (!prompt) return;
    // The subagent's transcript may already hold this prompt under another id, so equal text is
    // enough to skip adding it.
    if (auto const keyed = live.keyed_transcripts.find(call_id); keyed != live.keyed_transcripts.end())
        for (auto const& entry : keyed->second)
            if (auto const* p = std::get_if<entry::Prompt>(&entry); p != nullptr && p->text == *prompt) return;
    // The id is built from the call, so call "c1" gives "prompt-c1" on each update.
    upsert_entry(live, call_id, entry::Prompt{"prompt-" + call_id, *prompt, call.at});
}

// --- Card writes ---------------------------------------------------------------------------------------

void record_card_writes(LiveSession& live, std::string const& call_id, ToolCallState const& call) {
    // The cards_recorded flag is set only once a write was found, so a completed call that yielded
    // none is looked at again on its next update.
    if (call.status != ToolStatus::Completed || call.cards_recorded || !call.result_text) return;
    auto const result = json::parse_value(*call.result_text);
    if (!result) return;

    // Works on a copy and peels off up to two wrappers, outer first: server, tool and arguments,
    // then operation and input. The second can sit inside the first, so the order matters.
    Json input = call.raw_input;
    if (string_at(input, "server") && string_at(input, "tool") && object_at(input, "arguments") != nullptr)
        input = Json(input["arguments"]);
    if (string_at(input, "operation") && object_at(input, "input") != nullptr) {
        // The project stands beside the inner input in this form, so it is carried inward before
        // the wrapper is dropped. It replaces any projectId inside, with null when the outer one
        // is missing.
        Json const outer_project = input.contains("projectId") ? input["projectId"] : Json(nullptr);
        Json inner = input["input"];
        inner["projectId"] = outer_project;
        input = std::move(inner);
    }
    auto const project = nonempty_string_at(input, "projectId");

    std::vector<CardWrite> found;
    if (auto const version = unsigned_of(member(input, "version"))) {
        if (auto const* card = object_at(*result, "card")) {
            auto const card_version = unsigned_of(member(*card, "version"));
            auto const card_id = nonempty_string_at(*card, "id");
            // The card must be the one asked for and exactly one version further on: sent with
            // version 4, it counts when it comes back as 5, not as 4 or 6.
            if (card_version && *card_version == *version + 1 && card_id && string_at(input, "id") == *card_id) {
                auto const where = nonempty_string_at(*card, "projectId");
                if (where || project)
                    found.push_back(CardWrite{where ? *where : *project, *card_id, *card_version, std::nullopt});
            }
        }
    }
    // A comment has no version to compare, so the returned body must equal the one sent. The write
    // then carries the comment's id in place of a version.
    if (auto const* comment = object_at(*result, "comment")) {
        auto const id = nonempty_string_at(*comment, "id");
        auto const card_id = nonempty_string_at(*comment, "cardId");
        auto const* body = member(*comment, "body");
        auto const* input_body = member(input, "body");
        if (id && card_id && body != nullptr && body->is_string() && input_body != nullptr && *body == *input_body) {
            auto const where = nonempty_string_at(*comment, "projectId");
            if (where || project) found.push_back(CardWrite{where ? *where : *project, *card_id, std::nullopt, *id});
        }
    }
    // A batch names no project per card, so the input must give one. Each landed item is paired
    // with the input card of the same id.
    if (auto const* landed = array_at(*result, "landed"); landed != nullptr && project)
        if (auto const* cards = array_at(input, "cards"))
            for (auto const& item : *landed) {
                auto const id = nonempty_string_at(item, "id");
                auto const version = unsigned_of(member(item, "version"));
                if (!id || !version) continue;
                auto const card =
                    std::ranges::find_if(*cards, [&](Json const& c) { return string_at(c, "id") == *id; });
                if (card == cards->end()) continue;
                auto const before = unsigned_of(member(*card, "version"));
                // The test for zero comes first because the versions are unsigned and 0 - 1 would
                // wrap. Sent as 7 and landed as 8 counts.
                if (before && *version > 0 && *before == *version - 1)
                    found.push_back(CardWrite{*project, *id, *version, std::nullopt});
            }
    if (found.empty()) return;

    auto& written = live.session.written;
    // A write already in the list is skipped and keeps its place.
    for (auto& write : found)
        if (std::ranges::find(written, write) == written.end()) {
            written.push_back(std::move(write));
            live.dirty = true;
        }
    // New writes go to the end, so the oldest are cut from the front: with 103 held, the first 3
    // go.
    if (written.size() > written_limit)
        written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(written.size() - written_limit));
    // Set on the stored record, since `call` is const here.
    live.tool_calls[call_id].cards_recorded = true;
}

}  // namespace corvane
