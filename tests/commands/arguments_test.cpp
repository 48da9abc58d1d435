// Argument decoding of the catalogue, through the real table, for every
// argument kind. Commands whose body is not part of the build still have
// their decoders, so their arguments are checked here too.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/catalogue.hpp"
#include "support/invoke.hpp"

namespace velloran {
namespace {

// The argument error the catalogue gives, or nullopt for sound arguments.
std::optional<std::string> error_of(const std::string& command, std::string_view args) {
  // find_command returns null for a name not in the catalogue; throwing makes a misspelt case fail
  // loudly instead of dereferencing null or quietly comparing against nullopt.
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr) throw std::invalid_argument("no such command " + command);
  // Only check_arguments is used on this invocation, so the callback simply drops whatever Outcome
  // it is handed and the third argument is left null.
  Invocation inv = testing::make_invocation(command, args, nullptr, [](Outcome) {});
  // The result is either the first argument error as full text or nullopt when every argument
  // decodes; callers compare the whole string.
  return entry->check_arguments(inv);
}

// Same as error_of, but the JSON payload is swapped for raw bytes afterwards. The lookup result is
// used directly, so only names present in the catalogue may be passed.
std::optional<std::string> error_of_bytes(const std::string& command) {
  Invocation inv = testing::make_invocation(command, "{}", nullptr, [](Outcome) {});
  // These two bytes stand in for any non-JSON payload; the test below shows a keyed argument
  // rejects it while a command with no arguments accepts it.
  inv.args = RawBytes{"\x01\x02"};
  return find_command(command)->check_arguments(inv);
}

// A named nullopt, so a case reads as sound where decoding must succeed with no error at all.
constexpr std::optional<std::string> sound = std::nullopt;

// One parameterised case: the command name, its JSON argument text, and the exact error expected,
// or sound.
struct Case {
  std::string command;
  std::string args;
  // Compared as a whole string, so the wording, backticks and escaped quotes of an error must
  // match character for character.
  std::optional<std::string> error;
};

// gtest calls PrintTo to name a failing parameter; printing the command and its args keeps the
// report readable instead of a byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " " << c.args; }

// Empty fixture; every INSTANTIATE_TEST_SUITE_P below feeds its cases to the single
// DecodeAsTheCatalogueSays test.
class ArgumentCases : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentCases, DecodeAsTheCatalogueSays) {
  const Case& c = GetParam();
  // Passes only when both sides are nullopt, or both hold the same text; a sound case that gets
  // any error fails here.
  EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
}

// Builds the expected text by joining adjacent string literals, so key, command and detail must be
// literals. Example: ARG_ERROR("key", "has_secret", "x") gives "invalid args `key` for command
// `has_secret`: x".
#define ARG_ERROR(key, command, detail) \
  std::optional<std::string>("invalid args `" key "` for command `" command "`: " detail)

// Text arguments: a missing, null or non-string key fails, spaces inside the value are kept and
// extra keys are ignored. A JSON array, or "Key" in another case, counts as the key being missing,
// so key matching is exact.
INSTANTIATE_TEST_SUITE_P(
    Text, ArgumentCases,
    ::testing::Values(
        Case{"has_secret", R"({})", ARG_ERROR("key", "has_secret", "command has_secret missing required key key")},
        Case{"has_secret", R"({"key":null})", ARG_ERROR("key", "has_secret", "invalid type: null, expected a string")},
        Case{"has_secret", R"({"key":5})",
             ARG_ERROR("key", "has_secret", "invalid type: integer `5`, expected a string")},
        Case{"has_secret", R"({"key":" a "})", sound}, Case{"has_secret", R"({"key":"a","extra":1})", sound},
        Case{"has_secret", R"(["a"])", ARG_ERROR("key", "has_secret", "command has_secret missing required key key")},
        Case{"has_secret", R"({"Key":"a"})",
             ARG_ERROR("key", "has_secret", "command has_secret missing required key key")},
        // The first bad argument in reading order is the one reported.
        Case{"set_secret", R"({})", ARG_ERROR("key", "set_secret", "command set_secret missing required key key")},
        Case{"set_secret", R"({"key":"k"})",
             ARG_ERROR("value", "set_secret", "command set_secret missing required key value")}));

