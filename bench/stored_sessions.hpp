#pragma once
// A data folder full of finished sessions, as a long history leaves it: what the start-up and the
// exit benchmarks restore and quit with.
//
//   auto const bytes = fill_data_folder(xdg_data / "app.corvane.desktop", 8000, 200, xdg_data / "work");

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model/store_records.hpp"
#include "model/transcript_entry.hpp"
#include "store/session_store.hpp"

namespace corvane::bench {

// One session's transcript: the person and the agent in turn, with a finished tool call every
// fifth entry; about 215 bytes of file per entry, as a long history of real sessions has.
inline std::vector<TranscriptEntry> kept_transcript(std::size_t entries) {
    std::vector<TranscriptEntry> transcript;
    transcript.reserve(entries);
    for (std::size_t n = 0; n < entries; ++n) {
        std::string const at = "2026-01-01T00:" + std::to_string(10 + n % 50) + ":00.000Z";
        if (n % 5 == 4) {
            entry::Tool tool;
            tool.id = "t-" + std::to_string(n);
            tool.title = "Read src/module_" + std::to_string(n) + ".cpp";
            tool.tool_kind = ToolKind::Read;
            tool.status = ToolStatus::Completed;
            tool.at = at;
            transcript.push_back(std::move(tool));
            continue;
        }
        entry::Message message;
        message.id = "m-" + std::to_string(n);
        message.role = n % 2 == 0 ? Role::Person : Role::Claude;
        message.at = at;
        message.text = "Entry " + std::to_string(n) +
                       ": the change touches the parser and its tests, so both are read again before the next "
                       "step of the plan, and the build is run once more.";
        transcript.push_back(std::move(message));
    }
    return transcript;
}

// Writes `sessions` finished sessions of `entries` entries, working in `root`, into the program's
// data folder `data`; the transcripts' bytes on disk. A failure ends the benchmark.
inline std::uintmax_t fill_data_folder(std::filesystem::path const& data, std::size_t sessions, std::size_t entries,
                                       std::filesystem::path const& root) {
    auto const store = SessionStore::open(data);
    auto const transcript = kept_transcript(entries);
    std::vector<IndexedSession> index;
    index.reserve(sessions);
    for (std::size_t s = 0; s < sessions; ++s) {
        IndexedSession entry;
        Session& session = entry.session;
        session.id = "s-" + std::to_string(s);
        session.project_id = "p-" + std::to_string(s % 20);
        session.title = "Session " + std::to_string(s);
        session.first_prompt = "Make the parser read the new format, number " + std::to_string(s);
        session.started_at = "2026-01-01T00:00:" + std::to_string(10 + s % 50) + ".000Z";
        session.state = SessionState::Finished;
        session.state_since = session.started_at;
        session.stop_reason = StopReason::EndTurn;
        session.last_message = "Done: the parser reads the new format.";
        entry.root = root;
        // Every session has the same transcript: the store writes (and syncs) it once, and the
        // others are copies of that file, so that a folder of thousands is made in seconds.
        if (s == 0) {
            if (auto written = store.write_transcript(session.id, transcript); !written) {
                std::fprintf(stderr, "could not write a transcript of the data folder: %s\n", written.error().c_str());
                std::exit(1);
            }
        } else {
            std::error_code failed;
            std::filesystem::copy_file(store.transcripts_folder() / (index.front().session.id + ".json"),
                                       store.transcripts_folder() / (session.id + ".json"),
                                       std::filesystem::copy_options::overwrite_existing, failed);
            if (failed) {
                std::fprintf(stderr, "could not copy a transcript of the data folder: %s\n", failed.message().c_str());
                std::exit(1);
            }
        }
        index.push_back(std::move(entry));
    }
    if (!store.write_index(index)) {
        std::fprintf(stderr, "could not write the data folder's index\n");
        std::exit(1);
    }
    std::uintmax_t bytes = 0;
    for (auto const& file : std::filesystem::directory_iterator(store.transcripts_folder())) bytes += file.file_size();
    return bytes;
}

}  // namespace corvane::bench
