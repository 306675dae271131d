/*
 * Checks how opencode's files are located and read, without running the program. opencode_paths
 * turns an environment into an OpencodePaths value, and its boolean argument selects the Database
 * layout (true) or the AuthFile layout (false). That layout then decides how server entries from
 * several files are combined and whether sign-ins are read from a SQLite table or from a JSON
 * file. The tests for servers and tokens mostly fill in OpencodePaths by hand, so they do not
 * depend on how paths are found.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "agents/opencode/opencode_config.hpp"
#include "agents_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempFolder;

TEST(OpencodePathsTest, FolderlessEnvironmentsGiveNone) {
    // A relative folder is refused, not resolved against the current one, even when HOME itself is
    // good. The third case sets HOME twice in two spellings, and the empty later one leaves no
    // home folder. The last case has a data folder but nothing to derive the configuration folder
    // from.
    Environment const cases[] = {
        {{"HOME", "relative"}},
        {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}},
        {{"HOME", "/h"}, {"home", ""}},
        {{"XDG_DATA_HOME", "/d"}},
    };
    for (auto const& env : cases) {
        EXPECT_FALSE(opencode_paths(env, true).has_value());
        EXPECT_FALSE(opencode_paths(env, false).has_value());
    }
    // The same relative override is an error in one layout and accepted in the other, and the
    // error names the variable to correct.
    auto const relative = opencode_paths({{"HOME", "/h"}, {"OPENCODE_CONFIG_DIR", "cfg"}}, true);
    ASSERT_FALSE(relative.has_value());
    EXPECT_NE(relative.error().find("OPENCODE_CONFIG_DIR"), std::string::npos);
    EXPECT_TRUE(opencode_paths({{"HOME", "/h"}, {"OPENCODE_CONFIG_DIR", "cfg"}}, false).has_value());
}

TEST(OpencodePathsTest, DatabaseLayout) {
    TempFolder root;
    fs::path const home = root.path() / "home";
    fs::create_directories(home / ".opencode");
    // The file named by OPENCODE_CONFIG is listed ahead of the two files in the ".opencode"
    // folder.
    auto const paths = opencode_paths({{"HOME", home.string()}, {"OPENCODE_CONFIG", "/etc/oc.json"}}, true);
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->config_dir, home / ".config/opencode");
    EXPECT_EQ(paths->store_file, home / ".local/share/opencode/opencode.db");
    EXPECT_EQ(paths->extra_dir, home / ".opencode");
    EXPECT_EQ(paths->config_files, (std::vector<fs::path>{"/etc/oc.json", home / ".opencode/opencode.json",
                                                          home / ".opencode/opencode.jsonc"}));
    EXPECT_EQ(paths->layout, OpencodeLayout::Database);

    // An in-memory database has no file that another process could read, so there is no store
    // file.
    auto const memory = opencode_paths({{"HOME", home.string()}, {"OPENCODE_DB", ":memory:"}}, true);
    EXPECT_EQ(memory->store_file, std::nullopt);
    // The special name is matched with case. In capitals it is an ordinary relative file name,
    // placed in the data folder.
    auto const capital = opencode_paths({{"HOME", home.string()}, {"OPENCODE_DB", ":MEMORY:"}}, true);
    EXPECT_EQ(capital->store_file, home / ".local/share/opencode/:MEMORY:");

    // The same folder reached through a link is not a second folder.
    fs::create_directory_symlink(home / ".opencode", root.path() / "link");
    // The link makes the override and the ".opencode" folder one and the same, although their
    // paths differ as text. The folder is then the configuration folder only, so it is neither the
    // extra folder nor a source of further config files.
    auto const linked = opencode_paths({{"HOME", home.string()}, {"OPENCODE_CONFIG_DIR", (root.path() / "link/").string()}}, true);
    EXPECT_EQ(linked->extra_dir, std::nullopt);
    EXPECT_TRUE(linked->config_files.empty());

    // Without HOME the two XDG folders are enough, but there is no home in which to look for a
    // ".opencode" folder.
    auto const xdg = opencode_paths({{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, true);
    ASSERT_TRUE(xdg.has_value());
    EXPECT_EQ(xdg->config_dir, fs::path("/c/opencode"));
    EXPECT_EQ(xdg->extra_dir, std::nullopt);
}

TEST(OpencodePathsTest, AuthFileLayoutListsEachOverrideOnce) {
    // The override spells the ".opencode" folder of HOME with a doubled and a trailing slash. Both
    // spellings reduce to one path, so two files are listed and not four.
    auto const paths = opencode_paths({{"HOME", "/h"}, {"OPENCODE_CONFIG_DIR", "/h//.opencode/"}}, false);
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->config_files, (std::vector<fs::path>{"/h/.opencode/opencode.json", "/h/.opencode/opencode.jsonc"}));
    EXPECT_EQ(paths->store_file, fs::path("/h/.local/share/opencode/mcp-auth.json"));
    EXPECT_EQ(paths->layout, OpencodeLayout::AuthFile);
}

class OpencodeServersTest : public ::testing::Test {
protected:
    // Points the configuration folder at the temporary root and lists further files only when
    // given. The store file stays empty because reading servers does not need it.
    OpencodePaths paths(OpencodeLayout layout, std::vector<fs::path> files = {}) const {
        return {.config_dir = m_root.path(), .config_files = std::move(files), .extra_dir = {}, .store_file = {},
                .layout = layout};
    }
    TempFolder m_root;
};

// The same three files are read under both layouts. The last one holds only the enabled flag, plus
// a comment and a trailing comma that strict JSON would reject.
TEST_F(OpencodeServersTest, LayoutsCombineFilesDifferently) {
    m_root.write("config.json", R"({"mcp": {"a": {"type": "remote", "url": "u", "enabled": true}}})");
    m_root.write("opencode.json", R"({"mcp": {"a": {"type": "remote", "url": "u", "enabled": true}}})");
    m_root.write("opencode.jsonc", "{\"mcp\": {\"a\": {\"enabled\": false}, // off\n}}");
    // Entries are merged key by key: type and url come from the earlier files, and enabled is
    // overridden to false. The type "remote" is reported as "http".
    EXPECT_EQ(read_opencode_mcp_servers(paths(OpencodeLayout::AuthFile)),
              (std::vector<McpEntry>{{"a", json{{"type", "http"}, {"url", "u"}, {"enabled", false}}}}));
    // Under this layout the entry that consists of nothing but the flag changes nothing, so
    // enabled stays true.
    EXPECT_EQ(read_opencode_mcp_servers(paths(OpencodeLayout::Database)),
              (std::vector<McpEntry>{{"a", json{{"type", "http"}, {"url", "u"}, {"enabled", true}}}}));
}

TEST_F(OpencodeServersTest, DatabaseLayoutReplacesWholeServers) {
    m_root.write("opencode.json", R"({"mcp": {"a": {"type": "remote", "url": "u", "headers": {"x": "y"}}}})");
    fs::path const extra = m_root.write("extra.json", R"({"mcp": {"a": {"type": "local", "url": "v"}}})");
    // The entry of the listed file takes the place of the whole earlier one. In a merge by key the
    // headers would have survived.
    EXPECT_EQ(read_opencode_mcp_servers(paths(OpencodeLayout::Database, {extra})),
              (std::vector<McpEntry>{{"a", json{{"type", "local"}, {"url", "v"}}}}));
    // A listed file that does not exist is skipped, which leaves the one server of the
    // configuration folder.
    EXPECT_TRUE(read_opencode_mcp_servers(paths(OpencodeLayout::Database, {m_root.path() / "none.json"})).size() == 1);
}

TEST(OpencodeServersReadTest, NestedFormAndSpecialNames) {
    json const document = json::parse(R"({"mcp": {
        "a": {"type": "remote", "url": "direct"},
        "timeout": {"x": 1},
        "n": 5,
        "servers": {"a": {"url": "nested"},
                    "b": {"disabled": true, "oauth": {"client_id": "c", "redirect_uri": "r"}},
                    "c": {"disabled": "yes"}, "skip": 1}}})");
    // The nested a replaces the direct one completely, so its type is gone. A direct "timeout"
    // without a type, and values that are not objects, are no servers. The old disabled flag is
    // turned round into enabled: true becomes false, while "yes" is not a boolean and leaves the
    // server on. The OAuth keys change from snake case to camel case.
    EXPECT_EQ(config_mcp_servers(document),
              (std::map<std::string, json>{
                  {"a", json{{"url", "nested"}}},
                  {"b", json{{"enabled", false}, {"oauth", {{"clientId", "c"}, {"redirectUri", "r"}}}}},
                  {"c", json{{"enabled", true}}}}));
    // With a type of their own, "servers" and "timeout" are plain servers that happen to have
    // these names, so both are counted.
    json const ordinary = json::parse(R"({"mcp": {"servers": {"type": "remote", "url": "s"}, "timeout": {"type": "local"}}})");
    EXPECT_EQ(config_mcp_servers(ordinary).size(), 2u);
}

TEST_F(OpencodeServersTest, AuthFileLayoutKnowsNoSpecialNames) {
    m_root.write("opencode.json", R"({"mcp": {"servers": {"b": {"url": "x"}}, "timeout": {"x": 1}, "t2": 3}})");
    auto const entries = read_opencode_mcp_servers(paths(OpencodeLayout::AuthFile));
    // Here "servers" is itself a server and the b inside it is not looked at. Only t2 is dropped,
    // because it is a number.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "servers");
    EXPECT_EQ(entries[1].first, "timeout");
    // The same file read under the other layout does give the nested b.
    EXPECT_TRUE(read_opencode_mcp_servers(paths(OpencodeLayout::Database, {})).empty() == false);
    fs::remove(m_root.path() / "opencode.json");
    EXPECT_TRUE(read_opencode_mcp_servers(paths(OpencodeLayout::Database)).empty());
}

// A fixture opencode database with a credential table.
void make_database(fs::path const& file, std::vector<std::string> const& statements) {
    sqlite3* db = nullptr;
    // An ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The table is created unconditionally, so the file must not have one yet.
    std::string script =
        "CREATE TABLE credential (id TEXT, integration_id TEXT, value TEXT, active INTEGER, time_created INTEGER);";
    // The statements are joined without a separator, so each has to end with its own semicolon.
    for (auto const& statement : statements) script += statement;
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // SQLite allocated the message, so SQLite has to free it. On success it is null, which
    // sqlite3_free accepts.
    sqlite3_free(message);
    sqlite3_close(db);
}

TEST(OpencodeTokensTest, IdsAndPercentEncoding) {
    // Stored rows are looked up by this id, so the exact value is pinned: a different result would
    // no longer find existing sign-ins.
    EXPECT_EQ(opencode_integration_id("corvane", "https://x.example/mcp"), "mcp_e91940908d0e7533");
    // Slashes and the characters - . _ ~ stay as they are. Everything else outside letters and
    // digits is escaped byte by byte, so the two UTF-8 bytes of é become %C3%A9.
    EXPECT_EQ(percent_encode_path("/C:/My Files/é-._~"), "/C%3A/My%20Files/%C3%A9-._~");
}

TEST(OpencodeTokensTest, DatabaseAnswersPresentAbsentAndCannotTell) {
    TempFolder root;
    // The space in the folder name makes the test fail if the path is put into the database URI
    // without escaping.
    fs::path const db = root.path() / "my data" / "opencode.db";
    fs::create_directories(db.parent_path());
    std::string const address = "https://x.example/mcp";
    std::string const id = opencode_integration_id("corvane", address);
    std::string const other = opencode_integration_id("other", address);
    std::string const empty = opencode_integration_id("empty", address);
    // Row 1 is newer than row 2 but inactive, so choosing by time alone would pick the wrong one.
    // Row 2 has only a refresh token, which is enough for a sign-in. Row 3 is not of type oauth,
    // and the token in row 4 is empty.
    make_database(db, {
        "INSERT INTO credential VALUES ('1', '" + id + "', '{\"type\":\"oauth\",\"access\":\"t\",\"metadata\":{\"serverUrl\":\"" + address + "\"}}', 0, 1);",
        "INSERT INTO credential VALUES ('2', '" + id + "', '{\"type\":\"oauth\",\"refresh\":\"r\"}', 1, 0);",
        "INSERT INTO credential VALUES ('3', '" + other + "', '{\"type\":\"api\",\"access\":\"t\"}', 1, 0);",
        "INSERT INTO credential VALUES ('4', '" + empty + "', '{\"type\":\"oauth\",\"access\":\"\"}', 1, 0);",
    });
    OpencodePaths const paths{.config_dir = root.path(), .config_files = {}, .extra_dir = {}, .store_file = db,
                              .layout = OpencodeLayout::Database};
    // The active row wins; it recorded no address.
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "corvane", address), (OpencodeSignIn{StoredSignIn::Present, ""}));
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "other", address).state, StoredSignIn::Absent);
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "empty", address).state, StoredSignIn::Absent);
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "nobody", address).state, StoredSignIn::Absent);
    // The address is part of the id, so another address for the same name finds no row.
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "corvane", address + "/x").state, StoredSignIn::Absent);
    // Read on the immutable URI: no side files appear next to the database.
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));

    // While opencode holds the database open in WAL mode, a new row lives only in the "-wal" file:
    // the plain path is opened then, and the row is seen.
    sqlite3* writer = nullptr;
    // This connection has to stay open until the check is done: when the last connection closes,
    // SQLite moves the rows into the main file and removes the "-wal" file.
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    // Automatic checkpoints are switched off so that the row cannot reach the main file early. Its
    // values for active and time are higher than those of the api row with the same id, so it is
    // the one chosen.
    std::string const wal_row = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO credential VALUES "
                                "('5', '" + other + "', '{\"type\":\"oauth\",\"access\":\"t\",\"metadata\":"
                                "{\"serverUrl\":\"s\"}}', 9, 9);";
    ASSERT_EQ(sqlite3_exec(writer, wal_row.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Without the side file the next check would not show that rows in it are read.
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "other", address), (OpencodeSignIn{StoredSignIn::Present, "s"}));
    sqlite3_close(writer);

    root.write("broken.db", "not a database");
    OpencodePaths broken = paths;
    broken.store_file = root.path() / "broken.db";
    // A file that is no database leaves the question open, which is different from a database that
    // holds no matching row.
    EXPECT_EQ(read_opencode_mcp_tokens(broken, "corvane", address).state, StoredSignIn::CannotTell);
    // This file is a valid database without the table, and it gives the same undecided answer.
    make_database(root.path() / "plain.db", {"DROP TABLE credential;"});
    broken.store_file = root.path() / "plain.db";
    EXPECT_EQ(read_opencode_mcp_tokens(broken, "corvane", address).state, StoredSignIn::CannotTell);
    // With no store file, as for an in-memory database, nothing can be stored, so the answer is a
    // plain Absent.
    broken.store_file = std::nullopt;
    EXPECT_EQ(read_opencode_mcp_tokens(broken, "corvane", address).state, StoredSignIn::Absent);
}

TEST(OpencodeTokensTest, AuthFile) {
    TempFolder root;
    fs::path const file = root.write("mcp-auth.json", R"({
        "a": {"tokens": {"accessToken": ""}, "serverUrl": "https://a"},
        "b": {"tokens": {"accessToken": "t"}},
        "c": {"tokens": {"refreshToken": 5}, "serverUrl": "https://c"}})");
    OpencodePaths const paths{.config_dir = root.path(), .config_files = {}, .extra_dir = {}, .store_file = file,
                              .layout = OpencodeLayout::AuthFile};
    // Entries are looked up by server name. An access token that is an empty string still counts
    // here, unlike in the database, and the recorded address is returned with it.
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "a", ""), (OpencodeSignIn{StoredSignIn::Present, "https://a"}));
    // A token without a recorded server address is not taken as a sign-in.
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "b", "").state, StoredSignIn::Absent);
    // The only token of this entry is a number and not text, so it does not count.
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "c", "").state, StoredSignIn::Absent);
    root.write("mcp-auth.json", "{broken");
    // A file that cannot be parsed reads as no sign-in, where an unreadable database gives
    // CannotTell.
    EXPECT_EQ(read_opencode_mcp_tokens(paths, "a", "").state, StoredSignIn::Absent);
}

}  // namespace
}  // namespace corvane
