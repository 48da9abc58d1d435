// ADO.NET connection strings for SQL Server: "key=value;key=value".
//
// Keys are case-insensitive and blanks inside them do not count ("User Id"
// and "userid" are one key); a later key replaces an earlier one. A value
// may be quoted with "..." or '...', a doubled quote standing for itself;
// an unquoted value runs to the next ";" and is trimmed. "==" in a key is a
// literal "=". Unknown keys are refused, so that a misspelt security
// setting never passes silently.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sql/mssql/tds_config.hpp"

namespace velloran::tds {

// The configuration, or why the text was refused (the reason never quotes a
// value, so it cannot carry a password).
std::expected<TdsConfig, std::string> parse_connection_string(std::string_view text);

}  // namespace velloran::tds
