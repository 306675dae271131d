/*
 * Checks the stored index, workspace and repository records, and the small records inside them,
 * against fixture files and hand-written JSON. The StoreFiles tests read a whole fixture and
 * demand the same bytes back, then send its records through the text, buffered and parsed sources.
 * The StoreWrite tests pin the written text and the write failures, and the StoreRead tests pin
 * what may be left out, repeated or unknown and the message for each refused input. Index entries
 * are built by entry() around one constant session, so a change to the written form of a session
 * has to be made in kSession too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "model/store_records.hpp"
#include "record_cases.hpp"

namespace corvane {
namespace {

using test::ReadFails;
using test::read_text;
using test::text_of;

// Opened in binary so that the bytes compare unchanged on any platform. A file that cannot be
// opened gives an empty string, which then fails as JSON in the read that follows.
std::string fixture(char const* name) {
    std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/model/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A session as small as the writer makes it; the index entries below hold it.
constexpr char const* kSession =
    R"({"id":"s","projectId":"p","title":null,"firstPrompt":"f","origin":{"kind":"task"},"state":"waiting",)"
    R"("stateSince":"t","setup":null,"model":null,"mode":null,"pending":[],"lastMessage":null,"stopReason":null,)"
    R"("outcome":null,"cards":[],"pullRequests":[],"artifacts":[],"folder":{"name":null,"branch":null,)"
    R"("repositories":[],"displayPath":"~"},"startedAt":"t","subagents":[],"backgroundCommands":[],"free":false,)"
    R"("standingDown":false,"answering":false,"interrupt":null,"agent":"claude-code","starts":[],"written":[]})";

// `rest` follows the session inside the same object, so it is empty or begins with a comma. The
// result is both a readable input and, with the right `rest`, the exact text the writer gives.
std::string entry(std::string const& rest) { return std::string(R"({"session":)") + kSession + rest + "}"; }

// ---- Whole files ----

TEST(StoreFiles, IndexReadsBackAndWritesBackByteForByte) {
    // The comparison at the end is with the raw file, so the fixture has to be in the writer's own
    // form: its key order, its nulls, its spacing and no newline at the end. Reformatting the file
    // by hand breaks this test even when the data stays the same.
    auto const text = fixture("index.json");
    auto entries = read_text<std::vector<IndexedSession>>(text);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(text_of(*entries), text);
}

// Every record of the fixtures also reads back equal from a buffered copy and from a parsed value.
TEST(StoreFiles, FixtureRecordsRoundTripThroughEverySource) {
    // Nested records are also sent through on their own, because each type must be readable at the
    // top level and not just as a member. An optional record is tried only where the fixture has
    // one, so an entry that drops its `continued`, for example, quietly narrows what is covered.
    auto entries = read_text<std::vector<IndexedSession>>(fixture("index.json"));
    ASSERT_TRUE(entries.has_value()) << entries.error();
    for (auto const& entry : *entries) {
        // A failed assertion inside the helper leaves just that helper, so the remaining records
        // are still checked.
        test::expect_round_trip(entry);
        test::expect_round_trip(entry.session);
        test::expect_round_trip(entry.session.origin);
        test::expect_round_trip(entry.session.folder);
        for (auto const& start : entry.session.starts)
            test::expect_round_trip(start);
        if (entry.handed_back)
            test::expect_round_trip(*entry.handed_back);
        if (entry.corvane_account)
            test::expect_round_trip(*entry.corvane_account);
        if (entry.continued)
            test::expect_round_trip(*entry.continued);
        if (entry.resume_at)
            test::expect_round_trip(*entry.resume_at);
        for (auto const& [key, base] : entry.bases)
            test::expect_round_trip(base);
    }
    auto workspaces = read_text<std::vector<WorkspaceRecord>>(fixture("workspaces.json"));
    ASSERT_TRUE(workspaces.has_value()) << workspaces.error();
    for (auto const& workspace : *workspaces)
        test::expect_round_trip(workspace);
    // The loops above do not reach this type, so one is made by hand.
    test::expect_round_trip(Before{"d", "a"});
}

// The file functions must give what the generic reader and writer give. A failed write turns into
// an empty string through value_or and so shows up as a mismatch with the fixture.
TEST(StoreFiles, FileFunctionsAgreeWithTheEngine) {
    auto const index = fixture("index.json");
    auto entries = read_index(index);
    ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
    EXPECT_EQ(write_index(*entries).value_or(""), index);
    auto const workspaces = fixture("workspaces.json");
    auto records = read_workspaces(workspaces);
    ASSERT_TRUE(records.has_value()) << records.error().to_string();
    EXPECT_EQ(write_workspaces(*records).value_or(""), workspaces);
    // Blanks around the value are accepted; anything else after it, like the `x` on the next line,
    // is refused.
    EXPECT_EQ(read_before(R"( {"drawing":"d","afterTurn":"a"} )"), (Before{"d", "a"}));
    EXPECT_EQ(read_before(R"({"drawing":"d","afterTurn":"a"} x)").error().message, "trailing characters");
    // to_string adds the position that the other tests leave out. A missing field is noticed at
    // the closing brace, the third character of `[{}]`, hence column 3.
    EXPECT_EQ(read_index("[{}]").error().to_string(), "missing field `session` at line 1 column 3");
}

// The same demand as for the index, through the generic reader and writer: the fixture must hold
// the writer's exact bytes.
TEST(StoreFiles, WorkspacesReadBackAndWriteBackByteForByte) {
    auto const text = fixture("workspaces.json");
    auto records = read_text<std::vector<WorkspaceRecord>>(text);
    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(text_of(*records), text);
}

// ---- Writing ----

TEST(StoreWrite, IndexEntryWithNothingBesideItsSession) {
    // Reading the shortest entry and writing it again shows which keys come out regardless: seven
    // beside the session. `acpId` and `cwd` are written as null, while unset fields such as
    // `conversation` and `continued` are left out, and so are false flags such as `rebuild` and
    // `forks`.
    IndexedSession indexed;
    indexed = *read_text<IndexedSession>(entry(""));
    EXPECT_EQ(text_of(indexed), entry(R"(,"archived":false,"prUrls":[],"acpId":null,"root":"","cwd":null,"unseen":false,"bases":{})"));
}

// The keys go in as b, B, a and come out as B, a, b, since the byte of `B` (0x42) is below those
// of `a` (0x61) and `b` (0x62). A stable order keeps the written bytes the same for equal data,
// which the byte-for-byte tests depend on. A base without a refname writes null rather than
// dropping the key.
TEST(StoreWrite, BasesComeOutInKeyByteOrder) {
    IndexedSession indexed = *read_text<IndexedSession>(entry(""));
    indexed.bases["b"] = Base{std::nullopt, "2"};
    indexed.bases["B"] = Base{"r", "1"};
    indexed.bases["a"] = Base{std::nullopt, "3"};
    auto text = text_of(indexed);
    EXPECT_NE(text.find(R"("bases":{"B":{"refname":"r","commit":"1"},"a":{"refname":null,"commit":"3"},"b":{"refname":null,"commit":"2"}})"),
              std::string::npos)
        << text;
}

// A path may hold bytes that JSON text cannot carry, and the write must then fail instead of
// altering the path. The four samples are broken in different ways: bytes that UTF-8 does not use,
// a lead byte with nothing after it, a continuation byte on its own, and an encoded surrogate.
TEST(StoreWrite, PathsThatAreNotUtf8FailTheWrite) {
    IndexedSession indexed = *read_text<IndexedSession>(entry(""));
    indexed.root = std::filesystem::path(std::string("/home/\xff\xfe"));
    EXPECT_EQ(test::write_error(indexed), "path contains invalid UTF-8 characters");
    // The root is made valid again first, so the next failure can come only from `cwd`.
    indexed.root = "/ok";
    indexed.cwd = std::filesystem::path(std::string("/bad/\xc3"));
    EXPECT_EQ(test::write_error(indexed), "path contains invalid UTF-8 characters");
    WorkspaceRecord workspace{.project_id = "p", .folder = std::string("\x80")};
    EXPECT_EQ(test::write_error(workspace), "path contains invalid UTF-8 characters");
    RepositoryRecord repository{.id = "r", .name = "n", .path = std::string("/x/\xed\xa0\x80")};
    // The bad record sits inside a list, so this also shows that a failure in one element fails
    // the write of the whole list.
    EXPECT_EQ(test::write_error(std::vector<RepositoryRecord>{repository}), "path contains invalid UTF-8 characters");
}

// A workspace writes four of its six fields here: `sessionsIn` stays as null, while the unset
// project name and the false `withoutOrganisation` are left out. A repository writes all eight,
// with null or false where nothing is set.
TEST(StoreWrite, WorkspaceAndRepository) {
    EXPECT_EQ(text_of(WorkspaceRecord{.project_id = "p", .folder = "/f"}),
              R"({"projectId":"p","folder":"/f","repositories":[],"sessionsIn":null})");
    EXPECT_EQ(text_of(RepositoryRecord{.id = "r", .name = "n", .source = RepositorySource::Local, .path = "/p"}),
              R"({"id":"r","name":"n","source":"local","github":null,"path":"/p","lastBranch":null,"defaultBranch":null,"lastGone":false})");
}

// The records are filled by position, so these lines also pin the order of the members. If
// `conversation` and `uuid` changed places in ResumeAt, the code would still compile, but the
// values would come out under the wrong keys.
TEST(StoreWrite, GitHubRepositoryAndSmallRecords) {
    EXPECT_EQ(text_of(GitHubRepository{.owner = "o", .name = "n"}),
              R"({"owner":"o","name":"n","description":null,"private":false,"pushedAt":null})");
    EXPECT_EQ(text_of(GitHubRepository{"o", "n", "d", true, "t"}),
              R"({"owner":"o","name":"n","description":"d","private":true,"pushedAt":"t"})");
    EXPECT_EQ(text_of(ResumeAt{"c", "u"}), R"({"conversation":"c","uuid":"u"})");
    EXPECT_EQ(text_of(Continued{"c", "s", "t"}), R"({"conversation":"c","session":"s","at":"t"})");
    EXPECT_EQ(text_of(Base{std::nullopt, "c"}), R"({"refname":null,"commit":"c"})");
}

// ---- Reading ----

TEST(StoreRead, IndexEntryWithOnlyItsSession) {
    // The same minimal entry in both forms: an object with one key and an array with one value.
    // The checks below go through the 17 fields beside the session, which together make the 18
    // elements named in the messages of Refusals.
    for (auto const& text : {entry(""), std::string("[") + kSession + "]"}) {
        auto read = read_text<IndexedSession>(text);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_FALSE(read->archived || read->unseen || read->rebuild || read->chrome_ran || read->forks);
        EXPECT_TRUE(read->pr_urls.empty() && read->bases.empty() && read->root.empty());
        EXPECT_FALSE(read->acp_id || read->conversation || read->resume_at || read->cwd || read->remote_bridge ||
                     read->handed_back || read->corvane_account || read->freed_idle || read->continued);
    }
}

// An unknown key is skipped with its value however deeply that nests, both in the entry (`zz`) and
// in a record inside it (`extra`). `bases` is a map, so its keys are data: a repeated `r` is no
// duplicate field, and the later value stands.
TEST(StoreRead, IndexEntryDetails) {
    auto read = read_text<IndexedSession>(entry(
        R"(,"acpId":null,"cwd":null,"continued":null,"zz":{"a":[[{"b":null}],{"c":[1,2,{"d":{}}]}]},)"
        R"("bases":{"r":{"commit":"1"},"r":{"refname":"x","commit":"2"}},"resumeAt":{"conversation":"c","uuid":"u","extra":1})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->acp_id || read->cwd || read->continued);
    ASSERT_EQ(read->bases.size(), 1u);
    EXPECT_EQ(read->bases.at("r"), (Base{"x", "2"}));
    EXPECT_EQ(read->resume_at, (ResumeAt{"c", "u"}));
}

// Keys match exactly, including case. `xyzhoutOrganisation` has the same length and ending as the
// real key and `projectid` differs in one letter's case; taking either for the real one would set
// the flag or report a duplicate, and the result would not equal `bare`.
TEST(StoreRead, WorkspaceAndRepositoryShapes) {
    WorkspaceRecord bare{.project_id = "p", .folder = "/f"};
    EXPECT_EQ(read_text<WorkspaceRecord>(R"({"projectId":"p","folder":"/f","repositories":[]})"), bare);
    EXPECT_EQ(read_text<WorkspaceRecord>(R"(["p","/f",[]])"), bare);
    EXPECT_EQ(read_text<WorkspaceRecord>(R"({"projectId":"p","folder":"/f","repositories":[],"sessionsIn":null,"projectName":null})"), bare);
    EXPECT_EQ(read_text<WorkspaceRecord>(R"({"projectId":"p","folder":"/f","repositories":[],"xyzhoutOrganisation":true,"projectid":"q"})"), bare);
    RepositoryRecord repo{.id = "r", .name = "n", .source = RepositorySource::Local, .path = "/p"};
    EXPECT_EQ(read_text<RepositoryRecord>(R"({"id":"r","name":"n","source":"local","path":"/p"})"), repo);
    // `github` is optional but comes before `path`, so the array form has to give its null to keep
    // the later value in position. The three fields after `path` may be left off.
    EXPECT_EQ(read_text<RepositoryRecord>(R"(["r","n","local",null,"/p"])"), repo);
    EXPECT_EQ(read_text<RepositoryRecord>(R"({"id":"r","name":"n","source":{"github":null},"path":"/p"})")->source,
              RepositorySource::Github);
}

// Key order does not matter in the object form, unknown keys are skipped, and a drawing that is
// present but empty counts as given.
TEST(StoreRead, BeforeShapes) {
    EXPECT_EQ(read_text<Before>(R"({"drawing":"d","afterTurn":"a"})"), (Before{"d", "a"}));
    EXPECT_EQ(read_text<Before>(R"(["d","a"])"), (Before{"d", "a"}));
    EXPECT_EQ(read_text<Before>(R"({"afterTurn":"a","x":[1],"drawing":""})"), (Before{"", "a"}));
}

// The inputs are read straight from text, which lets some rows hold broken JSON: the reader is
// expected to stop at the first problem it meets, so what follows that point need not be valid.
TEST(StoreRead, Refusals) {
    std::string const s = kSession;
    std::string nineteen = "[" + s;
    for (int i = 0; i < 18; ++i) nineteen += ",null";
    // The first 18 values each suit their field, in declaration order, so the refusal can come
    // only from the extra 1 at the end.
    nineteen = "[" + s + R"(,false,[],null,null,null,"",null,false,{},false,null,false,null,null,null,null,false,1])";
    // A repeated key is refused before its value is looked at: in `"archived":true,"archived":]`
    // the bracket would otherwise give a syntax error, and the second `drawing` has no value at
    // all. A first value of null still counts as given, as the `sessionsIn` row shows. Keys in the
    // wrong case are skipped as unknown, so `Session` ends as a missing `session`. Null suits an
    // optional variant such as `sessionsIn`, but not `source`, which must have a value.
    std::vector<ReadFails> const rows = {
        {test::reader<IndexedSession>(), "[]", "invalid length 0, expected struct IndexedSession with 18 elements"},
        {test::reader<IndexedSession>(), nineteen, "trailing characters"},
        {test::reader<IndexedSession>(), "{}", "missing field `session`"},
        {test::reader<IndexedSession>(), R"({"Session":)" + s + "}", "missing field `session`"},
        {test::reader<IndexedSession>(), entry(R"(,"archived":null)"), "invalid type: null, expected a boolean"},
        {test::reader<IndexedSession>(), entry(R"(,"root":null)"), "invalid type: null, expected path string"},
        {test::reader<IndexedSession>(), entry(R"(,"bases":null)"), "invalid type: null, expected a map"},
        {test::reader<IndexedSession>(), entry(R"(,"prUrls":[null])"), "invalid type: null, expected a string"},
        {test::reader<IndexedSession>(), entry(R"(,"archived":true,"archived":])"), "duplicate field `archived`"},
        {test::reader<IndexedSession>(), entry(R"(,"continued":{"conversation":"c","session":"s"})"), "missing field `at`"},
        {test::reader<IndexedSession>(), entry(R"(,"continued":["c","s"])"), "invalid length 2, expected struct Continued with 3 elements"},
        {test::reader<IndexedSession>(), entry(R"(,"resumeAt":{"uuid":"u"})"), "missing field `conversation`"},
        {test::reader<IndexedSession>(), entry(R"(,"resumeAt":["c"])"), "invalid length 1, expected struct ResumeAt with 2 elements"},
        {test::reader<IndexedSession>(), entry(R"(,"handedBack":{"entryId":"e","text":"t"})"), "missing field `images`"},
        {test::reader<IndexedSession>(), entry(R"(,"corvaneAccount":{"id":"a"})"), "missing field `email`"},
        {test::reader<IndexedSession>(), entry(R"(,"bases":{"r":{"refname":"x"}})"), "missing field `commit`"},
        {test::reader<IndexedSession>(), entry(R"(,"bases":{"r":["x"]})"), "invalid length 1, expected struct Base with 2 elements"},
        {test::reader<IndexedSession>(), R"("s")", R"(invalid type: string "s", expected struct IndexedSession)"},
        {test::reader<IndexedSession>(), R"({"session":null})", "invalid type: null, expected struct Session"},
        {test::reader<WorkspaceRecord>(), R"(["p","/f"])", "invalid length 2, expected struct WorkspaceRecord with 6 elements"},
        {test::reader<WorkspaceRecord>(), R"(["p","/f",[],null,false,null,1])", "trailing characters"},
        {test::reader<WorkspaceRecord>(), R"({"repositories":[]})", "missing field `projectId`"},
        {test::reader<WorkspaceRecord>(), R"({"projectId":"p","folder":"/f"})", "missing field `repositories`"},
        {test::reader<WorkspaceRecord>(), R"({"projectId":"p","folder":"/f","repositories":[],"sessionsIn":"Copy"})",
         "unknown variant `Copy`, expected `copy` or `checkout`"},
        {test::reader<WorkspaceRecord>(), R"({"projectId":"p","folder":"/f","repositories":[],"withoutOrganisation":null})",
         "invalid type: null, expected a boolean"},
        {test::reader<WorkspaceRecord>(), R"({"projectId":"p","folder":"/f","folder":})", "duplicate field `folder`"},
        {test::reader<WorkspaceRecord>(), R"({"sessionsIn":null,"sessionsIn":"copy"})", "duplicate field `sessionsIn`"},
        {test::reader<WorkspaceRecord>(), R"({"projectId":"p","folder":null})", "invalid type: null, expected path string"},
        {test::reader<WorkspaceRecord>(), R"({"projectId":"p","folder":"/f","repositories":[{"id":"r","name":"n","path":"/p"}]})",
         "missing field `source`"},
        {test::reader<RepositoryRecord>(), R"({"source":"local","path":"/p"})", "missing field `id`"},
        {test::reader<RepositoryRecord>(), R"(["r","n","local",null])", "invalid length 4, expected struct RepositoryRecord with 8 elements"},
        {test::reader<RepositoryRecord>(), R"({"id":"r","name":"n","source":"GitHub","path":"/p"})",
         "unknown variant `GitHub`, expected `github` or `local`"},
        {test::reader<RepositoryRecord>(), R"({"id":"r","name":"n","source":null,"path":"/p"})", "expected value"},
        {test::reader<RepositoryRecord>(), R"({"id":"r","name":"n","source":1,"path":"/p"})", "expected value"},
        {test::reader<RepositoryRecord>(), R"({"id":"r","name":"n","source":"local","path":"/p","github":{"name":"x"}})",
         "missing field `owner`"},
        {test::reader<Before>(), "{}", "missing field `drawing`"},
        {test::reader<Before>(), R"({"drawing":"d"})", "missing field `afterTurn`"},
        {test::reader<Before>(), R"({"Drawing":"d","afterTurn":"a"})", "missing field `drawing`"},
        {test::reader<Before>(), R"({"drawing":"d","drawing":)", "duplicate field `drawing`"},
        {test::reader<Before>(), R"({"drawing":"d","afterTurn":null})", "invalid type: null, expected a string"},
        {test::reader<Before>(), R"({"drawing":"d","afterTurn":5})", "invalid type: integer `5`, expected a string"},
        {test::reader<Before>(), "[]", "invalid length 0, expected struct Before with 2 elements"},
        {test::reader<Before>(), R"(["d"])", "invalid length 1, expected struct Before with 2 elements"},
        {test::reader<Before>(), R"(["d","a","x"])", "trailing characters"},
        {test::reader<Before>(), R"("x")", R"(invalid type: string "x", expected struct Before)"},
        {test::reader<Before>(), "null", "invalid type: null, expected struct Before"},
    };
    // The rows are independent: a mismatch prints its input and the loop goes on, and an input
    // that is wrongly accepted shows as `(read)` in place of a message.
    test::expect_refusals(rows);
}

}  // namespace
}  // namespace corvane