// Commands that take no arguments accept any payload at all, even a bare number, null or an
// unrelated object.
INSTANTIATE_TEST_SUITE_P(NoArguments, ArgumentCases,
                         ::testing::Values(Case{"disk_free", R"(5)", sound}, Case{"os_version", R"(null)", sound},
                                           Case{"corvek_auth_token", R"({"anything":[1]})", sound}));

// The port may be absent, null, or the whole payload may be null. 0 and 65535 are the inclusive
// ends. 8e3 is read as floating point and printed as 8000.0, so it fails even though its value is
// whole; a quoted "8080" fails as a string.
INSTANTIATE_TEST_SUITE_P(
    OptionalPort, ArgumentCases,
    ::testing::Values(Case{"oauth_loopback_start", R"({})", sound},
                      Case{"oauth_loopback_start", R"({"preferredPort":null})", sound},
                      Case{"oauth_loopback_start", R"(null)", sound},
                      Case{"oauth_loopback_start", R"({"preferredPort":0})", sound},
                      Case{"oauth_loopback_start", R"({"preferredPort":65535})", sound},
                      Case{"oauth_loopback_start", R"({"preferredPort":70000})",
                           ARG_ERROR("preferredPort", "oauth_loopback_start",
                                     "invalid value: integer `70000`, expected an integer from 0 to 65535")},
                      Case{"oauth_loopback_start", R"({"preferredPort":-1})",
                           ARG_ERROR("preferredPort", "oauth_loopback_start",
                                     "invalid value: integer `-1`, expected an integer from 0 to 65535")},
                      Case{"oauth_loopback_start", R"({"preferredPort":8080.5})",
                           ARG_ERROR("preferredPort", "oauth_loopback_start",
                                     "invalid type: floating point `8080.5`, expected an integer from 0 to 65535")},
                      Case{"oauth_loopback_start", R"({"preferredPort":8e3})",
                           ARG_ERROR("preferredPort", "oauth_loopback_start",
                                     "invalid type: floating point `8000.0`, expected an integer from 0 to 65535")},
                      Case{"oauth_loopback_start", R"({"preferredPort":"8080"})",
                           ARG_ERROR("preferredPort", "oauth_loopback_start",
                                     "invalid type: string \"8080\", expected an integer from 0 to 65535")}));

// maxBytes spans the full unsigned 64-bit range: 18446744073709551615 is accepted, while one more
// no longer fits an integer, is read as 1.8446744073709552e+19 and fails as a type. 1.0 fails
// although whole. With both url and maxBytes bad, only url is reported.
INSTANTIATE_TEST_SUITE_P(
    OptionalCount, ArgumentCases,
    ::testing::Values(
        Case{"web_fetch", R"({"url":"u","maxBytes":0})", sound},
        Case{"web_fetch", R"({"url":"u","maxBytes":18446744073709551615})", sound},
        Case{"web_fetch", R"({"url":"u","maxBytes":18446744073709551616})",
             ARG_ERROR("maxBytes", "web_fetch",
                       "invalid type: floating point `1.8446744073709552e+19`, expected a whole number from 0 to "
                       "18446744073709551615")},
        Case{"web_fetch", R"({"url":"u","maxBytes":-5})",
             ARG_ERROR("maxBytes", "web_fetch",
                       "invalid value: integer `-5`, expected a whole number from 0 to 18446744073709551615")},
        Case{"web_fetch", R"({"url":"u","maxBytes":1.0})",
             ARG_ERROR("maxBytes", "web_fetch",
                       "invalid type: floating point `1.0`, expected a whole number from 0 to 18446744073709551615")},
        // The url comes first and is reported first.
        Case{"web_fetch", R"({"maxBytes":-5})",
             ARG_ERROR("url", "web_fetch", "command web_fetch missing required key url")}));

