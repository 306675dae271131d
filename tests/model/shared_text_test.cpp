#include <gtest/gtest.h>

#include <string>

#include "model/session.hpp"
#include "model/shared_text.hpp"
#include "model/transcript_entry.hpp"

namespace corvane {
namespace {

// A copy shares the bytes; a change to either gives that one bytes of its own and leaves the
// other as it was; a change to a text no copy shares happens in place.
TEST(SharedText, CopiesShareUntilOneChanges) {
    SharedText text = std::string(100, 'a');
    SharedText copy = text;
    EXPECT_TRUE(copy.shares_with(text));
    EXPECT_EQ(copy.data(), text.data());

    copy.edit().append("b");
    EXPECT_FALSE(copy.shares_with(text));
    EXPECT_EQ(text.str(), std::string(100, 'a'));
    EXPECT_EQ(copy.str(), std::string(100, 'a') + "b");

    text.edit().reserve(1000);
    char const* const before = text.data();
    text.edit().append("c");
    EXPECT_EQ(text.data(), before);  // in place: no copy shares it
    EXPECT_EQ(text.size(), 101u);

    SharedText const empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.shares_with(SharedText{}));
    EXPECT_EQ(empty, "");
}

// Equal texts compare equal whether or not they share, against every kind of text.
TEST(SharedText, ComparesByItsBytes) {
    SharedText const a = std::string("same");
    SharedText const b = std::string("same");
    EXPECT_FALSE(a.shares_with(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, std::string("same"));
    EXPECT_EQ(a, std::string_view("same"));
    EXPECT_EQ(a, "same");
    EXPECT_NE(a, "other");
    EXPECT_LT(a, SharedText("t"));
}

// A message copied as an entry is copied whole but its text is not: both hold the same bytes,
// and the copy's text form is the original's.
TEST(SharedText, AnEntryCopyKeepsTheTextAndItsForms) {
    entry::Message message;
    message.id = "m-1";
    message.role = Role::Claude;
    message.text = std::string("line \"one\"\n\u00e9") + std::string(70000, 'x');
    message.at = "2026-01-01T00:00:00.000Z";
    TranscriptEntry const original{message};
    TranscriptEntry const copy = original;
    auto const& kept = std::get<entry::Message>(copy).text;
    EXPECT_TRUE(kept.shares_with(std::get<entry::Message>(original).text));
    EXPECT_EQ(json::to_text(copy), json::to_text(original));
    auto const back = json::from_text<TranscriptEntry>(*json::to_text(original));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);

    Session session;
    session.id = "s-1";
    session.last_message = std::get<entry::Message>(original).text;
    Session const session_copy = session;
    EXPECT_TRUE(session_copy.last_message->shares_with(*session.last_message));
    EXPECT_EQ(json::to_text(session_copy), json::to_text(session));
}

}  // namespace
}  // namespace corvane
