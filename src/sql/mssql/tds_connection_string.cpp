#include "sql/mssql/tds_connection_string.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velloran::tds {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The key as compared: lower case, without blanks.
std::string key_form(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (!is_blank(c)) out.push_back(lower(c));
  }
  return out;
}

struct Pair {
  std::string key;
  std::string value;
};

using Refusal = std::unexpected<std::string>;

std::expected<std::vector<Pair>, std::string> split_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && (is_blank(text[i]) || text[i] == ';')) ++i;
    if (i >= n) break;
    std::string key;
    for (;;) {
      if (i >= n) return Refusal("a key without a value");
      if (text[i] == '=') {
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
    if (k.empty()) return Refusal("an empty key");
    while (i < n && is_blank(text[i])) ++i;
    std::string value;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i++];
      for (;;) {
        if (i >= n) return Refusal(fmt::format("an unterminated quoted value of key \"{}\"", k));
        if (text[i] == quote) {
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
      if (i < n && text[i] != ';') return Refusal(fmt::format("text after the quoted value of key \"{}\"", k));
    } else {
      const std::size_t start = i;
      while (i < n && text[i] != ';') ++i;
      value = std::string(trim(text.substr(start, i - start)));
    }
    pairs.push_back(Pair{std::move(k), std::move(value)});
  }
  return pairs;
}

std::optional<bool> parse_bool(std::string_view v) {
  const std::string s = lower_ascii(trim(v));
  if (s == "true" || s == "yes") return true;
  if (s == "false" || s == "no") return false;
  return std::nullopt;
}

std::optional<std::uint32_t> parse_number(std::string_view v, std::uint32_t max) {
  v = trim(v);
  if (v.empty() || v.size() > 10) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (out > max) return std::nullopt;
  return static_cast<std::uint32_t>(out);
}

// "tcp:host\instance,port", each part but the host optional.
std::expected<void, std::string> parse_server(std::string_view value, TdsConfig& config) {
  std::string_view v = trim(value);
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos && colon < 6) {
    const std::string prefix = lower_ascii(v.substr(0, colon));
    if (prefix == "tcp") {
      v = trim(v.substr(colon + 1));
    } else if (prefix == "np" || prefix == "lpc" || prefix == "admin" || prefix == "via") {
      return Refusal("a server protocol other than tcp");
    }
  }
  if (const std::size_t comma = v.rfind(','); comma != std::string_view::npos) {
    auto port = parse_number(v.substr(comma + 1), 65535);
    if (!port || *port == 0) return Refusal("a server port that is not a port number");
    config.port = static_cast<std::uint16_t>(*port);
    v = trim(v.substr(0, comma));
  } else {
    config.port.reset();
  }
  config.instance.reset();
  if (const std::size_t slash = v.find('\\'); slash != std::string_view::npos) {
    const std::string_view instance = trim(v.substr(slash + 1));
    if (instance.empty()) return Refusal("an empty instance name");
    config.instance = std::string(instance);
    v = trim(v.substr(0, slash));
  }
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  if (v.empty() || v == "." || lower_ascii(v) == "(local)") {
    config.host.reset();
  } else {
    config.host = std::string(v);
  }
  return {};
}

// Keys that change nothing for a single connection without a pool; taken
// so that strings written for other SQL Server clients still work.
// clang-format off
constexpr std::array<std::string_view, 24> kIgnoredKeys = {
    "persistsecurityinfo", "pooling",        "minpoolsize",          "maxpoolsize",
    "multipleactiveresultsets", "commandtimeout", "workstationid",   "wsid",
    "currentlanguage",     "language",       "packetsize",           "loadbalancetimeout",
    "connectionlifetime",  "connectretrycount", "connectretryinterval", "applicationintent",
    "multisubnetfailover", "enlist",         "transactionbinding",   "typesystemversion",
    "failoverpartner",     "serverspn",      "poolblockingperiod",   "ipaddresspreference",
};
// clang-format on

std::expected<void, std::string> apply(const Pair& p, TdsConfig& config) {
  const std::string& k = p.key;
  const std::string& v = p.value;
  if (k == "server" || k == "datasource" || k == "address" || k == "addr" || k == "networkaddress") {
    return parse_server(v, config);
  }
  if (k == "database" || k == "initialcatalog") {
    if (v.empty()) {
      config.database.reset();
    } else {
      config.database = v;
    }
    return {};
  }
  if (k == "userid" || k == "uid" || k == "user" || k == "username") {
    config.user = v;
    return {};
  }
  if (k == "password" || k == "pwd") {
    config.password = v;
    return {};
  }
  if (k == "encrypt") {
    const std::string s = lower_ascii(trim(v));
    if (s == "true" || s == "yes" || s == "mandatory") {
      config.encryption = Encryption::mandatory;
    } else if (s == "false" || s == "no" || s == "optional") {
      config.encryption = Encryption::optional;
    } else if (s == "strict") {
      config.encryption = Encryption::strict;
    } else {
      return Refusal("an Encrypt value other than true, false, yes, no, mandatory, optional or strict");
    }
    return {};
  }
  if (k == "trustservercertificate") {
    auto b = parse_bool(v);
    if (!b) return Refusal("a TrustServerCertificate value other than true, false, yes or no");
    config.trust_server_certificate = *b;
    return {};
  }
  if (k == "hostnameincertificate") {
    if (trim(v).empty()) {
      config.host_name_in_certificate.reset();
    } else {
      config.host_name_in_certificate = std::string(trim(v));
    }
    return {};
  }
  if (k == "applicationname" || k == "app") {
    config.application_name = v;
    return {};
  }
  if (k == "connecttimeout" || k == "connectiontimeout" || k == "timeout") {
    // The statement timer bounds the whole call; the number is only checked.
    if (!parse_number(v, 2'147'483'647)) return Refusal("a Connect Timeout that is not a number of seconds");
    return {};
  }
  if (k == "integratedsecurity" || k == "trustedconnection") {
    const std::string s = lower_ascii(trim(v));
    auto b = parse_bool(s);
    if (s == "sspi" || (b && *b)) return Refusal("Windows integrated security, which this client does not offer");
    if (!b) return Refusal("an Integrated Security value other than true, false, yes, no or sspi");
    return {};
  }
  if (k == "authentication") {
    const std::string s = key_form(v);
    if (s == "sqlpassword") return {};
    return Refusal("an Authentication other than SQL Server authentication");
  }
  if (k == "userinstance" || k == "replication") {
    auto b = parse_bool(v);
    if (!b || *b) return Refusal(fmt::format("a key \"{}\" that this client does not offer", k));
    return {};
  }
  if (k == "networklibrary" || k == "network" || k == "net") {
    if (lower_ascii(trim(v)) != "dbmssocn") return Refusal("a network library other than TCP");
    return {};
  }
  if (k == "columnencryptionsetting") {
    if (lower_ascii(trim(v)) != "disabled") return Refusal("column encryption, which this client does not offer");
    return {};
  }
  for (std::string_view ignored : kIgnoredKeys) {
    if (k == ignored) return {};
  }
  return Refusal(fmt::format("the unknown key \"{}\"", k));
}

}  // namespace

std::expected<TdsConfig, std::string> parse_connection_string(std::string_view text) {
  auto pairs = split_pairs(text);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  TdsConfig config;
  for (const Pair& p : *pairs) {
    if (auto applied = apply(p, config); !applied) return std::unexpected(std::move(applied.error()));
  }
  return config;
}

}  // namespace velloran::tds
