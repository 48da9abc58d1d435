// Reaching the test servers that tools/dev/with-services.sh starts, and
// running statements through the command's own steps.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "sql/sql_query.hpp"

namespace velloran::testing {

struct TestServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;

  SqlSettings settings() const;  // host, port, database, user
  ConnectionSecrets secrets() const;  // the password
};

std::optional<TestServer> postgres_server();
std::optional<TestServer> mysql_server();
// The certificate of the authority that signed both servers' certificates.
std::string test_ca_file();

// A name no other test uses, for tables and types.
std::string unique_name(std::string_view prefix);

// A request of the given driver and statement; params a JSON object text.
SqlRequestDto sql_request(std::string driver, std::string statement, SqlSettings config,
                          std::string_view params = "{}");

// Runs statements that set a test up; fails the test when one fails.
void run_setup(const std::string& driver, const SqlSettings& config, const ConnectionSecrets& secrets,
               std::initializer_list<std::string> statements);

// The reply as the page receives it.
std::string reply_text(const SqlResult& result);

}  // namespace velloran::testing

#define VELLORAN_REQUIRE_SERVER(var, finder, what)                                                     \
  auto var##_found = (finder)();                                                                       \
  if (!var##_found) GTEST_SKIP() << what " test server not configured: run under tools/dev/with-services.sh"; \
  const ::velloran::testing::TestServer& var = *var##_found
