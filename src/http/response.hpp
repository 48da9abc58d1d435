// The response of a call of `send`: its head, then its body read piece by
// piece on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/failure.hpp"
#include "http/header.hpp"

namespace velloran::http {

struct Body {
  std::string bytes;
  bool truncated = false;  // more bytes came than the limit kept
};

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct Request;
class Exchange;

// A response whose head has arrived. Dropping it mid-body closes the
// connection; the rest is not read.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The final response's status (after redirects).
  int status() const;
  // Its headers in the order received, repeated names kept. Names are lower
  // case; values are the raw bytes without surrounding blanks.
  const Headers& headers() const;
  // The first value of a header (name in any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The declared Content-Length, if any.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body as the network delivers it, or none at its
  // end. After the end or a failure every further call repeats it.
  std::expected<std::optional<std::string>, Failure> next_chunk();

  // Reads the rest of the body and keeps at most `limit` bytes. When a byte
  // beyond the limit arrives, `truncated` is set and reading stops there, so
  // a body of exactly the limit is not truncated.
  std::expected<Body, Failure> read_body(std::uint64_t limit = kNoLimit);

 private:
  friend std::expected<Response, Failure> send(Request request);
  explicit Response(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> exchange_;
};

}  // namespace velloran::http
