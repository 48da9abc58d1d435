/*
 * Checks how redact_secrets replaces listed secret values with "[redacted]" in plain text, how
 * redact_secrets_and_cut redacts first and then trims to a byte count, and how
 * redact_secrets_in_json walks a parsed document. The cases fix the length rule in bytes, the
 * left-to-right scan without overlap, and the effect of list order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/redaction.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

// Length is counted in bytes, not characters: an 8-byte value is redacted, while a 7-byte one
// stays in place even when it appears three times.
TEST(RedactSecrets, LengthThresholdCountsBytes) {
  const std::vector<std::string> eight = {"12345678"};
  const std::vector<std::string> seven = {"1234567"};
  EXPECT_EQ(redact_secrets("a12345678b", eight), "a[redacted]b");
  EXPECT_EQ(redact_secrets("1234567 1234567 1234567", seven), "1234567 1234567 1234567");
  // Four two-byte characters are 8 bytes; three are 6.
  const std::vector<std::string> four = {"\u00e9\u00e9\u00e9\u00e9"};
  const std::vector<std::string> three = {"\u00e9\u00e9\u00e9"};
  EXPECT_EQ(redact_secrets("x\u00e9\u00e9\u00e9\u00e9x", four), "x[redacted]x");
  EXPECT_EQ(redact_secrets("x\u00e9\u00e9\u00e9x", three), "x\u00e9\u00e9\u00e9x");
}

TEST(RedactSecrets, EveryOccurrenceLeftToRightWithoutOverlap) {
  const std::vector<std::string> s = {"abcdefgh"};
  EXPECT_EQ(redact_secrets("abcdefgh-x-abcdefgh-y-abcdefgh", s), "[redacted]-x-[redacted]-y-[redacted]");
  const std::vector<std::string> repeat = {"aaaaaaaa"};
  // Nineteen bytes of a: matches at 0 and 8 use up 16 bytes, and the last 3 cannot form another
  // match, so they stay.
  EXPECT_EQ(redact_secrets("aaaaaaaaaaaaaaaaaaa", repeat), "[redacted][redacted]aaa");
  EXPECT_EQ(redact_secrets("nothing here", {}), "nothing here");
}

TEST(RedactSecrets, ListOrderDecidesOverlappingValues) {
  const std::string shorter = "token-12";
  const std::string longer = "token-12345";
  const std::vector<std::string> shorter_first = {shorter, longer};
  const std::vector<std::string> longer_first = {longer, shorter};
  // With the shorter value first, its marker breaks up the longer value, so "345" survives;
  // listing the longer one first hides it whole.
  EXPECT_EQ(redact_secrets("<token-12345>", shorter_first), "<[redacted]345>");
  EXPECT_EQ(redact_secrets("<token-12345>", longer_first), "<[redacted]>");
}

TEST(RedactSecrets, CutAfterRedactingHidesASecretAcrossTheCut) {
  const std::vector<std::string> s = {"fake-secret-1", "abcdefgh"};
  const std::string text = "<fake-secret-1>abcdefgh.";  // the secret at bytes 1 to 13
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""},
      {1, "<"},
      {2, "<[redacted]"},  // the cut inside the secret keeps its marker, not its first byte
      {13, "<[redacted]"},
      {14, "<[redacted]"},
      {15, "<[redacted]>"},
      {18, "<[redacted]>[redacted]"},
      {24, "<[redacted]>[redacted]."},
      {99, "<[redacted]>[redacted]."},
  };
  // The cut counts bytes of the original text. Any cut that lands inside a secret keeps the whole
  // marker, and a cut past the end, such as 99, keeps everything.
  for (const auto& [cut, kept] : cases) EXPECT_EQ(redact_secrets_and_cut(text, cut, s), kept) << cut;
}

TEST(RedactSecretsInJson, ValuesAtAnyDepthNeverNames) {
  const std::vector<std::string> s = {"sekrit-value"};
  Json v =
      Json::parse(R"({"sekrit-value":"sekrit-value","list":[1,true,null,"x sekrit-value",{"k":["sekrit-value"]}]})");
  redact_secrets_in_json(v, s);
  EXPECT_EQ(v,
            Json::parse(R"({"sekrit-value":"[redacted]","list":[1,true,null,"x [redacted]",{"k":["[redacted]"]}]})"));
}

}  // namespace
}  // namespace velloran
