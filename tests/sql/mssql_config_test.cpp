/*
 * Checks how a SQL Server login is configured. tds::parse_connection_string turns a key=value;
 * text into a config: it accepts synonyms, any case, spaces and quoting, and refuses keys or
 * values it cannot honour. mssql_connection_config builds the same config from a connection's
 * settings and stored secrets. It prefers a stored connection string, otherwise reads single
 * settings, and reports a fixed error text when neither gives a host and a login.
 * tds::config_address renders a config as host:port with the default port filled in.
 */
#include "sql/mssql/mssql_config.hpp"

#include <gtest/gtest.h>

#include "sql/mssql/tds_connection_string.hpp"

namespace velloran {
namespace {

using tds::Encryption;
using tds::parse_connection_string;

TEST(MssqlConnectionString, ReadsKeysSynonymsAndQuoting) {
  // "tcp:" before the host is dropped and the port follows the comma. Inside double quotes the
  // semicolon belongs to the value and a doubled quote stands for one, which gives p;a"ss.
  // Encrypt=yes maps to mandatory.
  auto c = parse_connection_string(
      "Server=tcp:db.example,1533;Initial Catalog=sales;User Id=app;Password=\"p;a\"\"ss\";"
      "Encrypt=yes;TrustServerCertificate=False;Application Name=other;Connect Timeout=5");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->host, "db.example");
  EXPECT_EQ(c->port, 1533);
  EXPECT_EQ(c->instance, std::nullopt);
  EXPECT_EQ(c->database, "sales");
  EXPECT_EQ(c->user, "app");
  EXPECT_EQ(c->password, "p;a\"ss");
  EXPECT_EQ(c->encryption, Encryption::mandatory);
  EXPECT_FALSE(c->trust_server_certificate);
  // The parser keeps the string's own application name; mssql_connection_config replaces it, as a
  // later test shows.
  EXPECT_EQ(c->application_name, "other");

  // Keys match in any case, with spaces trimmed around keys and values. A backslash splits host
  // and instance, single quotes work like double ones with '' for one quote, and empty segments
  // are skipped.
  auto d = parse_connection_string(
      " data source = host\\SQLEXPRESS ; DATABASE=db ; uid=u ; pwd='it''s' ; encrypt=Optional ;"
      " trustservercertificate=YES ;;");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->host, "host");
  EXPECT_EQ(d->instance, "SQLEXPRESS");
  EXPECT_EQ(d->port, std::nullopt);
  EXPECT_EQ(d->user, "u");
  EXPECT_EQ(d->password, "it's");
  EXPECT_EQ(d->encryption, Encryption::optional);
  EXPECT_TRUE(d->trust_server_certificate);

  // Later keys replace earlier ones; "==" in a key is a literal "=".
  auto e = parse_connection_string("Addr=a;Network Address=(local)\\inst,1600;User=x;User ID=y");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->host, std::nullopt);  // the local machine
  EXPECT_EQ(e->instance, "inst");
  EXPECT_EQ(e->port, 1600);
  // Of User and User ID, the later one sets the user.
  EXPECT_EQ(e->user, "y");
  // With no host the address reads localhost, and the explicit 1600 stands although an instance is
  // named.
  EXPECT_EQ(tds::config_address(*e), "localhost:1600");

  EXPECT_EQ(parse_connection_string("Encrypt=strict")->encryption, Encryption::strict);
  EXPECT_EQ(parse_connection_string("Encrypt=mandatory")->encryption, Encryption::mandatory);
  // "." also means the local machine, like "(local)".
  EXPECT_EQ(parse_connection_string("Integrated Security=false;Server=.")->host, std::nullopt);
  // Brackets around an IPv6 address are stripped from the host.
  EXPECT_EQ(parse_connection_string("Address=[::1],1433")->host, "::1");
  // An empty string is accepted.
  EXPECT_TRUE(parse_connection_string(""));
  EXPECT_TRUE(parse_connection_string("Pooling=false;MultipleActiveResultSets=true;Persist Security Info=true"));
  // Both spellings of the one key take false: SQL Server authentication.
  for (const char* off : {"Trusted_Connection=False", "trusted_connection=no", "Integrated Security=false"}) {
    EXPECT_TRUE(parse_connection_string(off)) << off;
  }
  auto f = parse_connection_string(
      "WSID=agent;Language=Français;Packet Size=32768;Application Intent=readwrite;ApplicationIntent=READONLY;"
      "Type System Version=Latest;Async=no;Multi Subnet Failover=1;Connect Retry Count=0;Connect Retry Interval=60;"
      "Load Balance Timeout=0;Pool Blocking Period=NeverBlock;Transaction Binding=Explicit Unbind;"
      "IP Address Preference=IPv6First;Transparent Network IP Resolution=yes");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->workstation_id, "agent");
  EXPECT_EQ(f->language, "Français");
  EXPECT_EQ(f->packet_size, 32768u);
  // The later ApplicationIntent=READONLY overrides the earlier readwrite. 32768 is accepted as a
  // packet size, while 32769 is refused below.
  EXPECT_TRUE(f->read_only_intent);
  // Without Packet Size the default packet size applies.
  EXPECT_EQ(parse_connection_string("Server=h")->packet_size, tds::kDefaultPacketSize);
}

