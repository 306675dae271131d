/*
 * Checks how the small records carried inside transcript entries are written as JSON and what is
 * accepted when they are read back. Tables pair an input with the exact message expected from the
 * read, and the tests run them against a named source, because a buffered copy, a parsed value and
 * raw text can refuse the same mistake in different words. Where a table cannot show the value
 * that came out, the test reads an input again and looks at the result. The file change list is
 * tested in another way: it is driven side by side with a plain vector that serves as its model.
 */
#include "model/entry_parts.hpp"
#include "model/enums.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace corvane {
namespace {

using test::expect_cases;
using test::expect_text_round_trip;
using test::ReadCase;
using test::Source;

// Each of the six variants appears, and the session twice, because its name is optional and a
// missing name must stay missing. One session is named "other", which is also a tag, so a reader
// that mixed up the tag and the name would fail here.
TEST(EntryParts, PeersRoundTripWithTheTagAlone) {
    for (auto text : {R"({"kind":"main"})", R"({"kind":"subagent","subagentId":"sa"})", R"({"kind":"other","name":"n"})",
                      R"({"kind":"session","name":"other"})", R"({"kind":"session"})", R"({"kind":"side-chat"})",
                      R"({"kind":"the-session"})"})
        expect_text_round_trip<Peer>(text);
    // An unset name leaves its key out altogether; writing it as null would break the round trip
    // of the bare session above.
    EXPECT_EQ(test::text_of(Peer{Peer::Session{}}), R"({"kind":"session"})");
}

// A peer sits inside an entry, so it is read from a buffered copy, where a tag may be a number.
constexpr ReadCase buffered_peer_cases[] = {
    {R"({"kind":5})", ""},
    {R"({"kind":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
    {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
    {R"({"kind":"side-chat","name":"dropped"})", ""},
    {R"({"kind":"subagent"})", "missing field `subagentId`"},
    {R"({"kind":"subagent","subagentID":"s"})", "missing field `subagentId`"},
    {R"({"kind":"other","name":null})", "invalid type: null, expected a string"},
    {R"({"kind":"session","name":null})", ""},
    {R"({"kind":"session","name":null,"name":"x"})", "duplicate field `name`"},
    {R"({"name":"x"})", "missing field `kind`"},
    {R"({"kind":"Main"})",
     "unknown variant `Main`, expected one of `main`, `subagent`, `other`, `session`, `side-chat`, `the-session`"},
    {R"("main")", "invalid type: string \"main\", expected internally tagged enum Peer"},
    {R"(["subagent"])", "invalid length 0, expected struct variant Peer::Subagent with 1 element"},
    {R"(["other","a","b"])", "invalid length 2, expected 1 element in sequence"},
    {R"(["session"])", ""},
    {R"(["session","a","b"])", "invalid length 2, expected 1 element in sequence"},
    {R"(["main","x"])", "invalid length 1, expected 0 elements in sequence"},
};

// A numeric tag is the position of the variant counted from 0, so with six variants 5 is the last
// one and 6 is refused. In the array form the first element is the tag and the others are the
// fields, and the length in the message counts what follows the tag: ["other","a","b"] is reported
// as 2 and ["main","x"] as 1.
TEST(EntryParts, PeerReadFromABufferedCopy) {
    expect_cases<Peer>(Source::Buffered, buffered_peer_cases);
    // A table row cannot say which variant came out, so the numeric tag is read again here: 5 has
    // to give the last variant. Reordering the variants of Peer would change what such numbers
    // mean.
    auto last = test::read_from<Peer>(Source::Buffered, R"({"kind":5})");
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<Peer::TheSession>(*last));
    // In the array form the name is found by its position after the tag, not by a key.
    auto session = test::read_from<Peer>(Source::Buffered, R"(["session","s"])");
    ASSERT_TRUE(session);
    EXPECT_EQ(std::get<Peer::Session>(*session).name, "s");
}

// Three ways of treating a missing value meet here: images and endings drop the key, a file change
// keeps its counts as null, and its deleted flag is written when true and left out when false.
// Swapping null for a dropped key would change the text the other side receives, though both may
// read back alike.
TEST(EntryParts, ImagesAndFileChangesLeaveOutWhatTheyDoNotHold) {
    EXPECT_EQ(test::text_of(MessageImage{.id = "", .mime_type = "image/png", .data = std::nullopt}),
              R"({"mimeType":"image/png"})");
    // Missing counts are written as null and not as 0, so that an unknown count stays distinct
    // from the real 0 in the round trip below.
    EXPECT_EQ(test::text_of(FileChange{.path = "a", .added = std::nullopt, .removed = std::nullopt, .deleted = false}),
              R"({"path":"a","added":null,"removed":null})");
    EXPECT_EQ(test::text_of(Ending{.at = 4, .line = "Done.", .from = std::nullopt, .to = std::nullopt}),
              R"({"at":4,"line":"Done."})");
    expect_text_round_trip<MessageImage>(R"({"id":"ab","mimeType":"image/png","data":"AAEC"})");
    expect_text_round_trip<MessageImage>(R"({"mimeType":"image/png"})");
    expect_text_round_trip<NamedImage>(R"({"path":"/p.png","id":"ab","mimeType":"image/png"})");
    expect_text_round_trip<FileChange>(R"({"path":"a","added":3,"removed":0,"deleted":true})");
    // The upper bound is 2^64 - 1, the largest unsigned 64-bit value. It comes back digit for
    // digit, so it cannot have passed through a double or a signed integer on the way.
    expect_text_round_trip<Ending>(R"({"at":3,"line":"l","from":1,"to":18446744073709551615})");
}

// A list of changes in shared pieces: a copy shares them and is not touched by later changes to
// the list it came from (within a piece or past it); its forms are those of a plain list.
TEST(EntryParts, AFileChangeListCopyKeepsWhatItHeld) {
    // The number goes into both the path and the added count, so a change that lands at the wrong
    // index makes the comparison fail. The cast is needed because a braced initialiser does not
    // allow size_t to narrow to 32 bits.
    auto const change = [](std::size_t i) {
        return FileChange{.path = "f" + std::to_string(i), .added = static_cast<std::uint32_t>(i), .removed = 0, .deleted = false};
    };
    // The model: each edit made to the list is made to this vector too, and the two must stay
    // equal.
    std::vector<FileChange> plain;
    FileChangeList list;
    std::vector<std::pair<FileChangeList, std::vector<FileChange>>> copies;
    // Running 5 past three times the piece size makes the appends, the edits and the comparisons
    // cross from one piece to the next.
    for (std::size_t i = 0; i < 3 * FileChangeList::piece_size + 5; ++i) {
        list.push_back(change(i));
        plain.push_back(change(i));
        // Every 37th step replaces an element halfway back, in a stretch that earlier copies also
        // hold. At i = 37 this is index 18, which becomes f1037. At i = 0 the index is 0, which
        // exists because the push comes first.
        if (i % 37 == 0) {
            list.set(i / 2, change(1000 + i));
            plain[i / 2] = change(1000 + i);
            // The list copy is stored next to a vector copy made at the same moment. The vector
            // has its own elements, so it is a reliable record of what the list held then.
            copies.emplace_back(list, plain);
        }
        ASSERT_EQ(list, plain) << i;
    }
    // Compared after the loop, when the source list has been through its later replacements and
    // appends; a write that reached a shared piece would show up here.
    for (auto const& [copy, then] : copies) EXPECT_EQ(copy, then);
    EXPECT_EQ(list.to_vector(), plain);
    EXPECT_EQ(test::text_of(list), test::text_of(plain));
    // The value form is produced by a call of its own, so it is compared separately from the text.
    EXPECT_EQ(json::Codec<FileChangeList>::to_value(list), json::Codec<std::vector<FileChange>>::to_value(plain));
    auto const read = json::from_text<FileChangeList>(test::text_of(plain));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, plain);
    // A list read from text takes changes anywhere, long or short, and its copy keeps what it held.
    for (std::size_t size : {std::size_t{2}, plain.size()}) {
        std::vector<FileChange> expected(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
        auto edited = json::from_text<FileChangeList>(test::text_of(expected));
        ASSERT_TRUE(edited);
        // Taken before the edits, so the insert, the append and the erase below must all leave it
        // alone.
        auto const kept = *edited;
        // With size 2 the list starts as f1000, f1, since the first element was replaced at step
        // 0. The insert gives f1000, f2000, f1, the append adds f2001, and the erase leaves f2000,
        // f1, f2001.
        edited->insert(1, change(2000));
        expected.insert(expected.begin() + 1, change(2000));
        edited->push_back(change(2001));
        expected.push_back(change(2001));
        edited->erase(0);
        expected.erase(expected.begin());
        EXPECT_EQ(*edited, expected) << size;
        // Compared with a fresh slice of plain, because expected has been edited along with the
        // list by now.
        EXPECT_EQ(kept, std::vector<FileChange>(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size)))
            << size;
    }
    EXPECT_TRUE(FileChangeList{}.empty());
    EXPECT_EQ(test::text_of(FileChangeList{}), "[]");
}

// The image of a command argument (the page's images): read from a parsed value.
constexpr ReadCase image_argument_cases[] = {
    {R"({"mimeType":"image/png"})", ""},
    {R"({"id":null,"mimeType":"image/png"})", "invalid type: null, expected a string"},
    {R"({"id":"a","data":"x"})", "missing field `mimeType`"},
    {R"({"mimeType":"image/png","data":null})", ""},
    {R"(["a"])", "invalid length 1, expected struct MessageImage with 3 elements"},
    {R"([])", "invalid length 1, expected struct MessageImage with 3 elements"},
    {R"(["a","image/png"])", ""},
    {R"(["a","image/png",null,1])", "invalid length 4, expected fewer elements in array"},
    {R"(5)", "invalid type: integer `5`, expected struct MessageImage"},
};

// An image stored with a rewind: read from JSON text.
constexpr ReadCase stored_image_cases[] = {
    {R"({"mimeType":"image/png"})", ""},
    {R"({"id":null,"mimeType":"image/png"})", "invalid type: null, expected a string"},
    {R"([])", "invalid length 1, expected struct MessageImage with 3 elements"},
    {R"(["a"])", "invalid length 1, expected struct MessageImage with 3 elements"},
    {R"(["a","image/png"])", ""},
    {R"(["a","image/png",null,1])", "trailing characters"},
    {R"({"id":"a","data":"x"})", "missing field `mimeType`"},
    {R"({"mimeType":"a","mimeType":"a"})", "duplicate field `mimeType`"},
};

// The length in a message is the position where a required element was missing, not the number
// given: [] and ["a"] both report 1, because the id at position 0 may be absent while the type at
// position 1 may not. A fourth element is refused by both sources, but a parsed value reports its
// length of 4 and the text reader reports trailing characters.
TEST(EntryParts, MessageImageFromEachSource) {
    expect_cases<MessageImage>(Source::Parsed, image_argument_cases);
    expect_cases<MessageImage>(Source::Text, stored_image_cases);
    // Elements of one list may mix the object form and the array form. The read below shows that a
    // single object is not taken as a list of one.
    auto images = test::read_from<std::vector<MessageImage>>(Source::Parsed, R"([{"mimeType":"a"},["i","b"]])");
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[1].id, "i");
    EXPECT_EQ(test::read_from<std::vector<MessageImage>>(Source::Parsed, R"({"mimeType":"a"})").error(),
              "invalid type: map, expected a sequence");
}