// A list must hold only strings, and the first bad element is named by index, as args[1]. A map
// names the bad value by key, as headers.a. An array where an object is expected fails, a null
// body is accepted, and presetId is optional but still type-checked.
INSTANTIATE_TEST_SUITE_P(
    ListsAndMaps, ArgumentCases,
    ::testing::Values(Case{"mcp_connect", R"({"serverId":"s","command":"c","args":[],"envKeys":[]})", sound},
                      Case{"mcp_connect", R"({"serverId":"s","command":"c","args":"a b","envKeys":[]})",
                           ARG_ERROR("args", "mcp_connect", "invalid type: string \"a b\", expected a list")},
                      Case{"mcp_connect", R"({"serverId":"s","command":"c","args":["a",1],"envKeys":[]})",
                           ARG_ERROR("args", "mcp_connect", "`args[1]`: invalid type: integer `1`, expected a string")},
                      Case{"mcp_connect", R"({"serverId":"s","command":"c","args":[]})",
                           ARG_ERROR("envKeys", "mcp_connect", "command mcp_connect missing required key envKeys")},
                      Case{"mcp_connect", R"({"serverId":"s","command":"c","args":[],"envKeys":[],"presetId":7})",
                           ARG_ERROR("presetId", "mcp_connect", "invalid type: integer `7`, expected a string")},
                      Case{"http_request", R"({"url":"u","method":"GET","headers":{"a":"b"}})", sound},
                      Case{"http_request", R"({"url":"u","method":"GET","headers":{"a":1}})",
                           ARG_ERROR("headers", "http_request",
                                     "`headers.a`: invalid type: integer `1`, expected a string")},
                      Case{"http_request", R"({"url":"u","method":"GET","headers":[]})",
                           ARG_ERROR("headers", "http_request", "invalid type: list, expected an object")},
                      Case{"http_request", R"({"url":"u","method":"GET","headers":{},"body":null})", sound}));

// The smallest sound sql_query arguments, used as the baseline case.
constexpr const char* kSql = R"({"secretKeys":[],"request":{"driver":"sqlite","statement":"select 1"}})";

// request is either an object or a positional list of at most 8 fields, starting with driver then
// statement, so a list of 9 fails and a list of 1 lacks the statement. Nested errors are reported
// under the key request with the inner path. maxRows of -5 is sound, but 9223372036854775808, one
// past the signed 64-bit maximum, fails. With connectionId 1, secretKeys missing and request 5,
// connectionId is the one reported, so it is read first.
INSTANTIATE_TEST_SUITE_P(
    SqlRequest, ArgumentCases,
    ::testing::Values(
        Case{"sql_query", kSql, sound},
        Case{"sql_query", R"({"connectionId":null,"secretKeys":[],"request":["sqlite","select 1"]})", sound},
        Case{"sql_query", R"({"secretKeys":[],"request":["sqlite","s",{},{},null,5,null,null]})", sound},
        Case{"sql_query", R"({"secretKeys":[],"request":["sqlite","s",{},{},null,5,null,null,1]})",
             ARG_ERROR("request", "sql_query", "invalid length 9, expected a list of at most 8 fields")},
        Case{"sql_query", R"({"secretKeys":[],"request":["sqlite"]})",
             ARG_ERROR("request", "sql_query", "missing field `request.statement`")},
        Case{"sql_query", R"({"request":{"driver":"sqlite","statement":"s"}})",
             ARG_ERROR("secretKeys", "sql_query", "command sql_query missing required key secretKeys")},
        Case{"sql_query", R"({"secretKeys":[]})",
             ARG_ERROR("request", "sql_query", "command sql_query missing required key request")},
        Case{"sql_query", R"({"connectionId":1,"request":5})",
             ARG_ERROR("connectionId", "sql_query", "invalid type: integer `1`, expected a string")},
        Case{"sql_query", R"({"secretKeys":[],"request":{"statement":"s"}})",
             ARG_ERROR("request", "sql_query", "missing field `request.driver`")},
        Case{"sql_query",
             R"({"secretKeys":[],"request":{"driver":"d","statement":"s","maxRows":-5,"limits":{"maxRows":null}}})",
             sound},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","limits":["1000"]}})",
             ARG_ERROR("request", "sql_query",
                       "`request.limits.maxRows`: invalid type: string \"1000\", expected a whole number")},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","maxRows":1000.0}})",
             ARG_ERROR("request", "sql_query",
                       "`request.maxRows`: invalid type: floating point `1000.0`, expected a whole number")},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","limits":{"maxRows":1000.5}}})",
             ARG_ERROR("request", "sql_query",
                       "`request.limits.maxRows`: invalid type: floating point `1000.5`, expected a whole number")},
        Case{
            "sql_query",
            R"({"secretKeys":[],"request":{"driver":"d","statement":"s","statementTimeoutMs":9223372036854775808}})",
            ARG_ERROR(
                "request", "sql_query",
                "`request.statementTimeoutMs`: invalid value: integer `9223372036854775808`, expected a whole number")},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","limits":"x"}})",
             ARG_ERROR("request", "sql_query",
                       "`request.limits`: invalid type: string \"x\", expected an object or a list")},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","config":{"port":5432}}})",
             ARG_ERROR("request", "sql_query",
                       "`request.config.port`: invalid type: integer `5432`, expected a string")},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","config":{"port":"5432"}}})",
             sound},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","params":null}})",
             ARG_ERROR("request", "sql_query", "`request.params`: invalid type: null, expected an object")},
        Case{"sql_query", R"({"secretKeys":[],"request":{"driver":"d","statement":"s","params":{"a":[1]}}})", sound}));

