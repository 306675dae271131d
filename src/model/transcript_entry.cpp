#include "model/transcript_entry.hpp"

namespace corvane {

std::expected<std::vector<TranscriptEntry>, json::ReadError> read_transcript(std::string_view text) {
    return json::from_text<std::vector<TranscriptEntry>>(text);
}

}  // namespace corvane
