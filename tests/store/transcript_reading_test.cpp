// Transcripts the store reads that a newer writer or odd bytes could bring: entries with members no
// reader uses, texts that are not UTF-8, and a tag no reader knows.

#include "store/session_store.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "json/json.hpp"
#include "store_test_support.hpp"

namespace corvane {
namespace {

using namespace testing_support;

// `transcripts` is built from `data`, so it must stay declared after it. It is only a path;
// write_file creates the folder on first use.
class TranscriptReadingTest : public ::testing::Test {
protected:
    TempFolder data;
    fs::path transcripts = data.path() / "sessions" / "transcripts";
};

TEST_F(TranscriptReadingTest, MembersNoReaderUsesAreSkipped) {
    // Arrays nested 200,000 deep: a reader that skipped them with one call per level could run out
    // of stack.
    std::string const deep = std::string(200000, '[') + std::string(200000, ']');
    std::string const long_text = "\"" + std::string(1024 * 1024, 'x') + "\\n\"";
    // "@" is where the unknown members go.
    std::string const entries =
        R"([{"kind":"message",@"id":"m","role":"person","text":"hi","at":"t","queued":false,"via":null},)"
        R"(["error","e","boom","t",{"id":"codex","name":"Codex","ready":false,"version":null,@)"
        R"("reason":"no-version","path":"~/bin/codex","chosen":null},true],)"
        R"({"kind":"answer","id":"a","request":{"kind":"question","requestId":"r","at":"t","toolCallId":null,)"
        R"("message":"m","requestedSchema":null},)"
        R"("response":{@"outcome":"selected","optionId":"o"},"at":"t"}])";
    // Puts `member` at each "@", or nothing for the clean text. A member must bring its own
    // trailing comma, since a known key follows each mark. The search resumes behind the inserted
    // text, so that text is not scanned again.
    auto filled = [&](std::string_view member) {
        std::string text = entries;
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + member.size()))
            text.replace(at, 1, member);
        return text;
    };
    auto store = SessionStore::open(data.path());
    write_file(transcripts / "clean.json", filled(""));
    auto const clean = store.read_transcript("clean");
    // Were the clean text refused, both reads could come back empty and the comparison below would
    // prove nothing.
    ASSERT_EQ(clean.size(), 3u) << "the clean transcript must read";
    // 1e400 is beyond the range of a double, so skipping the number must not depend on converting
    // it.
    write_file(transcripts / "newer.json",
               filled(R"("zzz":1e400,"deep":)" + deep + R"(,"long":)" + long_text + ","));
    ::testing::internal::CaptureStderr();
    auto const newer = store.read_transcript("newer");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(json::to_text(newer).value(), json::to_text(clean).value());
    EXPECT_TRUE(fs::exists(transcripts / "newer.json"));
}

TEST_F(TranscriptReadingTest, TextsThatAreNotUtf8WriteAsReplacementCharacters) {
    auto store = SessionStore::open(data.path());
    std::vector<TranscriptEntry> entries;
    // The first text stops after two bytes of a three-byte character; the second is a byte UTF-8
    // never uses. Each comes back with one U+FFFD (EF BF BD), so the cut character gives one mark,
    // not two.
    for (std::string_view text : {"x\xe2\x82", "\xff"}) {
        entry::Prompt prompt;
        prompt.id = "p";
        prompt.text = std::string(text);
        prompt.at = "t";
        entries.push_back(TranscriptEntry{prompt});
    }
    store.write_transcript("s", entries);
    ::testing::internal::CaptureStderr();
    auto const back = store.read_transcript("s");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(std::get<entry::Prompt>(back[0]).text, "x\xef\xbf\xbd");
    EXPECT_EQ(std::get<entry::Prompt>(back[1]).text, "\xef\xbf\xbd");
    EXPECT_TRUE(fs::exists(transcripts / "s.json"));
}

TEST_F(TranscriptReadingTest, AHugeUnknownTagGivesABoundedLine) {
    auto store = SessionStore::open(data.path());
    write_file(transcripts / "s.json", R"([{"kind":")" + std::string(50 * 1024 * 1024, 'k') + R"("}])");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read_transcript("s").empty());
    // One line under 4096 bytes must remain of the 50 MiB tag: its start, then an ellipsis where
    // the rest was cut.
    std::string const said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
    EXPECT_LT(said.size(), 4096u) << said.substr(0, 300);
    EXPECT_NE(said.find("unknown variant `kkkk"), std::string::npos);
    EXPECT_NE(said.find("\u2026`, expected one of"), std::string::npos);
}

}  // namespace
}  // namespace corvane