// A request fragment without outer braces, spliced in by data_args.
constexpr const char* kRequest = R"("request":{"url":"http://x","method":"GET"})";

std::string data_args(const std::string& auth) {
  return std::string(R"({"secretKeys":["k"],"auth":)") + auth + "," + kRequest + "}";
}

// auth may be null and timeoutMs may be 0. Errors inside request are reported under the key
// request with a path, and a header name holding a space is shown quoted in brackets.
// maxResponseBytes uses the unsigned 64-bit range, so -1 fails as a value.
INSTANTIATE_TEST_SUITE_P(
    DataRequest, ArgumentCases,
    ::testing::Values(
        Case{"data_request", R"({"secretKeys":[],"request":{"url":"u","method":"m"}})", sound},
        Case{"data_request", R"({"secretKeys":[],"auth":null,"request":{"url":"u","method":"m","timeoutMs":0}})",
             sound},
        // The field inside the record is named by its path.
        Case{"data_request", R"({"secretKeys":[],"request":{"url":5,"method":"m"}})",
             ARG_ERROR("request", "data_request", "`request.url`: invalid type: integer `5`, expected a string")},
        Case{"data_request", R"({"secretKeys":[],"request":{"url":"u","method":"m","headers":{"a b":1}}})",
             ARG_ERROR("request", "data_request",
                       "`request.headers[\"a b\"]`: invalid type: integer `1`, expected a string")},
        Case{"data_request", R"({"secretKeys":[],"request":{"method":"m"}})",
             ARG_ERROR("request", "data_request", "missing field `request.url`")},
        Case{"data_request", R"({"secretKeys":[],"request":{"url":"u","method":"m","headers":null}})",
             ARG_ERROR("request", "data_request", "`request.headers`: invalid type: null, expected an object")},
        Case{"data_request", R"({"secretKeys":[],"request":{"url":"u","method":"m","maxResponseBytes":-1}})",
             ARG_ERROR("request", "data_request",
                       "`request.maxResponseBytes`: invalid value: integer `-1`, expected a whole number "
                       "from 0 to 18446744073709551615")},
        // auth is read before request, so its error wins.
        Case{"data_request", R"({"secretKeys":[],"auth":{"mode":"bearer"},"request":5})",
             ARG_ERROR("auth", "data_request", "missing field `auth.secretKey`")}));

