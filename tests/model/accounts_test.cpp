/*
 * Holds the account records to exact JSON: what they write, which shapes they read, and the words
 * of each refusal. Records pass through shared helpers, either as text or as an already parsed
 * value. Both ways accept objects and positional arrays, but the value form sorts its keys and
 * words an overlong array in its own way. The list of organisations is read but not written, so a
 * record that carries one does not survive a round trip.
 */
#include <gtest/gtest.h>

#include "model/accounts.hpp"
#include "record_cases.hpp"

namespace corvane {
namespace {

using test::ReadFails;
using test::read_text;
using test::text_of;

TEST(AccountsWrite, OrganisationsAreNeverWritten) {
    WindowAccount account{.id = "a", .email = "e", .organisation = Organisation{"o", "O"},
                          .organisations = {{"o", "O"}, {"p", "P"}}};
    // The single organisation is written although the list holds the same one; only the list is
    // dropped. Reading the text back therefore gives an empty list.
    EXPECT_EQ(text_of(account), R"({"id":"a","email":"e","organisation":{"id":"o","name":"O"}})");
    // An absent organisation leaves its key out, where it could have been written as null.
    EXPECT_EQ(text_of(WindowAccount{.id = "a", .email = "e"}), R"({"id":"a","email":"e"})");
    auto back = read_text<WindowAccount>(text_of(account));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->organisations.empty());
    EXPECT_EQ(back->organisation, (Organisation{"o", "O"}));
}

TEST(AccountsWrite, GitHubNameTextAndValueForms) {
    EXPECT_EQ(text_of(GitHubName{"acme", "web"}), R"({"owner":"acme","name":"web"})");
    // The text form keeps the record's field order, owner before name. The value form has its keys
    // sorted, so name comes first.
    EXPECT_EQ(test::value_text(GitHubName{"acme", "web"}), R"({"name":"web","owner":"acme"})");
}

TEST(AccountsEquality, StringPairLists) {
    EXPECT_TRUE(string_pair_lists_equal({{"a", "b"}}, {{"a", "b"}}));
    EXPECT_FALSE(string_pair_lists_equal({{"a", "b"}}, {{"a", "c"}}));
    // Equal up to the end of the shorter list is not enough: the lengths have to match too.
    EXPECT_FALSE(string_pair_lists_equal({{"a", "b"}}, {{"a", "b"}, {"c", "d"}}));
    EXPECT_TRUE(string_pair_lists_equal({}, {}));
}

TEST(AccountsRead, RoundTrips) {
    test::expect_round_trip(Organisation{"o", "Ö \"quoted\""});
    test::expect_round_trip(GitHubName{"acme", "web"});
    test::expect_round_trip(WindowAccount{.id = "a", .email = "e"});
    // The list of organisations stays empty in these rows, since it would be missing from the text
    // and the record read back would differ.
    test::expect_round_trip(WindowAccount{.id = "a", .email = "e", .organisation = Organisation{"o", "O"}});
}

TEST(AccountsRead, AcceptedShapes) {
    EXPECT_EQ(read_text<WindowAccount>(R"({"id":"a","email":"e"})"), (WindowAccount{.id = "a", .email = "e"}));
    // A null organisation reads the same as a missing one. This holds for that field alone: a null
    // list is refused below.
    EXPECT_EQ(read_text<WindowAccount>(R"({"id":"a","email":"e","organisation":null})"), (WindowAccount{.id = "a", .email = "e"}));
    EXPECT_EQ(read_text<WindowAccount>(R"(["a","e"])"), (WindowAccount{.id = "a", .email = "e"}));
    // Array positions follow the field order id, email, organisation, organisations, and the last
    // two may be left off. Arrays and objects can be mixed at any depth shown here, and keys
    // inside an object may come in any order.
    EXPECT_EQ(read_text<WindowAccount>(R"(["a","e",["o","O"],[{"name":"P","id":"p"}]])"),
              (WindowAccount{.id = "a", .email = "e", .organisation = Organisation{"o", "O"}, .organisations = {{"p", "P"}}}));
    EXPECT_EQ(read_text<Organisation>(R"(["i","n"])"), (Organisation{"i", "n"}));
    EXPECT_EQ(read_text<GitHubName>(R"(["o","n"])"), (GitHubName{"o", "n"}));
}

TEST(AccountsRead, Refusals) {
    // With several fields missing, the first in field order is named: an empty object reports
    // `id`, not `email`. Length errors give the elements found and the full count, so `["a"]` is 1
    // against 4 although two would do. Errors inside a nested organisation come out without a path
    // to it.
    std::vector<ReadFails> const rows = {
        {test::reader<WindowAccount>(), R"({"id":"a"})", "missing field `email`"},
        {test::reader<WindowAccount>(), R"({})", "missing field `id`"},
        {test::reader<WindowAccount>(), R"({"id":"a","email":"e","organisations":null})", "invalid type: null, expected a sequence"},
        {test::reader<WindowAccount>(), R"(["a"])", "invalid length 1, expected struct WindowAccount with 4 elements"},
        {test::reader<WindowAccount>(), R"({"id":"a","email":"e","organisations":[{"id":"o","name":"x","name":"y"}]})", "duplicate field `name`"},
        {test::reader<WindowAccount>(), R"({"id":"a","email":"e","organisation":{"id":"o"}})", "missing field `name`"},
        {test::reader<WindowAccount>(), R"(true)", "invalid type: boolean `true`, expected struct WindowAccount"},
        {test::reader<Organisation>(), R"({"name":"n"})", "missing field `id`"},
        {test::reader<Organisation>(), R"(["i"])", "invalid length 1, expected struct Organisation with 2 elements"},
        {test::reader<GitHubName>(), R"({"name":"n"})", "missing field `owner`"},
        {test::reader<GitHubName>(), R"(["o"])", "invalid length 1, expected struct GitHubName with 2 elements"},
    };
    test::expect_refusals(rows);
}

// The page hands the account of `sessions_window_account` as a parsed value.
TEST(AccountsFromValue, Shapes) {
    auto read = [](char const* text) { return test::read_parsed<WindowAccount>(text); };
    EXPECT_EQ(read(R"({"id":"a","email":"e","organisation":null})"), (WindowAccount{.id = "a", .email = "e"}));
    EXPECT_EQ(read(R"(["a","e",{"id":"o","name":"O"},[["p","P"]]])"),
              (WindowAccount{.id = "a", .email = "e", .organisation = Organisation{"o", "O"}, .organisations = {{"p", "P"}}}));
    EXPECT_EQ(read(R"({"id":"a","email":"e","organisations":null})").error(), "invalid type: null, expected a sequence");
    EXPECT_EQ(read(R"({"id":"a","email":"e","organisation":"x"})").error(), R"(invalid type: string "x", expected struct Organisation)");
    // The fifth element is refused because the record has four places. An empty fourth one is
    // fine.
    EXPECT_EQ(read(R"(["a","e",null,[],5])").error(), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(read(R"(["a"])").error(), "invalid length 1, expected struct WindowAccount with 4 elements");
    EXPECT_EQ(read(R"({"email":"e"})").error(), "missing field `id`");
}

}  // namespace
}  // namespace corvane
