/*
 * Checks prepare_sql_statement, which scans a statement for ":name" placeholders and rewrites each
 * into one of three placeholder styles, taking the bound values from a JSON object. The
 * table-driven test runs every row through all three styles and compares both the rewritten text
 * and the value list. Other tests cover how JSON values convert, which statements and bindings are
 * refused with which message, and how lengths are counted. In the numbered styles ($N and @PN), a
 * repeated name reuses its number and gets one value. In the question-mark style, every occurrence
 * gets its own value.
 */
#include "sql/named_params.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velloran {
namespace {

using ::testing::ElementsAreArray;

// Unwraps the parse result twice to reach the Json, so every params text in the tables must be
// valid JSON.
Json params_of(std::string_view text) { return parse_json(text).value().value; }

// One row of the rewrite table. The statement and params text go in, and the expected text and
// values for each style come out.
struct Rewrite {
  std::string statement;
  std::string params;
  std::string dollar;
  // One value per distinct name, in order of first appearance: "VALUES (:b, :a, :b)" gives {"y",
  // "x"}. The @PN style is checked against this list too.
  std::vector<SqlParamValue> dollar_values;
  std::string question;
  // One value per occurrence, so a name used twice appears twice, as in {"y", "x", "y"}.
  std::vector<SqlParamValue> question_values;
  std::string at;
};

// The rows pin down the scanner's edge cases. "::" casts stay as they are, so ":::a" becomes "::"
// and a placeholder. A colon after an identifier character ("a:b", "x:a") or before a digit (":1")
// is not a placeholder. An existing "$1" in the text is left untouched even when the new numbering
// also produces $1. Doubled quotes and "]]" escape the end of a quoted section, block comments
// nest, and "$$" and "#" are plain text.
TEST(PrepareSqlStatement, RewritesEachPlaceholderStyle) {
  // clang-format off
  const std::vector<Rewrite> cases = {
      {"SELECT * FROM t WHERE a = :a AND b = :a", R"({"a": 7})", "SELECT * FROM t WHERE a = $1 AND b = $1",
       {std::int64_t{7}}, "SELECT * FROM t WHERE a = ? AND b = ?", {std::int64_t{7}, std::int64_t{7}},
       "SELECT * FROM t WHERE a = @P1 AND b = @P1"},
      {"VALUES (:b, :a, :b)", R"({"a": "x", "b": "y"})", "VALUES ($1, $2, $1)", {"y", "x"}, "VALUES (?, ?, ?)",
       {"y", "x", "y"}, "VALUES (@P1, @P2, @P1)"},
      {"SELECT x::text, :::a", R"({"a": 1})", "SELECT x::text, ::$1", {std::int64_t{1}}, "SELECT x::text, ::?",
       {std::int64_t{1}}, "SELECT x::text, ::@P1"},
      {"SELECT a:b, '12:30', 12:30, :1, x:a", "{}", "SELECT a:b, '12:30', 12:30, :1, x:a", {},
       "SELECT a:b, '12:30', 12:30, :1, x:a", {}, "SELECT a:b, '12:30', 12:30, :1, x:a"},
      {"(:a) and =:a", R"({"a": null})", "($1) and =$1", {SqlNull{}}, "(?) and =?", {SqlNull{}, SqlNull{}},
       "(@P1) and =@P1"},
      {"SELECT $1, :a", R"({"a": true})", "SELECT $1, $1", {true}, "SELECT $1, ?", {true}, "SELECT $1, @P1"},
      // Quoted sections, comments and their escapes hide names.
      {"SELECT ':x', \":x\", `:x`, [:x], 'it''s :x', \"a\"\":x\", [a]]:x] :v", R"({"v": 1})",
       "SELECT ':x', \":x\", `:x`, [:x], 'it''s :x', \"a\"\":x\", [a]]:x] $1", {std::int64_t{1}},
       "SELECT ':x', \":x\", `:x`, [:x], 'it''s :x', \"a\"\":x\", [a]]:x] ?", {std::int64_t{1}},
       "SELECT ':x', \":x\", `:x`, [:x], 'it''s :x', \"a\"\":x\", [a]]:x] @P1"},
      {"SELECT 1 -- :x\n, :v /* :x /* :x */ :x */ / :v", R"({"v": 2.5})", "SELECT 1 -- :x\n, $1 /* :x /* :x */ :x */ / $1",
       {2.5}, "SELECT 1 -- :x\n, ? /* :x /* :x */ :x */ / ?", {2.5, 2.5},
       "SELECT 1 -- :x\n, @P1 /* :x /* :x */ :x */ / @P1"},
      // Dollar quoting and "#" comments are ordinary text.
      {"SELECT $$ :v $$ # :v", R"({"v": "t"})", "SELECT $$ $1 $$ # $1", {"t"}, "SELECT $$ ? $$ # ?", {"t", "t"},
       "SELECT $$ @P1 $$ # @P1"},
      // Names take letters, digits, "_" and "$"; white space around the text stays.
      {"  SELECT :a_1$b\n", R"({"a_1$b": 1})", "  SELECT $1\n", {std::int64_t{1}}, "  SELECT ?\n",
       {std::int64_t{1}}, "  SELECT @P1\n"},
      // An unterminated section runs to the end of the text.
      {"SELECT :v, ' :x", R"({"v": 1})", "SELECT $1, ' :x", {std::int64_t{1}}, "SELECT ?, ' :x", {std::int64_t{1}},
       "SELECT @P1, ' :x"},
      {"SELECT :v /* :x", R"({"v": 1})", "SELECT $1 /* :x", {std::int64_t{1}}, "SELECT ? /* :x", {std::int64_t{1}},
       "SELECT @P1 /* :x"},
  };
  // clang-format on
  for (const Rewrite& c : cases) {
    // All rows share one loop, so the trace labels any failure with the row's statement.
    SCOPED_TRACE(c.statement);
    // Parsed once and reused for all three styles of the same row.
    const Json params = params_of(c.params);
    auto dollar = prepare_sql_statement(c.statement, params, PlaceholderStyle::numbered_dollar);
    // The assertion stops this row before the result is dereferenced, and prints the refusal
    // message if the call failed.
    ASSERT_TRUE(dollar) << dollar.error().message;
    EXPECT_EQ(dollar->text, c.dollar);
    // ElementsAreArray checks order and count, so a duplicated or reordered value fails the row.
    EXPECT_THAT(dollar->values, ElementsAreArray(c.dollar_values));
    auto question = prepare_sql_statement(c.statement, params, PlaceholderStyle::question_mark);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text, c.question);
    EXPECT_THAT(question->values, ElementsAreArray(c.question_values));
    auto at = prepare_sql_statement(c.statement, params, PlaceholderStyle::numbered_at);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->text, c.at);
    // The @PN style shares dollar_values because both numbered styles bind each distinct name
    // once.
    EXPECT_THAT(at->values, ElementsAreArray(c.dollar_values));
  }
}

