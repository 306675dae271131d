#include "model/transcript_entry.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

// How many entries start in text[begin, end): an entry this program writes opens with its tag
// (`{"kind":"`) after the list's bracket or a comma. Nothing inside a string looks so, as its
// quotes would be escaped; a nested tagged value follows a colon and is not counted, except in a
// list of them, which makes the count lean high.
std::size_t entry_heads(std::string_view text, std::size_t begin, std::size_t end) {
    static constexpr std::string_view head = [] {
        static_assert(TranscriptEntry::json_tag_key == "kind");
        return std::string_view(R"({"kind":")");
    }();
    std::size_t count = 0;
    char const* const base = text.data();
    char const* at = base + begin;
    char const* const stop = base + std::min(end, text.size());
    while (at < stop) {
        auto const* brace = static_cast<char const*>(std::memchr(at, '{', static_cast<std::size_t>(stop - at)));
        if (!brace) break;
        at = brace + 1;
        if (static_cast<std::size_t>(base + text.size() - brace) < head.size() ||
            std::memcmp(brace, head.data(), head.size()) != 0)
            continue;
        char const* before = brace;
        while (before > base && (before[-1] == ' ' || before[-1] == '\n' || before[-1] == '\r' || before[-1] == '\t'))
            --before;
        if (before > base && (before[-1] == ',' || before[-1] == '[')) ++count;
    }
    return count;
}

// The entries the text holds, estimated: counted whole in a short text, else in a few stretches
// spread over it and scaled to its size, with a margin.
std::size_t estimated_entries(std::string_view text) {
    constexpr std::size_t stretches = 8;
    constexpr std::size_t stretch = 32 * 1024;
    if (text.size() <= stretches * stretch) return entry_heads(text, 0, text.size());
    std::size_t heads = 0;
    for (std::size_t i = 0; i < stretches; ++i) {
        std::size_t const begin = (text.size() - stretch) * i / (stretches - 1);
        heads += entry_heads(text, begin, begin + stretch);
    }
    double const per_byte = static_cast<double>(heads) / static_cast<double>(stretches * stretch);
    return static_cast<std::size_t>(per_byte * static_cast<double>(text.size()) * 1.25) + 16;
}

// Takes the pages of the list's storage in one call, before the read fills it. The list is the
// read's one large block, a fresh mapping written from end to end; left to the first touch, each of
// its 4 KiB pages costs a fault of its own (a tenth of a cold read on a virtual machine). Only the
// part the estimate expects to fill is taken (its margin stays untouched), and as ordinary pages:
// large ones were measured to stall now and then while the kernel makes room for them. A kernel
// without the call, or a refusal, changes nothing.
void take_pages_for(void const* data, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto const end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin) return;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

std::expected<std::vector<TranscriptEntry>, json::ReadError> read_transcript(std::string_view text,
                                                                            ListReserve reserve) {
    json::TextReader reader(text);
    std::vector<TranscriptEntry> out;
    if (reserve == ListReserve::FromTextSize) {
        std::size_t const estimate = estimated_entries(text);
        out.reserve(estimate);
        take_pages_for(out.data(), estimate * 4 / 5 * sizeof(TranscriptEntry));
    }
    if (!json::Codec<std::vector<TranscriptEntry>>::read(reader, out) || !reader.finish())
        return std::unexpected(reader.take_error());
    return out;
}

}  // namespace corvane
