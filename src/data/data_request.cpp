/*
 * Turns a data request and a connection's secrets into one HTTP call. prepare_data_request checks
 * the method, URL and headers, applies the optional auth, fixes the time-out and byte limit, and
 * decodes a base64 body. run_data_request sends the call and reads a bounded body. data_request
 * ties these together and redacts every secret from errors, header values and body before to_reply
 * encodes the result.
 */
#include "data/data_request.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "commands/redaction.hpp"
#include "data/request_auth.hpp"
#include "data/request_errors.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// 6-bit value of a standard base64 character, -1 for white space and "=",
// -2 for anything else.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') return -1;
  return -2;
}

}  // namespace

std::uint64_t effective_timeout_ms(std::optional<std::uint64_t> timeout_ms) {
  // Absent or zero means the default; any other value is clamped into the allowed range.
  if (!timeout_ms || *timeout_ms == 0) return kDefaultDataTimeoutMs;
  return std::clamp(*timeout_ms, kMinDataTimeoutMs, kMaxDataTimeoutMs);
}

std::uint64_t effective_byte_limit(std::optional<std::uint64_t> max_response_bytes) {
  // Absent or zero means the default; a limit that is given has no upper bound here.
  if (!max_response_bytes || *max_response_bytes == 0) return kDefaultMaxResponseBytes;
  return *max_response_bytes;
}

std::expected<std::string, std::string> decode_base64_body(std::string_view text) {
  std::string out;
  // Every 4 characters give 3 bytes, so this bounds the output for text without white space.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = base64_value(c);
    // White space and '=' are skipped wherever they stand, so padding is not checked; any other
    // foreign character fails the whole body.
    if (v == -1) continue;
    if (v == -2) return std::unexpected(std::string(kInvalidBase64Body));
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    // Each character adds 6 bits, and a byte is emitted once 8 are held, leaving the remainder in
    // the low bits. Two characters give 12 bits: one byte out and 4 bits held, which are dropped
    // if the text ends there. The unsigned shift only loses high bits that are no longer needed.
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::expected<std::string, CommandError> normalize_method(std::string_view method) {
  auto upper = http::upper_case_method(trim_white_space(method));
  // The error names the method as given, before trimming.
  if (!upper) return std::unexpected(config_error(http::unsupported_method(method)));
  return std::move(*upper);
}

std::expected<std::string, CommandError> normalize_data_url(std::string_view url) {
  const std::string_view trimmed = trim_white_space(url);
  if (!http::has_http_scheme(trimmed)) return std::unexpected(config_error(http::unsupported_url(trimmed)));
  return std::string(trimmed);
}

std::expected<PreparedDataRequest, CommandError> prepare_data_request(const ConnectionSecrets& secrets,
                                                                      std::string_view connection_id,
                                                                      const std::optional<AuthDto>& auth,
                                                                      const DataRequestDto& request) {
  PreparedDataRequest out;
  auto method = normalize_method(request.method);
  if (!method) return std::unexpected(std::move(method.error()));
  out.method = std::move(*method);
  auto url = normalize_data_url(request.url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto headers = build_request_headers(request.headers);
  if (!headers) return std::unexpected(std::move(headers.error()));
  out.headers = std::move(*headers);
  if (auth) {
    // apply_auth receives the URL and returns the one to send, a header kept apart from the
    // ordinary ones, and a derived secret that joins the redaction list.
    auto applied = apply_auth(out.headers, *auth, connection_id, secrets, std::move(*url));
    if (!applied) return std::unexpected(std::move(applied.error()));
    out.url = std::move(applied->url);
    out.secret_header = std::move(applied->header);
    out.redactions = redaction_list(secrets, std::move(applied->derived_secret));
  } else {
    out.url = std::move(*url);
    out.redactions = redaction_list(secrets);
  }
  out.timeout_ms = effective_timeout_ms(request.timeout_ms);
  out.byte_limit = effective_byte_limit(request.max_response_bytes);
  if (request.body) {
    // Only the exact encoding "base64" is decoded; any other value sends the text as it is.
    if (request.body_encoding == "base64") {
      auto bytes = decode_base64_body(*request.body);
      if (!bytes) return std::unexpected(config_error(std::move(bytes.error())));
      out.body = std::move(*bytes);
    } else {
      out.body = *request.body;
    }
  }
  return out;
}

std::expected<RawDataResponse, CommandError> run_data_request(http::Request request, std::uint64_t byte_limit,
                                                              std::span<const std::string> secrets) {
  auto response = http::send(std::move(request));
  if (!response) return std::unexpected(classify_request_error(response.error()));
  RawDataResponse out;
  out.status = response->status();
  out.headers = collect_response_headers(response->headers());
  auto body = http::read_kept_body(*response, byte_limit, secrets);
  if (!body) return std::unexpected(classify_request_error(body.error()));
  out.body = std::move(*body);
  return out;
}

std::expected<DataResponse, CommandError> data_request(ConnectionSecrets secrets,
                                                       std::optional<std::string> connection_id,
                                                       std::vector<std::string> /*secret_keys*/,
                                                       std::optional<AuthDto> auth, DataRequestDto request) {
  const std::string id = connection_id.value_or("");
  auto prepared = prepare_data_request(secrets, id, auth, request);
  // An error from preparing is redacted with the stored secrets only.
  if (!prepared) return std::unexpected(redact_error(std::move(prepared.error()), redaction_list(secrets)));
  secrets.clear();

  // redactions points into prepared, which lives to the end of this function; the moves below take
  // only other members, so the span stays valid.
  const std::span<const std::string> redactions = prepared->redactions;
  const std::chrono::milliseconds timeout(prepared->timeout_ms);
  http::Request outgoing(std::move(prepared->method), std::move(prepared->url));
  outgoing.headers = to_http_headers(std::move(prepared->headers), prepared->secret_header);
  outgoing.body = std::move(prepared->body);
  outgoing.timeout = timeout;

  // The duration covers sending and reading the body, not preparation.
  const auto started = std::chrono::steady_clock::now();
  auto raw = run_data_request(std::move(outgoing), prepared->byte_limit, redactions);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             started);
  if (!raw) {
    // The client's own time-out is set to the command's bound, and nothing
    // else of it can run out first, so a time-out is the bound running out.
    if (raw.error().kind == ErrorKind::timeout) {
      return std::unexpected(CommandError{
          ErrorKind::timeout,
          fmt::format("The request timed out after {} ms before a response completed.", prepared->timeout_ms)});
    }
    // Other failures are redacted, since their messages carry the client's failure text.
    return std::unexpected(redact_error(std::move(raw.error()), redactions));
  }

  DataResponse out;
  out.status = raw->status;
  out.headers = std::move(raw->headers);
  for (auto& [name, value] : out.headers) redact_secrets_in_place(value, redactions);
  // byte_count is the size of the kept body bytes before redaction, so it can differ from the
  // length of body.
  out.byte_count = raw->body.bytes.size();
  out.truncated = raw->body.truncated;
  out.body = http::redacted_text(std::move(raw->body), redactions);
  out.duration_ms = static_cast<std::uint64_t>(elapsed.count());
  return out;
}

OrderedJson to_reply(const DataResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  // OrderedJson keeps the members in this insertion order; the headers map is converted to match.
  out["headers"] = to_ordered(Json(response.headers));
  out["body"] = response.body;
  out["truncated"] = response.truncated;
  out["byteCount"] = response.byte_count;
  out["durationMs"] = response.duration_ms;
  return out;
}

}  // namespace velloran