// 1 stays an int64 while 1.0 stays a double. 9223372036854775808 is 2^63, one past the largest
// int64, so it arrives as a double.
TEST(PrepareSqlStatement, ConvertsJsonValues) {
  const Json params = params_of(R"({"i": 1, "f": 1.0, "big": 9223372036854775808, "neg": -5, "t": true, "n": null,
                                    "s": "x"})");
  // The question-mark style is used so the values come back in the order the names appear, one per
  // occurrence.
  auto p = prepare_sql_statement(":i :f :big :neg :t :n :s", params, PlaceholderStyle::question_mark);
  ASSERT_TRUE(p);
  EXPECT_THAT(p->values, ElementsAreArray(std::vector<SqlParamValue>{std::int64_t{1}, 1.0, 9223372036854775808.0,
                                                                     std::int64_t{-5}, true, SqlNull{}, "x"}));
}

// Each refusal row gives the exact message expected, and the last checks come after the loop to
// show that the limits themselves are accepted.
TEST(PrepareSqlStatement, RefusesBadStatementsAndValues) {
  const std::string name64(64, 'n');
  const std::string name65(65, 'n');
  struct Case {
    std::string statement;
    Json params;
    std::string message;
  };
  // 65 bindings, one over the limit of 64. The statement "SELECT 1" uses none of them, yet the
  // expected error is the count and not the mismatch, so the count is checked first.
  Json many = Json::object();
  for (int i = 0; i < 65; ++i) many["p" + std::to_string(i)] = i;
  // Blank-only text counts as empty. Names are case-sensitive (":A" does not find "a"). Unused
  // bindings are listed sorted ("b", "a" gives "a, b"). A name seen only inside quotes or comments
  // counts as absent.
  const std::vector<Case> cases = {
      {" \n\t ", Json::object(), "SQL statement is empty; there is nothing to execute."},
      {std::string(20'001, 'x'), Json::object(), "SQL statement is 20001 characters; the limit is 20000."},
      {"SELECT 1", many, "SQL statement binds 65 parameters; the limit is 64."},
      {"SELECT :" + name65, Json{{name65, 1}},
       "SQL parameter \":" + name65 + "\" is longer than 64 characters and cannot be bound."},
      {"SELECT :a", Json::object(), "SQL statement uses the parameter \":a\", for which no value was bound."},
      {"SELECT :A", Json{{"a", 1}}, "SQL statement uses the parameter \":A\", for which no value was bound."},
      {"SELECT :a", Json{{"a", Json::array()}},
       "SQL parameter \"a\" is an array; only a string, number, boolean or null can be bound."},
      {"SELECT :a", Json{{"a", Json::object()}},
       "SQL parameter \"a\" is an object; only a string, number, boolean or null can be bound."},
      {"SELECT 1", Json{{"b", 1}, {"a", 2}},
       "SQL parameters do not match the statement \u2014 bound but absent from the statement: a, b."},
      {"SELECT ':a' -- :a", Json{{"a", 1}},
       "SQL parameters do not match the statement \u2014 bound but absent from the statement: a."},
      // The first failure from left to right ends the scan.
      {"SELECT :a, :b", Json{{"b", Json::array()}},
       "SQL statement uses the parameter \":a\", for which no value was bound."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement.substr(0, 40));
    // Refusals are exercised in the dollar style only.
    auto p = prepare_sql_statement(c.statement, c.params, PlaceholderStyle::numbered_dollar);
    ASSERT_FALSE(p);
    // This compares the whole error against config_error, so the error kind must match as well as
    // the message.
    EXPECT_EQ(p.error(), config_error(c.message));
  }
  // A 64-character name, exactly at the limit, is accepted.
  EXPECT_TRUE(prepare_sql_statement("SELECT :" + name64, Json{{name64, 1}}, PlaceholderStyle::question_mark));
  Json sixty_four = Json::object();
  // The statement built here is "SELECT 1, :p0, ..., :p63", which uses each of the 64 bindings
  // once, at the limit.
  std::string uses = "SELECT 1";
  for (int i = 0; i < 64; ++i) {
    sixty_four["p" + std::to_string(i)] = i;
    uses += ", :p" + std::to_string(i);
  }
  EXPECT_TRUE(prepare_sql_statement(uses, sixty_four, PlaceholderStyle::numbered_at));
}

// The test shows the limit counts characters and not bytes. 19,999 emoji take 79,996 bytes, and
// one more "x" makes 20,000 characters, which is accepted. "xy" makes 20,001, which is refused,
// even though both texts are far over 20,000 bytes.
TEST(PrepareSqlStatement, CountsCharactersNotBytes) {
  // U+1F600 is four bytes and one character.
  std::string emoji_text;
  for (int i = 0; i < 19'999; ++i) emoji_text += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(prepare_sql_statement(emoji_text + "x", Json::object(), PlaceholderStyle::question_mark));
  auto over = prepare_sql_statement(emoji_text + "xy", Json::object(), PlaceholderStyle::question_mark);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "SQL statement is 20001 characters; the limit is 20000.");
}

}  // namespace
}  // namespace velloran
