#include "llm/line_splitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloran {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> split(const std::vector<std::string>& pieces, std::string* rest = nullptr) {
  LineSplitter s;
  std::vector<std::string> lines;
  for (const std::string& p : pieces) s.feed(p, [&](std::string_view l) { lines.emplace_back(l); });
  std::string r = s.finish();
  if (rest) *rest = r;
  return lines;
}

TEST(LineSplitter, CutsAtLineFeedsAcrossPieces) {
  std::string rest;
  EXPECT_THAT(split({"a\r\n\r\nb", "c\nd"}, &rest), ElementsAre("a\r", "\r", "bc"));
  EXPECT_EQ(rest, "d");
  EXPECT_THAT(split({"\n\n", "", "x"}, &rest), ElementsAre("", ""));
  EXPECT_EQ(rest, "x");
}

TEST(LineSplitter, KeepsCharactersSplitBetweenPiecesWhole) {
  // "é" (C3 A9), "😀" (F0 9F 98 80) and "中" (E4 B8 AD), each cut in two.
  std::string rest;
  EXPECT_THAT(split({"caf\xc3", "\xa9\n\xf0\x9f", "\x98", "\x80 \xe4\xb8", "\xad\n"}, &rest),
              ElementsAre("caf\xc3\xa9", "\xf0\x9f\x98\x80 \xe4\xb8\xad"));
  EXPECT_EQ(rest, "");
}

TEST(LineSplitter, ReplacesOnlyInvalidSequences) {
  std::string rest;
  // A stray continuation byte, and a sequence left incomplete at the end.
  EXPECT_THAT(split({"a\x80", "b\n\xe4\xb8"}, &rest), ElementsAre("a\xef\xbf\xbd"
                                                                  "b"));
  EXPECT_EQ(rest, "\xef\xbf\xbd");
}

TEST(LineSplitter, LongLineOverManyPieces) {
  LineSplitter s;
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) s.feed(std::string(100, 'x'), [&](std::string_view l) { lines.emplace_back(l); });
  s.feed("\nend", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 100'000u);
  EXPECT_EQ(s.finish(), "end");
}

TEST(LineSplitter, RefusesALineOverItsLimit) {
  auto fits = [](std::vector<std::string> pieces) {
    LineSplitter s(5);
    bool ok = true;
    for (const std::string& p : pieces) ok = ok && s.feed(p, [](std::string_view) {});
    return ok;
  };
  EXPECT_TRUE(fits({"12345\n", "12", "345", "\nab"}));
  EXPECT_FALSE(fits({"123456"}));         // pending, no line feed yet
  EXPECT_FALSE(fits({"123", "456\nx"}));  // complete within one piece
}

TEST(LineSplitter, ABoundDropsLongerLinesWhole) {
  LineSplitter s(10, OverlongLine::dropped);
  std::vector<std::string> lines;
  auto keep = [&](std::string_view l) { lines.emplace_back(l); };
  s.feed("0123456789\n0123456789a\nshort\n0123456", keep);  // one too long within a piece
  s.feed("789abcdef", keep);                                // one too long across pieces
  s.feed("0123\nafter\n", keep);
  EXPECT_THAT(lines, ElementsAre("0123456789", "short", "after"));
  s.feed("01234567890123", keep);
  EXPECT_EQ(s.finish(), "");  // an overlong rest is dropped too
}

}  // namespace
}  // namespace velloran
