/*
 * Turns a connection's declared authentication into a change to one outgoing request: either a
 * header checked and set through set_auth_header, or the URL's query rewritten to carry the
 * secret. apply_auth dispatches on the AuthDto variant and looks up each named secret with
 * lookup_auth_secret. It returns the URL to send, the lower-case name of the header that now holds
 * the secret, and any derived form of the secret that must be hidden as well. Query mode first
 * drops every existing piece for the parameter, so the secret appears once, then appends it ahead
 * of any fragment. The two OAuth2 modes reuse the bearer path with a token stored under a fixed
 * name, and SigV4 is refused.
 */
#include "data/request_auth.hpp"

#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "util/percent_encoding.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// The fixed secret name the OAuth2 modes read and send as a bearer token, so that token must
// already be stored with the connection.
constexpr std::string_view kAccessTokenSecret = "accessToken";

// The parameter's name and the secret as they go into the query: unreserved
// bytes and "%XX" escapes already in the text stay, every other byte is
// encoded.
std::string encode_query_part(std::string_view text) {
  // Both the parameter name and the secret pass through here, and drop_query_param compares keys
  // against this same encoded form, so the two agree on how the parameter is spelled.
  return percent_encode(text, kNotUnreservedSet, ExistingEscapes::keep);
}

// Splits at the first "#": the part before it, and the fragment (if any).
std::pair<std::string_view, std::optional<std::string_view>> split_fragment(std::string_view url) {
  // Only the first "#" splits: "a#b#c" gives "a" and the fragment "b#c".
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) return {url, std::nullopt};
  return {url.substr(0, hash), url.substr(hash + 1)};
}

