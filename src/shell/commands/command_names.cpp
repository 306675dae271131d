#include "shell/commands/command_names.hpp"

#include <cstring>

namespace corvane::shell {

namespace {

inline std::uint64_t load8(char const* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline std::uint32_t load4(char const* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Byte equality of two names of the same length (7 to 31), a machine word at
// a time. The last word overlaps the one before it, and is compared first:
// most commands share the "sessions_" start and differ at the end.
inline bool same_bytes(char const* a, char const* b, std::size_t len) noexcept {
    if (len < 8) {
        return load4(a) == load4(b) && load4(a + len - 4) == load4(b + len - 4);
    }
    if (load8(a + len - 8) != load8(b + len - 8)) return false;
    for (std::size_t at = 0; at + 8 < len; at += 8) {
        if (load8(a + at) != load8(b + at)) return false;
    }
    return true;
}

}  // namespace

std::optional<CommandId> match_command(std::string_view name) noexcept {
    std::size_t const len = name.size();
    if (len < shortest_command || len > longest_command) return std::nullopt;
    auto const& buckets = detail::length_buckets;
    for (std::size_t i = buckets.start[len]; i < buckets.start[len + 1]; ++i) {
        CommandId const id = buckets.ids[i];
        if (same_bytes(name.data(), command_names[id].data(), len)) return id;
    }
    return std::nullopt;
}

}  // namespace corvane::shell