TEST(MssqlConnectionString, RefusesWhatItCannotHonour) {
  for (const char* text : {
           "Server",                   // a key without a value
           "Server=a;Password",        // the same at the end
           "=x",                       // an empty key
           "Password=\"unterminated",  // a quote that never closes
           "Password=\"a\" b",         // text after a quoted value
           "Server=a,notaport",
           "Server=a,0",
           "Server=a,70000",
           "Server=a\\",
           "Server=np:\\\\host\\pipe\\sql\\query",
           "Encrypt=maybe",
           "TrustServerCertificate=1",
           "Connect Timeout=soon",
           "Integrated Security=true",
           "Integrated Security=SSPI",
           "Trusted_Connection=yes",
           "Trusted_Connection=True",
           "Trusted_Connection=SSPI",
           "Authentication=ActiveDirectoryPassword",
           "User Instance=true",
           "Frobnicate=1",
           // The older type systems would have the newer types sent in other forms.
           "Type System Version=SQL Server 2005",
           "Type System Version=SQL Server 2000",
           "ApplicationIntent=ReadMostly",
           "Packet Size=511",
           "Packet Size=32769",
           "ConnectRetryCount=256",
           "ConnectRetryInterval=0",
           "Max Pool Size=0",
           "Min Pool Size=-1",
           "Pooling=maybe",
           "Asynchronous Processing=1",
           "MultiSubnetFailover=2",
           "Pool Blocking Period=Sometimes",
       }) {
    // Each text must fail. They include numeric bounds such as ports 0 and 70000, packet sizes 511
    // and 32769 and a retry count of 256, as well as the listed forms of integrated security and
    // trusted connection.
    EXPECT_FALSE(parse_connection_string(text)) << text;
  }
  // Texts the login carries fit its 128 characters.
  EXPECT_FALSE(parse_connection_string("Workstation ID=" + std::string(129, 'w')));
  // 128 characters is the bound itself and passes; Current Language is held to the same length.
  EXPECT_TRUE(parse_connection_string("Workstation ID=" + std::string(128, 'w')));
  EXPECT_FALSE(parse_connection_string("Current Language=" + std::string(129, 'l')));
}

// ---- both roads ------------------------------------------------------------

constexpr std::string_view kNoHost =
    "This SQL connection declares no host. Set the connection's host, or store a dsn secret.";
constexpr std::string_view kNoLogin =
    "This SQL Server connection declares no login name. Set the connection's user, or store a dsn secret.";
// Errors are compared as config_error_text of these texts, except the port error, whose message
// quotes the bad value.
constexpr std::string_view kBadString = "The stored connection string is not a valid SQL Server connection string.";

