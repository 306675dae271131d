#pragma once
// The search within one session's transcript behind `sessions_find`: the newest line of the
// person's and of the agent's messages that holds the query, cut around the match.
//
//   auto hits = find_in_transcripts(session.id, live.entries, lower_case_trimmed_query);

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

}  // namespace corvane
