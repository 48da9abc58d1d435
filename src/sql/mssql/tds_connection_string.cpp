/*
 * Turns a connection string into a TdsConfig in two passes. First split_pairs cuts the whole text
 * into key and value pairs, and it refuses bad syntax before any key is looked at. Then each pair
 * is matched against the kKeys table and handed to that entry's step. A step either sets a
 * TdsConfig field, checks the value and changes nothing, or refuses, and the first refusal ends
 * the parse. Keys are compared in key form (lower case, blanks dropped), and both the splitter and
 * the table rely on that form.
 */
#include "sql/mssql/tds_connection_string.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/mssql/tds_wire.hpp"

namespace velloran::tds {
namespace {

// Blanks are the six ASCII whitespace characters; no byte outside ASCII is a blank, so UTF-8 text
// passes through unchanged.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII capitals change; every other byte, including each byte of a multi-byte UTF-8
// character, is returned as is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The key as compared: lower case, without blanks.
std::string key_form(std::string_view key) {
  // Blanks anywhere in the key are dropped, not just those at its ends, so "User Id", " userid"
  // and "USER ID" all give "userid".
  std::string out;
  for (char c : key) {
    if (!is_blank(c)) out.push_back(lower(c));
  }
  return out;
}

// One key and its value as split from the text: the key is already in key form and never empty,
// and the value has its quote escapes undone or, if unquoted, is trimmed.
struct Pair {
  std::string key;
  std::string value;
};

using Refusal = std::unexpected<std::string>;
using Applied = std::expected<void, std::string>;

// Scans left to right with one index; for example `Data Source = db ; Password='a''b'` gives
// ("datasource", "db") and ("password", "a'b"). Empty segments such as ";;" or a trailing ";" are
// skipped, and empty text gives no pairs.
std::expected<std::vector<Pair>, std::string> split_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && (is_blank(text[i]) || text[i] == ';')) ++i;
    // This is reached only with i at the first character of a key, so running out here ends the
    // text cleanly.
    if (i >= n) break;
    std::string key;
    for (;;) {
      // A key ended by the end of the text or by ";" has no "=" and is refused, so "Pooling" alone
      // or "a;b=c" fails.
      if (i >= n) return Refusal("a key without a value");
      if (text[i] == '=') {
        // "==" inside a key stands for one literal "=": "a==b=c" gives key "a=b" and value "c".
        if (i + 1 < n && text[i + 1] == '=') {
          key.push_back('=');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      if (text[i] == ';') return Refusal("a key without a value");
      key.push_back(text[i++]);
    }
    std::string k = key_form(key);
    // A key of blanks only, as in " =x", collapses to empty here and is refused, so no pair ever
    // has an empty key and the empty names padding kKeys can never match.
    if (k.empty()) return Refusal("an empty key");
    while (i < n && is_blank(text[i])) ++i;
    std::string value;
    // A value counts as quoted only if its first non-blank character is a quote; a quote later in
    // an unquoted value, as in "ab'c", is an ordinary character.
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i++];
      for (;;) {
        if (i >= n) return Refusal(fmt::format("an unterminated quoted value of key \"{}\"", k));
        if (text[i] == quote) {
          // Inside quotes, a doubled quote of the same kind is one literal quote and the other
          // kind needs no escape: "a""b" gives a"b, and "it's" gives it's. Blanks and ";" inside
          // quotes are kept.
          if (i + 1 < n && text[i + 1] == quote) {
            value.push_back(quote);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(text[i++]);
      }
      while (i < n && is_blank(text[i])) ++i;
      // After the closing quote only blanks may come before ";" or the end, so "'a'b" is refused
      // rather than read as a half-quoted value.
      if (i < n && text[i] != ';') return Refusal(fmt::format("text after the quoted value of key \"{}\"", k));
    } else {
      const std::size_t start = i;
      while (i < n && text[i] != ';') ++i;
      // An unquoted value runs up to the next ";" and so cannot contain one; its end blanks are
      // trimmed but "=" is kept, so "x=a=b" gives the value "a=b".
      value = std::string(trim(text.substr(start, i - start)));
    }
    pairs.push_back(Pair{std::move(k), std::move(value)});
  }
  return pairs;
}

// Takes true, yes, false and no in any letter case after trimming; anything else, including "1"
// and "0", gives no value.
std::optional<bool> parse_bool(std::string_view v) {
  const std::string s = lower_ascii(trim(v));
  if (s == "true" || s == "yes") return true;
  if (s == "false" || s == "no") return false;
  return std::nullopt;
}

std::optional<std::uint32_t> parse_number(std::string_view v, std::uint32_t max) {
  v = trim(v);
  // Ten digits keep the value below 10^10, so the 64-bit sum cannot overflow; leading zeros count
  // toward the ten, so "00000000001" is refused.
  if (v.empty() || v.size() > 10) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Only the upper bound is checked here; callers such as set_packet_size and check_number check
  // their own minimum.
  if (out > max) return std::nullopt;
  return static_cast<std::uint32_t>(out);
}

// One of the words, in any letter case and with the blanks as they come
// ("implicitunbind" for "Implicit Unbind").
bool is_one_of(std::string_view v, std::initializer_list<std::string_view> words) {
  // The value is put in key form so that the words, which must themselves be written in key form,
  // match whatever the case and inner blanks.
  const std::string s = key_form(v);
  return std::ranges::find(words, s) != words.end();
}

// "tcp:host\instance,port", each part but the host optional.
Applied parse_server(std::string_view value, TdsConfig& config) {
  std::string_view v = trim(value);
  // A protocol prefix is looked for only when a colon comes within the first six characters:
  // "tcp:" is dropped, the other named protocols are refused, and any other prefix stays. In
  // "[::1],1433" the colon is at position 1 with prefix "[", which names no protocol, so the text
  // goes on unchanged.
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos && colon < 6) {
    const std::string prefix = lower_ascii(v.substr(0, colon));
    if (prefix == "tcp") {
      v = trim(v.substr(colon + 1));
    } else if (prefix == "np" || prefix == "lpc" || prefix == "admin" || prefix == "via") {
      return Refusal("a server protocol other than tcp");
    }
  }
  // The last comma splits off the port, so "db,1433" sets port 1433. A value over 65535, zero or
  // non-digits is refused, and with no comma a port set by an earlier Server key is unset.
  if (const std::size_t comma = v.rfind(','); comma != std::string_view::npos) {
    auto port = parse_number(v.substr(comma + 1), 65535);
    if (!port || *port == 0) return Refusal("a server port that is not a port number");
    config.port = static_cast<std::uint16_t>(*port);
    v = trim(v.substr(0, comma));
  } else {
    config.port.reset();
  }
  // The instance is unset before the backslash is looked for, so a repeated Server key never keeps
  // an earlier instance.
  config.instance.reset();
  if (const std::size_t slash = v.find('\\'); slash != std::string_view::npos) {
    const std::string_view instance = trim(v.substr(slash + 1));
    if (instance.empty()) return Refusal("an empty instance name");
    config.instance = std::string(instance);
    v = trim(v.substr(0, slash));
  }
  // Brackets are stripped only after the port and instance are split off, so "[::1],1433" ends as
  // host "::1" with port 1433.
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  // An empty host, "." or "(local)" in any letter case leaves the host unset rather than storing a
  // name.
  if (v.empty() || v == "." || lower_ascii(v) == "(local)") {
    config.host.reset();
  } else {
    config.host = std::string(v);
  }
  return {};
}

