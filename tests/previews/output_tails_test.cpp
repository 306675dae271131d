/*
 * Appends to, truncates and replaces a log file between calls to read_output_tail, and checks that
 * the ports found so far are remembered while new bytes are read once. What is known about a file
 * outlives a single call and is shared by the whole process, so the fixture clears it before each
 * test. Forgetting takes two prunes without a read in between, which the last test shows.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "previews/listeners.hpp"
#include "../support/temp_folder.hpp"

namespace corvane::previews {
namespace {

namespace fs = std::filesystem;
constexpr auto web = ListenerKind::Web;

class OutputTails : public ::testing::Test {
protected:
    void SetUp() override {
        // One prune spares files read since the prune before it, so it takes a second to drop what
        // an earlier test left.
        prune_output_tails();
        prune_output_tails();
    }

    fs::path file() const { return m_folder / "out.log"; }
    void append(std::string_view text) const {
        std::ofstream out(file(), std::ios::binary | std::ios::app);
        out << text;
    }
    // value() throws when the file cannot be read, so a test fails there instead of taking it for
    // a file without ports.
    std::vector<FoundPort> read() const { return read_output_tail(file(), 7).value(); }

    tests::TempFolder m_temp{"tails"};
    fs::path m_folder = m_temp.path();
};

TEST_F(OutputTails, GrowthIsReadOnceAndRemembered) {
    append("starting\n");
    EXPECT_TRUE(read().empty());
    append("  Local: http://localhost:5173/\n");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{5173, web, false}}));
    append("request GET /\n");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{5173, web, false}}));
}

TEST_F(OutputTails, UnfinishedLinesCountOnceAndSplitLinesAreJoined) {
    append("ready at https://localhost:4000");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{4000, web, true}}));
    // The newline completes a line whose port was already reported, and the next line names 4000
    // again; neither adds a second entry.
    append("\nport 4000\n");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{4000, web, true}}));

    append("go to http://local");
    std::ignore = read();
    append("host:3000\n");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{4000, web, true}, {3000, web, false}}));
}

TEST_F(OutputTails, ReplacedOrShortenedFilesAreReadFromTheStart) {
    append("a long first line that makes the file bigger\nhttp://localhost:1111\n");
    EXPECT_EQ(read().size(), 1U);
    fs::resize_file(file(), 0);
    // The file held 67 bytes when last read and now holds 22. Being shorter than what was already
    // read, it starts over and port 1111 is forgotten.
    append("http://localhost:2222\n");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{2222, web, false}}));

    // Same path, another file (made while the old one still holds its inode): even a longer one
    // starts over.
    std::ofstream(m_folder / "new.log") << "padding padding padding padding padding\nhttp://localhost:3333\n";
    fs::rename(m_folder / "new.log", file());
    EXPECT_EQ(read(), (std::vector<FoundPort>{{3333, web, false}}));
}

TEST_F(OutputTails, LargeOutputIsCaughtUpInSteps) {
    std::string const filler(output_tail_read_limit - 1, 'x');
    // The first two lines are exactly output_tail_read_limit bytes with their newlines, and the
    // third is one byte less (limit - 24 of filler plus 23 of address). Each read takes one line,
    // so the port appears at the third.
    append(filler + "\n" + filler + "\n" + filler.substr(0, filler.size() - 23) + " http://localhost:9999\n");
    EXPECT_TRUE(read().empty());
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(read(), (std::vector<FoundPort>{{9999, web, false}}));
    EXPECT_EQ(read(), (std::vector<FoundPort>{{9999, web, false}}));
}

TEST_F(OutputTails, OverlongUnfinishedLineIsDropped) {
    append("x http://localhost:1000 " + std::string(20000, 'y'));
    std::ignore = read();
    // Ends the overlong line. Neither its port 1000 nor its remainder counts, and reading resumes
    // with the next line.
    append("y\nhttp://localhost:2000\n");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{2000, web, false}}));
}

TEST_F(OutputTails, BannerAcrossReads) {
    // The banner opens a block and its second appearance closes it. Port 6499 stays hidden in both
    // reads because the open block is remembered between them.
    append("Bun Inspector\nws://localhost:6499/a\n");
    EXPECT_TRUE(read().empty());
    append("ws://localhost:6499/b\nBun Inspector\nhttp://localhost:3000\n");
    EXPECT_EQ(read(), (std::vector<FoundPort>{{3000, web, false}}));
}

TEST_F(OutputTails, FoldersAndMissingFilesGiveNothing) {
    // nullopt means the file could not be read, unlike the empty list of a file that names no
    // port.
    EXPECT_EQ(read_output_tail(m_folder, 1), std::nullopt);
    EXPECT_EQ(read_output_tail(m_folder / "missing", 1), std::nullopt);
}

TEST_F(OutputTails, ScanThatReadsNothingForgetsEveryState) {
    append("http://localhost:3000\n");
    std::ignore = read();
    prune_output_tails();
    EXPECT_EQ(output_tail_count(), 1U);
    prune_output_tails();
    EXPECT_EQ(output_tail_count(), 0U);
}

}  // namespace
}  // namespace corvane::previews
