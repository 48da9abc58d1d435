#include "sql/mysql/mysql_plugin_abi.hpp"

#include <cstdio>

namespace velloran {

void set_mysql_client_error(MYSQL* m, unsigned error, const char* text) {
  m->net.last_errno = error;
  std::snprintf(m->net.last_error, sizeof m->net.last_error, "%s", text);
  std::snprintf(m->net.sqlstate, sizeof m->net.sqlstate, "%s", "HY000");
}

}  // namespace velloran
