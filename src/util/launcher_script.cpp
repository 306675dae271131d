/*
 * Writes an executable shell script that enters a folder, runs a program and waits for Enter
 * before its window closes. The text is built first, with both paths quoted so that the shell
 * takes them literally, and then written under a name made from the two given parts. The same
 * parts in the same folder name the same file, which is overwritten.
 */
#include "util/launcher_script.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// What the Windows form's "pause" does: a prompt, then a wait for the person.
constexpr std::string_view pause_line = "printf '%s' 'Press Enter to close this window.'; read -r corvane_key";

}  // namespace

// Inside single quotes only the quote itself is special, so it is written by closing, adding an
// escaped quote and opening again: it's becomes 'it'\''s'. Empty text gives '', still one
// argument.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char const c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string launcher_script_text(fs::path const& working_folder, fs::path const& program) {
    // Doubled braces are fmt's way to write one. If cd fails, the script pauses so its message can
    // be read, then exits with 1 without running the program in the wrong folder.
    return fmt::format("#!/bin/sh\ncd {} || {{ {}; exit 1; }}\n{}\n{}\n", shell_quoted(working_folder.native()),
                       pause_line, shell_quoted(program.native()), pause_line);
}

std::expected<fs::path, std::error_code> write_launcher_script(fs::path const& folder, std::string_view first,
                                                               std::string_view second, fs::path const& working_folder,
                                                               fs::path const& program) {
    fs::path path = folder / fmt::format("start-{}-{}.sh", first, second);
    std::string const text = launcher_script_text(working_folder, program);
    // A link in the script's place is not followed; an older script keeps its inode but gets the
    // new text and mode.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code error;
    // The mode given to open counts only for a new file and is cut by the umask; this sets it
    // exactly in both cases.
    if (::fchmod(fd, 0700) != 0) error = last_error();
    // A write may take only part of the text, so the next one starts where it ended.
    for (std::size_t written = 0; !error && written < text.size();) {
        ssize_t const n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = last_error();
        } else {
            written += static_cast<std::size_t>(n);
        }
    }
    // The descriptor is closed after a failure too, but an earlier error is the one reported.
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) return std::unexpected(error);
    return path;
}

}  // namespace corvane