// Each key's step takes its value, the key's name as a refusal shows it, and
// the configuration.
using Step = Applied (*)(std::string_view value, std::string_view shown, TdsConfig& config);

// An empty value unsets the field.
void set_or_reset(std::optional<std::string>& field, std::string_view v) {
  if (v.empty()) {
    field.reset();
  } else {
    field = std::string(v);
  }
}

// ---- honoured ----

Applied set_user(std::string_view v, std::string_view, TdsConfig& c) {
  // The user and password are stored exactly as split, so blanks inside quotes stay part of them;
  // an empty value stores an empty string rather than unsetting.
  c.user = std::string(v);
  return {};
}
Applied set_password(std::string_view v, std::string_view, TdsConfig& c) {
  c.password = std::string(v);
  return {};
}
Applied set_database(std::string_view v, std::string_view, TdsConfig& c) {
  set_or_reset(c.database, v);
  return {};
}
Applied set_server(std::string_view v, std::string_view, TdsConfig& c) { return parse_server(v, c); }

Applied set_encrypt(std::string_view v, std::string_view, TdsConfig& c) {
  // Seven words map onto three levels: true, yes and mandatory give mandatory; false, no and
  // optional give optional; strict alone gives strict.
  const std::string s = lower_ascii(trim(v));
  if (s == "true" || s == "yes" || s == "mandatory") {
    c.encryption = Encryption::mandatory;
  } else if (s == "false" || s == "no" || s == "optional") {
    c.encryption = Encryption::optional;
  } else if (s == "strict") {
    c.encryption = Encryption::strict;
  } else {
    return Refusal("an Encrypt value other than true, false, yes, no, mandatory, optional or strict");
  }
  return {};
}

