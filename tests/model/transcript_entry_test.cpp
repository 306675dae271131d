/*
 * Reads transcript entries from JSON text, writes them back and compares the results with exact
 * strings, so a changed key, key order, default or error message shows up here. Single entries go
 * through json::from_text, whole lists through read_transcript, which gives either the full list
 * or one error. An entry can come as an object or as a positional array whose first element is the
 * kind, and both forms are exercised. The checks share no mutable state and can run in any order.
 * Two of them draw on sample_entries(), so they depend on that fixture holding every kind.
 */
#include "model/transcript_entry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "record_cases.hpp"

namespace corvane {
namespace {

using test::expect_cases;
using test::ReadCase;
using test::Source;

// Returns the non-empty lines of the fixture in file order, one JSON entry to a line. The callers
// need at least one line: the list test below trims the text it builds on the assumption that an
// entry was added, and the round trip test needs one line for each alternative of the variant.
std::vector<std::string> sample_entries() {
    std::vector<std::string> lines;
    // The fixture's text is put in a stream only so that std::getline can split it. Nothing is
    // parsed here, so a malformed line is still returned and fails later, in the check that reads
    // it.
    std::istringstream in(test::fixture("transcript_entries.jsonl"));
    // std::getline drops the newline and still delivers a last line that has none. Skipping empty
    // lines lets the fixture hold blank lines between entries, which would otherwise be handed to
    // the JSON reader as empty input.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Every kind, written as the writer writes it: read back from text and from a buffered copy it
// gives the same entry, written again the same bytes, and its value form equals the parsed text.
TEST(TranscriptEntry, EveryKindRoundTrips) {
    auto const lines = sample_entries();
    // Holds the variant index of each entry that was read. Being a set, it counts a kind once
    // however many lines the fixture has for it, so several samples of one kind cannot hide the
    // absence of another.
    std::set<std::size_t> kinds;
    for (auto const& line : lines) {
        // The round trip works on the line as text, so the spacing and key order in the fixture
        // matter: a line that is valid JSON but laid out differently from the writer's output does
        // not come back as the same bytes.
        test::expect_text_round_trip<TranscriptEntry>(line, false);
        // Read again here only to learn the kind. A line that does not read adds no index, so
        // besides its own failure it can also leave the count below one short.
        if (auto entry = json::from_text<TranscriptEntry>(line))
            kinds.insert(entry->index());
    }
    // Compares against the size of the variant and not a fixed number, so a new alternative makes
    // this fail until the fixture has a line of that kind. The message gives only the two counts;
    // the missing kind has to be found by comparing the fixture with the variant.
    EXPECT_EQ(kinds.size(), std::variant_size_v<TranscriptEntry::variant>);
}

// The list reserved from the text's size reads the same entries as one grown as it goes: a file
// of every kind, and files of entries far smaller than the reservation assumes, so the reserved
// room runs out while reading.
TEST(TranscriptEntry, AReservedListReadsTheSameEntries) {
    // Joins the sample lines into one JSON array by hand. Each line brings its own comma and
    // newline, which leaves one separator too many at the end for the two steps after the loop to
    // remove.
    std::string every_kind = "[";
    for (auto const& line : sample_entries()) every_kind += line + ",\n";
    // Two steps, because the separator is two characters: pop_back drops the newline, then the
    // comma that is now last becomes the closing bracket. For lines a and b the text goes from
    // "[a,\nb,\n" to "[a,\nb," and then to "[a,\nb]". Swapping the steps would overwrite the
    // newline and cut the bracket off again.
    every_kind.pop_back();
    every_kind.back() = ']';
    // The two generated lists hold very short entries, one in object form and one in positional
    // form, because the reader takes a different path for each.
    std::string minimal = "[";
    std::string minimal_arrays = "[";
    // The count has to be large enough for the list to outgrow a reservation worked out from the
    // length of the text. An object entry takes 37 characters with its comma and an array entry
    // 20, so the finished texts are 185001 and 100001 characters long for the same 5000 entries.
    for (int i = 0; i < 5000; ++i) {
        minimal += R"({"kind":"cleared","id":"c","at":"t"},)";
        // In the positional form the kind comes first and the fields follow in order, here the id
        // and the time. Both are empty strings, which are accepted: a field has to be present, but
        // it may be empty.
        minimal_arrays += R"(["restarted","",""],)";
    }
    // One step is enough here, since these entries end in a bare comma with no newline after it.
    minimal.back() = ']';
    minimal_arrays.back() = ']';
    // Walks over pointers so that the long texts are not copied. The texts are only read, so both
    // calls in the loop see exactly the same input and any difference comes from the reservation
    // mode.
    for (auto const* text : {&every_kind, &minimal, &minimal_arrays}) {
        auto reserved = read_transcript(*text, ListReserve::FromTextSize);
        auto grown = read_transcript(*text, ListReserve::None);
        // Asserted before the lists are dereferenced below. A failed assertion leaves the whole
        // test, so the texts that follow in the loop are not checked in that run, and the streamed
        // error tells why the reading stopped.
        ASSERT_TRUE(reserved) << reserved.error().to_string();
        ASSERT_TRUE(grown) << grown.error().to_string();
        // Without a lower bound, two lists that both came back empty would compare equal and pass.
        // The generated texts clear it easily with 5000 entries; for the first text it means that
        // the fixture must keep more than 40 lines, not merely one of each kind.
        EXPECT_GT(reserved->size(), 40u);
        // Compared inside EXPECT_TRUE, so a mismatch reports only that the lists differ and does
        // not print thousands of entries. To find the entry at fault, compare the two lists
        // element by element.
        EXPECT_TRUE(*reserved == *grown);
    }
}

// Shows which members are written while they still have their default value. For each of four
// kinds, only a few members are set and the whole output is compared, so a member that starts or
// stops being written at its default changes the string. Files written earlier are read with the
// same rules, so check the reading table further down as well before changing a default.
TEST(TranscriptEntry, AMessageWritesOnlyWhatItHolds) {
    // Only the id, text and time are set. The role is left alone and comes out as "person", which
    // pins that default.
    TranscriptEntry::Message message;
    message.id = "p-1";
    message.text = "hi";
    message.at = "t";
    TranscriptEntry entry{message};
    // `queued` and `via` are written even at false and null, while the picture list, `named`,
    // `joined` and `ending` stay out as long as they are empty or unset. Of the 13 positional
    // elements a message has, six appear here after the kind. The comparison is on text, so it
    // also fixes the order of the keys.
    EXPECT_EQ(test::text_of(entry), R"({"kind":"message","id":"p-1","role":"person","text":"hi","at":"t","queued":false,"via":null})");
    // The same entry through the value form gives the same keys and values, but dumped in
    // alphabetical order, with `at` first and `kind` third. Text written straight from an entry
    // and text dumped from its value are therefore equal as JSON but not as bytes, and the two
    // strings must not be swapped for one another.
    EXPECT_EQ(json::dump(json::to_value(entry)), R"({"at":"t","id":"p-1","kind":"message","queued":false,"role":"person","text":"hi","via":null})");
    // The id and time are read from the entry itself, without first asking which alternative it
    // holds, so code that walks a list of mixed entries can use them on any element.
    EXPECT_EQ(entry.id(), "p-1");
    EXPECT_EQ(entry.at(), "t");

    // An unset `toolKind` or `toolName` is written as null, and an empty `locations` as []. The
    // empty list cannot be dropped, because an entry without that key is refused on reading with
    // "missing field `locations`". `changes`, `checkin` and `background` may be absent on reading
    // and are left out here. The status defaults to pending.
    TranscriptEntry::Tool tool;
    tool.id = "t";
    tool.title = "x";
    tool.at = "t";
    EXPECT_EQ(test::text_of(TranscriptEntry{tool}),
              R"({"kind":"tool","id":"t","title":"x","toolKind":null,"toolName":null,"status":"pending","locations":[],"at":"t"})");
    // `ok` is written even when false, since the reader has no default for it and answers "missing
    // field `ok`" when it is absent. The unset optional strings come out as null, while an unset
    // `fieldsSet` is left out altogether. The act is not assigned either, which pins `claimed` as
    // its default.
    TranscriptEntry::Corvane card;
    card.id = "c";
    card.project_id = "p";
    card.at = "t";
    EXPECT_EQ(test::text_of(TranscriptEntry{card}),
              R"({"kind":"corvane","id":"c","act":"claimed","projectId":"p","cardId":null,"status":null,"title":null,"note":null,"ok":false,"at":"t"})");
    // `description` and `phases` may be absent when a workflow is read, yet both are written when
    // empty, as "" and []. A short workflow that omits them therefore reads well but is not
    // written back as the same bytes. The end defaults to `finished` and the two counters to zero.
    TranscriptEntry::Workflow workflow;
    workflow.id = "w";
    workflow.at = "t";
    EXPECT_EQ(test::text_of(TranscriptEntry{workflow}),
              R"({"kind":"workflow","id":"w","name":"","description":"","end":"finished","agents":0,"ranMs":0,"phases":[],"at":"t"})");
}

// Two keys feed one field: `images` is accepted on reading, and `pictures` is the only one
// written. They count as the same field, so an entry carrying both is refused as a duplicate, and
// that message says `images` whichever of the two keys was repeated.
TEST(TranscriptEntry, ImagesReadUnderEitherKeyAndAreWrittenAsPictures) {
    // The input has no `via` either, so this also shows the reader filling in an absent optional
    // field, which the writer then puts out as null.
    auto entry = json::from_text<TranscriptEntry>(
        R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"images":[{"mimeType":"a"}]})");
    // Stops here when the text does not read, because the lines below dereference the result.
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::get<TranscriptEntry::Message>(*entry).images.size(), 1u);
    // `pictures` comes after `via`, at the end, and not where `images` stood in the input: the
    // writer follows its own field order and keeps no trace of the original. The image comes back
    // with its one key, so its unset members are omitted and not written as null.
    EXPECT_EQ(test::text_of(*entry),
              R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"via":null,"pictures":[{"mimeType":"a"}]})");
}

