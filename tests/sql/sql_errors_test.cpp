/*
 * Checks how classify_sql_error turns a failure text and its chain of causes into an error kind
 * and a message. The same words give different kinds depending on whether the connection was
 * already made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/sql_errors.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

// One table row: whether the failure came after connecting, the failure with its causes, and the
// kind expected.
struct SqlCase {
  bool after_connect;
  FailureChain failure;
  ErrorKind kind;
};

// The words are matched without regard to case, in the failure and in each cause. Name-resolution
// and TLS words count only before connecting, while time-out and abort words count after it too.
TEST(ClassifySqlError, KeywordsByPhase) {
  const std::vector<SqlCase> cases = {
      {false, {"connection timed out", {}}, ErrorKind::timeout},
      {true, {"statement Timeout", {}}, ErrorKind::timeout},
      {false, {"failed to lookup address information", {}}, ErrorKind::dns},
      {false, {"could not translate host", {"Name or service not known"}}, ErrorKind::dns},
      {false, {"SSL error", {}}, ErrorKind::tls},
      {false, {"server closed", {"bad Certificate"}}, ErrorKind::tls},
      {false, {"connection refused", {}}, ErrorKind::connect},
      // After connecting, name-resolution and TLS words mean nothing.
      {true, {"failed to lookup address information", {}}, ErrorKind::unknown},
      {true, {"SSL SYSCALL error", {}}, ErrorKind::unknown},
      {true, {"canceling statement due to user request", {}}, ErrorKind::aborted},
      {true, {"query ABORTED", {}}, ErrorKind::aborted},
      // A time-out word in a cause wins over a TLS word in the failure itself.
      {false, {"tls handshake failed", {"io", "timed out"}}, ErrorKind::timeout},
      // Unicode lower-casing: the Kelvin sign becomes "k".
      {false, {"HANDSHA\u212aE FAILED", {}}, ErrorKind::tls},
  };
  for (const SqlCase& c : cases) {
    const CommandError e = classify_sql_error(c.after_connect, c.failure, kActionRunStatement);
    EXPECT_EQ(e.kind, c.kind) << c.failure.text;
  }
}

// The message names the action and the kind, then quotes the failure text with its own capitals
// and leaves the causes out.
TEST(ClassifySqlError, MessageQuotesOnlyTheFailureItself) {
  const CommandError e = classify_sql_error(false, {"Connection Refused", {"os error 111", "deeper"}},
                                            kActionConnectSqlServer);
  EXPECT_EQ(e, (CommandError{ErrorKind::connect, "Could not connect to SQL Server (connect): Connection Refused"}));
}

}  // namespace
}  // namespace velloran
