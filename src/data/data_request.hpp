// data_request: one HTTP request of a workflow's data steps, authenticated
// with a stored connection's secrets, within a time and a byte limit, with
// every secret removed from what it hands back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "data/request_headers.hpp"
#include "data/request_records.hpp"
#include "http/client.hpp"
#include "http/redacted_body.hpp"
#include "util/json.hpp"
#include "vault/connection_secrets.hpp"

namespace velloran {

inline constexpr std::uint64_t kDefaultDataTimeoutMs = 30'000;
inline constexpr std::uint64_t kMinDataTimeoutMs = 1'000;
inline constexpr std::uint64_t kMaxDataTimeoutMs = 300'000;
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 4'194'304;

// Absent or 0 gives the default; anything else is clamped to 1 s .. 300 s.
std::uint64_t effective_timeout_ms(std::optional<std::uint64_t> timeout_ms);
// Absent or 0 gives 4 MiB; anything else is used unchanged.
std::uint64_t effective_byte_limit(std::optional<std::uint64_t> max_response_bytes);

inline constexpr std::string_view kInvalidBase64Body = "Request body is not valid base64.";

// A lenient base64 reader: white space and "=" are skipped wherever they
// stand and leftover bits at the end are dropped; any character outside the
// standard alphabet fails.
std::expected<std::string, std::string> decode_base64_body(std::string_view text);

// The method trimmed and upper-cased; it must be an HTTP token.
std::expected<std::string, CommandError> normalize_method(std::string_view method);

// The URL trimmed; it must start with "http://" or "https://".
std::expected<std::string, CommandError> normalize_data_url(std::string_view url);

// A data request checked and authenticated, ready to send.
struct PreparedDataRequest {
  std::string method;
  std::string url;
  RequestHeaders headers;
  std::optional<std::string> secret_header;  // the one that carries a secret, if any
  std::optional<std::string> body;           // the bytes to send
  std::uint64_t timeout_ms = kDefaultDataTimeoutMs;
  std::uint64_t byte_limit = kDefaultMaxResponseBytes;
  // Every value to hide from the reply and from failure messages.
  std::vector<std::string> redactions;
};

// The checks and the authentication, in order, with the connection's
// secrets already read. Failures are not yet redacted.
std::expected<PreparedDataRequest, CommandError> prepare_data_request(const ConnectionSecrets& secrets,
                                                                      std::string_view connection_id,
                                                                      const std::optional<AuthDto>& auth,
                                                                      const DataRequestDto& request);

// What came back, before decoding and redaction.
struct RawDataResponse {
  int status = 0;
  TextMap headers;      // as collect_response_headers gives them
  http::KeptBody body;  // the kept bytes, and what it takes past them to hide a secret the cut falls inside
};

// Sends the request and keeps at most `byte_limit` body bytes; failures are
// classified. `secrets` are those the body will be cleared of.
std::expected<RawDataResponse, CommandError> run_data_request(http::Request request, std::uint64_t byte_limit,
                                                              std::span<const std::string> secrets = {});

struct DataResponse {
  int status = 0;
  TextMap headers;
  std::string body;
  bool truncated = false;
  std::uint64_t byte_count = 0;
  std::uint64_t duration_ms = 0;
};

OrderedJson to_reply(const DataResponse& response);

// The command, after its ordered start has read the connection's secrets
// (read_connection_secrets): their failures hold no secret and are not
// redacted. The arguments after `secrets` are the command's own.
std::expected<DataResponse, CommandError> data_request(ConnectionSecrets secrets,
                                                       std::optional<std::string> connection_id,
                                                       std::vector<std::string> secret_keys,
                                                       std::optional<AuthDto> auth, DataRequestDto request);

}  // namespace velloran
