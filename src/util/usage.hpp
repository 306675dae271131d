#pragma once
// Token and cost usage of an agent's work (the Show me forks of Claude Code sessions):
//   double const before = read_cost_state(claude_projects, session_id).value_or(0.0);
//   auto tally = usage_of_result(result_message, true, before);
//   total = UsageTally::add(total, tally);
//   log_line(fmt::format("corvane sessions: show me used {}", usage_text(total)));
//   // "cache read 1200, written ?, output 345, cost $0.0123"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct UsageTally {
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cache_read_tokens;
    std::optional<std::uint64_t> cache_write_tokens;
    bool cost_known = false;
    double cost = 0.0;  // US dollars, meaningful only when cost_known

    // The sum: counts add where both have them; the cost is known only when both costs are.
    [[nodiscard]] static std::optional<UsageTally> add(std::optional<UsageTally> const& a, std::optional<UsageTally> const& b);

    bool operator==(UsageTally const&) const = default;
};

// The tally of one result message; the cost is the reported total minus the total before the
// measured work began (unknown when that is unknown or the difference is negative).
[[nodiscard]] std::optional<UsageTally> usage_of_result(nlohmann::json const& message, bool previous_known,
                                                        double previous_total);

// "cache read {}, written {}, output {}, cost {}": plain numbers, "?" for what is not known.
[[nodiscard]] std::string usage_text(std::optional<UsageTally> const& tally);

// The chunk read_cost_state reads from the end of the file at a time.
inline constexpr std::size_t cost_state_chunk = 1 << 20;

// The last "cost-state" total in Claude Code's session file "{session_id}.jsonl" in one of the
// folders of `projects`, read backwards in chunks; 0 when the file has none, nothing when there
// is no such file or its last cost-state has no numeric total.
[[nodiscard]] std::optional<double> read_cost_state(std::filesystem::path const& projects, std::string_view session_id,
                                                    std::size_t chunk_size = cost_state_chunk);

}  // namespace corvane