// Reads an error whose `notReady` member is a complete status object with a tagged reason inside
// it, and follows the value down through each level.
TEST(TranscriptEntry, AnErrorHoldsAWholeAgentStatus) {
    // `floor` stands beside `reason` in the status object and not inside an object of its own. The
    // reader has to take the tag "too-old" from one key and the data that goes with it from a
    // neighbouring one.
    auto entry = json::from_text<TranscriptEntry>(
        R"({"kind":"error","id":"e","text":"x","at":"t","notReady":{"id":"codex","name":"Codex","ready":false,"version":null,"reason":"too-old","floor":"1.2.3","chosen":null,"mcp":false}})");
    ASSERT_TRUE(entry) << entry.error().to_string();
    auto const& error = std::get<TranscriptEntry::Error>(*entry);
    // Both this status and the reason inside it are optional, since `notReady` may be null or
    // absent in an error that reads. Each is asserted before it is dereferenced.
    ASSERT_TRUE(error.not_ready);
    EXPECT_EQ(error.not_ready->id, AgentId::Codex);
    ASSERT_TRUE(error.not_ready->reason);
    // std::get throws std::bad_variant_access when the reason holds another alternative, so this
    // line checks the alternative as well as the version string.
    EXPECT_EQ(std::get<NotReady::TooOld>(*error.not_ready->reason).floor, "1.2.3");
}

