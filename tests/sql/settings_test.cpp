/*
 * Tests the helpers that turn a SQL connection's settings and secrets into connection values:
 * lookup and trimming, the choice of user, port and SQLite file, the order of discrete checks,
 * each engine's TLS mode names, and stored connection strings that override every setting. Errors
 * are compared in full against config_error text, so any change of wording fails here.
 */
#include "sql/settings.hpp"

#include <gtest/gtest.h>

#include "sql/mysql/mysql_options.hpp"
#include "sql/postgres/postgres_query.hpp"
#include "sql/tls_mode.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// The message quotes the port text after trimming, so callers pass the trimmed text.
std::string port_error(std::string_view text) {
  return "This SQL connection declares the port \"" + std::string(text) + "\", which is not a port number.";
}

// Lookups trim white space, treat a blank value like a missing one and match keys by exact case.
TEST(SqlSettings, ReadsTrimmedSettingsAndSecrets) {
  const SqlSettings settings{{"host", "  db.example  "}, {"blank", " \t "}, {"user", "bob"}, {"username", "carol"}};
  EXPECT_EQ(sql_setting(settings, "host"), "db.example");
  EXPECT_EQ(sql_setting(settings, "blank"), std::nullopt);
  EXPECT_EQ(sql_setting(settings, "missing"), std::nullopt);
  EXPECT_EQ(sql_setting(settings, "Host"), std::nullopt);

  // Keys are tried in the given order and an empty value is skipped; the value found comes back
  // untrimmed.
  EXPECT_EQ(first_connection_secret({{"dsn", ""}, {"url", " x "}}, {"dsn", "connectionString", "url"}), " x ");
  // The user is taken from the secrets' user, then their username, then the settings' user and
  // username, the settings' values trimmed.
  EXPECT_EQ(connection_user(settings, {{"user", "alice"}}), "alice");
  EXPECT_EQ(connection_user(settings, {{"user", ""}, {"username", "dave"}}), "dave");
  EXPECT_EQ(connection_user(settings, {{"user", ""}}), "bob");
  EXPECT_EQ(connection_user({{"username", " bob "}}, {}), "bob");
}

TEST(SqlSettings, ParsesPorts) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // Accepted: a leading plus, surrounding white space, leading zeros and 0 to 65535; refused: a
  // minus, values past 65535, decimals, hex, inner spaces, a bare plus and long digit runs.
  const std::vector<Case> cases = {
      {"+5432", 5432}, {" 3306 ", 3306}, {"0", 0},     {"05432", 5432}, {"65535", 65535}, {"-1", {}},
      {"65536", {}},   {"5432.0", {}},   {"0x10", {}}, {"54 32", {}},   {"+", {}},        {"99999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = connection_port({{"port", c.text}}, 1);
    if (c.port) {
      ASSERT_TRUE(port);
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error(), config_error(port_error(trim_white_space(c.text))));
    }
  }
  // A blank or missing port falls back to the given default instead of failing.
  EXPECT_EQ(connection_port({{"port", "  "}}, 5432).value(), 5432);
  EXPECT_EQ(connection_port({}, 3306).value(), 3306);
}

TEST(SqlSettings, ChoosesTheSqliteFile) {
  // The keys file, path and database are tried in that order, blank values skipped and the chosen
  // one trimmed; :memory: passes through.
  EXPECT_EQ(sqlite_database_file({{"file", " "}, {"path", " a.db "}, {"database", "b.db"}}).value(), "a.db");
  EXPECT_EQ(sqlite_database_file({{"database", "b.db"}}).value(), "b.db");
  EXPECT_EQ(sqlite_database_file({{"file", "  :memory: "}}).value(), ":memory:");
  EXPECT_EQ(sqlite_database_file({{"file", ""}}).error(),
            config_error("This SQLite connection declares no database file. Set the connection's file path."));
}

TEST(SqlSettings, ChecksDiscreteSettingsInOrder) {
  const std::string no_host = "This SQL connection declares no host. Set the connection's host, or store a dsn secret.";
  // The host is checked before the port and the port before sslMode, so an input wrong in several
  // places reports only the first.
  EXPECT_EQ(read_discrete_connection({{"host", "  "}, {"port", "x"}}, {}, 5432).error(), config_error(no_host));
  EXPECT_EQ(read_discrete_connection({{"host", "h"}, {"port", "x"}, {"sslMode", "bogus"}}, {}, 5432).error(),
            config_error(port_error("x")));
  // A password comes only from the secrets.
  auto d = read_discrete_connection({{"host", " h "}, {"password", "p"}, {"sslMode", " Require "}, {"sslmode", "x"}},
                                    {{"pass", "secret-pass"}}, 5432);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "h");
  EXPECT_EQ(d->port, 5432);
  // A secret named pass supplies the password, as does one named password below.
  EXPECT_EQ(d->password, "secret-pass");
  // Only the exact key sslMode is read, trimmed and lowered; the sslmode entry is ignored.
  EXPECT_EQ(d->ssl_mode, "require");
  EXPECT_EQ(read_discrete_connection({{"host", "h"}}, {{"password", "a"}}, 1)->password, "a");
  EXPECT_EQ(read_discrete_connection({{"host", "h"}, {"password", "p"}}, {}, 1)->password, std::nullopt);
}