TEST(MssqlConnectionConfig, UsesTheStoredConnectionStringFirst) {
  // These settings would give another host and port, but the stored string wins. Only
  // trustServerCertificate still applies, and " TRUE " counts as true after trimming.
  const SqlSettings settings{{"host", "ignored"}, {"port", "9"}, {"trustServerCertificate", " TRUE "}};
  // The empty dsn secret is passed over and the connectionString secret is used.
  auto c = mssql_connection_config(settings,
                                   {{"dsn", ""},
                                    {"connectionString", "Server=db,1500;Database=d;User Id=u;Password=p;App=mine"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(tds::config_address(*c), "db:1500");
  EXPECT_EQ(c->database, "d");
  EXPECT_EQ(c->user, "u");
  EXPECT_EQ(c->password, "p");
  // The application name is replaced with the program's own, App=mine notwithstanding.
  EXPECT_EQ(c->application_name, "corvek-velloran");
  EXPECT_TRUE(c->trust_server_certificate);

  // A refused string is the string's message, even with a host in the settings.
  auto bad = mssql_connection_config(settings, {{"url", "Server=db;Integrated Security=SSPI"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), config_error_text(kBadString));

  // Without a port the string falls back to 1434 for a named instance, else 1433.
  EXPECT_EQ(tds::config_address(*mssql_connection_config({}, {{"dsn", "Server=h\\i"}})), "h:1434");
  EXPECT_EQ(tds::config_address(*mssql_connection_config({}, {{"dsn", "Server=h"}})), "h:1433");
  // A string of its own trust choice keeps it unless the setting says true.
  EXPECT_TRUE(mssql_connection_config({{"trustServerCertificate", "false"}},
                                      {{"dsn", "Server=h;TrustServerCertificate=true"}})
                  ->trust_server_certificate);
}

TEST(MssqlConnectionConfig, ReadsTheSingleSettingsInOrder) {
  // Without any secret, the single settings are used.
  auto c = mssql_connection_config({{"host", "db"}, {"instance", "SQLEXPRESS"}, {"database", "x"}, {"user", "sa"}}, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(tds::config_address(*c), "db:1433");  // the instance never moves the port
  EXPECT_EQ(c->instance, "SQLEXPRESS");
  EXPECT_EQ(c->database, "x");
  EXPECT_EQ(c->user, "sa");
  EXPECT_EQ(c->password, "");  // a missing password is the empty one
  // Encryption defaults to mandatory and trust to false.
  EXPECT_EQ(c->encryption, tds::Encryption::mandatory);
  EXPECT_FALSE(c->trust_server_certificate);
  EXPECT_EQ(c->application_name, "corvek-velloran");

  // Secrets can supply the login under the keys user and pass.
  EXPECT_EQ(mssql_connection_config({{"host", "db"}, {"port", "1444"}}, {{"user", "u"}, {"pass", "pw"}})->password,
            "pw");
  // A missing host is reported first, before the bad port is looked at.
  EXPECT_EQ(mssql_connection_config({{"port", "x"}}, {}).error(), config_error_text(kNoHost));
  // Once a host is given, the port is checked before the login.
  EXPECT_EQ(mssql_connection_config({{"host", "db"}, {"port", "x"}}, {{"password", "p"}}).error().message,
            "This SQL connection declares the port \"x\", which is not a port number.");
  // A password without a user name still counts as no login.
  EXPECT_EQ(mssql_connection_config({{"host", "db"}}, {{"password", "p"}}).error(), config_error_text(kNoLogin));

  for (const char* yes : {"true", "TRUE", " True "}) {
    EXPECT_TRUE(mssql_connection_config({{"host", "h"}, {"user", "u"}, {"trustServerCertificate", yes}}, {})
                    ->trust_server_certificate)
        << yes;
  }
  // The string road takes TrustServerCertificate=YES, but the setting takes only the word true, in
  // any case and after trimming. Anything else, the empty value included, gives false rather than
  // an error.
  for (const char* no : {"yes", "1", "truee", "false", ""}) {
    EXPECT_FALSE(mssql_connection_config({{"host", "h"}, {"user", "u"}, {"trustServerCertificate", no}}, {})
                     ->trust_server_certificate)
        << no;
  }
}

}  // namespace
}  // namespace velloran
