/*
 * Checks the text forms of decimals, times and dates. Decimals come from a sign, a digit string
 * and a scale, or from plain decimal text. Times come from clock fields or Unix microseconds, and
 * dates from civil year, month and day. Each expectation is a literal string, so a change to any
 * notation rule shows up here as a mismatch.
 */
#include "sql/value_text.hpp"

#include <gtest/gtest.h>

namespace velloran {
namespace {

// Each case reads the value as digits × 10^-scale. Across these cases, plain notation holds while
// the adjusted exponent (significant digits − 1 − scale) is at least -6. Below that the text uses
// "E". For example, "10" at scale 8 gives 1 − 8 = -7, which is written as 1.0E-7.
TEST(DecimalText, FollowsTheNotationRules) {
  struct Case {
    bool negative;
    std::string digits;
    std::int64_t scale;
    std::string text;
  };
  // Leading zeros do not count as significant digits: "00123" at scale 8 gives 2 − 8 = -6, which
  // stays plain. Zero, even with the negative flag or no digits, is "0". A negative scale of 16
  // switches to "1e+16", while 15 stays plain.
  const std::vector<Case> cases = {
      {false, "125000", 4, "12.5000"},  // PostgreSQL 12.50
      {false, "12", 0, "12"},           // PostgreSQL 12.0
      {false, "1", -4, "10000"},        // PostgreSQL 10000
      {false, "5000", 4, "0.5000"},    {false, "1000", 8, "0.00001000"},  {false, "10", 8, "1.0E-7"},
      {false, "1", 9, "1E-9"},         {false, "1", -16, "1e+16"},        {false, "1", -15, "1000000000000000"},
      {true, "1250", 2, "-12.50"},     {false, "0000", 4, "0"},           {true, "", 0, "0"},
      {false, "123", 3, "0.123"},      {false, "00123", 8, "0.00000123"}, {true, "12", 9, "-1.2E-8"},
  };
  for (const Case& c : cases) {
    // Streams the digits and scale so that a failure names the case that broke.
    EXPECT_EQ(decimal_text(c.negative, c.digits, c.scale), c.text) << c.digits << " scale " << c.scale;
  }
}

TEST(DecimalText, ReadsPlainDecimalText) {
  EXPECT_EQ(decimal_text_from_plain("12.50"), "12.50");
  EXPECT_EQ(decimal_text_from_plain("-0.05"), "-0.05");
  EXPECT_EQ(decimal_text_from_plain("0.00"), "0");
  // "0.0000000100" is digits "100" at scale 10, so the adjusted exponent is 2 − 10 = -8 and the
  // text is exponential, with the trailing zeros kept.
  EXPECT_EQ(decimal_text_from_plain("0.0000000100"), "1.00E-8");
  EXPECT_EQ(decimal_text_from_plain("42"), "42");
  // Input that already uses an exponent, and empty input, are rejected rather than parsed.
  EXPECT_EQ(decimal_text_from_plain("1e5"), std::nullopt);
  EXPECT_EQ(decimal_text_from_plain(""), std::nullopt);
}

// Fractions are cut to the shortest of 3, 6 or 9 digits that still holds the exact nanoseconds.
TEST(TimeText, WritesTheShortestExactFraction) {
  EXPECT_EQ(format_time_of_day(12, 0, 0, 0), "12:00:00");
  EXPECT_EQ(format_time_of_day(12, 0, 0, 500'000'000), "12:00:00.500");
  EXPECT_EQ(format_time_of_day(12, 0, 0, 1'000), "12:00:00.000001");
  EXPECT_EQ(format_time_of_day(23, 59, 59, 1), "23:59:59.000000001");
  EXPECT_EQ(format_unix_micros(1'714'557'600'000'000, true), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(format_unix_micros(1'714'557'600'250'000, false), "2024-05-01T10:00:00.250");
  // Minus one microsecond falls into the previous second, so the fraction counts up from there and
  // is not negative.
  EXPECT_EQ(format_unix_micros(-1, false), "1969-12-31T23:59:59.999999");
  // Years outside 0 to 9999 are written with an explicit sign: four digits when negative, and more
  // digits when needed.
  EXPECT_EQ(format_date(CivilDate{-44, 3, 15}), "-0044-03-15");
  EXPECT_EQ(format_date(CivilDate{12345, 1, 2}), "+12345-01-02");
  EXPECT_EQ(civil_from_days(days_from_civil(CivilDate{2000, 2, 29})).day, 29u);
  EXPECT_FALSE(is_valid_civil_date(2023, 2, 29));
  EXPECT_FALSE(is_valid_civil_date(2024, 0, 0));
}

}  // namespace
}  // namespace velloran