// Spellings differ by engine: MySQL reads allow as prefer and alone takes Preferred and
// verify-identity, while neither takes verify_identity.
TEST(SqlTlsModes, ReadEachEngineNames) {
  // Nothing in a column: that engine refuses the name.
  struct Case {
    std::string text;
    std::optional<std::string> postgres, mysql;
  };
  const std::vector<Case> cases = {
      {"off", "disable", "disable"},
      {"Disabled", "disable", "disable"},
      {"allow", "allow", "prefer"},
      {"prefer", "prefer", "prefer"},
      {" Preferred ", {}, "prefer"},
      {" Require ", "require", "require"},
      {"required", "require", "require"},
      {"verify_ca", "verify-ca", "verify-ca"},
      {"VERIFY-FULL", "verify-full", "verify-full"},
      {"verify_full", "verify-full", "verify-full"},
      {"verify-identity", {}, "verify-full"},
      {"verify_identity", {}, {}},
  };
  // A refusal quotes the trimmed, lower-cased text, then lists the names that engine accepts.
  const std::string postgres_refusal = "\": expected disable, allow, prefer, require, verify-ca or verify-full.";
  const std::string mysql_refusal = "\": expected disable, prefer, require, verify-ca or verify-full.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string lowered = to_lower_ascii(trim_white_space(c.text));
    for (const auto& [engine, expected, refusal] : {std::tuple{TlsModeEngine::postgres, c.postgres, postgres_refusal},
                                                    std::tuple{TlsModeEngine::mysql, c.mysql, mysql_refusal}}) {
      auto mode = read_tls_mode(c.text, engine);
      if (expected) {
        ASSERT_TRUE(mode);
        EXPECT_EQ(tls_mode_name(*mode), *expected);
      } else {
        EXPECT_EQ(mode.error(), config_error("This SQL connection declares the sslMode \"" + lowered + refusal));
      }
    }
  }
}

TEST(SqlTlsModes, GoFromTheSettingsToEachDriver) {
  const SqlSettings settings{{"host", "h"}, {"sslMode", " Verify_Full "}};
  auto pg = postgres_connect_options(settings, {});
  ASSERT_TRUE(pg);
  // The Postgres options carry the mode under the driver key sslmode, spelled verify-full.
  EXPECT_TRUE(std::ranges::find(*pg, std::pair<std::string, std::string>("sslmode", "verify-full")) != pg->end());
  auto my = mysql_connect_options({{"host", "h"}, {"sslMode", "allow"}}, {});
  ASSERT_TRUE(my);
  EXPECT_EQ(my->ssl_mode, TlsMode::prefer);
  const SqlSettings bogus{{"host", "h"}, {"sslMode", "Bogus"}};
  // A bad mode fails exactly as read_tls_mode does on the trimmed, lower-cased text.
  EXPECT_EQ(postgres_connect_options(bogus, {}).error(), read_tls_mode("bogus", TlsModeEngine::postgres).error());
  EXPECT_EQ(mysql_connect_options(bogus, {}).error(), read_tls_mode("bogus", TlsModeEngine::mysql).error());
}

TEST(SqlConnectionStrings, WinOverEverySetting) {
  // With a connection string, neither the missing host nor the bad port is looked at.
  const SqlSettings bad{{"port", "not a port"}, {"sslMode", "bogus"}};
  // The empty dsn is skipped, so connectionString is used, and host and port come from it.
  auto pg = postgres_connect_options(bad, {{"dsn", ""}, {"connectionString", "postgresql://u@db.example:6543/app"}});
  ASSERT_TRUE(pg);
  auto find = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : *pg) {
      if (k == key) return v;
    }
    return "(absent)";
  };
  EXPECT_EQ(find("host"), "db.example");
  EXPECT_EQ(find("port"), "6543");
  EXPECT_EQ(find("application_name"), "corvek-velloran");

  // User and password are percent-decoded, the brackets leave the IPv6 host, and the ssl-mode
  // value VERIFY_IDENTITY is read as verify-full although the sslMode setting refuses
  // verify_identity.
  auto my = mysql_connect_options(bad, {{"url", "mysql://u%40x:p%3Aw@[::1]:3307/app?ssl-mode=VERIFY_IDENTITY"}});
  ASSERT_TRUE(my);
  EXPECT_EQ(my->host, "::1");
  EXPECT_EQ(my->port, 3307);
  EXPECT_EQ(my->user, "u@x");
  EXPECT_EQ(my->password, "p:w");
  EXPECT_EQ(my->database, "app");
  EXPECT_EQ(my->ssl_mode, TlsMode::verify_full);

  EXPECT_EQ(postgres_connect_options({}, {{"dsn", "host=db port"}}).error(),
            config_error("The stored connection string is not a valid Postgres DSN."));
  // Refused: a keyword string, an empty host, a non-numeric port, an unknown ssl-mode, a bad
  // percent escape, another scheme and a percent-encoded NUL in a query value.
  for (const char* dsn : {"host=db user=x", "mysql://", "mysql://h:port/db", "mysql://h/db?ssl-mode=sometimes",
                          "mysql://h%zz/db", "http://h/db", "mysql://h/db?ssl-mode=verify-ca&ssl-ca=/ca.pem%00.x"}) {
    EXPECT_EQ(mysql_connect_options({}, {{"dsn", dsn}}).error(),
              config_error("The stored connection string is not a valid MySQL DSN."))
        << dsn;
  }
  // A mariadb URL is accepted, with port 3306, user root and prefer filled in where it gives none.
  auto defaults = parse_mysql_url("mariadb://db.example");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->port, 3306);
  EXPECT_EQ(defaults->user, "root");
  EXPECT_EQ(defaults->ssl_mode, TlsMode::prefer);
}

}  // namespace
}  // namespace velloran
