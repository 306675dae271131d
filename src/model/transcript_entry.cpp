#include "model/transcript_entry.hpp"

namespace corvane {

std::expected<std::vector<TranscriptEntry>, json::ReadError> read_transcript(std::string_view text,
                                                                            ListReserve reserve) {
    json::TextReader reader(text);
    std::vector<TranscriptEntry> out;
    if (reserve == ListReserve::FromTextSize) out.reserve(text.size() / reserve_text_per_entry);
    if (!json::Codec<std::vector<TranscriptEntry>>::read(reader, out) || !reader.finish())
        return std::unexpected(reader.take_error());
    return out;
}

}  // namespace corvane
