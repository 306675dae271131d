/*
 * Works out what a stretch of agent work used in tokens and dollars. read_cost_state walks a
 * session file backwards for the latest recorded total, and usage_of_result subtracts such an
 * earlier total from the one in a result message, so the earlier total has to be read before the
 * measured work adds to it. UsageTally::add then sums tallies and usage_text prints them. A token
 * count missing from a message stays absent instead of becoming zero, so unknown usage does not
 * look like no usage.
 */
#include "util/usage.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "util/checked_files.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A float, a string or a negative number counts as missing. The signed branch matters because
// nlohmann stores a non-negative integer as signed when it was built from a signed C++ value.
std::optional<std::uint64_t> count_member(Json const& usage, char const* key) {
    auto const it = usage.find(key);
    if (it == usage.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// With one side missing the other is returned as it stands: 5 and nothing give 5, so a sum can be
// lower than the real usage.
std::optional<std::uint64_t> add_counts(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (a && b) return *a + *b;
    return a ? a : b;
}

std::string count_text(std::optional<std::uint64_t> count) { return count ? std::to_string(*count) : "?"; }

}  // namespace

std::optional<UsageTally> UsageTally::add(std::optional<UsageTally> const& a, std::optional<UsageTally> const& b) {
    if (!a && !b) return std::nullopt;
    if (!a || !b) {
        UsageTally one = a ? *a : *b;
        one.cost_known = false;  // a sum with an absent part has no known cost
        return one;
    }
    UsageTally sum;
    sum.output_tokens = add_counts(a->output_tokens, b->output_tokens);
    sum.cache_read_tokens = add_counts(a->cache_read_tokens, b->cache_read_tokens);
    sum.cache_write_tokens = add_counts(a->cache_write_tokens, b->cache_write_tokens);
    // Once false, this stays false through later sums. The cost below is added regardless, so it
    // has to be read together with this flag.
    sum.cost_known = a->cost_known && b->cost_known;
    sum.cost = a->cost + b->cost;
    return sum;
}

std::optional<UsageTally> usage_of_result(Json const& message, bool previous_known, double previous_total) {
    if (!message.is_object()) return std::nullopt;
    auto const usage = message.find("usage");
    if (usage == message.end() || !usage->is_object()) return std::nullopt;
    UsageTally tally;
    tally.output_tokens = count_member(*usage, "output_tokens");
    tally.cache_read_tokens = count_member(*usage, "cache_read_input_tokens");
    tally.cache_write_tokens = count_member(*usage, "cache_creation_input_tokens");
    auto const total = message.find("total_cost_usd");
    if (total != message.end() && total->is_number()) {
        // With 0.50 before and 0.75 reported, the work cost 0.25. A reported total below the
        // earlier one leaves a negative cost in the tally, marked as unknown.
        tally.cost = total->get<double>() - previous_total;
        tally.cost_known = tally.cost >= 0.0 && previous_known;
    }
    return tally;
}

std::string usage_text(std::optional<UsageTally> const& tally) {
    std::string const cost = tally && tally->cost_known ? fmt::format("${:.4f}", tally->cost) : "?";
    if (!tally) return fmt::format("cache read ?, written ?, output ?, cost {}", cost);
    return fmt::format("cache read {}, written {}, output {}, cost {}", count_text(tally->cache_read_tokens),
                       count_text(tally->cache_write_tokens), count_text(tally->output_tokens), cost);
}

namespace {

enum class LineVerdict { Skip, Total, NoTotal };

// Only a line naming "cost-state" in quotes is parsed at all.
LineVerdict judge_line(std::string_view line, double& total) {
    // The text search spares unrelated lines the parse. The quoted word can also stand elsewhere
    // in a line, so the type member is still checked afterwards.
    if (!is_valid_utf8(line) || line.find("\"cost-state\"") == std::string_view::npos) return LineVerdict::Skip;
    auto const parsed = corvane::json::parse_value(line);
    if (!parsed || !parsed->is_object()) return LineVerdict::Skip;
    auto const type = parsed->find("type");
    if (type == parsed->end() || *type != "cost-state") return LineVerdict::Skip;
    auto const value = parsed->find("totalCostUSD");
    // This ends the search instead of moving on to an older line, whose total would be out of
    // date.
    if (value == parsed->end() || !value->is_number()) return LineVerdict::NoTotal;
    total = value->get<double>();
    return LineVerdict::Total;
}

// Looks for the name directly inside each entry of projects, in the unspecified order the
// directory gives, and takes the first regular file that opens.
std::optional<fs::path> session_file(fs::path const& projects, std::string const& file_name) {
    std::error_code error;
    fs::directory_iterator it(projects, error);
    if (error) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        fs::path const candidate = it->path() / file_name;
        std::error_code ignored;
        if (!fs::is_regular_file(candidate, ignored)) continue;
        if (CheckedFile::open(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> read_cost_state(fs::path const& projects, std::string_view session_id, std::size_t chunk_size) {
    auto const path = session_file(projects, std::string(session_id) + ".jsonl");
    if (!path) return std::nullopt;
    // A regular file only, opened without blocking: the name may have been swapped since the look.
    auto file = CheckedFile::open(*path);
    if (!file) return std::nullopt;
    std::uintmax_t const length = file->size();
    // A chunk of zero bytes would leave unread unchanged, and the loop would not end.
    chunk_size = std::max<std::size_t>(chunk_size, 1);

    std::uintmax_t unread = length;  // the bytes before this point are not read yet
    std::string carried;             // an incomplete first line, joined to the next (earlier) chunk
    while (unread > 0) {
        std::uintmax_t const start = unread > chunk_size ? unread - chunk_size : 0;
        auto const wanted = static_cast<std::size_t>(unread - start);
        auto piece = file->read_at(start, wanted);
        // The length was taken once, before the loop, so a file that has shrunk since then can
        // give a short piece; the whole read is then given up.
        if (!piece || piece->size() != wanted) return std::nullopt;
        std::string buffer = std::move(*piece);
        buffer += carried;
        unread = start;

        std::string_view lines = buffer;
        // Unless the chunk starts the file, its first line may begin in an earlier chunk and has
        // to wait. With chunks of 4 bytes and the 8-byte file of lines ab, cd and ef, the first
        // piece holds d and ef: ef is judged and d is carried. The next piece ends in c, and
        // appending d restores cd.
        if (start > 0) {
            auto const first_break = lines.find('\n');
            if (first_break == std::string_view::npos) {
                carried = std::move(buffer);
                continue;
            }
            carried = std::string(lines.substr(0, first_break));
            lines.remove_prefix(first_break + 1);
        } else {
            carried.clear();
        }
        // Complete lines from the last to the first.
        while (!lines.empty() || start == 0) {
            auto const last_break = lines.rfind('\n');
            std::string_view const line = last_break == std::string_view::npos ? lines : lines.substr(last_break + 1);
            double total = 0.0;
            switch (judge_line(line, total)) {
            case LineVerdict::Total: return total;
            case LineVerdict::NoTotal: return std::nullopt;
            case LineVerdict::Skip: break;
            }
            if (last_break == std::string_view::npos) break;
            lines = lines.substr(0, last_break);
        }
    }
    return 0.0;
}

}  // namespace corvane
