// The scripted TDS peer against two SQL Server clients written elsewhere:
// FreeTDS's tsql and the npm package tedious log in over TLS and read a
// scripted result of every common type, value by value, so that the peer's
// wire format is not only checked against our own client.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tds_peer.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace testing::tds;
using testing::TempDir;

// One column of the scripted result: its values in the first two rows (the
// second row is NULL wherever the type allows) and what each client shows.
struct Probe {
  // The column sent in the result; the order of entries in probes() sets the order of these
  // columns.
  Column column;
  Value value;
  // The text tsql prints for value, one field of its tab-separated row.
  std::string tsql;
  // The JSON that tedious_read.js reports for value; expect_probe_rows parses it before comparing.
  std::string tedious;  // JSON
  // The second-row value; it stays NULL unless an entry gives one, and the two texts below then
  // default to each client's spelling of NULL.
  Value second = nullptr;
  std::string tsql_second = "NULL";
  std::string tedious_second = "null";
  // Which values tsql prints: for a user-defined type only NULL, for the null
  // type nothing in a ROW (not even the tab) but NULL in an NBCROW, though
  // both columns are in its header.
  enum class Tsql { all, nulls, nbc_nulls } tsql_prints = Tsql::all;
};

// Built once on first call and shared by every test. The order of entries must match both the tsql
// header check and the tedious type-name list, which hold 44 names each. Where tedious expects a
// JSON string for a number (bigint) or digits that differ from the value (numeric(20,0), real),
// the entry records that client's conversion as expected.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> table = {
      {{"i", Type::int_()}, 7, "7", "7", 0, "0", "0"},
      {{"ti", Type::tinyint()}, 255, "255", "255", 0, "0", "0"},
      {{"si", Type::smallint()}, -5, "-5", "-5", 1, "1", "1"},
      {{"bi", Type::bigint()}, 9007199254740993LL, "9007199254740993", R"("9007199254740993")", -1, "-1", R"("-1")"},
      {{"inn", Type::intn(4)}, -2147483647, "-2147483647", "-2147483647"},
      {{"b", Type::bitn()}, true, "1", "true"},
      {{"r", Type::real()}, 0.1, "0.100000001", "0.10000000149011612", 0.5, "0.5", "0.5"},
      {{"f", Type::float_()}, 1.5, "1.5", "1.5", -0.25, "-0.25", "-0.25"},
      {{"fn", Type::floatn(8)}, 2.25, "2.25", "2.25"},
      {{"m", Type::money()}, "12.3456", "12.3456", "12.3456", "-0.0001", "-0.0001", "-0.0001"},
      {{"sm", Type::smallmoney()}, "-3.5", "-3.5000", "-3.5", 0, "0.0000", "0"},
      {{"mn", Type::moneyn(8)}, 1.0, "1.0000", "1"},
      {{"d", Type::decimal(10, 2)}, "12.50", "12.50", "12.5"},
      {{"dn", Type::numeric(3, 2)}, "-0.05", "-0.05", "-0.05"},
      {{"n", Type::numeric(20, 0)}, "12345678901234567890", "12345678901234567890", "12345678901234567000"},
      {{"vc", Type::varchar(20)}, "café", "café", R"("café")"},
      {{"ch", Type::char_(5)}, "ab", "ab   ", R"("ab   ")"},
      {{"cy", Type::varchar(20, Collation::cyrillic())}, "Привет", "Привет", R"("Привет")"},
      {{"u8", Type::varchar(20, Collation::utf8())}, "naïve ✓", "naïve ✓", R"("naïve ✓")"},
      {{"vm", Type::varchar_max()}, "vmax café", "vmax café", R"("vmax café")"},
      {{"txt", Type::text()}, "plain text", "plain text", R"("plain text")"},
      {{"nv", Type::nvarchar(20)}, "Zoë ✓ 😀", "Zoë ✓ 😀", R"("Zoë ✓ 😀")"},
      {{"nc", Type::nchar(4)}, "xy", "xy  ", R"("xy  ")"},
      {{"nm", Type::nvarchar_max()}, "long text → max", "long text → max", R"("long text → max")"},
      {{"nt", Type::ntext()}, "ntext ☃", "ntext ☃", R"("ntext ☃")"},
      {{"vb", Type::varbinary(10)}, Bytes{std::string("\x00\xff", 2)}, "00ff", R"({"base64":"AP8="})"},
      {{"bn", Type::binary(4)}, Bytes{"\x01\x02"}, "01020000", R"({"base64":"AQIAAA=="})"},
      {{"vbm", Type::varbinary_max()},
       Bytes{"hello world"},
       "68656c6c6f20776f726c64",
       R"({"base64":"aGVsbG8gd29ybGQ="})"},
      {{"img", Type::image()}, Bytes{"img"}, "696d67", R"({"base64":"aW1n"})"},
      {{"dt", Type::datetime()},
       "2024-05-01 10:00:00.003",
       "May  1 2024 10:00AM",
       R"("2024-05-01T10:00:00.003Z")",
       "1900-01-01",
       "Jan  1 1900 12:00AM",
       R"("1900-01-01T00:00:00.000Z")"},
      {{"sdt", Type::smalldatetime()},
       "2024-05-01 22:17",
       "May  1 2024 10:17PM",
       R"("2024-05-01T22:17:00.000Z")",
       "1900-01-01 00:01",
       "Jan  1 1900 12:01AM",
       R"("1900-01-01T00:01:00.000Z")"},
      {{"dtn", Type::datetimen(8)}, "1999-12-31 23:59:59.997", "Dec 31 1999 11:59PM", R"("1999-12-31T23:59:59.997Z")"},
      {{"da", Type::date()}, "2024-05-01", "May  1 2024 12:00AM", R"("2024-05-01T00:00:00.000Z")"},
      {{"tm", Type::time(7)}, "10:00:00.1234567", "Jan  1 1900 10:00AM", R"("1970-01-01T10:00:00.123Z+0.0004567")"},
      {{"t0", Type::time(0)}, "23:59:59", "Jan  1 1900 11:59PM", R"("1970-01-01T23:59:59.000Z")"},
      {{"dt2", Type::datetime2(7)}, "2024-05-01 10:00:00.5", "May  1 2024 10:00AM", R"("2024-05-01T10:00:00.500Z")"},
      {{"dto", Type::datetimeoffset(7)},
       "2024-05-01 12:00:00 +02:00",
       "May  1 2024 12:00PM",
       R"("2024-05-01T10:00:00.000Z")"},
      {{"dto3", Type::datetimeoffset(3)},
       "2024-05-01 00:30:00.250 -01:30",
       "May  1 2024 12:30AM",
       R"("2024-05-01T02:00:00.250Z")"},
      {{"g", Type::uniqueidentifier()},
       "6f9619ff-8b86-d011-b42d-00c04fc964ff",
       "6F9619FF-8B86-D011-B42D-00C04FC964FF",
       R"("6F9619FF-8B86-D011-B42D-00C04FC964FF")"},
      {{"x", Type::xml()}, "<a>1</a>", "<a>1</a>", R"("<a>1</a>")"},
      {{"var", Type::sql_variant()}, 42, "42", "42"},
      {{"vs", Type::sql_variant()}, "text in a variant", "text in a variant", R"("text in a variant")"},
      {{"nul", Type::null_type()}, nullptr, "NULL", "null", nullptr, "NULL", "null", Probe::Tsql::nbc_nulls},
      {{"udt", Type::udt()},
       Bytes{"\x01\x02"},
       "",
       R"({"base64":"AQI="})",
       nullptr,
       "NULL",
       "null",
       Probe::Tsql::nulls},
  };
  return table;
}

