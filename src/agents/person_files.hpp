#pragma once
// The person's own files that the adapters read and edit (agents' configuration files, a checkout's
// ".git" file), and the files the adapters write beside them:
//   auto text = read_whole_file(home / ".claude.json");   // none: missing, or not a file to read
//   auto written = replace_file(config, edited_text);      // a link keeps pointing where it did
// Reading never blocks on what stands at the path: a FIFO, a device, a folder or a file over the
// limit reads as absent, with one "corvane sessions: " line naming the path (a missing file quietly),
// written once for as long as the file stays so. Whoever must tell "lists nothing" from "could not
// be read" counts the refusals of the reads it makes:
//   UnreadPersonFiles unread;
//   auto servers = adapter.mcp_config(environment, folders);
//   if (unread.any()) ...;                                // the configuration is not known

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The largest file read whole; the agents' configuration files are a few kilobytes.
inline constexpr std::size_t person_file_limit = std::size_t{16} << 20;

// The bytes of the regular file at the path (links followed), at most `person_file_limit` of them;
// none when it is missing, is anything but a regular file, is larger, or cannot be read.
[[nodiscard]] std::optional<std::string> read_whole_file(std::filesystem::path const& path);

// While alive, counts the reads of the person's files on this thread that found something at the
// path and did not read it (not a regular file, too large, a read error). Scopes nest; an inner
// one's count goes to the outer one too. The adapters answer their readings only (no entries when
// a file is not read), so this is how their caller learns that an answer is not to be trusted.
class UnreadPersonFiles {
public:
    UnreadPersonFiles();
    ~UnreadPersonFiles();
    UnreadPersonFiles(UnreadPersonFiles const&) = delete;
    UnreadPersonFiles& operator=(UnreadPersonFiles const&) = delete;
    [[nodiscard]] bool any() const { return m_count > 0; }
    void add() { ++m_count; }

private:
    UnreadPersonFiles* m_outer;
    std::size_t m_count = 0;
};

// Writes the text as the whole new content of the file the path names: into a temporary file
// "corvane-{id}" in the target's folder, given the old file's permissions, then renamed over the
// target. A symbolic link at the path stays a link and its target gets the text. The error is a
// text for the person.
[[nodiscard]] std::expected<void, std::string> replace_file(std::filesystem::path const& path, std::string_view text);

}  // namespace corvane
