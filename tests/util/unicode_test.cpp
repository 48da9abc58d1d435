/*
 * Tests the text helpers: White_Space trimming, full and ASCII-only case mapping, replace_all,
 * code-point counting and cutting, lossy UTF-8 decoding by maximal invalid subparts, a streaming
 * UTF-8 decoder that keeps characters split across pieces whole, and padded base64.
 */
#include <gtest/gtest.h>

#include <vector>

#include "util/base64.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Unicode, TrimsWhiteSpaceByProperty) {
  EXPECT_EQ(trim_white_space("\u3000\t a b\u00a0\r\n\u2029"), "a b");
  EXPECT_EQ(trim_white_space_end("  x  \r\n"), "  x");
  EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(Unicode, CaseMappingIsFull) {
  // Full mapping can change length: ß becomes SS, and İ lowers to i plus a combining dot.
  // to_lower_ascii leaves É untouched.
  EXPECT_EQ(to_upper_full("straße"), "STRASSE");
  EXPECT_EQ(to_lower_full("ÀÉ İ"), "àé i\u0307");
  EXPECT_EQ(to_lower_ascii("PostgreS É"), "postgres É");
}

TEST(Text, ReplaceAllLeavesTheReplacementsAlone) {
  struct Case {
    std::string text, from, to, expected;
  };
  // "aaa" with "aa" gives "ba" because scanning resumes after each replacement and never rescans
  // inserted text. An empty pattern leaves the text unchanged.
  for (const Case& c : std::vector<Case>{{"{r}.{r}", "{r}", "{r}{r}", "{r}{r}.{r}{r}"},
                                         {"aaa", "aa", "b", "ba"},
                                         {"abc", "", "x", "abc"},
                                         {"abc", "abc", "", ""}}) {
    std::string text = c.text;
    replace_all(text, c.from, c.to);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.from;
  }
}

TEST(Unicode, CountsAndCutsByCodePoints) {
  const std::string s = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(count_code_points(s), 4u);
  // The emoji takes a surrogate pair in UTF-16, so the length is 1 + 1 + 1 + 2 = 5.
  EXPECT_EQ(utf16_length(s), 5u);
  EXPECT_EQ(first_code_points(s, 3), "aé€");
  EXPECT_EQ(first_code_points(s, 9), s);
  // The euro sign takes bytes 3 to 5, so offset 5 floors back to 3, while 6 is already the start
  // of the emoji.
  EXPECT_EQ(floor_char_boundary(s, 5), 3u);  // inside the euro sign
  EXPECT_EQ(floor_char_boundary(s, 6), 6u);
  EXPECT_EQ(floor_char_boundary(s, 99), s.size());
}

TEST(Unicode, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  // clang-format off
  for (const Case& c : {Case{"ok", "ok"}, Case{"a\xff" "b", "a" + kFffd + "b"},
                        Case{"\xE2\x82", kFffd},                       // truncated sequence: one replacement
                        Case{"\xE2\x82" "A", kFffd + "A"},
                        Case{"\xED\xA0\x80", kFffd + kFffd + kFffd},   // a surrogate is three invalid bytes
                        Case{"\xC0\xAF", kFffd + kFffd},               // overlong
                        Case{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}}) {
    // clang-format on
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Text is valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Unicode, StreamDecodingKeepsCharactersSplitBetweenPiecesWhole) {
  const std::string text = "日本😀é";
  // Every way of cutting the text into three pieces decodes to the text.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    for (std::size_t j = i; j <= text.size(); ++j) {
      Utf8StreamDecoder d;
      std::string out = d.feed(text.substr(0, i));
      out += d.feed(text.substr(i, j - i));
      out += d.feed(text.substr(j));
      out += d.finish();
      EXPECT_EQ(out, text) << i << "," << j;
    }
  }
  Utf8StreamDecoder bad;
  // The two held lead bytes prove invalid once 'Z' arrives and yield one replacement. The final
  // lone byte is still incomplete, so finish emits a replacement for it.
  std::string out = bad.feed("a\xF0\x9F");
  out += bad.feed("Z\xE2");
  out += bad.finish();
  EXPECT_EQ(out, "a" + kFffd + "Z" + kFffd);  // really invalid, and cut off at the end
}

TEST(Base64, RoundTripsWithPadding) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff", 2)}) {
    EXPECT_EQ(decode_base64_strict(encode_base64(s)), s);
  }
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  // Unpadded input is refused, and so is padding in the middle of the text.
  EXPECT_EQ(decode_base64_strict("Zm8"), std::nullopt);
  EXPECT_EQ(decode_base64_strict("Z=8="), std::nullopt);
}

}  // namespace
}  // namespace velloran
