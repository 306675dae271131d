#include "transcript/rebuild.hpp"

#include <algorithm>
#include <utility>

#include "transcript/live_session.hpp"
#include "util/time_text.hpp"

namespace corvane {

namespace {

// The person's messages the agent had not read when the program stopped go where the agent met
// them: just before the first agent message that followed them, else at the end, in their order.
// That is each stretch from one agent message to the next with its unread messages moved to its
// end; one pass, where moving them one at a time was quadratic in a long transcript.
void place_unread_messages(std::vector<TranscriptEntry>& entries) {
    auto const unread = [](TranscriptEntry const& entry) {
        auto const* message = std::get_if<entry::Message>(&entry);
        return message != nullptr && message->unread;
    };
    auto const from_agent = [](TranscriptEntry const& entry) {
        auto const* message = std::get_if<entry::Message>(&entry);
        return message != nullptr && message->role == Role::Claude;
    };
    if (std::ranges::none_of(entries, unread)) return;
    auto stretch = entries.begin();
    while (stretch != entries.end()) {
        auto const next = std::find_if(std::next(stretch), entries.end(), from_agent);
        std::stable_partition(stretch, next, [&](TranscriptEntry const& entry) { return !unread(entry); });
        stretch = next;
    }
    for (auto& entry : entries)
        if (auto* message = std::get_if<entry::Message>(&entry)) message->unread = false;
}

}  // namespace

LiveSession rebuild_from_transcript(Session session, std::vector<TranscriptEntry> entries,
                                    std::vector<std::string> pull_request_links, Clock const& clock) {
    for (auto& entry : entries)
        if (auto* compaction = std::get_if<entry::Compaction>(&entry);
            compaction != nullptr && compaction->status == CompactionStatus::InProgress)
            compaction->status = CompactionStatus::Cancelled;
    place_unread_messages(entries);

    session.backgroundable.reset();
    session.standing_down = false;
    session.answering = false;
    session.interrupt.reset();

    LiveSession live;
    live.clock = &clock;
    for (auto const& subagent : session.subagents)
        if (subagent.task_id) live.agent_task_of_call.emplace(subagent.id, *subagent.task_id);
    live.review_not_needed = session.state != SessionState::Review;
    live.session = std::move(session);
    live.entries = std::move(entries);
    live.main_ids.synced_size = live.entries.size();  // the list indexed its ids as it took them
    live.pull_request_links = std::move(pull_request_links);
    return live;
}

void forget_background_work(LiveSession& live) {
    live.beside_work.clear();
    live.ended_command_tasks.clear();
    live.stop_requested.clear();
    live.workflow_tasks.clear();
    if (!live.session.workflows.empty() || !live.session.background_commands.empty()) live.dirty = true;
    live.session.workflows.clear();
    live.session.background_commands.clear();
}

void end_running_subagents(LiveSession& live, SubagentState state, bool include_background) {
    for (auto& subagent : live.session.subagents) {
        if (subagent.state != SubagentState::Running || (subagent.background && !include_background)) continue;
        subagent.state = state;
        subagent.ended_at = now_timestamp(*live.clock);
        live.dirty = true;
    }
}

}  // namespace corvane
