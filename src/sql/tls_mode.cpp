/*
 * Reads the sslMode setting through one table that maps each accepted spelling to its mode for
 * PostgreSQL and for MySQL. read_tls_mode trims and lower-cases the text, finds the entry with
 * that name and returns the engine's mode; a name the engine does not take gives the same config
 * error as an unknown one. The list of modes in that error is derived from the same table, so a
 * new spelling or mapping changes the message too.
 */
#include "sql/tls_mode.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// The order in which the error message lists the modes.
constexpr TlsMode kAllModes[] = {TlsMode::disable, TlsMode::allow,     TlsMode::prefer,
                                 TlsMode::require, TlsMode::verify_ca, TlsMode::verify_full};

// Each name and the mode it reads as for each engine; nothing where the
// engine does not take that name.
struct TlsModeName {
  std::string_view name;
  std::optional<TlsMode> postgres;
  std::optional<TlsMode> mysql;
};

// MySQL has no mode that tries a plain connection before TLS: "allow" reads
// as prefer there.
constexpr TlsModeName kNames[] = {
    {"off", TlsMode::disable, TlsMode::disable},
    {"disable", TlsMode::disable, TlsMode::disable},
    {"disabled", TlsMode::disable, TlsMode::disable},
    {"allow", TlsMode::allow, TlsMode::prefer},
    {"prefer", TlsMode::prefer, TlsMode::prefer},
    {"preferred", std::nullopt, TlsMode::prefer},
    {"require", TlsMode::require, TlsMode::require},
    {"required", TlsMode::require, TlsMode::require},
    {"verify-ca", TlsMode::verify_ca, TlsMode::verify_ca},
    {"verify_ca", TlsMode::verify_ca, TlsMode::verify_ca},
    {"verify-full", TlsMode::verify_full, TlsMode::verify_full},
    {"verify_full", TlsMode::verify_full, TlsMode::verify_full},
    {"verify-identity", std::nullopt, TlsMode::verify_full},
};

std::optional<TlsMode> reads_as(const TlsModeName& n, TlsModeEngine engine) {
  return engine == TlsModeEngine::postgres ? n.postgres : n.mysql;
}

// "disable, prefer, ... or verify-full": the engine's modes by their own names.
std::string engine_modes(TlsModeEngine engine) {
  std::vector<std::string_view> names;
  for (TlsMode mode : kAllModes) {
    for (const TlsModeName& n : kNames) {
      // A mode is listed once, by its canonical name, when any spelling maps to it for this
      // engine; no MySQL entry yields allow, so MySQL lists five modes and PostgreSQL six.
      if (reads_as(n, engine) == mode) {
        names.push_back(tls_mode_name(mode));
        break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Commas between names and "or" before the last, e.g. for MySQL: disable, prefer, require,
    // verify-ca or verify-full.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::expected<TlsMode, CommandError> read_tls_mode(std::string_view text, TlsModeEngine engine) {
  const std::string name = to_lower_ascii(trim_white_space(text));
  for (const TlsModeName& n : kNames) {
    if (n.name != name) continue;
    if (auto mode = reads_as(n, engine)) return *mode;
    // Names in the table are distinct, so a match that this engine does not take ends the search
    // and falls through to the error.
    break;
  }
  // The message quotes the trimmed, lower-cased name rather than the text as it was given.
  return std::unexpected(config_error(fmt::format("This SQL connection declares the sslMode \"{}\": expected {}.",
                                                  quoted_value(name), engine_modes(engine))));
}

std::string_view tls_mode_name(TlsMode mode) {
  switch (mode) {
    case TlsMode::disable: return "disable";
    case TlsMode::allow: return "allow";
    case TlsMode::prefer: return "prefer";
    case TlsMode::require: return "require";
    case TlsMode::verify_ca: return "verify-ca";
    case TlsMode::verify_full: break;
  }
  return "verify-full";
}

}  // namespace velloran
