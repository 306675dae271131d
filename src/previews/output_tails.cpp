/*
 * Follows the output files of running commands piece by piece and remembers, per path and process
 * id, how far each was read and which ports its text named. read_output_tail takes the state out
 * of the shared map, works on it without the lock and puts it back. prune_output_tails belongs
 * after a full round of reads, since it drops the states that no read has marked since the
 * previous prune.
 */
#include "previews/listeners.hpp"
#include "util/checked_files.hpp"
#include "util/guarded.hpp"
#include "util/utf8.hpp"

namespace corvane::previews {

namespace {

// Device and inode of the opened file.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

struct OutputTail {
    std::string leftover;
    std::vector<FoundPort> found;
    FileIdentity identity{};
    std::uint64_t offset = 0;
    bool carry = false;
};

using TailKey = std::pair<std::string, std::uint32_t>;

Guarded<std::map<TailKey, OutputTail>>& output_tails() {
    static Guarded<std::map<TailKey, OutputTail>> tails;
    return tails;
}

Guarded<std::set<TailKey>>& tails_seen() {
    static Guarded<std::set<TailKey>> seen;
    return seen;
}

}  // namespace

std::optional<std::vector<FoundPort>> read_output_tail(std::filesystem::path const& path, std::uint32_t pid) {
    std::string const name = path.string();
    // Opened without blocking and looked at once opened: a path swapped for a pipe must not hang
    // the scan.
    auto file = CheckedFile::open(path);
    if (!file) return std::nullopt;
    auto const size = file->size();
    TailKey key{name, pid};
    // Marked before reading, so a failed read does not cost the state at the next prune. A file
    // that does not open returns earlier and leaves no mark.
    tails_seen().with_locked([&](auto& seen) { seen.insert(key); });
    std::optional<OutputTail> taken = output_tails().with_locked([&](auto& tails) -> std::optional<OutputTail> {
        auto node = tails.extract(key);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
    FileIdentity const identity{file->device(), file->inode()};
    OutputTail state;
    // Old state counts only for the same file that has not shrunk. If 500 bytes were read and the
    // file now holds 200, reading starts again at 0 with no ports found.
    if (taken && taken->identity == identity && size >= taken->offset) state = std::move(*taken);
    else state.identity = identity;

    if (state.offset < size) {
        // Long output is caught up over several calls, one limited piece each.
        auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - state.offset, output_tail_read_limit));
        if (auto bytes = file->read_at(state.offset, wanted)) {
            state.offset += bytes->size();
            std::string text = std::move(state.leftover);
            text += to_valid_utf8(*bytes);
            auto const last_break = text.find_last_of("\r\n");
            std::string_view unfinished = text;
            if (last_break != std::string::npos) {
                // Only text up to the last line break enters the lasting list. Leftover "Loc" plus
                // new "al: 1\nNex" classifies "Local: 1" and keeps "Nex".
                merge_found_ports(state.found, classify_listener(state.carry, std::string_view(text).substr(0, last_break)));
                unfinished = std::string_view(text).substr(last_break + 1);
            }
            // An overlong unfinished line is dropped, which bounds the memory held per file.
            state.leftover = unfinished.size() <= output_tail_leftover_limit ? std::string(unfinished) : std::string{};
        }
    }

    std::vector<FoundPort> answer = state.found;
    // The unfinished line goes into this answer only, with a copy of carry: a port read as 300 now
    // may be 3000 once the line is complete.
    if (!state.leftover.empty()) {
        bool carry = state.carry;
        merge_found_ports(answer, classify_listener(carry, state.leftover));
    }
    output_tails().with_locked([&](auto& tails) { tails.insert_or_assign(std::move(key), std::move(state)); });
    return answer;
}

void prune_output_tails() {
    // Taking the keys also empties the set, so the next round starts unmarked.
    auto const seen = tails_seen().with_locked([](auto& keys) { return std::exchange(keys, {}); });
    output_tails().with_locked([&](auto& tails) { std::erase_if(tails, [&](auto const& entry) { return !seen.contains(entry.first); }); });
}

std::size_t output_tail_count() {
    return output_tails().with_locked([](auto const& tails) { return tails.size(); });
}

}  // namespace corvane::previews
