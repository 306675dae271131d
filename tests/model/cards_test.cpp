/*
 * Pins how the records for cards, pull requests, folders and remote control are written as JSON,
 * read back and refused. The write tests compare whole texts, so key order and left-out keys
 * count. The round trips then require an equal record back, which relies on the equality operators
 * checked just before them. Reading also accepts shapes the writer does not produce, such as
 * arrays by position, so those are listed by hand. Refusals are rows of a reader, a text and a
 * message, and the position that an error from text adds is checked separately at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/cards.hpp"
#include "record_cases.hpp"

namespace corvane {
namespace {

using test::ReadFails;
using test::read_text;
using test::text_of;

// ---- Writing ----

TEST(CardsWrite, CardWithNothingSetHasSevenKeysInOrder) {
    // SessionCard has nine fields, but watchedTo and claimNote are left out when unset. The unset
    // lastAct is written as null instead, and the three flags are written even when false.
    SessionCard card{.project_id = "p", .card_id = "c", .at = "t"};
    EXPECT_EQ(text_of(card),
              R"({"projectId":"p","cardId":"c","holding":false,"filed":false,"lastAct":null,"at":"t","watching":false})");
}

// With both optional fields set, they follow watching in declared order. The act is written as a
// lower-case word, the same spelling the reader demands.
TEST(CardsWrite, CardWithEverything) {
    SessionCard card{.project_id = "p", .card_id = "c", .holding = true, .filed = true,
                     .last_act = CorvaneAct::Commented, .at = "t", .watching = true, .watched_to = 9,
                     .claim_note = "mine"};
    EXPECT_EQ(text_of(card),
              R"({"projectId":"p","cardId":"c","holding":true,"filed":true,"lastAct":"commented","at":"t","watching":true,"watchedTo":9,"claimNote":"mine"})");
}

// The state tag comes first and the variant's fields follow in the same object. Names of two words
// use a hyphen, as in turning-on.
TEST(CardsWrite, RemoteControlVariants) {
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::Off{}}), R"({"state":"off"})");
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::TurningOn{}}), R"({"state":"turning-on"})");
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::On{"u"}}), R"({"state":"on","url":"u"})");
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::TurningOff{"u"}}), R"({"state":"turning-off","url":"u"})");
    // A default Refused writes its tag alone: a false policy is dropped, and so are unset words.
    // The next check shows both keys once they carry something.
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::Refused{}}), R"({"state":"refused"})");
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::Refused{true, "no"}}),
              R"({"state":"refused","policy":true,"words":"no"})");
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::Stopped{}}), R"({"state":"stopped"})");
    EXPECT_EQ(text_of(RemoteControl{RemoteControl::Stopped{"bye"}}), R"({"state":"stopped","words":"bye"})");
}

// Flags do not share one rule, so each record needs its own check: switching is dropped when
// false, while on and draft are plain fields that stay.
TEST(CardsWrite, SmallRecords) {
    EXPECT_EQ(text_of(Chrome{.on = true}), R"({"on":true})");
    EXPECT_EQ(text_of(Chrome{.on = false, .switching = true}), R"({"on":false,"switching":true})");
    EXPECT_EQ(text_of(CardWrite{.project_id = "p", .card_id = "c"}), R"({"projectId":"p","cardId":"c"})");
    // Version is optional, not a count with a default, so a version of 0 is set and must be
    // written. Testing the value for zero instead of for presence would lose it.
    EXPECT_EQ(text_of(CardWrite{.project_id = "p", .card_id = "c", .version = 0, .comment_id = "m"}),
              R"({"projectId":"p","cardId":"c","version":0,"commentId":"m"})");
    EXPECT_EQ(text_of(SessionArtifact{"a", "t", "u"}), R"({"artifactId":"a","title":"t","url":"u"})");
    EXPECT_EQ(text_of(SessionTask{"x", TaskStatus::InProgress}), R"({"content":"x","status":"in_progress"})");
    // An unset hint is written as null, unlike the unset fields of CardWrite above, whose keys
    // disappear.
    EXPECT_EQ(text_of(SlashCommand{"n", "d", std::nullopt}), R"({"name":"n","description":"d","hint":null})");
    EXPECT_EQ(text_of(ContextUse{1, 2}), R"({"used":1,"size":2})");
    EXPECT_EQ(text_of(PullRequestSummary{7, true}), R"({"number":7,"draft":true})");
    // An empty list keeps its key, so the three groups of paths are present even when one holds
    // nothing.
    EXPECT_EQ(text_of(FilesRewound{{"a"}, {}, {"b", "c"}}), R"({"inside":["a"],"memory":[],"outside":["b","c"]})");
    // Two rules meet in one record: unset name and branch become null, while a false inCheckout is
    // left out.
    EXPECT_EQ(text_of(SessionFolder{.repositories = {{"r", "n"}}, .display_path = "~"}),
              R"({"name":null,"branch":null,"repositories":[{"id":"r","name":"n"}],"displayPath":"~"})");
    // All seven fields are written here, with null for the unset ones. The flag local stays even
    // when false, which is the opposite of inCheckout in SessionFolder.
    EXPECT_EQ(text_of(RepositoryStart{.repository = "web", .remote = RemoteKind::Other, .commit = "c"}),
              R"({"repository":"web","remote":"other","branch":null,"commit":"c","gone":null,"unfetched":null,"local":false})");
}

TEST(CardsWrite, PullRequestWithoutCommitsHasSixKeys) {
    // The unset base, merge commit and head commit leave no key behind, not even a null.
    PullRequest pr{.id = "i", .repository = {"o", "n"}, .number = 3, .title = "t", .state = PullRequestState::Draft, .url = "u"};
    EXPECT_EQ(text_of(pr),
              R"({"id":"i","repository":{"owner":"o","name":"n"},"number":3,"title":"t","state":"draft","url":"u"})");
}

TEST(CardsWrite, PullRequestValueFormHasKeysInByteOrder) {
    // The value form sorts its keys at each level, while the text form keeps declared order. The
    // repository shows it: owner then name in text, name then owner here. The two forms of one
    // record must not be compared as strings.
    PullRequest pr{.id = "i", .repository = {"o", "n"}, .number = 3, .title = "t", .state = PullRequestState::Merged,
                   .url = "u", .base = "main", .merge_commit = "m", .head_commit = "h"};
    EXPECT_EQ(test::value_text(pr),
              R"({"base":"main","headCommit":"h","id":"i","mergeCommit":"m","number":3,"repository":{"name":"n","owner":"o"},"state":"merged","title":"t","url":"u"})");
}

TEST(CardsWrite, RewoundWithNothingStillWritesItsLists) {
    // A restored count of 0 and empty images and skipped lists are all written; only the false
    // handedBack is left out, as the second check confirms.
    EXPECT_EQ(text_of(Rewound{.entry_id = "e", .text = "t"}),
              R"({"entryId":"e","text":"t","images":[],"restored":0,"skipped":[]})");
    EXPECT_EQ(text_of(Rewound{.entry_id = "e", .text = "t", .handed_back = true}),
              R"({"entryId":"e","text":"t","images":[],"restored":0,"skipped":[],"handedBack":true})");
}

// ---- Equality ----

TEST(CardsEquality, ListsDifferingInOneFieldAreUnequal) {
    // The content is the same and only the status differs, so an equality that stopped at the
    // first member would fail here.
    std::vector<SessionTask> a{{"x", TaskStatus::Pending}}, b{{"x", TaskStatus::Completed}};
    EXPECT_NE(a, b);
    // A hint that is set never equals an absent one, whatever its text.
    std::vector<SlashCommand> c{{"n", "d", std::nullopt}}, d{{"n", "d", ""}};
    EXPECT_NE(c, d);
}

// ---- Reading: every record written reads back equal ----

TEST(CardsRead, RoundTrips) {
    // Fields left at their defaults must come back as defaults, including those whose keys were
    // not written at all.
    test::expect_round_trip(SessionCard{.project_id = "p", .card_id = "c", .at = "t"});
    // The number in watched_to is 2^64 - 1, which a double cannot hold exactly, so it must stay an
    // integer both ways.
    test::expect_round_trip(SessionCard{.project_id = "p", .card_id = "c", .holding = true, .filed = true,
                                        .last_act = CorvaneAct::Released, .at = "t", .watching = true,
                                        .watched_to = 18446744073709551615ull, .claim_note = ""});
    test::expect_round_trip(CardWrite{.project_id = "p", .card_id = "c", .version = 4, .comment_id = "m"});
    // Only one of the three optional commit fields is set, so a reader that mixed them up would
    // return an unequal record.
    test::expect_round_trip(PullRequest{.id = "i", .repository = {"o", "n"}, .number = 3, .title = "t",
                                        .state = PullRequestState::Closed, .url = "u", .head_commit = "h"});
    test::expect_round_trip(SessionArtifact{"a", "t", "u"});
    test::expect_round_trip(SessionFolder{.name = "n", .branch = "b", .repositories = {{"r", "n"}},
                                          .display_path = "~/x", .in_checkout = true});
    test::expect_round_trip(SessionTask{"x", TaskStatus::Completed});
    test::expect_round_trip(SlashCommand{"n", "d", "h"});
    test::expect_round_trip(SlashCommand{"n", "d", std::nullopt});
    test::expect_round_trip(ContextUse{5, 6});
    test::expect_round_trip(Chrome{.on = true, .switching = true});
    // Each field is set to something other than its default, so dropping or swapping one would
    // show.
    test::expect_round_trip(RepositoryStart{.repository = "web", .remote = RemoteKind::Github, .branch = "b",
                                            .commit = "c", .gone = "g", .unfetched = "u", .local = true});
    // The image is a nested record inside a list, so this also covers reading and writing
    // MessageImage as part of another record.
    test::expect_round_trip(Rewound{.entry_id = "e", .text = "t",
                                    .images = {MessageImage{.id = "", .mime_type = "image/png", .data = "AA=="}},
                                    .restored = 2, .skipped = {"s"}, .handed_back = true});
    // The eight values cover the six states, with refused and stopped both bare and with their own
    // fields set.
    for (auto const& rc : {RemoteControl{RemoteControl::Off{}}, RemoteControl{RemoteControl::TurningOn{}},
                           RemoteControl{RemoteControl::On{"u"}}, RemoteControl{RemoteControl::TurningOff{"u"}},
                           RemoteControl{RemoteControl::Refused{}}, RemoteControl{RemoteControl::Refused{true, "w"}},
                           RemoteControl{RemoteControl::Stopped{}}, RemoteControl{RemoteControl::Stopped{"w"}}})
        test::expect_round_trip(rc);
}

// These shapes are valid input but not what the writer produces, so the round trips cannot cover
// them. They go beyond it with left-out keys, other key orders, unknown keys and arrays.
TEST(CardsRead, AcceptedShapes) {
    // The absent lastAct and watching fall back to their defaults. The flags holding and filed
    // have none, so they must be given even when false.
    EXPECT_EQ(read_text<SessionCard>(R"({"projectId":"p","cardId":"c","holding":true,"filed":false,"at":"t"})"),
              (SessionCard{.project_id = "p", .card_id = "c", .holding = true, .at = "t"}));
    // Six elements are the least a card needs. The null at index 4 holds the place of last_act: an
    // object may omit that key, but an array cannot reach at without it.
    EXPECT_EQ(read_text<SessionCard>(R"(["p","c",false,true,null,"t"])"),
              (SessionCard{.project_id = "p", .card_id = "c", .filed = true, .at = "t"}));
    // Keys come in reverse, watchedTo is null and counts as unset, and the unknown x is skipped
    // together with its nested value.
    EXPECT_EQ(read_text<SessionCard>(R"({"at":"t","watchedTo":null,"filed":false,"holding":false,"cardId":"c","projectId":"p","x":[{}]})"),
              (SessionCard{.project_id = "p", .card_id = "c", .at = "t"}));
    // An enum word may also be written as an object with that word as its single key and null as
    // the value, so {"filed":null} means the same as "filed".
    EXPECT_EQ(read_text<SessionCard>(R"({"projectId":"p","cardId":"c","holding":true,"filed":false,"at":"t","lastAct":{"filed":null}})")->last_act,
              CorvaneAct::Filed);
    EXPECT_EQ(read_text<CardWrite>(R"(["p","c"])"), (CardWrite{.project_id = "p", .card_id = "c"}));
    // In an array the hint needs its place, if only as null; in an object, as the next check
    // shows, it may simply be missing.
    EXPECT_EQ(read_text<SlashCommand>(R"(["n","d",null])"), (SlashCommand{"n", "d", std::nullopt}));
    EXPECT_EQ(read_text<SlashCommand>(R"({"name":"n","description":"d"})"), (SlashCommand{"n", "d", std::nullopt}));
    EXPECT_EQ(read_text<Chrome>(R"({"on":true})"), (Chrome{.on = true}));
    EXPECT_EQ(read_text<Chrome>(R"([true])"), (Chrome{.on = true}));
    EXPECT_EQ(read_text<SessionFolder>(R"({"repositories":[],"displayPath":"~","note":1})"),
              (SessionFolder{.display_path = "~"}));
    // Nested records accept the array form too: ["r","n"] fills the repository's id and name by
    // position. The trailing in_checkout takes its default.
    EXPECT_EQ(read_text<SessionFolder>(R"([null,null,[["r","n"]],"~"])"),
              (SessionFolder{.repositories = {{"r", "n"}}, .display_path = "~"}));
    // The word "none" is a value of the remote enum and not a missing one. Five elements suffice,
    // since unfetched and local may be left off, but the null for gone is needed.
    EXPECT_EQ(read_text<RepositoryStart>(R"(["web","none",null,"c",null])"),
              (RepositoryStart{.repository = "web", .remote = RemoteKind::None, .commit = "c"}));
    EXPECT_EQ(read_text<Rewound>(R"({"entryId":"e","text":"t","images":[]})"), (Rewound{.entry_id = "e", .text = "t"}));
    // The 3 at index 3 is restored; skipped and handed_back, which come after it, take their
    // defaults.
    EXPECT_EQ(read_text<Rewound>(R"(["e","t",[],3])"), (Rewound{.entry_id = "e", .text = "t", .restored = 3}));
    EXPECT_EQ(read_text<SessionTask>(R"({"status":{"pending":null},"content":"x"})"), (SessionTask{"x", TaskStatus::Pending}));
}

// The variant is known only once the tag has been read, so the fields must be held until then and
// picked afterwards.
TEST(CardsRead, RemoteControlShapes) {
    using RC = RemoteControl;
    // Off has no url, so this one is skipped like an unknown key and not refused.
    EXPECT_EQ(read_text<RC>(R"({"state":"off","url":"x"})"), RC{RC::Off{}});
    // The url stands before the tag, so a reader that expected state first would lose it.
    EXPECT_EQ(read_text<RC>(R"({"url":"u","state":"on","other":[1,{"a":null}]})"), RC{RC::On{"u"}});
    EXPECT_EQ(read_text<RC>(R"({"state":"refused"})"), RC{RC::Refused{}});
    EXPECT_EQ(read_text<RC>(R"({"state":"refused","words":null})"), RC{RC::Refused{}});
    EXPECT_EQ(read_text<RC>(R"({"state":"stopped"})"), RC{RC::Stopped{}});
    // In an array the tag is the first element and the variant's fields follow in order.
    EXPECT_EQ(read_text<RC>(R"(["on","u"])"), RC{RC::On{"u"}});
    EXPECT_EQ(read_text<RC>(R"(["turning-off","u"])"), RC{RC::TurningOff{"u"}});
    EXPECT_EQ(read_text<RC>(R"(["refused"])"), RC{RC::Refused{}});
    // One element after the tag sets policy, and words, the second, stays unset.
    EXPECT_EQ(read_text<RC>(R"(["refused",true])"), (RC{RC::Refused{true, std::nullopt}}));
    EXPECT_EQ(read_text<RC>(R"(["turning-on"])"), RC{RC::TurningOn{}});
    // Keys are matched by exact case. URL and Policy are unknown here, so policy keeps its default
    // of false.
    EXPECT_EQ(read_text<RC>(R"({"URL":"x","state":"refused","Policy":true})"), RC{RC::Refused{}});
}

// Each row: the record's text and the message of the failure (without its position).
TEST(CardsRead, Refusals) {
    // A missing field is named in declared order: {"commit":"c"} lacks both repository and remote,
    // and repository is reported. In arrays the length is the index of the first field without a
    // value, so ["p","c",true,false,null] stops at index 5, at. For remote control the tag is not
    // counted: ["on"] has length 0, and an empty array is reported as a missing state. In the row
    // with url twice, the repeated key is refused before the type of its second value, 5, is
    // looked at.
    std::vector<ReadFails> const rows = {
        {test::reader<SessionCard>(), R"({"projectId":"p","cardId":"c","holding":true,"at":"t"})", "missing field `filed`"},
        {test::reader<SessionCard>(), R"({"projectId":"p","cardId":"c","holding":true,"filed":true})", "missing field `at`"},
        {test::reader<SessionCard>(), R"(["p","c",true,false])", "invalid length 4, expected struct SessionCard with 9 elements"},
        {test::reader<SessionCard>(), R"(["p","c",true,false,null])", "invalid length 5, expected struct SessionCard with 9 elements"},
        {test::reader<SessionCard>(), R"({"projectId":"p","cardId":"c","holding":true,"filed":true,"at":"t","watching":null})", "invalid type: null, expected a boolean"},
        {test::reader<SessionCard>(), R"({"projectId":"p","cardId":"c","holding":true,"filed":true,"at":"t","lastAct":"Claimed"})",
         "unknown variant `Claimed`, expected one of `claimed`, `released`, `filed`, `updated`, `commented`"},
        {test::reader<SessionCard>(), R"("card")", R"(invalid type: string "card", expected struct SessionCard)"},
        {test::reader<PullRequest>(), R"({"id":"i","repository":null,"number":1,"title":"t","state":"open","url":"u"})", "invalid type: null, expected struct GitHubName"},
        {test::reader<PullRequest>(), R"({"id":"i","repository":{"owner":"o"},"number":1,"title":"t","state":"open","url":"u"})", "missing field `name`"},
        {test::reader<PullRequest>(), R"({"id":"i","repository":["o","n"],"number":-1,"title":"t","state":"open","url":"u"})", "invalid value: integer `-1`, expected u64"},
        {test::reader<PullRequest>(), R"({"id":"i","repository":["o","n"],"number":1.5,"title":"t","state":"open","url":"u"})", "invalid type: floating point `1.5`, expected u64"},
        {test::reader<PullRequest>(), R"({"id":"i","repository":["o","n"],"number":1,"title":"t"})", "missing field `state`"},
        {test::reader<PullRequest>(), R"({"id":"i","repository":["o","n"],"number":1,"title":"t","state":"open"})", "missing field `url`"},
        {test::reader<PullRequest>(), R"({"id":"i","repository":["o","n"],"number":1,"title":"t","state":"Open","url":"u"})",
         "unknown variant `Open`, expected one of `draft`, `open`, `merged`, `closed`"},
        {test::reader<SessionArtifact>(), R"(["a","t"])", "invalid length 2, expected struct SessionArtifact with 3 elements"},
        {test::reader<SessionFolder>(), R"({})", "missing field `repositories`"},
        {test::reader<SessionFolder>(), R"({"repositories":[{"id":"r"}],"displayPath":"~"})", "missing field `name`"},
        {test::reader<SessionFolder>(), R"([null,null,[]])", "invalid length 3, expected struct SessionFolder with 5 elements"},
        {test::reader<SessionFolder>(), R"({"repositories":[],"displayPath":"~","inCheckout":null})", "invalid type: null, expected a boolean"},
        {test::reader<FolderRepository>(), R"(["r"])", "invalid length 1, expected struct FolderRepository with 2 elements"},
        {test::reader<RepositoryStart>(), R"({"repository":"w","remote":"gitlab","commit":"c"})",
         "unknown variant `gitlab`, expected one of `github`, `other`, `none`"},
        {test::reader<RepositoryStart>(), R"(["w","github",null,"c"])", "invalid length 4, expected struct RepositoryStart with 7 elements"},
        {test::reader<RepositoryStart>(), R"({"commit":"c"})", "missing field `repository`"},
        {test::reader<RepositoryStart>(), R"({"repository":"w","commit":"c"})", "missing field `remote`"},
        {test::reader<SessionTask>(), R"(["x"])", "invalid length 1, expected struct SessionTask with 2 elements"},
        {test::reader<SessionTask>(), R"({"content":"x","status":"In_progress"})",
         "unknown variant `In_progress`, expected one of `pending`, `in_progress`, `completed`"},
        {test::reader<ContextUse>(), R"({"used":1})", "missing field `size`"},
        {test::reader<Chrome>(), R"({})", "missing field `on`"},
        {test::reader<Chrome>(), R"([])", "invalid length 0, expected struct Chrome with 2 elements"},
        {test::reader<Rewound>(), R"({"entryId":"e","text":"t"})", "missing field `images`"},
        {test::reader<Rewound>(), R"({"entryId":"e","text":"t","images":[],"restored":null})", "invalid type: null, expected u64"},
        {test::reader<Rewound>(), R"(["e","t"])", "invalid length 2, expected struct Rewound with 6 elements"},
        {test::reader<SlashCommand>(), R"(["n","d"])", "invalid length 2, expected struct SlashCommand with 3 elements"},
        {test::reader<SlashCommand>(), R"({"name":"n","hint":null,"description":"d","hint":"h"})", "duplicate field `hint`"},
        {test::reader<CardWrite>(), R"({"projectId":"p","cardId":"c","version":-1})", "invalid value: integer `-1`, expected u64"},
        {test::reader<CardWrite>(), R"(["p"])", "invalid length 1, expected struct CardWrite with 4 elements"},
        // Remote control: the tag and each variant's own fields.
        {test::reader<RemoteControl>(), R"({"state":"on"})", "missing field `url`"},
        {test::reader<RemoteControl>(), R"({"URL":"x","state":"on"})", "missing field `url`"},
        {test::reader<RemoteControl>(), R"({"state":"on","url":null})", "invalid type: null, expected a string"},
        {test::reader<RemoteControl>(), R"({"state":"on","url":"a","url":5})", "duplicate field `url`"},
        {test::reader<RemoteControl>(), R"({"state":"on","state":"on","url":"a"})", "duplicate field `state`"},
        {test::reader<RemoteControl>(), R"({"state":"refused","policy":null})", "invalid type: null, expected a boolean"},
        {test::reader<RemoteControl>(), R"(["on"])", "invalid length 0, expected struct variant RemoteControl::On with 1 element"},
        {test::reader<RemoteControl>(), R"(["on","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {test::reader<RemoteControl>(), R"(["refused","x"])", R"(invalid type: string "x", expected a boolean)"},
        {test::reader<RemoteControl>(), R"(["refused",true,"w",1])", "invalid length 3, expected 2 elements in sequence"},
        {test::reader<RemoteControl>(), R"(["off","x"])", "invalid length 1, expected 0 elements in sequence"},
        {test::reader<RemoteControl>(), R"({"state":"paused"})",
         "unknown variant `paused`, expected one of `off`, `turning-on`, `on`, `turning-off`, `refused`, `stopped`"},
        {test::reader<RemoteControl>(), R"(5)", "invalid type: integer `5`, expected internally tagged enum RemoteControl"},
        {test::reader<RemoteControl>(), R"({})", "missing field `state`"},
        {test::reader<RemoteControl>(), R"([])", "missing field `state`"},
        {test::reader<RemoteControl>(), R"({"state":null})", "invalid type: null, expected variant identifier"},
    };
    test::expect_refusals(rows);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Errors from JSON text say where reading stopped; inside a tagged union that is after the buffered object.
TEST(CardsRead, ErrorsCarryTheirPosition) {
    auto read = json::from_text<RemoteControl>("{\"state\":\"on\",\n\"url\":\"a\",\"url\":5}");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "duplicate field `url` at line 2 column 18");
    // A plain struct read from an array reports the closing bracket, here the 20th character,
    // because only there is it known that no fifth element follows.
    auto card = json::from_text<SessionCard>(R"(["p","c",true,false])");
    ASSERT_FALSE(card.has_value());
    EXPECT_EQ(card.error().to_string(), "invalid length 4, expected struct SessionCard with 9 elements at line 1 column 20");
}

}  // namespace
}  // namespace corvane
