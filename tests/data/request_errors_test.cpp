#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/request_errors.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

using http::FailureKind;

struct RequestCase {
  http::Failure failure;
  ErrorKind kind;
};

TEST(ClassifyRequestError, VerdictsThenKeywords) {
  const std::vector<RequestCase> cases = {
      // The client's verdict decides time-outs; no keyword is needed.
      {{FailureKind::timed_out, "Operation took too long", {}}, ErrorKind::timeout},
      // The client's finer verdicts do not matter: the keywords decide.
      {{FailureKind::connect, "Could not resolve host: x.invalid", {}}, ErrorKind::dns},
      {{FailureKind::resolve, "connect error", {"SSL certificate problem"}}, ErrorKind::tls},
      {{FailureKind::tls, "Failed to connect to 127.0.0.1 port 1", {}}, ErrorKind::connect},
      // The SQL-only word does not count here.
      {{FailureKind::resolve, "failed to lookup", {}}, ErrorKind::connect},
      // Not a connection failure: the name-resolution words mean nothing.
      {{FailureKind::other, "dns something", {}}, ErrorKind::unknown},
      {{FailureKind::other, "dns something", {"request aborted"}}, ErrorKind::aborted},
      {{FailureKind::cancelled, "the request was cancelled", {}}, ErrorKind::aborted},
      // Words that suggest a time-out do not make one without the verdict.
      {{FailureKind::other, "timed out", {}}, ErrorKind::unknown},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(classify_request_error(c.failure).kind, c.kind) << c.failure.text;
  }
}

TEST(ClassifyRequestError, MessageNamesKindAndTopLevelText) {
  const CommandError e = classify_request_error({FailureKind::connect, "Handshake Broke", {"certificate"}});
  EXPECT_EQ(e, (CommandError{ErrorKind::tls, "Request failed (tls): Handshake Broke"}));
}

}  // namespace
}  // namespace velloran