// Column descriptions in probe order, used for the first result set.
std::vector<Column> probe_columns() {
  std::vector<Column> columns;
  for (const Probe& p : probes()) columns.push_back(p.column);
  return columns;
}

// The scripted answer: the probe result (three rows: values, NULLs in a ROW,
// NULLs in an NBCROW), then a second result set of one row.
Tokens probe_result(bool rpc) {
  // full holds the probe values, second the second-row values, and sparse all NULLs except the
  // first column.
  std::vector<Value> full, second, sparse;
  for (const Probe& p : probes()) {
    full.push_back(p.value);
    second.push_back(p.second);
    sparse.push_back(nullptr);
  }
  // The int column gets 3 so that the NBCROW carries one value; both clients are expected to show
  // 3 there and NULL elsewhere.
  sparse[0] = 3;
  Tokens t;
  t.plp({.chunk = 3});
  t.columns(probe_columns()).row(full).row(second).nbc_row(sparse);
  // Inside an RPC reply, each result set ends with done_in_proc instead of done. kDoneMore tells
  // the client that the second result set follows, and the count of 3 is what tsql prints as "(3
  // rows affected)".
  if (rpc) {
    t.done_in_proc(kDoneMore | kDoneCount, 3);
  } else {
    t.done(kDoneMore | kDoneCount, 3);
  }
  t.columns({{"k", Type::nvarchar(10)}}).row({"second"});
  // An RPC reply is closed with end_rpc; a batch ends with a done that has no kDoneMore.
  if (rpc) return t.done_in_proc(kDoneMore | kDoneCount, 1).end_rpc();
  return t.done(kDoneCount, 1);
}