Applied set_trust(std::string_view v, std::string_view shown, TdsConfig& c) {
  auto b = parse_bool(v);
  if (!b) return Refusal(fmt::format("a {} value other than true, false, yes or no", shown));
  c.trust_server_certificate = *b;
  return {};
}

Applied set_host_name_in_certificate(std::string_view v, std::string_view, TdsConfig& c) {
  // The name is trimmed before storing, so a quoted value of blanks only unsets it just as an
  // empty one does.
  set_or_reset(c.host_name_in_certificate, trim(v));
  return {};
}

// Sent as is; the login replaces it with the product's own name.
Applied set_application_name(std::string_view v, std::string_view, TdsConfig& c) {
  c.application_name = std::string(v);
  return {};
}

// Texts the login carries: at most 128 characters.
Applied set_login_text(std::optional<std::string>& field, std::string_view v, std::string_view shown) {
  // The limit counts UTF-16 units, not UTF-8 bytes, as the login encodes these texts in UTF-16; an
  // empty value unsets the field.
  if (utf16_units(v) > 128) return Refusal(fmt::format("a {} longer than 128 characters", shown));
  set_or_reset(field, v);
  return {};
}
Applied set_workstation_id(std::string_view v, std::string_view shown, TdsConfig& c) {
  return set_login_text(c.workstation_id, v, shown);
}
Applied set_language(std::string_view v, std::string_view shown, TdsConfig& c) {
  return set_login_text(c.language, trim(v), shown);
}

Applied set_packet_size(std::string_view v, std::string_view shown, TdsConfig& c) {
  auto n = parse_number(v, 32768);
  // parse_number enforces the upper bound and this line the lower one, giving 512 to 32768
  // inclusive.
  if (!n || *n < 512) return Refusal(fmt::format("a {} that is not a number from 512 to 32768", shown));
  c.packet_size = *n;
  return {};
}

Applied set_application_intent(std::string_view v, std::string_view, TdsConfig& c) {
  // Going through is_one_of lets "Read Only" match as well as "ReadOnly".
  if (is_one_of(v, {"readonly"})) {
    c.read_only_intent = true;
  } else if (is_one_of(v, {"readwrite"})) {
    c.read_only_intent = false;
  } else {
    return Refusal("an ApplicationIntent other than ReadOnly or ReadWrite");
  }
  return {};
}

// Only false: SQL Server authentication, as the rest of the string gives it.
Applied check_integrated_security(std::string_view v, std::string_view, TdsConfig&) {
  const std::string s = lower_ascii(trim(v));
  auto b = parse_bool(s);
  // "sspi" and any true value ask for Windows authentication and are refused; a false value passes
  // and leaves the configuration unchanged.
  if (s == "sspi" || (b && *b)) return Refusal("Windows integrated security, which this client does not offer");
  if (!b) return Refusal("an Integrated Security value other than true, false, yes, no or sspi");
  return {};
}