// Positions are unsigned 64-bit integers. A negative integer is a bad value, while 2.5 is a bad
// type; 18446744073709551616 is 2^64, one too large for an integer, so it arrives as a floating
// point number and is refused as a type as well.
constexpr ReadCase ending_cases[] = {
    {R"({"line":"l"})", "missing field `at`"},
    {R"({"at":1})", "missing field `line`"},
    {R"({"at":-1,"line":"l"})", "invalid value: integer `-1`, expected usize"},
    {R"({"at":2.5,"line":"l"})", "invalid type: floating point `2.5`, expected usize"},
    {R"({"at":"3","line":"l"})", "invalid type: string \"3\", expected usize"},
    {R"({"at":18446744073709551616,"line":"l"})", "invalid type: floating point `1.8446744073709552e19`, expected usize"},
    {R"({"at":1,"line":"l","from":null,"to":3})", ""},
    {R"({"at":1,"line":"l","to":-3})", "invalid value: integer `-3`, expected usize"},
    {R"([1,"l"])", ""},
    {R"([1])", "invalid length 1, expected struct Ending with 4 elements"},
    {R"([1,"l",2,3,4])", "invalid length 5, expected 4 elements in sequence"},
};

// Counts are 32-bit: 4294967296 is 2^32, one more than fits. A null is fine for a count but
// refused for deleted, which has to be a boolean whenever its key is present.
constexpr ReadCase file_change_cases[] = {
    {R"({"path":"p"})", ""},
    {R"({"added":1})", "missing field `path`"},
    {R"(["p"])", "invalid length 1, expected struct FileChange with 4 elements"},
    {R"(["p",null,null])", ""},
    {R"(["p",3,0,true])", ""},
    {R"(["p",3,0,true,1])", "invalid length 5, expected 4 elements in sequence"},
    {R"({"path":"p","added":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {R"({"path":"p","deleted":"true"})", "invalid type: string \"true\", expected a boolean"},
    {R"({"path":"p","deleted":null})", "invalid type: null, expected a boolean"},
    {R"("p")", "invalid type: string \"p\", expected struct FileChange"},
};