Script probe_script() {
  Script s;
  // Requires TLS for the whole session; tests that need a plain or login-only session change this
  // afterwards.
  s.encryption = Encryption::on;
  // Small packets: every client must put the answers together again.
  s.login.packet_size = 512;
  s.login.database = "peerdb";
  s.on_request = [](const Request& r) -> Response {
    // For an RPC, the statement is taken from the first parameter, as sp_executesql carries it.
    const bool rpc = r.kind == Request::Kind::rpc;
    // tsql ends its batch with the line's newline.
    const bool probe = rpc ? r.params.size() >= 1 && r.params[0].text() == "SELECT velloran_rows"
                           : r.sql.starts_with("SELECT velloran_rows");
    if (probe) return probe_result(rpc);
    // Any other request, such as statements a client issues after logging in, gets an empty,
    // successful reply.
    return rpc ? Tokens().end_rpc() : Tokens().done();
  };
  return s;
}

struct Outcome {
  // -1 stays when the command did not exit normally, for example when it was killed by a signal. A
  // run stopped by timeout reports 124 instead.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command with stdin from `input`, bounded to a minute.
Outcome run(const TempDir& dir, const std::string& command, const std::string& input = "") {
  // The input goes through a file so that the command's stdin can be redirected from it inside the
  // shell line.
  testing::write_file(dir / "stdin", input);
  // Runs in the temporary directory, so stdin, stdout and stderr are relative names there and
  // earlier runs' files are overwritten.
  const std::string line = "cd '" + dir.path().string() + "' && timeout 60 " + command + " <stdin >stdout 2>stderr";
  const int raw = std::system(line.c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testing::read_file(dir / "stdout");
  r.err = testing::read_file(dir / "stderr");
  return r;
}

// Keeps empty fields. "a\tb" gives {"a", "b"}, "a\n" gives {"a", ""}, and an empty text gives
// {""}.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

class ThirdPartyClients : public ::testing::Test {
 protected:
  // Both clients read this CA file to check the peer's certificate.
  void SetUp() override { testing::write_file(dir_ / "ca.pem", TdsPeer::ca_pem()); }

  // Writes a FreeTDS configuration with a server entry named peer that points at this peer's port.
  // It then runs tsql, sending one probe query, go and exit on stdin.
  Outcome tsql(TdsPeer& peer, std::string_view encryption = "require") {
    testing::write_file(dir_ / "freetds.conf",
                        "[global]\n[peer]\n  host = 127.0.0.1\n  port = " + std::to_string(peer.port()) +
                            "\n  tds version = 7.4\n  encryption = " + std::string(encryption) +
                            "\n  ca file = " + (dir_ / "ca.pem").string() + "\n  client charset = UTF-8\n");
    // A private configuration only: FREETDS names the file, HOME hides ~/.freetds.conf.
    const std::string env = "env FREETDS='" + (dir_ / "freetds.conf").string() + "' FREETDSCONF='" +
                            (dir_ / "freetds.conf").string() + "' HOME='" + dir_.path().string() +
                            "' TDSVER=7.4 LANG=C.UTF-8 " +
                            (std::getenv("TDSDUMP") ? std::string("TDSDUMP=") + std::getenv("TDSDUMP") + " "
                                                    : std::string());
    // The password contains a space, so it is quoted for the shell; the first test checks that it
    // reaches the peer whole.
    return run(dir_, env + "tsql -S peer -U alice -P 's3cret pass'", "SELECT velloran_rows\ngo\nexit\n");
  }

  struct Job {
    TdsPeer* peer;
    // Passed through as the job's mode; the tests use "batch" and "rpc".
    std::string mode = "batch";
    // false makes tedious connect without encryption, as the plain-session test does.
    bool encrypt = true;
  };
  // tedious through tedious_read.js, one process for all jobs; an output per job.
  std::vector<Json> tedious(const std::vector<Job>& jobs) {
    const char* npm = std::getenv("VELLORAN_TEDIOUS_NPM");
    const char* data = std::getenv("VELLORAN_TEST_DATA");
    EXPECT_TRUE(npm && data) << "run through ctest: its setup installs tedious";
    // Without the environment every job gets a null Json. The callers' checks then fail instead of
    // indexing into missing results.
    if (!npm || !data) return std::vector<Json>(jobs.size());
    Json args = Json::array();
    for (const Job& j : jobs) {
      args.push_back(
          {{"port", j.peer->port()}, {"ca", (dir_ / "ca.pem").string()}, {"mode", j.mode}, {"encrypt", j.encrypt}});
    }
    testing::write_file(dir_ / "args.json", write_json(args));
    // All jobs go to node as one JSON argument, read back from args.json by the shell; node prints
    // one JSON array on stdout.
    const Outcome r = run(dir_, "env NODE_PATH='" + (fs::path(npm) / "node_modules").string() + "' node '" +
                                    (fs::path(data) / "sql" / "tds_peer" / "tedious_read.js").string() +
                                    "' \"$(cat args.json)\"");
    auto parsed = parse_json(r.out);
    EXPECT_TRUE(parsed && parsed->value.is_array() && parsed->value.size() == jobs.size())
        << "stdout: " << r.out << "\nstderr: " << r.err;
    // If the output is missing, is not an array or has the wrong length, each job gets a null Json
    // instead of a partial result.
    if (!parsed || !parsed->value.is_array() || parsed->value.size() != jobs.size()) {
      return std::vector<Json>(jobs.size());
    }
    return std::vector<Json>(parsed->value.begin(), parsed->value.end());
  }

  TempDir dir_;
};

TEST_F(ThirdPartyClients, TsqlReadsEveryTypeOverTls) {
  TdsPeer peer(probe_script());
  const Outcome r = tsql(peer);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The header line follows tsql's prompts; rows follow it, tab-separated.
  std::vector<std::string> lines = split(r.out, '\n');
  std::size_t header = 0;
  while (header < lines.size() && lines[header].find("i\tti\tsi\t") == std::string::npos) ++header;
  // Makes sure the six lines read after the header exist.
  ASSERT_LT(header + 6, lines.size()) << r.out << r.err;
  lines[header] = lines[header].substr(lines[header].find("i\tti\tsi\t"));
  std::vector<std::string> names;
  for (const Probe& p : probes()) names.push_back(p.column.name);
  EXPECT_EQ(split(lines[header], '\t'), names);

  std::vector<std::string> expected1, expected2, expected3;
  for (const Probe& p : probes()) {
    if (p.tsql_prints == Probe::Tsql::all) expected1.push_back(p.tsql);
    if (p.tsql_prints != Probe::Tsql::nbc_nulls) expected2.push_back(p.tsql_second);
    expected3.push_back(expected3.empty() ? "3" : "NULL");
  }
  EXPECT_EQ(split(lines[header + 1], '\t'), expected1) << lines[header + 1];
  EXPECT_EQ(split(lines[header + 2], '\t'), expected2) << lines[header + 2];
  EXPECT_EQ(split(lines[header + 3], '\t'), expected3) << lines[header + 3];
  EXPECT_EQ(lines[header + 4], "(3 rows affected)");
  EXPECT_EQ(lines[header + 5], "k");
  EXPECT_EQ(lines[header + 6], "second");

  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_TRUE(s.tls);
  EXPECT_FALSE(s.login_only_tls);
  EXPECT_EQ(s.error, "");
  ASSERT_TRUE(s.prelogin && s.login);
  // With encryption "require", tsql's prelogin carries 0x01, which this peer, set to
  // Encryption::on, accepts.
  EXPECT_EQ(s.prelogin->encryption, 0x01);
  EXPECT_EQ(s.login->tds_version, 0x74000004u);
  EXPECT_EQ(s.login->user_name, "alice");
  EXPECT_EQ(s.login->password, "s3cret pass");
  EXPECT_EQ(s.login->app_name, "TSQL");
  ASSERT_FALSE(s.requests.empty());
  EXPECT_EQ(s.requests.back().kind, Request::Kind::sql_batch);
  // tsql sends the batch with the trailing newline from its input line.
  EXPECT_EQ(s.requests.back().sql, "SELECT velloran_rows\n");
}

// With both sides at "off", TLS carries the login packet only.
TEST_F(ThirdPartyClients, TsqlLogsInWithLoginOnlyEncryption) {
  // The peer is set to off and tsql to "request", so TLS covers only the login packet.
  Script script = probe_script();
  script.encryption = Encryption::off;
  TdsPeer peer(script);
  const Outcome r = tsql(peer, "request");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(3 rows affected)"), std::string::npos) << r.out;
  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // tsql's prelogin carries 0x00 here, and the session is still marked as using TLS.
  EXPECT_EQ(sessions[0].prelogin->encryption, 0x00);
  EXPECT_TRUE(sessions[0].tls);
  EXPECT_TRUE(sessions[0].login_only_tls);
  ASSERT_TRUE(sessions[0].login);
  EXPECT_EQ(sessions[0].login->password, "s3cret pass");
}

void expect_probe_rows(const Json& results) {
  // There are two result sets: the probe result and the one-row second set.
  ASSERT_EQ(results.size(), 2u) << results.dump();
  const Json& first = results[0];
  ASSERT_EQ(first["columns"].size(), probes().size());
  ASSERT_EQ(first["rows"].size(), 3u);
  for (std::size_t i = 0; i < probes().size(); ++i) {
    const Probe& p = probes()[i];
    EXPECT_EQ(first["columns"][i]["name"], p.column.name);
    EXPECT_EQ(first["rows"][0][p.column.name], Json::parse(p.tedious)) << p.column.name;
    EXPECT_EQ(first["rows"][1][p.column.name], Json::parse(p.tedious_second)) << p.column.name;
    // The third row came as an NBCROW: only the first column has a value (3), and every other
    // column is JSON null.
    EXPECT_EQ(first["rows"][2][p.column.name], i == 0 ? Json(3) : Json()) << p.column.name;
  }
  EXPECT_EQ(results[1]["rows"], Json::parse(R"([{"k":"second"}])"));
}

// The same result as a batch and through sp_executesql, whose parameters
// the peer must read as tedious wrote them.
TEST_F(ThirdPartyClients, TediousReadsEveryTypeOverTls) {
  TdsPeer peer(probe_script());
  // Both jobs use the same peer, so it records two sessions; the checks below take the batch job
  // as session 0 and the rpc job as session 1.
  const auto out = tedious({{&peer, "batch"}, {&peer, "rpc"}});
  for (const Json& job : out) {
    // A null entry from tedious() fails here, before any field is read.
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(job["error"], Json()) << job.dump();
    expect_probe_rows(job["results"]);
  }
  // tedious's own names of the column types, which follow the type tokens.
  std::vector<std::string> types;
  for (const auto& c : out[0]["results"][0]["columns"]) types.push_back(c["type"].get<std::string>());
  EXPECT_EQ(types, (std::vector<std::string>{"Int",
                                             "TinyInt",
                                             "SmallInt",
                                             "BigInt",
                                             "IntN",
                                             "BitN",
                                             "Real",
                                             "Float",
                                             "FloatN",
                                             "Money",
                                             "SmallMoney",
                                             "MoneyN",
                                             "DecimalN",
                                             "NumericN",
                                             "NumericN",
                                             "VarChar",
                                             "Char",
                                             "VarChar",
                                             "VarChar",
                                             "VarChar",
                                             "Text",
                                             "NVarChar",
                                             "NChar",
                                             "NVarChar",
                                             "NText",
                                             "VarBinary",
                                             "Binary",
                                             "VarBinary",
                                             "Image",
                                             "DateTime",
                                             "SmallDateTime",
                                             "DateTimeN",
                                             "Date",
                                             "Time",
                                             "Time",
                                             "DateTime2",
                                             "DateTimeOffset",
                                             "DateTimeOffset",
                                             "UniqueIdentifier",
                                             "Xml",
                                             "Variant",
                                             "Variant",
                                             "Null",
                                             "UDT"}));

  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  const Session& s = sessions[0];
  EXPECT_TRUE(s.tls);
  ASSERT_TRUE(s.login);
  EXPECT_EQ(s.login->user_name, "tedious-user");
  EXPECT_EQ(s.login->password, "pä55word");
  EXPECT_EQ(s.login->app_name, "tedious-check");
  EXPECT_EQ(s.login->database, "peerdb");
  EXPECT_EQ(s.login->tds_version, 0x74000004u);

  ASSERT_FALSE(sessions[1].requests.empty());
  const Request& rpc = sessions[1].requests.back();
  EXPECT_EQ(rpc.kind, Request::Kind::rpc);
  EXPECT_EQ(rpc.parse_error, "");
  // The procedure id the peer recorded for the sp_executesql call, instead of a procedure name.
  EXPECT_EQ(rpc.proc_id, std::optional<std::uint16_t>(10));
  ASSERT_EQ(rpc.params.size(), 4u);
  // The first two parameters are the statement and the parameter declarations; the named ones
  // follow with their own types.
  EXPECT_EQ(rpc.params[0].text(), "SELECT velloran_rows");
  EXPECT_EQ(rpc.params[1].text(), "@n int, @s nvarchar(5)");
  EXPECT_EQ(rpc.params[2].name, "@n");
  EXPECT_EQ(rpc.params[2].type_name(), "int");
  EXPECT_EQ(rpc.params[2].integer(), 42);
  EXPECT_EQ(rpc.params[3].name, "@s");
  EXPECT_EQ(rpc.params[3].type_name(), "nvarchar(5)");
  EXPECT_EQ(rpc.params[3].text(), "grüße");
}

// The peer's refusals and redirects, as a client written elsewhere reads them.
// The peer's other answers as a client written elsewhere reads them: a
// self-signed certificate, a refused login, a routing change (which tedious
// follows, so the rows come from the second peer) and a session without TLS
// (tedious without encryption says it cannot encrypt).
TEST_F(ThirdPartyClients, TediousSeesRefusalsRoutingAndPlainSessions) {
  Script self_signed = probe_script();
  self_signed.certificate = Certificate::self_signed;
  TdsPeer untrusted(self_signed);

  Script refuse = probe_script();
  refuse.login.kind = LoginReply::Kind::refuse;
  TdsPeer refusing(refuse);

  TdsPeer target(probe_script());
  Script route = probe_script();
  route.login.kind = LoginReply::Kind::route;
  route.login.route_port = target.port();
  TdsPeer router(route);

  Script off = probe_script();
  off.encryption = Encryption::off;
  TdsPeer plain(off);

  // The first three jobs use the defaults, batch mode with encryption. The last one turns
  // encryption off.
  const auto out = tedious({{&untrusted}, {&refusing}, {&router}, {&plain, "batch", false}});
  EXPECT_NE(out[0].value("error", "").find("self-signed certificate"), std::string::npos) << out[0].dump();
  // The TLS handshake fails on the self-signed certificate, so no LOGIN7 ever reaches the peer.
  EXPECT_FALSE(untrusted.sessions().at(0).login.has_value());

  EXPECT_NE(out[1].value("error", "").find("Login failed for user 'tedious-user'."), std::string::npos)
      << out[1].dump();

  EXPECT_EQ(out[2]["error"], Json()) << out[2].dump();
  expect_probe_rows(out[2]["results"]);
  // tedious follows the route and sends its batch to target, so the router records no request and
  // target records one session.
  EXPECT_EQ(router.requests().size(), 0u);
  EXPECT_EQ(target.sessions().size(), 1u);

  EXPECT_EQ(out[3]["error"], Json()) << out[3].dump();
  expect_probe_rows(out[3]["results"]);
  const auto sessions = plain.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Without encryption, tedious's prelogin carries 0x02, and the session runs without TLS
  // throughout.
  EXPECT_EQ(sessions[0].prelogin->encryption, 0x02);
  EXPECT_FALSE(sessions[0].tls);
  ASSERT_TRUE(sessions[0].login);
  EXPECT_EQ(sessions[0].login->password, "pä55word");
}

}  // namespace
}  // namespace velloran
