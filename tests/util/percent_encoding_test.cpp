/*
 * Tests percent_encode over an encode set, with existing escapes either kept or encoded again, and
 * percent_decode under lenient, form (plus as space) and strict rules.
 */
#include "util/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velloran {
namespace {

TEST(PercentEncoding, EncodesTheSetAndKeepsOrEncodesEscapes) {
  struct Case {
    std::string text, keeping_escapes, encoding_escapes;
  };
  // "a%2fb" shows the difference between the two modes: keeping leaves a valid escape alone, while
  // the default turns its '%' into %25. Broken escapes such as "%zz" and "%4" get their '%'
  // encoded in both modes.
  const std::vector<Case> cases = {
      {"a b", "a%20b", "a%20b"},
      {"a%2fb", "a%2fb", "a%252fb"},
      {"100%", "100%25", "100%25"},
      {"\u00e9", "%C3%A9", "%C3%A9"},
      {"%zz%4", "%25zz%254", "%25zz%254"},
      {"A-z.0_~", "A-z.0_~", "A-z.0_~"},
      {"a+b&c=d", "a%2Bb%26c%3Dd", "a%2Bb%26c%3Dd"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF", "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.text, kNotUnreservedSet, ExistingEscapes::keep), c.keeping_escapes) << c.text;
    EXPECT_EQ(percent_encode(c.text, kNotUnreservedSet), c.encoding_escapes) << c.text;
  }
  // Outside the set a "%" stays whatever follows it.
  EXPECT_EQ(percent_encode("50% a", PercentEncodeSet().with(" ")), "50%%20a");
}

TEST(PercentEncoding, DecodesByTheCallersRule) {
  struct Case {
    std::string text, lenient, form;
    std::optional<std::string> strict;
  };
  // Only the form rule turns '+' into a space, and an escaped %2B decodes to a plus under every
  // rule. Malformed escapes are copied as they are by the lenient and form rules, and refused by
  // strict.
  const std::vector<Case> cases = {
      {"a%20b", "a b", "a b", "a b"},
      {"a+b%2B", "a+b+", "a b+", "a+b+"},
      {"%e9%C3%a9", "\xE9\xC3\xA9", "\xE9\xC3\xA9", "\xE9\xC3\xA9"},
      {"a%00b", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"100%", "100%", "100%", std::nullopt},
      {"%4", "%4", "%4", std::nullopt},
      {"%+1", "%+1", "% 1", std::nullopt},
      {"%zz%41", "%zzA", "%zzA", std::nullopt},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.lenient);
    EXPECT_EQ(percent_decode(c.text, PlusSign::space), c.form);
    // The strict rule returns nullopt for the whole text on any malformed escape, rather than for
    // the bad part alone.
    EXPECT_EQ(percent_decode(c.text, {.malformed = MalformedEscape::refuse}), c.strict);
  }
}

}  // namespace
}  // namespace velloran