Applied check_authentication(std::string_view v, std::string_view, TdsConfig&) {
  // Only "SqlPassword", in any case and spacing, passes.
  if (is_one_of(v, {"sqlpassword"})) return {};
  return Refusal("an Authentication other than SQL Server authentication");
}

// ---- checked and ignored ----

Applied check_boolean(std::string_view v, std::string_view shown, TdsConfig&) {
  if (!parse_bool(v)) return Refusal(fmt::format("a {} value other than true, false, yes or no", shown));
  return {};
}

template <std::uint32_t Min, std::uint32_t Max>
Applied check_number(std::string_view v, std::string_view shown, TdsConfig&) {
  auto n = parse_number(v, Max);
  // Min and Max are inclusive: check_number<1, 60> refuses "0" and "61" and accepts "60".
  if (!n || *n < Min) return Refusal(fmt::format("a {} that is not a number from {} to {}", shown, Min, Max));
  return {};
}
// The largest signed 32-bit value, used as the upper bound for the timeouts and pool sizes the
// table checks.
constexpr std::uint32_t kIntMax = 2'147'483'647;

// Its documentation also names 1 and 0.
Applied check_multi_subnet_failover(std::string_view v, std::string_view shown, TdsConfig& c) {
  // The digits are checked first because parse_bool does not take "1" or "0".
  if (is_one_of(v, {"1", "0"})) return {};
  return check_boolean(v, shown, c);
}

// The newer type systems are the one this client reads; the older ones would
// have the server send the newer types in other forms.
Applied check_type_system_version(std::string_view v, std::string_view, TdsConfig&) {
  if (is_one_of(v, {"sqlserver2012", "sqlserver2008", "latest"})) return {};
  return Refusal("a Type System Version other than SQL Server 2012, SQL Server 2008 or Latest");
}

Applied check_pool_blocking_period(std::string_view v, std::string_view, TdsConfig&) {
  if (is_one_of(v, {"auto", "alwaysblock", "neverblock"})) return {};
  return Refusal("a PoolBlockingPeriod other than Auto, AlwaysBlock or NeverBlock");
}
Applied check_transaction_binding(std::string_view v, std::string_view, TdsConfig&) {
  if (is_one_of(v, {"implicitunbind", "explicitunbind"})) return {};
  return Refusal("a Transaction Binding other than Implicit Unbind or Explicit Unbind");
}
Applied check_ip_address_preference(std::string_view v, std::string_view, TdsConfig&) {
  if (is_one_of(v, {"ipv4first", "ipv6first", "useplatformdefault"})) return {};
  return Refusal("an IPAddressPreference other than IPv4First, IPv6First or UsePlatformDefault");
}
Applied ignore(std::string_view, std::string_view, TdsConfig&) { return {}; }

// ---- only their "off" is taken ----

Applied check_off(std::string_view v, std::string_view shown, TdsConfig&) {
  auto b = parse_bool(v);
  if (!b || *b) return Refusal(fmt::format("a {} other than false, which this client does not offer", shown));
  return {};
}
Applied check_network_library(std::string_view v, std::string_view, TdsConfig&) {
  if (!is_one_of(v, {"dbmssocn"})) return Refusal("a network library other than TCP");
  return {};
}
Applied check_column_encryption(std::string_view v, std::string_view, TdsConfig&) {
  if (!is_one_of(v, {"disabled"})) return Refusal("column encryption, which this client does not offer");
  return {};
}

// The keys of SqlClient's connection strings, each honoured, checked and
// ignored (it changes nothing for one connection without a pool, made with
// SQL Server authentication, whose call the statement timer bounds), or
// refused, so that a string written for SqlClient is never misread. The
// README lists the choice made for each.
struct Key {
  std::array<std::string_view, 5> names;  // in key form; the empty ones name nothing
  // The name put into refusal messages; it is empty for the entry whose step never builds one.
  std::string_view shown;
  // Run with the value, the shown name and the configuration; its result becomes the pair's
  // result.
  Step apply;
};

