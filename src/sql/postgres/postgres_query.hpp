// One statement on PostgreSQL through libpq: one fresh connection, the
// session's time limit, the prepared statement with its values bound, and
// the rows read one at a time in binary format.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/engine.hpp"

namespace velloran {

// The failure's text for a statement that starts a COPY with the client
// (COPY ... TO STDOUT or FROM STDIN), or a server that answers with one.
inline constexpr const char* kPostgresCopyRefused =
    "the statement exchanges COPY data with the client (COPY TO STDOUT or COPY FROM STDIN), which this command "
    "does not do";

// The libpq connection keywords and values, in order.
using PgConnectOptions = std::vector<std::pair<std::string, std::string>>;

// From the stored connection string, or else from the single settings.
std::expected<PgConnectOptions, CommandError> postgres_connect_options(const SqlSettings& settings,
                                                                       const ConnectionSecrets& secrets);

EngineResult run_postgres_query(const EngineCall& call);

}  // namespace velloran