// The URL without the query pieces that set `param`, in its raw or encoded
// spelling, and without empty pieces.
std::string drop_query_param(std::string_view url, std::string_view param) {
  const auto [before, fragment] = split_fragment(url);
  const auto question = before.find('?');
  // Without a "?" there is no query, and the URL comes back unchanged, fragment included.
  if (question == std::string_view::npos) return std::string(url);
  // Comparing the encoded spelling as well means a page that wrote "api%20key=x" is still cleared
  // for the parameter "api key".
  const std::string encoded_param = encode_query_part(param);
  std::string out(before.substr(0, question));
  std::string_view query = before.substr(question + 1);
  bool first = true;
  // Each pass takes the piece up to the next "&", and the last pass takes the rest. The key is the
  // text before the first "=", or the whole piece when it has none, so a bare "token" flag is
  // dropped too. For example, "?a=1&&token=x&b" with param "token" gives "?a=1&b".
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::string_view key = piece.substr(0, piece.find('='));
    if (!piece.empty() && key != param && key != encoded_param) {
      // The first kept piece reopens the query with "?". When no piece survives, the "?"
      // disappears altogether.
      out += first ? '?' : '&';
      out += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// The pattern's single "{}" takes the connection id. fmt::runtime is needed because the patterns
// are string_views rather than compile-time format strings.
std::string connection_message(std::string_view pattern, std::string_view connection_id) {
  return fmt::format(fmt::runtime(pattern), connection_id);
}

constexpr std::string_view kNoHeaderName = "Connection \"{}\" uses header auth but declares no header name.";
constexpr std::string_view kNoParamName = "Connection \"{}\" uses query auth but declares no parameter name.";
constexpr std::string_view kSigV4Refused =
    "Connection \"{}\" requires AWS SigV4 signing, which this host cannot apply to an HTTP Request step.";

}  // namespace

std::string rewrite_query_auth_url(std::string_view url, std::string_view param, std::string_view secret) {
  const std::string rebuilt = drop_query_param(url, param);
  const auto [front, fragment] = split_fragment(rebuilt);
  std::string out(front);
  // A "?" ends an empty query only when it is the query's own; one at the
  // end of a value ("?x=a?") needs the "&" like any other piece.
  const auto question = front.find('?');
  if (question == std::string_view::npos) {
    out += '?';
  } else if (question + 1 != front.size() && !front.ends_with('&')) {
    out += '&';
  }
  out += encode_query_part(param);
  out += '=';
  out += encode_query_part(secret);
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::expected<std::string, CommandError> lookup_auth_secret(const ConnectionSecrets& secrets,
                                                            std::string_view connection_id, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  // An empty stored value counts as found and is returned as is. Only an absent name gives the
  // missing-secret error, which names the trimmed key.
  if (auto it = secrets.find(std::string(trimmed)); it != secrets.end()) return it->second;
  return std::unexpected(missing_secret_error(connection_id, trimmed));
}

std::expected<AppliedAuth, CommandError> apply_auth(RequestHeaders& headers, const AuthDto& auth,
                                                    std::string_view connection_id, const ConnectionSecrets& secrets,
                                                    std::string url) {
  using Result = std::expected<AppliedAuth, CommandError>;
  // This is the shared tail of the header modes. It forwards a failed lookup, then checks and sets
  // the header. It reports the header's lower-case name so the caller can mark that header as
  // carrying a secret.
  auto with_header = [&](std::string_view name, std::expected<std::string, CommandError> value) -> Result {
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto set = set_auth_header(headers, name, std::move(*value)); !set) return std::unexpected(set.error());
    return AppliedAuth{std::move(url), to_lower_ascii(name), std::nullopt};
  };
  // Used by bearer mode and by both OAuth2 modes, it sends "Bearer " followed by the secret.
  auto bearer = [&](std::string_view secret_name) -> Result {
    auto token = lookup_auth_secret(secrets, connection_id, secret_name);
    if (!token) return std::unexpected(std::move(token.error()));
    return with_header("authorization", "Bearer " + *token);
  };

  // if constexpr chooses one branch for each alternative, and the final static_assert turns a new
  // variant alternative without its own branch into a compile error.
  return std::visit(
      [&]<typename Mode>(const Mode& mode) -> Result {
        if constexpr (std::is_same_v<Mode, AuthNone>) {
          return AppliedAuth{std::move(url), std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<Mode, AuthBearer>) {
          return bearer(mode.secret_key);
        } else if constexpr (std::is_same_v<Mode, AuthBasic>) {
          auto user = lookup_auth_secret(secrets, connection_id, mode.user_secret_key);
          if (!user) return std::unexpected(std::move(user.error()));
          auto password = lookup_auth_secret(secrets, connection_id, mode.password_secret_key);
          if (!password) return std::unexpected(std::move(password.error()));
          std::string credential = encode_base64(*user + ":" + *password);
          auto applied = with_header("authorization", "Basic " + credential);
          // Neither secret appears literally in the header, so the base64 credential is recorded
          // as the form to hide. It is recorded only when the header was set.
          if (applied) applied->derived_secret = std::move(credential);
          return applied;
        } else if constexpr (std::is_same_v<Mode, AuthHeader>) {
          const std::string_view name = trim_white_space(mode.header);
          // A blank header name is rejected before any secret lookup, so a misdeclared connection
          // reports that fault rather than a missing secret.
          if (name.empty()) return std::unexpected(config_error(connection_message(kNoHeaderName, connection_id)));
          auto value = lookup_auth_secret(secrets, connection_id, mode.secret_key);
          if (!value) return std::unexpected(std::move(value.error()));
          // The prefix is prepended verbatim with no space added: prefix "Token " and secret "abc"
          // give "Token abc".
          return with_header(name, mode.prefix.value_or("") + *value);
        } else if constexpr (std::is_same_v<Mode, AuthQuery>) {
          const std::string_view param = trim_white_space(mode.param);
          if (param.empty()) return std::unexpected(config_error(connection_message(kNoParamName, connection_id)));
          auto value = lookup_auth_secret(secrets, connection_id, mode.secret_key);
          if (!value) return std::unexpected(std::move(value.error()));
          // No header carries the secret in this mode. The derived secret is the percent-encoded
          // value exactly as it stands in the URL, so echoes of the URL can be cleared too.
          return AppliedAuth{rewrite_query_auth_url(url, param, *value), std::nullopt, encode_query_part(*value)};
        } else if constexpr (std::is_same_v<Mode, AuthOAuth2ClientCredentials> ||
                             std::is_same_v<Mode, AuthOAuth2Refresh>) {
          return bearer(kAccessTokenSecret);
        } else {
          static_assert(std::is_same_v<Mode, AuthAwsSigV4>);
          return std::unexpected(config_error(connection_message(kSigV4Refused, connection_id)));
        }
      },
      auth);
}

}  // namespace velloran
