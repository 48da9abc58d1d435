// The scripted result that the SQL Server benchmarks read from the TDS peer:
// `rows` rows of 8 columns (int, two nvarchar, float, bit, datetime2,
// nvarchar, bigint), the same shape as the other engines' benchmark table.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "support/tds_peer.hpp"

namespace velloran::testing::tds {

// The token stream of the result as an sp_executesql call answers it.
std::shared_ptr<const std::string> bench_result(std::size_t rows);

// A peer script that answers every SQL batch or RPC with bench_result(rows)
// (made once), over TLS with the test authority's certificate.
Script bench_script(std::size_t rows);

}  // namespace velloran::testing::tds
