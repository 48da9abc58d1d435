// The TLS mode of a PostgreSQL or MySQL connection: the "sslMode" setting
// (and MySQL's connection URL) read by one table of names for both engines.
#pragma once

#include <expected>
#include <string_view>

#include "commands/command_error.hpp"

namespace velloran {

enum class TlsMode { disable, allow, prefer, require, verify_ca, verify_full };

// Whose names are read: each engine takes the names of the modes it has.
enum class TlsModeEngine { postgres, mysql };

// The mode that the text names (white space trimmed, ASCII letters in any
// case), or the config error that lists the engine's modes.
std::expected<TlsMode, CommandError> read_tls_mode(std::string_view text, TlsModeEngine engine);

// The mode's own name, as libpq spells it: "disable", ..., "verify-full".
std::string_view tls_mode_name(TlsMode mode);

}  // namespace velloran
