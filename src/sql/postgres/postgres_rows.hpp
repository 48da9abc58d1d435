// PostgreSQL rows (binary result format) as JSON objects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/row_writer.hpp"

namespace velloran {

struct PgColumn {
  std::string name;
  std::uint32_t oid = 0;
  std::string type_name;  // "INT4", "TEXT", "INT4[]", or a catalog name such as "citext"
};

// One value of a row as libpq hands it over in binary format.
struct PgField {
  std::string_view bytes;
  bool null = false;
};

// The upper-case name of a built-in type, or nothing for a type the
// catalog must name.
std::optional<std::string_view> postgres_builtin_type_name(std::uint32_t oid);

// The row object's JSON text (the writer knows the columns' names).
std::string postgres_row_to_json(RowWriter& writer, std::span<const PgColumn> columns, std::span<const PgField> fields);

// One value; null for a NULL, for a type outside the decoded ones, and for
// a value that does not decode (NUMERIC NaN, an infinite timestamp).
void postgres_value_to_json(const PgColumn& column, PgField field, JsonCell& out);

}  // namespace velloran