// clang-format off
constexpr Key kKeys[] = {
    {{"server", "datasource", "address", "addr", "networkaddress"}, "Server", set_server},
    {{"database", "initialcatalog"}, "Database", set_database},
    {{"userid", "uid", "user", "username"}, "User ID", set_user},
    {{"password", "pwd"}, "Password", set_password},
    {{"encrypt"}, "Encrypt", set_encrypt},
    {{"trustservercertificate"}, "TrustServerCertificate", set_trust},
    {{"hostnameincertificate"}, "HostNameInCertificate", set_host_name_in_certificate},
    {{"applicationname", "app"}, "Application Name", set_application_name},
    {{"workstationid", "wsid"}, "Workstation ID", set_workstation_id},
    {{"currentlanguage", "language"}, "Current Language", set_language},
    {{"packetsize"}, "Packet Size", set_packet_size},
    {{"applicationintent"}, "ApplicationIntent", set_application_intent},
    {{"integratedsecurity", "trusted_connection"}, "Integrated Security", check_integrated_security},
    {{"authentication"}, "Authentication", check_authentication},
    {{"connecttimeout", "connectiontimeout", "timeout"}, "Connect Timeout", check_number<0, kIntMax>},
    {{"commandtimeout"}, "Command Timeout", check_number<0, kIntMax>},
    {{"typesystemversion"}, "Type System Version", check_type_system_version},
    {{"asynchronousprocessing", "async"}, "Asynchronous Processing", check_boolean},
    {{"transparentnetworkipresolution"}, "TransparentNetworkIPResolution", check_boolean},
    {{"multisubnetfailover"}, "MultiSubnetFailover", check_multi_subnet_failover},
    {{"connectretrycount"}, "ConnectRetryCount", check_number<0, 255>},
    {{"connectretryinterval"}, "ConnectRetryInterval", check_number<1, 60>},
    {{"persistsecurityinfo"}, "Persist Security Info", check_boolean},
    {{"pooling"}, "Pooling", check_boolean},
    {{"minpoolsize"}, "Min Pool Size", check_number<0, kIntMax>},
    {{"maxpoolsize"}, "Max Pool Size", check_number<1, kIntMax>},
    {{"loadbalancetimeout", "connectionlifetime"}, "Load Balance Timeout", check_number<0, kIntMax>},
    {{"poolblockingperiod"}, "PoolBlockingPeriod", check_pool_blocking_period},
    {{"enlist"}, "Enlist", check_boolean},
    {{"multipleactiveresultsets"}, "MultipleActiveResultSets", check_boolean},
    {{"transactionbinding"}, "Transaction Binding", check_transaction_binding},
    {{"ipaddresspreference"}, "IPAddressPreference", check_ip_address_preference},
    // Kerberos names and a mirroring partner: nothing SQL Server
    // authentication on one address uses.
    {{"serverspn", "failoverpartnerspn", "failoverpartner"}, "", ignore},
    {{"userinstance"}, "User Instance", check_off},
    {{"replication"}, "Replication", check_off},
    {{"networklibrary", "network", "net"}, "Network Library", check_network_library},
    {{"columnencryptionsetting"}, "Column Encryption Setting", check_column_encryption},
};
// clang-format on

Applied apply(const Pair& p, TdsConfig& config) {
  // The table is searched in order and the first entry naming the key is used.
  for (const Key& key : kKeys) {
    if (std::ranges::find(key.names, p.key) != key.names.end()) return key.apply(p.value, key.shown, config);
  }
  // An unmatched key is refused, and the message quotes the key only, never the value.
  return Refusal(fmt::format("the unknown key \"{}\"", p.key));
}

}  // namespace

// Splitting the whole text first means a syntax error anywhere is reported before any key is
// applied.
std::expected<TdsConfig, std::string> parse_connection_string(std::string_view text) {
  auto pairs = split_pairs(text);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  TdsConfig config;
  for (const Pair& p : *pairs) {
    // Pairs are applied in text order, so for the fields a step sets, the last occurrence of a key
    // wins. On a refusal the partly filled config is dropped, so the caller never gets half a
    // configuration.
    if (auto applied = apply(p, config); !applied) return std::unexpected(std::move(applied.error()));
  }
  return config;
}

}  // namespace velloran::tds
