/*
 * Checks how classify_sql_error and classify_request_error sort a failure into an ErrorKind from
 * keywords in its text and its chain of causes, and how each builds its message. For SQL, whether
 * the connection was already made decides which words count. For requests, the HTTP client's
 * verdict settles time-outs and cancellation and gates the connection words. The file also carries
 * the redaction checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/command_errors.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

// One SQL case: whether the failure came after connecting, the failure text with its causes, and
// the kind expected.
struct SqlCase {
  bool after_connect;
  FailureChain failure;
  ErrorKind kind;
};

TEST(ClassifySqlError, KeywordsByPhase) {
  // Matching ignores case, as "Timeout", "Certificate" and "ABORTED" show, and it looks at the
  // causes as well as the top-level text.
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

TEST(ClassifySqlError, MessageQuotesOnlyTheFailureItself) {
  // Only the top-level text appears in the message, after the action's wording and the kind in
  // parentheses. The causes can help choose the kind but are not quoted.
  const CommandError e = classify_sql_error(false, {"Connection Refused", {"os error 111", "deeper"}},
                                            kActionConnectSqlServer);
  EXPECT_EQ(e, (CommandError{ErrorKind::connect, "Could not connect to SQL Server (connect): Connection Refused"}));
}

using http::FailureKind;

// One request case: the client's failure, with its verdict, text and causes, and the kind
// expected.
struct RequestCase {
  http::Failure failure;
  ErrorKind kind;
};

TEST(ClassifyRequestError, VerdictsThenKeywords) {
  // The verdict comes first: timed_out gives timeout and cancelled gives aborted. The connect,
  // resolve and tls verdicts all count as a connection failure, and the dns, tls and connect words
  // then pick the kind, falling back to connect.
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
  // The connect verdict plus "certificate" in a cause yields tls, yet the message quotes only the
  // top-level text.
  const CommandError e = classify_request_error({FailureKind::connect, "Handshake Broke", {"certificate"}});
  EXPECT_EQ(e, (CommandError{ErrorKind::tls, "Request failed (tls): Handshake Broke"}));
}

// Same byte threshold as the redaction tests: 8 bytes are redacted and 7 are not, and the two-byte
// characters show that bytes, not characters, are counted.
TEST(RedactSecrets, LengthThresholdCountsBytes) {
  const std::vector<std::string> eight = {"12345678"};
  const std::vector<std::string> seven = {"1234567"};
  EXPECT_EQ(redact_secrets("a12345678b", eight), "a[redacted]b");
  EXPECT_EQ(redact_secrets("1234567 1234567 1234567", seven), "1234567 1234567 1234567");
  // Four two-byte characters are 8 bytes; three are 6.
  const std::vector<std::string> four = {"\u00e9\u00e9\u00e9\u00e9"};
  const std::vector<std::string> three = {"\u00e9\u00e9\u00e9"};
  EXPECT_EQ(redact_secrets("x\u00e9\u00e9\u00e9\u00e9x", four), "x[redacted]x");
  EXPECT_EQ(redact_secrets("x\u00e9\u00e9\u00e9x", three), "x\u00e9\u00e9\u00e9x");
}

TEST(RedactSecrets, EveryOccurrenceLeftToRightWithoutOverlap) {
  const std::vector<std::string> s = {"abcdefgh"};
  EXPECT_EQ(redact_secrets("abcdefgh-x-abcdefgh-y-abcdefgh", s), "[redacted]-x-[redacted]-y-[redacted]");
  const std::vector<std::string> repeat = {"aaaaaaaa"};
  // Scanning resumes after each match, so 19 bytes of a give two markers and 3 leftover bytes.
  EXPECT_EQ(redact_secrets("aaaaaaaaaaaaaaaaaaa", repeat), "[redacted][redacted]aaa");
  EXPECT_EQ(redact_secrets("nothing here", {}), "nothing here");
}

TEST(RedactSecrets, ListOrderDecidesOverlappingValues) {
  const std::string shorter = "token-12";
  const std::string longer = "token-12345";
  const std::vector<std::string> shorter_first = {shorter, longer};
  const std::vector<std::string> longer_first = {longer, shorter};
  // An earlier value in the list can split a later one that contains it, leaving part of the
  // longer value visible.
  EXPECT_EQ(redact_secrets("<token-12345>", shorter_first), "<[redacted]345>");
  EXPECT_EQ(redact_secrets("<token-12345>", longer_first), "<[redacted]>");
}

TEST(RedactSecrets, CutAfterRedactingHidesASecretAcrossTheCut) {
  const std::vector<std::string> s = {"fake-secret-1", "abcdefgh"};
  const std::string text = "<fake-secret-1>abcdefgh.";  // the secret at bytes 1 to 13
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""},
      {1, "<"},
      {2, "<[redacted]"},  // the cut inside the secret keeps its marker, not its first byte
      {13, "<[redacted]"},
      {14, "<[redacted]"},
      {15, "<[redacted]>"},
      {18, "<[redacted]>[redacted]"},
      {24, "<[redacted]>[redacted]."},
      {99, "<[redacted]>[redacted]."},
  };
  // Byte 2 lies inside the 13-byte secret that starts at byte 1, yet the result keeps the marker
  // rather than a stray byte of the secret.
  for (const auto& [cut, kept] : cases) EXPECT_EQ(redact_secrets_and_cut(text, cut, s), kept) << cut;
}

TEST(RedactSecretsInJson, ValuesAtAnyDepthNeverNames) {
  const std::vector<std::string> s = {"sekrit-value"};
  // Object names stay as they are. Only string values are redacted, however deeply they sit in
  // arrays and objects, and numbers, booleans and null pass through.
  Json v = Json::parse(R"({"sekrit-value":"sekrit-value","list":[1,true,null,"x sekrit-value",{"k":["sekrit-value"]}]})");
  redact_secrets_in_json(v, s);
  EXPECT_EQ(v, Json::parse(R"({"sekrit-value":"[redacted]","list":[1,true,null,"x [redacted]",{"k":["[redacted]"]}]})"));
}

}  // namespace
}  // namespace velloran
