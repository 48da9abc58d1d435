// The SQL Server connection of one call, from the stored connection string
// or from the single settings. Every failure is a config error, raised
// before any network access.
#pragma once

#include <expected>

#include "commands/command_error.hpp"
#include "sql/mssql/tds_config.hpp"
#include "sql/settings.hpp"

namespace velloran {

inline constexpr std::uint16_t kMssqlDefaultPort = 1433;

std::expected<tds::TdsConfig, CommandError> mssql_connection_config(const SqlSettings& settings,
                                                                    const ConnectionSecrets& secrets);

}  // namespace velloran