// auth is picked by mode, matched by case, so "Bearer" is an unknown variant. Each mode requires
// its own fields: basic needs passwordSecretKey as well as userSecretKey. Fields a mode does not
// use are not checked, so mode none with a numeric secretKey is sound. A field given twice fails
// even when it is mode itself.
INSTANTIATE_TEST_SUITE_P(
    Auth, ArgumentCases,
    ::testing::Values(
        Case{"data_request", data_args(R"({"mode":"none","secretKey":1})"), sound},
        Case{"data_request", data_args(R"({"mode":"header","header":"h","secretKey":"k","prefix":null})"), sound},
        Case{"data_request", data_args(R"({"mode":"oauth2-refresh"})"), sound},
        Case{"data_request", data_args(R"({"mode":"aws-sigv4"})"), sound},
        Case{"data_request", data_args(R"({"mode":"Bearer","secretKey":"k"})"),
             ARG_ERROR(
                 "auth", "data_request",
                 "`auth.mode`: unknown variant `Bearer`, expected one of `none`, `bearer`, `basic`, `header`, `query`, "
                 "`oauth2-client-credentials`, `oauth2-refresh`, `aws-sigv4`")},
        Case{"data_request", data_args(R"({"secretKey":"k"})"),
             ARG_ERROR("auth", "data_request", "missing field `auth.mode`")},
        Case{"data_request", data_args(R"("bearer")"),
             ARG_ERROR("auth", "data_request", "invalid type: string \"bearer\", expected an object with a `mode`")},
        Case{"data_request", data_args(R"({"mode":"basic","userSecretKey":"u"})"),
             ARG_ERROR("auth", "data_request", "missing field `auth.passwordSecretKey`")},
        Case{"data_request", data_args(R"({"mode":"query","param":"p","secretKey":true})"),
             ARG_ERROR("auth", "data_request", "`auth.secretKey`: invalid type: boolean `true`, expected a string")},
        Case{"data_request", data_args(R"({"mode":"bearer","secretKey":"a","secretKey":"b"})"),
             ARG_ERROR("auth", "data_request", "duplicate field `auth.secretKey`")},
        Case{"data_request", data_args(R"({"mode":"bearer","mode":"none"})"),
             ARG_ERROR("auth", "data_request", "duplicate field `auth.mode`")}));

// A bytes payload fails at the first keyed argument, required or optional, with a message naming
// that key; a command that takes no arguments accepts it.
TEST(Arguments, ABytePayloadFailsEveryKeyedArgument) {
  EXPECT_EQ(error_of_bytes("has_secret"),
            ARG_ERROR("key", "has_secret",
                      "command has_secret expected a value for key key but the IPC call used a bytes payload"));
  EXPECT_EQ(error_of_bytes("oauth_loopback_start"),
            ARG_ERROR("preferredPort", "oauth_loopback_start",
                      "command oauth_loopback_start expected a value for key preferredPort but the IPC call used a "
                      "bytes payload"));
  // os_version takes no arguments, so the bytes payload is never decoded and no error is given.
  EXPECT_EQ(error_of_bytes("os_version"), sound);
}

// Each entry must be the very entry find_command returns for its name, and the totals are fixed,
// so adding, removing or moving a command between running in place and running as a task means
// changing these counts.
TEST(Arguments, TheCatalogueHasTheThirtyTwoCommandsInPlaceOrAsTasks) {
  std::size_t in_place = 0;
  for (const CommandEntry& e : command_catalogue()) {
    // Counts every entry whose runs is anything but Runs::task.
    if (e.runs != Runs::task) ++in_place;
    EXPECT_EQ(find_command(e.name), &e);
  }
  EXPECT_EQ(command_catalogue().size(), 32u);
  // 18 of the 32 run in place, which leaves 14 that run as tasks.
  EXPECT_EQ(in_place, 18u);
}

}  // namespace
}  // namespace velloran