// Transcript entries read from JSON text: input, and the message of the error it must give
// (empty: the entry reads).
constexpr ReadCase entry_cases[] = {
    // The frame: kind, shapes, unknown keys.
    {R"({"id":"i","role":"person","text":"x","at":"t","queued":false})", "missing field `kind`"},
    {R"({"kind":"Message","id":"i"})",
     "unknown variant `Message`, expected one of `message`, `tool`, `corvane`, `answer`, `error`, `prompt`, "
     "`sent`, `received`, `report`, `unprompted`, `teammate`, `interrupted`, `compaction`, `cleared`, "
     "`restarted`, `restartcancelled`, `continued`, `command`, `workflow`, `switch`, `notice`"},
    {R"({"kind":"restart-cancelled","id":"i","work":[],"at":"t"})",
     "unknown variant `restart-cancelled`, expected one of `message`, `tool`, `corvane`, `answer`, `error`, "
     "`prompt`, `sent`, `received`, `report`, `unprompted`, `teammate`, `interrupted`, `compaction`, "
     "`cleared`, `restarted`, `restartcancelled`, `continued`, `command`, `workflow`, `switch`, `notice`"},
    {R"({"kind":0,"id":"i","at":"t"})", "invalid type: integer `0`, expected variant identifier"},
    {R"({"kind":null,"id":"i","at":"t"})", "invalid type: null, expected variant identifier"},
    {R"({"kind":"cleared","id":"i","kind":"cleared","at":"t"})", "duplicate field `kind`"},
    {R"("cleared")", "invalid type: string \"cleared\", expected internally tagged enum TranscriptEntry"},
    {R"([])", "missing field `kind`"},
    {R"({"id":"i","at":"t","extra":{"deep":[1,{"x":null}]},"extra":2,"kind":"cleared"})", ""},

    // Message.
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false})", ""},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"images":[{"mimeType":"a"}]})", ""},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"pictures":[],"images":[]})",
     "duplicate field `images`"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"pictures":[],"pictures":[]})",
     "duplicate field `images`"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"pictures":null})",
     "invalid type: null, expected a sequence"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"joined":null})",
     "invalid type: null, expected a boolean"},
    {R"({"kind":"message","role":"person","text":"x","at":"t"})", "missing field `id`"},
    {R"({"kind":"message","role":"person","text":"x","at":"t","queued":"x"})",
     "invalid type: string \"x\", expected a boolean"},
    {R"({"kind":"message","Id":"i","role":"person","text":"x","at":"t","queued":false})", "missing field `id`"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"via":null,"via":"watch"})",
     "duplicate field `via`"},
    {R"({"kind":"message","id":"i","text":"x","text":5})", "duplicate field `text`"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"via":null,"ending":null,"agentId":null,"follows":null})", ""},
    {R"({"kind":"message","id":"i","role":1,"text":"x","at":"t","queued":false})",
     "invalid type: integer `1`, expected string or map"},
    {R"({"kind":"message","id":"i","role":"Person","text":"x","at":"t","queued":false})",
     "unknown variant `Person`, expected `person` or `claude`"},
    {R"({"kind":"message","id":"i","role":{"claude":null},"text":"x","at":"t","queued":false})", ""},
    {R"({"kind":"message","id":"i","role":{"claude":{}},"text":"x","at":"t","queued":false})", ""},
    {R"({"kind":"message","id":"i","role":{"claude":1},"text":"x","at":"t","queued":false})",
     "invalid type: integer `1`, expected unit"},
    {R"({"kind":"message","id":"i","role":{},"text":"x","at":"t","queued":false})",
     "invalid value: map, expected map with a single key"},
    {R"(["message"])", "invalid length 0, expected struct variant TranscriptEntry::Message with 13 elements"},
    {R"(["message","i","person","x","t",false])",
     "invalid length 7, expected struct variant TranscriptEntry::Message with 13 elements"},
    {R"(["message","i","person","x","t",false,false,false,null])", ""},
    {R"(["message","i","person","x","t",false,false,false,null,[],[],null,null,null,1])",
     "invalid length 14, expected 13 elements in sequence"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"pictures":[null]})",
     "invalid type: null, expected struct MessageImage"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"pictures":[{"id":null,"mimeType":"a"}]})",
     "invalid type: null, expected a string"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"pictures":[[]]})",
     "invalid length 1, expected struct MessageImage with 3 elements"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"pictures":[["a","b","c","d"]]})",
     "invalid length 4, expected 3 elements in sequence"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"named":[{"path":"p"}]})",
     "missing field `id`"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"named":[["p","i"]]})",
     "invalid length 2, expected struct NamedImage with 3 elements"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"ending":{"line":"l"}})",
     "missing field `at`"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"ending":{"at":-1,"line":"l"}})",
     "invalid value: integer `-1`, expected usize"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"ending":{"at":2.5,"line":"l"}})",
     "invalid type: floating point `2.5`, expected usize"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"ending":{"at":"3","line":"l"}})",
     "invalid type: string \"3\", expected usize"},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"ending":[1,"l",null,3]})", ""},
    {R"({"kind":"message","id":"i","role":"person","text":"x","at":"t","queued":false,"ending":[1,"l",2,3,4]})",
     "invalid length 5, expected 4 elements in sequence"},

    // Prompt, error, interruption.
    {R"({"kind":"prompt","id":"i"})", "missing field `text`"},
    {R"(["prompt","i","x","t"])", ""},
    {R"(["prompt","i","x","t",1])", "invalid length 4, expected 3 elements in sequence"},
    {R"({"kind":"error","id":"i","text":"x","at":"t","notReady":null})", ""},
    {R"({"kind":"error","id":"i","text":"x","at":"t","turn":null})", "invalid type: null, expected a boolean"},
    {R"({"kind":"error","id":"i","text":"x","at":"t","notReady":null,"notReady":null})", "duplicate field `notReady`"},
    {R"({"kind":"error","id":"i","text":"x","at":"t","notReady":"x"})",
     "invalid type: string \"x\", expected struct AgentStatus"},
    {R"({"kind":"error","id":"i","text":"x","at":"t","notReady":{"reason":"missing"}})", "missing field `id`"},
    {R"(["error","i","x","t"])", ""},
    {R"(["error","i","x","t",null,false,1])", "invalid length 6, expected 5 elements in sequence"},
    {R"(["interrupted","i"])", "invalid length 2, expected struct variant TranscriptEntry::Interrupted with 3 elements"},
    {R"(["interrupted","i","x"])", "invalid type: string \"x\", expected a boolean"},
    {R"(["interrupted","i",true,"t",1])", "invalid length 4, expected 3 elements in sequence"},
    {R"({"kind":"interrupted","id":"i","workflow":"x","at":"t"})", "invalid type: string \"x\", expected a boolean"},

    // Card action.
    {R"({"kind":"corvane","id":"i","act":"claimed","projectId":"p","ok":false,"at":"t"})", ""},
    {R"({"kind":"corvane","id":"i","act":"claimed","projectId":"p","at":"t"})", "missing field `ok`"},
    {R"({"kind":"corvane","id":"i","act":"claimed","projectId":"p","ok":null,"at":"t"})",
     "invalid type: null, expected a boolean"},
    {R"({"kind":"corvane","id":"i","act":"claimed","projectId":"p","ok":true,"at":"t","fieldsSet":[1]})",
     "invalid type: integer `1`, expected a string"},
    {R"({"kind":"corvane","id":"i","act":"CLAIMED","projectId":"p","ok":true,"at":"t"})",
     "unknown variant `CLAIMED`, expected one of `claimed`, `released`, `filed`, `updated`, `commented`"},
    {R"({"kind":"corvane","id":"i","act":"claimed","at":"t"})", "missing field `projectId`"},
    {R"({"kind":"corvane","id":"i","note":"n","note":"n"})", "duplicate field `note`"},
    {R"(["corvane","i","claimed","p",null,null,null,null,null,null,null,true,"t"])", ""},
    {R"(["corvane","i","claimed","p",null,null,null,null,null,null])",
     "invalid length 10, expected struct variant TranscriptEntry::Corvane with 12 elements"},
    {R"(["corvane","i","claimed","p",null,null,null])",
     "invalid length 6, expected struct variant TranscriptEntry::Corvane with 12 elements"},
    {R"(["corvane","i","claimed","p",null,null,null,null,null,null,null,true,"t",1])",
     "invalid length 13, expected 12 elements in sequence"},

    // Tool.
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t"})", ""},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","background":null})",
     "invalid type: null, expected a boolean"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":null,"at":"t"})",
     "invalid type: null, expected a sequence"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","changes":null})",
     "invalid type: null, expected a sequence"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","at":"t"})", "missing field `locations`"},
    {R"({"kind":"tool","id":"i","title":"x","title":"x"})", "duplicate field `title`"},
    {R"({"kind":"tool","id":"i","background":1})", "invalid type: integer `1`, expected a boolean"},
    {R"({"kind":"tool","id":"i","title":"x","toolKind":"Switch_mode","status":"pending","locations":[],"at":"t"})",
     "unknown variant `Switch_mode`, expected one of `read`, `edit`, `delete`, `move`, `search`, `execute`, "
     "`think`, `fetch`, `switch_mode`, `other`"},
    {R"({"kind":"tool","id":"i","title":"x","status":null,"locations":[],"at":"t"})",
     "invalid type: null, expected string or map"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","changes":[null]})",
     "invalid type: null, expected struct FileChange"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","changes":[["p"]]})",
     "invalid length 1, expected struct FileChange with 4 elements"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","changes":[["p",3,0,true]]})", ""},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","changes":[{"path":"p","added":4294967296}]})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","changes":[{"path":"p","deleted":"true"}]})",
     "invalid type: string \"true\", expected a boolean"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","checkin":[]})", ""},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","checkin":[1,"d",null]})", ""},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","checkin":{"stop":null}})",
     "invalid type: null, expected a boolean"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","checkin":{"delaySeconds":-5}})",
     "invalid value: integer `-5`, expected u64"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","checkin":{"delaySeconds":1.5}})",
     "invalid type: floating point `1.5`, expected u64"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","checkin":[1,"d",null,false,false,false,1]})",
     "invalid length 7, expected 6 elements in sequence"},
    {R"({"kind":"tool","id":"i","title":"x","status":"pending","locations":[],"at":"t","checkin":"x"})",
     "invalid type: string \"x\", expected struct CheckIn"},
    {R"(["tool","i","x",null,null,"pending",[],"t"])", ""},
    {R"(["tool","i","x",null,null,"pending",[]])",
     "invalid length 6, expected struct variant TranscriptEntry::Tool with 12 elements"},
    {R"(["tool","i","x",null,null,"pending",[],"t",null,null,false,[],null,1])",
     "invalid length 13, expected 12 elements in sequence"},

    // Unprompted.
    {R"({"kind":"unprompted","id":"i","at":"t","origin":null,"artifact":null,"task":null})", ""},
    {R"({"kind":"unprompted","id":"i","at":"t","checkin":{}})", "invalid type: map, expected a boolean"},
    {R"({"kind":"unprompted","id":"i","at":"t","monitors":null})", "invalid type: null, expected a sequence"},
    {R"({"kind":"unprompted","id":"i","at":"t","monitors":[{"id":"m","command":"c"}]})", "missing field `purpose`"},
    {R"({"kind":"unprompted","id":"i","at":"t","monitors":[["m","c"]]})",
     "invalid length 2, expected struct MarkedMonitor with 3 elements"},
    {R"({"kind":"unprompted","event":true})", "missing field `id`"},
    {R"({"kind":"unprompted","id":"i","at":"t","event":true,"event":true})", "duplicate field `event`"},
    {R"({"kind":"unprompted","id":"i","at":"t","task":{"purpose":null,"kind":"k"}})",
     "invalid type: null, expected a string"},
    {R"({"kind":"unprompted","id":"i","at":"t","task":{"name":"n"}})", "missing field `kind`"},
    {R"({"kind":"unprompted","id":"i","at":"t","task":{"kind":"k","line":3}})",
     "invalid type: integer `3`, expected a string"},
    {R"({"kind":"unprompted","id":"i","at":"t","task":[]})",
     "invalid length 0, expected struct MarkedTask with 4 elements"},
    {R"({"kind":"unprompted","id":"i","at":"t","task":["k"]})", ""},
    {R"({"kind":"unprompted","id":"i","at":"t","task":["k","p",null,null,1]})",
     "invalid length 5, expected 4 elements in sequence"},
    {R"(["unprompted","i","t"])", ""},
    {R"(["unprompted","i"])", "invalid length 1, expected struct variant TranscriptEntry::Unprompted with 10 elements"},
    {R"(["unprompted","i","t",[],false,null,false,false,null,false,null,1])",
     "invalid length 11, expected 10 elements in sequence"},

    // Peer messages.
    {R"({"kind":"sent","id":"i","to":{"kind":"main"},"to":1,"text":"x","at":"t"})", "duplicate field `to`"},
    {R"({"kind":"received","id":"i","at":"t"})", "missing field `from`"},
    {R"({"kind":"received","id":"i","text":5,"at":"t"})", "invalid type: integer `5`, expected a string"},
    {R"({"kind":"sent","id":"i","to":"main","text":"x","at":"t"})",
     "invalid type: string \"main\", expected internally tagged enum Peer"},
    {R"({"kind":"sent","id":"i","to":null,"text":"x","at":"t"})",
     "invalid type: null, expected internally tagged enum Peer"},
    {R"({"kind":"sent","id":"i","to":{"kind":"main","name":"x"},"text":"x","at":"t"})", ""},
    {R"({"kind":"sent","id":"i","to":{"kind":"subagent"},"text":"x","at":"t"})", "missing field `subagentId`"},
    {R"({"kind":"sent","id":"i","to":{"kind":"subagent","subagentID":"s"},"text":"x","at":"t"})",
     "missing field `subagentId`"},
    {R"({"kind":"sent","id":"i","to":{"kind":"other","name":null},"text":"x","at":"t"})",
     "invalid type: null, expected a string"},
    {R"({"kind":"sent","id":"i","to":{"name":"x"},"text":"x","at":"t"})", "missing field `kind`"},
    {R"({"kind":"sent","id":"i","to":{"kind":"Main"},"text":"x","at":"t"})",
     "unknown variant `Main`, expected one of `main`, `subagent`, `other`, `session`, `side-chat`, `the-session`"},
    {R"({"kind":"sent","id":"i","to":{"kind":5},"text":"x","at":"t"})", ""},
    {R"({"kind":"sent","id":"i","to":{"kind":6},"text":"x","at":"t"})",
     "invalid value: integer `6`, expected variant index 0 <= i < 6"},
    {R"({"kind":"sent","id":"i","to":{"kind":true},"text":"x","at":"t"})",
     "invalid type: boolean `true`, expected variant identifier"},
    {R"({"kind":"sent","id":"i","to":["subagent"],"text":"x","at":"t"})",
     "invalid length 0, expected struct variant Peer::Subagent with 1 element"},
    {R"({"kind":"sent","id":"i","to":["session","a","b"],"text":"x","at":"t"})",
     "invalid length 2, expected 1 element in sequence"},
    {R"({"kind":"sent","id":"i","to":["session"],"text":"x","at":"t"})", ""},
    {R"({"kind":"sent","id":"i","to":["main","x"],"text":"x","at":"t"})",
     "invalid length 1, expected 0 elements in sequence"},
    {R"({"kind":"teammate","id":"i","subagentId":"s","state":"paused","text":"x","at":"t"})",
     "unknown variant `paused`, expected one of `running`, `idle`, `done`, `failed`, `stopped`"},
    {R"({"kind":"teammate","id":"i","subagentId":"s","state":null,"text":"x","at":"t"})",
     "invalid type: null, expected string or map"},
    {R"({"kind":"teammate","id":"i","subagentId":"s","state":{"done":3},"text":"x","at":"t"})",
     "invalid type: integer `3`, expected unit"},
    {R"({"kind":"teammate","id":"i","subagentId":"s","state":{"done":null,"idle":null},"text":"x","at":"t"})",
     "invalid value: map, expected map with a single key"},
    {R"(["sent","i",{"kind":"main"},"x","t"])", ""},
    {R"(["sent","i",{"kind":"main"},"x"])", "invalid length 3, expected struct variant TranscriptEntry::Sent with 4 elements"},
    {R"(["sent","i",{"kind":"main"},"x","t",1])", "invalid length 5, expected 4 elements in sequence"},
    {R"(["teammate","i","s","done","x","t"])", ""},
    {R"(["teammate","i","s","done","x"])",
     "invalid length 4, expected struct variant TranscriptEntry::Teammate with 5 elements"},

    // Answer.
    {R"({"kind":"answer","id":"i","request":{"kind":"question","requestId":"r","at":"t","message":"m","requestedSchema":null},"at":"t"})",
     "missing field `response`"},
    {R"({"kind":"answer","id":"i","request":{"kind":"question","requestId":"r","at":"t","message":"m","requestedSchema":null},"response":null,"at":"t"})",
     "data did not match any variant of untagged enum AnswerResponse"},
    {R"({"kind":"answer","id":"i","request":{"kind":"question","requestId":"r","at":"t","message":"m","requestedSchema":null},"response":{"action":"accept"},"at":"t"})",
     "data did not match any variant of untagged enum AnswerResponse"},
    {R"({"kind":"answer","id":"i","request":{"kind":"question","requestId":"r","at":"t","message":"m","requestedSchema":null},"response":{"action":"accept","content":"x"},"at":"t"})",
     "data did not match any variant of untagged enum AnswerResponse"},
    {R"({"kind":"answer","id":"i","request":{"kind":"question","requestId":"r","at":"t","message":"m"},"response":{"action":"cancel"},"at":"t"})",
     "missing field `requestedSchema`"},
    {R"({"kind":"answer","id":"i","request":{"requestId":"r"},"response":{"action":"cancel"},"at":"t"})",
     "missing field `kind`"},
    {R"({"kind":"answer","id":"i","request":{"kind":"approval"},"response":{"action":"cancel"},"at":"t"})",
     "unknown variant `approval`, expected `permission` or `question`"},
    {R"({"kind":"answer","id":"i","response":{"action":"cancel"},"response":1})", "duplicate field `response`"},
    {R"({"kind":"answer","id":"i","response":{"action":"cancel"}})", "missing field `request`"},
    {R"({"kind":"answer","id":"i","request":5,"response":{"action":"cancel"},"at":"t"})",
     "invalid type: integer `5`, expected internally tagged enum PendingRequest"},
    {R"(["answer","i",["question","r","t",null,"m",null],{"action":"cancel"}])",
     "invalid length 3, expected struct variant TranscriptEntry::Answer with 4 elements"},
    {R"(["answer","i",["question","r","t",null,"m",null],["selected","o"],"t"])", ""},
    // A stored permission request with one malformed option fails the request and its entry.
    {R"({"kind":"answer","id":"i","request":{"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[{"optionId":"a","name":"n","kind":"k"},{"optionId":"b","name":"n"}]},"response":{"outcome":"cancelled"},"at":"t"})",
     "missing field `kind`"},

    // Compaction, cleared, restarted, cancelled restart, continued.
    {R"(["compaction","i","completed","t"])", ""},
    {R"(["compaction","i","completed"])",
     "invalid length 2, expected struct variant TranscriptEntry::Compaction with 4 elements"},
    {R"(["compaction","i","completed","t",null,1])", "invalid length 5, expected 4 elements in sequence"},
    {R"({"kind":"compaction","id":"i","status":"done","at":"t"})",
     "unknown variant `done`, expected one of `in_progress`, `completed`, `failed`, `cancelled`"},
    {R"({"kind":"restartcancelled","id":"i","work":null,"at":"t"})", "invalid type: null, expected a sequence"},
    {R"({"kind":"restartcancelled","id":"i","at":"t"})", "missing field `work`"},
    {R"({"kind":"restartcancelled","at":"t"})", "missing field `id`"},
    {R"({"kind":"restartcancelled","id":"i","work":[{"kind":"checkin"}],"at":"t"})", "missing field `due`"},
    {R"({"kind":"restartcancelled","id":"i","work":[{"kind":"checkin","due":1}],"at":"t"})",
     "invalid type: integer `1`, expected a string"},
    {R"({"kind":"restartcancelled","id":"i","work":[{"kind":"command","purpose":"p"}],"at":"t"})",
     "missing field `command`"},
    {R"({"kind":"restartcancelled","id":"i","work":[["command","c"]],"at":"t"})",
     "invalid length 1, expected struct variant BesideWork::Command with 2 elements"},
    {R"({"kind":"restartcancelled","id":"i","work":[["teammate"],["teammate","n"],["teammate","n","t"],{"kind":"teammate","subagent_type":"x"}],"at":"t"})", ""},
    {R"({"kind":"restartcancelled","id":"i","work":[["teammate","n","t",1]],"at":"t"})",
     "invalid length 3, expected 2 elements in sequence"},
    {R"({"kind":"restartcancelled","id":"i","work":[{"kind":3,"due":"d"}],"at":"t"})", ""},
    {R"({"kind":"restartcancelled","id":"i","work":[{"kind":4}],"at":"t"})",
     "invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {R"({"kind":"restartcancelled","id":"i","work":[{"kind":"task"}],"at":"t"})",
     "unknown variant `task`, expected one of `teammate`, `workflow`, `command`, `checkin`"},
    {R"({"kind":"continued","id":"i","name":"n","seenAt":"s"})", "missing field `from`"},
    {R"({"kind":"continued","id":"i","from":"f","name":"n","at":"t","seen_at":"s"})", "missing field `seenAt`"},
    {R"(["cleared","i","t",1])", "invalid length 3, expected 2 elements in sequence"},
    {R"(["restarted","i"])", "invalid length 1, expected struct variant TranscriptEntry::Restarted with 2 elements"},

    // Command, workflow, switch.
    {R"({"kind":"command","id":"i","command":"c","at":"t"})", "missing field `end`"},
    {R"({"kind":"command","id":"i","end":"finished"})", "missing field `command`"},
    {R"({"kind":"command","id":"i","command":"c","end":"finished","at":"t","byPerson":null})",
     "invalid type: null, expected a boolean"},
    {R"({"kind":"command","id":"i","command":"c","purpose":null,"end":"finished","at":"t","monitor":null})", ""},
    {R"({"kind":"command","id":"i","command":"c","end":"finished","at":"t","monitor":{"socket":null}})",
     "invalid type: null, expected a boolean"},
    {R"({"kind":"command","id":"i","command":"c","end":"finished","at":"t","monitor":{}})", "missing field `purpose`"},
    {R"({"kind":"command","id":"i","command":"c","end":"finished","at":"t","monitor":"x"})",
     "invalid type: string \"x\", expected struct MonitorEnd"},
    {R"({"kind":"command","id":"i","command":"c","end":"finished","at":"t","monitor":["p"]})",
     "invalid length 1, expected struct MonitorEnd with 5 elements"},
    {R"({"kind":"command","id":"i","command":"c","end":"finished","at":"t","monitor":["p","s"]})", ""},
    {R"({"kind":"command","id":"i","command":"c","end":{"finished":1},"at":"t"})",
     "invalid type: integer `1`, expected unit"},
    {R"({"kind":"command","id":"i","command":"c","end":{},"at":"t"})",
     "invalid value: map, expected map with a single key"},
    {R"({"kind":"command","id":"i","command":"c","end":{"finished":{}},"at":"t"})", ""},
    {R"(["command","i","c"])", "invalid length 3, expected struct variant TranscriptEntry::Command with 8 elements"},
    {R"(["command","i","c",null,"finished",false,null])",
     "invalid length 6, expected struct variant TranscriptEntry::Command with 8 elements"},
    {R"(["command","i","c",null,"finished",false,null,"t"])", ""},
    {R"(["command","i","c",null,"finished",false,null,"t",null,1])",
     "invalid length 9, expected 8 elements in sequence"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":1,"ranMs":2,"at":"t"})", ""},
    {R"({"kind":"workflow","id":"i","name":"n","description":null,"end":"finished","agents":1,"ranMs":2,"at":"t"})",
     "invalid type: null, expected a string"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":4294967296,"ranMs":2,"at":"t"})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":-1,"ranMs":2,"at":"t"})",
     "invalid value: integer `-1`, expected u32"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":3.0,"ranMs":2,"at":"t"})",
     "invalid type: floating point `3.0`, expected u32"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":1,"ranMs":2,"at":"t","phases":null})",
     "invalid type: null, expected a sequence"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":1,"ranMs":2,"at":"t","tokens":null,"unphased":null})", ""},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":1,"ranMs":2,"at":"t","phases":[{"title":"a","done":1},{"title":"b"}]})",
     "missing field `done`"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":1,"ranMs":2,"at":"t","phases":[{"title":"a","done":1,"failed":null}]})",
     "invalid type: null, expected u32"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":1,"ranMs":2,"at":"t","phases":[["a",null]]})",
     "invalid length 2, expected struct WorkflowPhaseEnd with 4 elements"},
    {R"({"kind":"workflow","id":"i","name":"n","end":"finished","agents":1,"ranMs":2,"at":"t","phases":[["a",null,1]]})", ""},
    {R"(["workflow","i","n","",  "finished",false,1,2])",
     "invalid length 10, expected struct variant TranscriptEntry::Workflow with 11 elements"},
    {R"(["workflow","i","n","","finished"])",
     "invalid length 5, expected struct variant TranscriptEntry::Workflow with 11 elements"},
    {R"({"kind":"switch","id":"i","what":"Model","to":{"id":"a","name":"b"},"by":"person","at":"t"})",
     "unknown variant `Model`, expected one of `model`, `mode`, `chrome`"},
    {R"({"kind":"switch","id":"i","what":"model","to":null,"by":"person","at":"t"})",
     "invalid type: null, expected struct Choice"},
    {R"({"kind":"switch","id":"i","what":"model","to":{"id":"a","name":"b"},"by":"claude","at":"t"})", ""},
    {R"(["switch","i","model",{"id":"a","name":"b","description":null},"person"])",
     "invalid length 4, expected struct variant TranscriptEntry::Switch with 5 elements"},

    // Notice.
    {R"({"kind":"notice","id":"i","title":"T","description":5,"at":"t"})",
     "invalid type: integer `5`, expected a string"},
    {R"({"kind":"notice","id":"i"})", "missing field `title`"},
    {R"({"kind":"notice","id":"i","title":"a","title":"b"})", "duplicate field `title`"},
    {R"({"kind":"notice","title":null})", "invalid type: null, expected a string"},
    {R"(["notice","i","T"])", "invalid length 3, expected struct variant TranscriptEntry::Notice with 4 elements"},
    {R"(["notice","i","T",null,"t"])", ""},
    {R"(["notice","i","T",null,"t",1])", "invalid length 5, expected 4 elements in sequence"},
    {R"({"kind":"notice","id":"i","title":"T","at":"t","detail":1,"Title":2})", ""},
};

