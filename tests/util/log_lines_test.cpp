// Log lines: outside text quoted so that it cannot act on a terminal or forge a line, lines kept
// while a hold lives (the supervisor's lock), and a kind of line an agent can repeat at will
// written once, then as a count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/log_lines.hpp"

namespace corvane {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(Quoted, WritesOutEverythingATerminalWouldActOnAndCutsLongText) {
    struct Case {
        char const* name;
        std::string text;
        std::string expected;
    };
    std::string const long_text(300, 'a');
    std::string accented;
    for (int i = 0; i < 250; ++i) accented += "\u00e9";
    std::vector<Case> const cases = {
        {"plain", "s-1", "\"s-1\""},
        {"empty", "", "\"\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line breaks and tab", "one\r\ntwo\tthree", "\"one\\r\\ntwo\\tthree\""},
        {"a forged line", "x\ncorvane sessions: s1 runs on Codex 9.9", "\"x\\ncorvane sessions: s1 runs on Codex 9.9\""},
        {"clear screen", "\x1b[2J\x1b[H", "\"\\u{1b}[2J\\u{1b}[H\""},
        {"window title", "\x1b]0;pwned\x07", "\"\\u{1b}]0;pwned\\u{7}\""},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "\"a\\u{0}b\\u{7f}\""},
        {"C1 control sequence introducer", "\u009b2J", "\"\\u{9b}2J\""},
        {"right-to-left override", "abc\u202edef", "\"abc\\u{202e}def\""},
        {"line separator", "a\u2028b", "\"a\\u{2028}b\""},
        {"a byte that is not UTF-8", "a\xff\x9b" "b", "\"a\\x{ff}\\x{9b}b\""},
        {"letters of other scripts stay", "h\u00e9llo \u65e5\u672c", "\"h\u00e9llo \u65e5\u672c\""},
        {"long text", long_text, "\"" + std::string(200, 'a') + "\"\u2026 (300 bytes)"},
        {"cut between whole characters", accented, [&] {
             std::string out = "\"";
             for (int i = 0; i < 200; ++i) out += "\u00e9";
             return out + "\"\u2026 (500 bytes)";
         }()},
        {"exactly the limit is not cut", std::string(200, 'b'), "\"" + std::string(200, 'b') + "\""},
    };
    for (auto const& c : cases) EXPECT_EQ(quote_outside(c.text), c.expected) << c.name;
    EXPECT_EQ(quote_outside("abcdef", 3), "\"abc\"\u2026 (6 bytes)");
    // However crafted, the result is one line of printable ASCII and UTF-8 letters.
    std::string const nasty = "\x1b[31m\r\n\x1b]2;t\x1b\\\u009d\u0085\x08";
    auto const out = quote_outside(nasty);
    for (char const c : out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << out;
    EXPECT_EQ(out.find('\xc2'), std::string::npos) << "no C1 control is left as it came";
}

TEST(LogLines, WaitWhileAHoldLivesAndComeOutInOrderWhenTheLastEnds) {
    CaptureStderr();
    log_line("corvane sessions: before");
    EXPECT_EQ(GetCapturedStderr(), "corvane sessions: before\n");

    CaptureStderr();
    std::string while_held;
    {
        LogHold outer;
        log_line("corvane sessions: one");
        {
            LogHold inner;
            log_line("corvane sessions: two\n");
        }
        LogHold moved = std::move(outer);
        log_line("corvane sessions: three");
        while_held = GetCapturedStderr();
        CaptureStderr();
    }
    EXPECT_EQ(while_held, "") << "nothing is written while a hold lives";
    EXPECT_EQ(GetCapturedStderr(), "corvane sessions: one\ncorvane sessions: two\ncorvane sessions: three\n");
}

TEST(CountedLine, IsWrittenOnceThenAsACountThatGrowsTenfold) {
    CountedLine kind{"corvane sessions: {} such were dropped so far"};
    int asked = 0;
    auto const first = [&] {
        ++asked;
        return std::string("corvane sessions: the first one");
    };

    // A batch under one hold: the first line and one count, with the total at the batch's end.
    CaptureStderr();
    {
        LogHold hold;
        for (int i = 0; i < 3000; ++i) kind.note(first);
    }
    EXPECT_EQ(GetCapturedStderr(), "corvane sessions: the first one\ncorvane sessions: 3000 such were dropped so far\n");
    EXPECT_EQ(asked, 1) << "the first line is made only once";

    // One at a time: the next count comes at ten times the last one written.
    CaptureStderr();
    while (kind.count() < 29999) kind.note(first);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    kind.note(first);
    EXPECT_EQ(GetCapturedStderr(), "corvane sessions: 30000 such were dropped so far\n");

    // Without a hold, each line goes out when it is due.
    CountedLine other{"corvane sessions: {} others"};
    CaptureStderr();
    for (int i = 0; i < 1000; ++i) other.note([] { return std::string("corvane sessions: the first other"); });
    EXPECT_EQ(GetCapturedStderr(), "corvane sessions: the first other\ncorvane sessions: 10 others\n"
                                   "corvane sessions: 100 others\ncorvane sessions: 1000 others\n");
}

TEST(LogLines, AStandardErrorThatCannotBeWrittenLosesTheLinesAndNothingElse) {
    struct Case {
        char const* name;
        int (*make)();  // the descriptor standard error becomes
    };
    Case const cases[] = {
        {"a pipe whose reader has gone", [] {
             int ends[2];
             if (::pipe(ends) != 0) return -1;
             ::close(ends[0]);
             return ends[1];
         }},
        {"a full disk", [] { return ::open("/dev/full", O_WRONLY); }},
        {"a terminal that was hung up", [] {
             int const master = ::posix_openpt(O_RDWR | O_NOCTTY);
             if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
             int const slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
             ::close(master);  // the hang-up: every write to the slave fails (EIO)
             return slave;
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child of its own, with SIGPIPE at its default action, as in a program that does not
        // ignore it: the writes fail, and the child goes on to its end with errno and its signal
        // mask as they were.
        EXPECT_EXIT(
            {
                ::signal(SIGPIPE, SIG_DFL);
                int const target = c.make();
                if (target < 0 || ::dup2(target, STDERR_FILENO) < 0) std::_Exit(10);
                sigset_t before;
                ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
                errno = EDOM;
                log_line("corvane sessions: one line");
                {
                    LogHold hold;
                    log_line("corvane sessions: held");
                }
                CountedLine kind{"corvane sessions: {} so far"};
                for (int i = 0; i < 20; ++i) kind.note([] { return std::string("corvane sessions: first"); });
                sigset_t after;
                sigset_t pending;
                ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
                ::sigpending(&pending);
                bool const same_mask = ::sigismember(&after, SIGPIPE) == ::sigismember(&before, SIGPIPE);
                std::_Exit(errno != EDOM ? 11 : !same_mask ? 12 : ::sigismember(&pending, SIGPIPE) ? 13 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace corvane