// All three fields are required here, unlike in MessageImage, where the id may be absent. The
// first missing one in declaration order is reported, so {} names the path and not the id.
constexpr ReadCase named_image_cases[] = {
    {R"({})", "missing field `path`"},
    {R"({"path":"p"})", "missing field `id`"},
    {R"(["p","i"])", "invalid length 2, expected struct NamedImage with 3 elements"},
    {R"(["p","i","m","x"])", "invalid length 4, expected 3 elements in sequence"},
};

// After the tables, one ending is read again to show that a null bound becomes an empty optional
// while the bound beside it keeps its value.
TEST(EntryParts, PartsOfEntriesReadFromABufferedCopy) {
    expect_cases<Ending>(Source::Buffered, ending_cases);
    expect_cases<FileChange>(Source::Buffered, file_change_cases);
    expect_cases<NamedImage>(Source::Buffered, named_image_cases);
    auto ending = test::read_from<Ending>(Source::Buffered, R"({"at":1,"line":"l","from":null,"to":3})");
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->from, std::nullopt);
    EXPECT_EQ(ending->to, 3u);
}

// The `via` argument of a message sent from the page: absent or null means none.
constexpr ReadCase via_argument_cases[] = {
    {R"(null)", ""},
    {R"("watch")", ""},
    {R"({"watch":null})", ""},
    {R"(5)", "invalid type: integer `5`, expected string or map"},
    {R"("Watch")", "unknown variant `Watch`, expected one of `decide-run`, `watch`, `mod`, `side-chat`, `the-session`"},
    {R"({"watch":null,"mod":null})", "invalid value: map, expected map with a single key"},
    {R"({"watch":{}})", "invalid type: map, expected unit"},
};