// Runs the whole table through the text reader. Some rows rest on rules that are easy to miss.
// Faults met while reading win over missing fields: a repeated `note` is reported although `act`
// is absent too. In a positional entry that is too short, the length named is the index of the
// first absent element without a default, not the number given:
// ["message","i","person","x","t",false] has five fields, the next two have defaults, so it says
// 7. When too long, it is the real count. An entry's own kind must be a string, while a nested
// peer or work item also accepts an index.
TEST(TranscriptEntry, RefusedEntries) { expect_cases<TranscriptEntry>(Source::Text, entry_cases); }

// Fixes where an error points, which the table above leaves out because its strings hold the
// message alone. A fault in a field is placed at the end of the entry; a fault in the kind is
// placed at the kind itself.
TEST(TranscriptEntry, AnErrorInsideAnEntryStandsAfterTheEntry) {
    // The newline after the first key puts the rest on a second line, so the line number is
    // checked along with the column.
    std::string_view const text = "{\"kind\":\"notice\",\n\"id\":\"n\", \"title\":5,\"at\":\"t\"}";
    auto read = json::from_text<TranscriptEntry>(text);
    ASSERT_FALSE(read);
    // The wrong value, 5, stands in column 19 of the second line, but the position given is column
    // 29, the closing brace of the entry. Whoever looks for the cause has to search back through
    // the entry from there.
    EXPECT_EQ(read.error().to_string(), "invalid type: integer `5`, expected a string at line 2 column 29");
    auto tag = json::from_text<TranscriptEntry>(R"({"kind":"nope","id":"n"})");
    ASSERT_FALSE(tag);
    // Column 14 is the closing quote of "nope": the brace is column 1, "kind" takes 2 to 7, the
    // colon 8 and the value 9 to 14. An unknown kind is thus reported as soon as its value is
    // read, well before the end of the entry. Columns count from 1.
    EXPECT_EQ(tag.error().position, (json::Position{1, 14}));
}

