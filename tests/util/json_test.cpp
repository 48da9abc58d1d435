/*
 * Tests the JSON layer. parse_json keeps integer kinds, records repeated object members by JSON
 * Pointer, and refuses bad input with an error value instead of an exception. write_json sorts
 * members by byte order, while OrderedJson keeps insertion order. Each of the string writers,
 * append_json_string, json_string_length, write_string_members and JsonStringMembersWithLast, is
 * checked to give byte for byte what write_json gives for the same text.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

TEST(Json, KeepsIntegerKindsAndTheWholeUnsignedRange) {
  // The first number is the largest 64-bit unsigned value, so "u" has to be stored as unsigned to
  // keep it exactly.
  auto doc = parse_json(R"({"u":18446744073709551615,"i":-5,"f":1.0,"e":1e3})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->value["u"].is_number_unsigned());
  EXPECT_EQ(doc->value["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(doc->value["i"].is_number_integer());
  EXPECT_TRUE(doc->value["f"].is_number_float());
  EXPECT_TRUE(doc->value["e"].is_number_float());
  // Members sorted by key in byte order, written compactly.
  EXPECT_EQ(write_json(doc->value), R"({"e":1000.0,"f":1.0,"i":-5,"u":18446744073709551615})");
  // Byte order puts uppercase before lowercase and the two-byte é after every ASCII key, giving B,
  // a, b, é.
  EXPECT_EQ(write_json(Json{{"b", 1}, {"B", 2}, {"é", 3}, {"a", 4}}), R"({"B":2,"a":4,"b":1,"é":3})");
}

TEST(Json, TypedRepliesKeepTheirFieldOrder) {
  OrderedJson reply = OrderedJson::object();
  // to_ordered keeps the inner members in the sorted order they already had. The outer OrderedJson
  // keeps rows before count, the order they were inserted.
  reply["rows"] = to_ordered(Json{{"z", 1}, {"a", 2}});
  reply["count"] = 1;
  EXPECT_EQ(write_json(reply), R"({"rows":{"a":2,"z":1},"count":1})");
}

TEST(Json, RecordsRepeatedMembersByPointerAndKeepsTheLast) {
  // Repeated keys sit at three depths: inside an object, inside an array element, and at the top.
  // The key x/y shows that '/' is escaped as ~1 in the recorded pointer.
  auto doc = parse_json(R"({"a":{"k":1,"k":2},"list":[{},{"x/y":0,"x/y":1}],"top":1,"top":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value["a"]["k"], 2);
  EXPECT_TRUE(doc->is_repeated("/a/k"));
  EXPECT_TRUE(doc->is_repeated("/list/1/x~1y"));
  EXPECT_TRUE(doc->is_repeated("/top"));
  // Only the repeated member itself is recorded, never its parent.
  EXPECT_FALSE(doc->is_repeated("/a"));
  // take_member moves one member out and rebases the recorded pointers to it: /a/k becomes /k. A
  // size of 1 shows that the /list and /top records are dropped.
  const ParsedJson a = take_member(std::move(*doc), "a");
  EXPECT_TRUE(a.is_repeated("/k"));
  EXPECT_EQ(a.repeated_members.size(), 1u);
}

TEST(Json, RefusesWhatIsNotJsonWithoutThrowing) {
  // The cases are: empty input, an unclosed object, a partial literal, a trailing comma, an
  // invalid byte in a string, two top-level values, a lone surrogate escape, and NaN.
  for (const char* bad : {"", "{", "tru", "{\"a\":1,}", "\"\xff\"", "[1] [2]", "\"\\ud800\"", "NaN"}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
  // Nesting one level past kJsonDepthLimit fails with this message, while exactly the limit
  // parses, which pins the boundary.
  std::string deep(kJsonDepthLimit + 1, '[');
  deep += std::string(kJsonDepthLimit + 1, ']');
  EXPECT_EQ(parse_json(deep).error(), "recursion limit exceeded");
  std::string ok(kJsonDepthLimit, '[');
  ok += std::string(kJsonDepthLimit, ']');
  EXPECT_TRUE(parse_json(ok));
}

TEST(Json, DescribesValuesLikeAJsonReader) {
  EXPECT_EQ(describe_json_value(Json(nullptr)), "null");
  EXPECT_EQ(describe_json_value(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_json_value(Json(-3)), "integer `-3`");
  EXPECT_EQ(describe_json_value(Json(2.5)), "floating point `2.5`");
  EXPECT_EQ(describe_json_value(Json("x")), "string \"x\"");
  EXPECT_EQ(describe_json_value(Json::array()), "list");
  EXPECT_EQ(describe_json_value(Json::object()), "object");
  // A long string is quoted cut, never whole.
  const std::string quoted = describe_json_value(Json(std::string(100000, 'a')));
  // The 100000-character string is cut to its first 256 characters, followed by an ellipsis inside
  // the closing quote.
  EXPECT_EQ(quoted, "string \"" + std::string(256, 'a') + "\u2026\"");
}

TEST(Json, AppendJsonStringWritesAsWriteJsonDoes) {
  // The cases cover empty text, characters that must be escaped, control bytes including NUL and
  // DEL, multibyte characters, invalid and truncated UTF-8, an escape-heavy line, and long runs of
  // each special character.
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("\0\x01\x1f\x7f\b\f\n\r\t", 9),
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad",
      "bad \xff\xfe and cut \xe4\xb8",
      R"(data: {"choices":[{"delta":{"content":"a \"quoted\" C:\\path"},"index":0}],"usage":null})",
      std::string(40, '"') + std::string(40, '\\') + std::string(40, '\n') + std::string(40, '\x01'),
  };
  for (const std::string& text : cases) {
    // out starts non-empty to show that the text is appended after existing content rather than
    // replacing it.
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + write_json(Json(text))) << ::testing::PrintToString(text);
  }
}

// The writers look at sixteen and then eight bytes at a time: every byte that
// needs care, at every place in and around a block, alone and beside others, in a value, in
// a payload's members and as the last member after a head written before.
TEST(Json, StringWritersAgreeWithWriteJsonAtEveryPlaceInAWord) {
  // The specials are: quote, backslash, control bytes, DEL, space, two- and three-byte characters,
  // an invalid byte, and a cut-off sequence.
  const std::string specials[] = {"\"",   "\\", std::string(1, '\0'), "\x01",         "\x1b", "\x1f",    "\n", "\t",
                                  "\x7f", " ",  "\xc3\xa9",           "\xe2\x80\xa8", "\xff", "\xe4\xb8"};
  // The absent member has no value, so lines writes only id and then line.
  const JsonStringMembersWithLast lines({{"id", "r1"}, {"absent", std::nullopt}}, "line");
  const JsonStringMembersWithLast alone({{"absent", std::nullopt}}, "only");
  for (const std::string& special : specials) {
    // With before running from 0 to 33, the special text starts at every offset of two 16-byte
    // blocks and one byte past them. The after lengths fall on both sides of 8 and 16.
    for (std::size_t before = 0; before <= 33; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 17, 31, 40}) {
        for (int copies = 1; copies <= 3; ++copies) {
          std::string built(before, 'a');
          for (int c = 0; c < copies; ++c) built += special;
          built += std::string(after, 'b');
          // In a buffer of exactly its size, where the sanitizer sees any
          // read past the end.
          const std::vector<char> exact(built.begin(), built.end());
          const std::string_view text(exact.data(), exact.size());
          const std::string expected = write_json(Json(built));
          std::string appended = "x";
          append_json_string(appended, text);
          ASSERT_EQ(appended, "x" + expected) << ::testing::PrintToString(built);
          // json_string_length and append_utf8 are only given valid UTF-8, so the invalid specials
          // are checked through append_json_string and write_string_members alone.
          if (is_valid_utf8(text)) {
            // The length includes the surrounding quotes, since it must equal the size of
            // write_json's output.
            ASSERT_EQ(json_string_length(text), expected.size()) << ::testing::PrintToString(built);
          }
          // A member whose value is nullopt is left out entirely rather than written as null.
          const std::string object = R"({"id":"r1","line":)" + expected + "}";
          ASSERT_EQ(write_string_members({{"id", "r1"}, {"absent", std::nullopt}, {"line", text}}), object)
              << ::testing::PrintToString(built);
          if (is_valid_utf8(text)) {
            std::string batch = "[earlier]";
            // Appending twice shows that each call adds one whole object after whatever the buffer
            // already holds.
            lines.append_utf8(batch, text);
            ASSERT_EQ(batch, "[earlier]" + object) << ::testing::PrintToString(built);
            lines.append_utf8(batch, text);
            ASSERT_EQ(batch, "[earlier]" + object + object) << ::testing::PrintToString(built);
            std::string only;
            alone.append_utf8(only, text);
            ASSERT_EQ(only, R"({"only":)" + expected + "}") << ::testing::PrintToString(built);
          }
        }
      }
    }
  }
}

// A last member's value is written in one pass up to a few kilobytes and
// measured first past that: both sides of the change, with escapes of each
// length at the end where the room runs out.
TEST(Json, LastMemberValuesOfEverySizeAroundTheOnePassLimit) {
  const JsonStringMembersWithLast lines({{"id", "r1"}}, "line");
  // The sizes lie around 4096. A quote at every seventh byte makes escaping grow the output: at
  // size 4096 there are 586 quotes, giving 4682 bytes between the quotes.
  for (std::size_t size : {4000, 4095, 4096, 4097, 5000, 70000}) {
    for (const std::string& tail :
         {std::string(), std::string("\""), std::string(1, '\x01'), std::string("\xc3\xa9")}) {
      std::string text(size, 'a');
      for (std::size_t i = 0; i < size; i += 7) text[i] = '"';
      text += tail;
      std::string batch = "[earlier]";
      lines.append_utf8(batch, text);
      // The expectation is built with OrderedJson so that id stays before line, as the writer
      // emits them.
      ASSERT_EQ(batch, "[earlier]" + write_json(OrderedJson{{"id", "r1"}, {"line", text}})) << size;
    }
  }
}

}  // namespace
}  // namespace velloran
