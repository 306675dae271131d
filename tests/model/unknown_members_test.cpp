// A member no reader uses — on a transcript entry, inside one of its parts, on a status with a
// flattened reason, on an untagged answer — is skipped the way a plain record skips an unknown key:
// it must be well-formed, but its numbers are not evaluated and it may nest to any depth.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "model/asks.hpp"
#include "model/readiness.hpp"
#include "model/transcript_entry.hpp"

namespace corvane {
namespace {

// The text with "@" replaced by `member` ("" for the entry without it).
std::string with_member(std::string_view shape, std::string_view member) {
    std::string text(shape);
    text.replace(text.find('@'), 1, member);
    return text;
}

template <class T>
std::string read_and_write(std::string_view text) {
    auto read = json::from_text<T>(text);
    if (!read)
        return "read failed: " + read.error().to_string();
    return json::to_text(*read).value_or("write failed");
}

std::string long_text() {
    std::string text = "\"";
    while (text.size() < 1024 * 1024)
        text += R"(line\n\"quoted\" \u00e9\ud83d\ude00 )";
    return text + "\"";
}

TEST(UnknownMembers, AreSkippedOnEveryUnionPath) {
    struct Value {
        std::string_view name;
        std::string text;
    };
    Value const values[] = {
        {"a number beyond a double", "1e400"},
        {"an array 200,000 levels deep", std::string(200000, '[') + std::string(200000, ']')},
        {"a 1 MB string", long_text()},
        {"an object holding all three",
         R"({"n":-1e400,"deep":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"s":)" + long_text() + "}"},
    };
    using Reader = std::string (*)(std::string_view);
    struct Shape {
        std::string_view name;
        Reader read;
        std::string_view text;  // "@" is where the unknown member goes
    };
    Shape const shapes[] = {
        {"tagged union, after the tag", &read_and_write<TranscriptEntry>,
         R"({"kind":"message",@"id":"m","role":"person","text":"hi","at":"t","queued":false,"via":null})"},
        {"tagged union, before the tag", &read_and_write<TranscriptEntry>,
         R"({@"kind":"prompt","id":"p","text":"go","at":"t"})"},
        {"tagged union, inside a part", &read_and_write<TranscriptEntry>,
         R"({"kind":"message","id":"m","role":"person","text":"hi","at":"t","queued":false,"via":null,)"
         R"("ending":{@"at":3,"line":"x"}})"},
        {"array-form union, inside a part", &read_and_write<TranscriptEntry>,
         R"(["error","e","boom","t",{"id":"codex","name":"Codex","ready":false,"version":null,@)"
         R"("reason":"no-version","path":"~/bin/codex","chosen":null},true])"},
        {"flattened record", &read_and_write<AgentStatus>,
         R"({"id":"codex","name":"Codex",@"ready":false,"version":null,"reason":"no-version","path":"~/bin/codex","chosen":null})"},
        {"untagged union", &read_and_write<AnswerResponse>, R"({@"outcome":"selected","optionId":"o"})"},
        {"untagged union, second key", &read_and_write<AnswerResponse>, R"({"action":"accept",@"content":{"a":1}})"},
    };
    for (auto const& shape : shapes) {
        std::string const clean = shape.read(with_member(shape.text, ""));
        ASSERT_EQ(clean.find("failed"), std::string::npos) << shape.name << ": " << clean;
        if (shape.text.find("no-version") != std::string_view::npos) {
            EXPECT_NE(clean.find(R"("reason":"no-version","path":"~/bin/codex")"), std::string::npos) << clean;
        }
        for (auto const& value : values) {
            SCOPED_TRACE(std::string(shape.name) + " with " + std::string(value.name));
            EXPECT_EQ(shape.read(with_member(shape.text, R"("zzz":)" + value.text + ",")), clean);
        }
    }
}

TEST(UnknownMembers, MustStillBeWellFormed) {
    EXPECT_EQ(read_and_write<TranscriptEntry>(R"({"kind":"prompt","zzz":[1,],"id":"p","text":"go","at":"t"})"),
              "read failed: trailing comma at line 1 column 27");
    EXPECT_EQ(read_and_write<AnswerResponse>(R"({"zzz":{"a" 1},"outcome":"cancelled"})"),
              "read failed: expected `:` at line 1 column 13");
}

// A key one variant reads keeps its errors where another variant is chosen, as before.
TEST(UnknownMembers, KeysAVariantReadsKeepTheirErrors) {
    EXPECT_EQ(read_and_write<TranscriptEntry>(R"({"kind":"prompt","id":"p","text":"go","at":"t","queued":1e400})"),
              "read failed: number out of range at line 1 column 61");
    EXPECT_EQ(read_and_write<TranscriptEntry>(R"({"kind":"prompt","id":1e400,"text":"go","at":"t"})"),
              "read failed: number out of range at line 1 column 27");
}

}  // namespace
}  // namespace corvane