// A list is read entirely or not at all: one bad entry yields an error and no partial list, so
// callers never get a transcript with entries silently dropped.
TEST(TranscriptEntry, ATranscriptFileWithOneUnreadableEntryFailsWhole) {
    auto read = read_transcript(test::fixture("transcript_one_bad_entry.json"));
    ASSERT_FALSE(read);
    // The position is counted from the start of the file, not of the entry, and depends on the
    // exact layout of the fixture. Reformatting that file, even by a space before the fault,
    // changes the expected numbers.
    EXPECT_EQ(read.error().to_string(), "missing field `at` at line 3 column 123");

    // Object and positional entries may be mixed in one list, and the blank after the closing
    // bracket is allowed. The positional `restarted` entry needs exactly two elements after its
    // kind, the id and then the time.
    auto good = read_transcript(R"([{"kind":"cleared","id":"c","at":"t"}, ["restarted","r","t"]] )");
    ASSERT_TRUE(good) << good.error().to_string();
    // Asserted, not merely expected, because the next line indexes the second element, and that
    // would be out of range in a shorter list.
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[1].id(), "r");
    // Only whitespace may follow the list. A second value after it fails the reading even though
    // the first list is complete and valid, so two transcripts joined end to end are not read as
    // the first one alone.
    EXPECT_EQ(read_transcript(R"([] [])").error().message, "trailing characters");
    // The outermost value must be an array. An empty object is refused for its type and is not
    // treated as an empty transcript.
    EXPECT_EQ(read_transcript(R"({})").error().message, "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace corvane
