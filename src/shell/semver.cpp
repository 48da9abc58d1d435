/*
 * Parses, prints and orders semantic versions of the form MAJOR.MINOR.PATCH, with optional
 * pre-release and build parts. `parse` first takes the build part after the first '+', then the
 * pre-release part after the first '-', and then requires exactly three numeric core parts.
 * `operator<=>` compares the core parts, then the pre-release parts, and ignores the build part.
 */
#include <charconv>

#include "shell/config.hpp"

namespace velloran {
namespace {

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Leading zeros are refused, so "0" parses but "01" does not. from_chars also fails past 64 bits,
// so "18446744073709551616" gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros, as the format asks.
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty identifiers fail here, so "1.2.3-", "1.2.3+" and "1.2.3-a..b" are all refused.
bool valid_identifier(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                           std::string_view::npos;
}

// Always yields at least one part: "" gives [""], and "a..b" gives ["a", "", "b"].
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (const std::string_view id : split(v.build, '.')) {
      if (!valid_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  // Only the first dash splits off the pre-release, so later dashes stay inside identifiers:
  // "1.2.3-rc-1.4" gives pre ["rc-1", "4"].
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const std::string_view id : split(text.substr(dash + 1), '.')) {
      // A numeric identifier with a leading zero, such as "01", fails through number().
      if (!valid_identifier(id) || (is_numeric(id) && !number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A release ranks above any of its pre-releases: for 1.0.0 against 1.0.0-alpha, true <=> false
  // gives greater.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const bool a_num = is_numeric(pre[i]);
    const bool b_num = is_numeric(other.pre[i]);
    if (a_num && b_num) {
      // Numeric identifiers compare by value, so "2" < "11". A numeric identifier ranks below an
      // alphanumeric one, and alphanumeric identifiers compare bytewise.
      if (auto c = *number(pre[i]) <=> *number(other.pre[i]); c != 0) return c;
    } else if (a_num != b_num) {
      return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pre[i] <=> other.pre[i]; c != 0) {
      return c;
    }
  }
  // When one list is a prefix of the other, the shorter ranks lower: 1.0.0-alpha < 1.0.0-alpha.1.
  return pre.size() <=> other.pre.size();
}

}  // namespace velloran
