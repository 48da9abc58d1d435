/*
 * Turns decimal digits with a scale, and microsecond counts since 1970, into the text forms the
 * header describes. decimal_text_from_plain parses plain decimal text and hands the result to
 * decimal_text. format_unix_micros passes a count through civil_from_days, the year range check
 * and format_date_time, which joins format_date and format_time_of_day. Dates follow the Gregorian
 * leap rule at every year, with the year as a signed 64-bit number.
 */
#include "sql/value_text.hpp"

#include <fmt/format.h>

namespace velloran {

std::string decimal_text(bool negative, std::string_view digits, std::int64_t scale) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty()) return "0";
  const auto n = static_cast<std::int64_t>(digits.size());
  std::string out;
  out.reserve(digits.size() + 8);
  if (negative) out.push_back('-');
  // Scientific form starts when more than five zeros would follow the point before the first
  // digit. Digits "12" with scale 9 give 9-2=7 > 5 and exponent 2-1-9 = -8, so "1.2E-8". Digits
  // "1" with scale 6 give 5, which is not above 5, so they fall through to "0.000001".
  if (scale > 0 && scale - n > 5) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.append(fmt::format("E{}", n - 1 - scale));
  } else if (scale < 0 && -scale > 15) {
    out.append(digits);
    out.append(fmt::format("e+{}", -scale));
  } else if (scale <= 0) {
    out.append(digits);
    out.append(static_cast<std::size_t>(-scale), '0');
  } else if (n <= scale) {
    out.append("0.");
    out.append(static_cast<std::size_t>(scale - n), '0');
    out.append(digits);
  } else {
    // Otherwise the point splits the digits: "123" with scale 2 gives whole 1 and "1.23".
    const auto whole = static_cast<std::size_t>(n - scale);
    out.append(digits.substr(0, whole));
    out.push_back('.');
    out.append(digits.substr(whole));
  }
  return out;
}

std::optional<std::string> decimal_text_from_plain(std::string_view text) {
  bool negative = false;
  // Only one leading sign is taken, and "+" parses like no sign. A sign alone leaves no digits, so
  // it gives nothing.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(text.size());
  std::int64_t scale = 0;
  bool point = false;
  // One point is allowed anywhere, and each digit after it adds one to the scale. A second point,
  // a space or an exponent letter fails. "-12.50" gives digits "1250", scale 2 and text "-12.50"
  // with its trailing zero kept. ".5" gives "0.5" and "5." gives "5".
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++scale;
    } else {
      return std::nullopt;
    }
  }
  // "." and the empty string carry no digit and are refused rather than read as zero.
  if (digits.empty()) return std::nullopt;
  return decimal_text(negative, digits, scale);
}

// Civil-calendar conversions after Howard Hinnant's public-domain
// algorithms ("chrono-Compatible Low-Level Date Algorithms").
CivilDate civil_from_days(std::int64_t z) {
  // Years are counted from March so that February, with its leap day, comes last. Eras are
  // 400-year blocks, and the negative branch makes the division round down for counts before era
  // zero.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March (0..11) and maps back to 3..12 and then 1..2. January and February
  // belong to the next calendar year, hence y + 1 on the return.
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

std::int64_t days_from_civil(const CivilDate& date) {
  // In the inverse, January and February count as months 10 and 11 of the previous year, so the
  // leap day ends the March-based year.
  const std::int64_t y = date.month <= 2 ? date.year - 1 : date.year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
  const std::uint64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_valid_civil_date(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // C++ keeps the sign of a negative remainder, but it is still zero for multiples, so -4 and -400
  // are leap years and -100 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

bool civil_year_in_range(std::int64_t year) { return year >= -262'144 && year <= 262'143; }

std::string format_date(const CivilDate& date) {
  // Years 0..9999 pad to four digits with no sign. Later years print unpadded after "+", and
  // earlier ones print "-" and at least four digits: 12000 gives "+12000-01-01" and -44 gives
  // "-0044-03-15".
  if (date.year >= 0 && date.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  if (date.year > 9999) return fmt::format("+{}-{:02}-{:02}", date.year, date.month, date.day);
  return fmt::format("-{:04}-{:02}-{:02}", -date.year, date.month, date.day);
}

std::string format_time_of_day(std::uint32_t hour, std::uint32_t minute, std::uint32_t second, std::uint32_t nanos) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
  if (nanos == 0) return out;
  // The fraction takes the fewest of 3, 6 or 9 digits that lose nothing: 500000000 ns gives
  // ".500", 1500 ns gives ".000001500", and 0 gives no fraction.
  if (nanos % 1'000'000 == 0) return out + fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return out + fmt::format(".{:06}", nanos / 1'000);
  return out + fmt::format(".{:09}", nanos);
}

std::string format_date_time(const CivilDate& date, std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                             std::uint32_t nanos, bool utc_offset) {
  std::string out = format_date(date);
  out.push_back('T');
  out.append(format_time_of_day(hour, minute, second, nanos));
  // The suffix is the fixed "+00:00"; no other offset is ever written.
  if (utc_offset) out.append("+00:00");
  return out;
}

std::optional<std::string> format_unix_micros(std::int64_t micros, bool utc_offset) {
  constexpr std::int64_t kPerDay = 86'400'000'000;
  // C++ division truncates toward zero, so a negative remainder moves into the previous day. -1
  // microsecond gives days -1 and rest 86399999999, printed as 1969-12-31T23:59:59.999999.
  std::int64_t days = micros / kPerDay;
  std::int64_t rest = micros % kPerDay;
  if (rest < 0) {
    rest += kPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // The year is checked only after conversion, and an out-of-range year gives nothing rather than
  // text.
  if (!civil_year_in_range(date.year)) return std::nullopt;
  const auto secs = static_cast<std::uint32_t>(rest / 1'000'000);
  // Microseconds become nanoseconds, so the fraction is a multiple of 1000 and never needs nine
  // digits.
  const auto nanos = static_cast<std::uint32_t>(rest % 1'000'000) * 1'000;
  return format_date_time(date, secs / 3600, secs / 60 % 60, secs % 60, nanos, utc_offset);
}

}  // namespace velloran