// The object form needs exactly one key with null as its value: two keys are refused, and so is an
// empty object in place of the null.
TEST(EntryParts, ViaOfACommandArgument) {
    expect_cases<std::optional<Via>>(Source::Parsed, via_argument_cases);
    // There are two layers: the read succeeds, and what it yields is an empty optional. A missing
    // argument is therefore not an error, and value() would throw if it were reported as one.
    EXPECT_EQ(test::read_from<std::optional<Via>>(Source::Parsed, "null").value(), std::nullopt);
    EXPECT_EQ(test::read_from<std::optional<Via>>(Source::Parsed, R"("the-session")").value(), Via::TheSession);
}

// The two levels differ in what they write. A detail always has input, answer and ended, even when
// they are empty, null or false, and adds image and cut when true. An item with nothing set but
// its key shrinks to that key, so a count of 0, a false flag and an empty nested list all
// disappear.
TEST(EntryParts, CallDetailIsWrittenWithItsNestedItems) {
    EXPECT_EQ(test::text_of(CallDetail{}), R"({"input":[],"answer":null,"ended":false})");
    CallDetail detail{
        .input = {CallDetailItem{.key = "k", .value = "v", .more = 2, .image = true,
                                 .nested = {CallDetailItem{.key = "n", .value = std::nullopt, .more = 0, .image = false, .nested = {}}}},
                  CallDetailItem{.key = "plain", .value = std::nullopt, .more = 0, .image = false, .nested = {}}},
        .answer = "out",
        .image = true,
        .cut = true,
        .ended = true,
    };
    EXPECT_EQ(test::text_of(detail),
              R"({"input":[{"key":"k","value":"v","more":2,"image":true,"nested":[{"key":"n"}]},{"key":"plain"}],)"
              R"("answer":"out","image":true,"cut":true,"ended":true})");
}

}  // namespace
}  // namespace corvane
