// Text forms of decimals, dates and times that every engine's rows share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// A decimal D x 10^-scale as text, given the sign and the decimal digits of
// |D| (leading zeros allowed). Small values switch to "1.0E-7" form, large
// ones to "1e+16" form; zero is "0".
std::string decimal_text(bool negative, std::string_view digits, std::int64_t scale);

// A decimal written as text (MySQL's DECIMAL): "-12.50" is D -1250, scale 2.
// Nothing when the text is no plain decimal number.
std::optional<std::string> decimal_text_from_plain(std::string_view text);

// A civil date; years as 4 digits, with a sign outside 0..9999.
struct CivilDate {
  std::int64_t year = 0;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};
CivilDate civil_from_days(std::int64_t days_since_1970);
std::int64_t days_from_civil(const CivilDate& date);
bool is_valid_civil_date(std::int64_t year, unsigned month, unsigned day);
// The year range the date types can hold (as the proleptic Gregorian
// calendar types of common date libraries): about 262,000 years either side.
bool civil_year_in_range(std::int64_t year);

std::string format_date(const CivilDate& date);
// "HH:MM:SS" and the fraction: none, 3, 6 or 9 digits, the fewest that keep
// the value.
std::string format_time_of_day(std::uint32_t hour, std::uint32_t minute, std::uint32_t second, std::uint32_t nanos);
// Date, "T", time of day; `utc_offset` adds "+00:00" (an instant).
std::string format_date_time(const CivilDate& date, std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                             std::uint32_t nanos, bool utc_offset);

// Splits microseconds since 1970-01-01 (UTC) into a date-time text; nothing
// when the value is outside the date range.
std::optional<std::string> format_unix_micros(std::int64_t micros, bool utc_offset);

}  // namespace velloran
