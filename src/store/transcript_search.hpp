#pragma once
// The search within one session's transcript behind `sessions_find`: the newest line of the
// person's and of the agent's messages that holds the query, cut around the match.
//
//   auto hits = find_in_transcripts(session.id, live.entries, lower_case_trimmed_query);

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/page_records.hpp"
#include "model/transcript_entry.hpp"

namespace corvane {

// Characters of context kept on each side of a match.
inline constexpr std::size_t find_context_chars = 150;

// At most one hit per role, two in all, newest first. The query must already be trimmed and in
// lower case; an empty one finds nothing. Reads only the entries given.
[[nodiscard]] std::vector<FindHit> find_in_transcripts(std::string_view session_id,
                                                       std::span<TranscriptEntry const> entries,
                                                       std::string_view query);
// The same over entries held elsewhere (a shared transcript taken out of the supervisor's lock).
[[nodiscard]] std::vector<FindHit> find_in_transcripts(std::string_view session_id,
                                                       std::span<TranscriptEntry const* const> entries,
                                                       std::string_view query);

// One message as the search reads it, seen where it is kept.
struct SearchedMessage {
    Role role = Role::Person;
    bool via = false;  // the person's message came by another way (a relay): never a hit
    std::string_view at;
    std::string_view text;
};
// The same over `count` entries that `message_at` shows one at a time (none for an entry that is
// not a message); what it shows needs to hold only until its next call.
[[nodiscard]] std::vector<FindHit> find_in_messages(
    std::string_view session_id, std::size_t count,
    std::function<std::optional<SearchedMessage>(std::size_t)> const& message_at, std::string_view query);

}  // namespace corvane
