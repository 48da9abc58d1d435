// URLs as the URL Standard parses and writes them: the basic URL parser with
// an optional base URL, special and other schemes, the href serialiser and
// the component getters of the URL API.
//
//     auto page = url::parse("HTTP://Example.COM:80/a/../b?q#f");
//     page->href();      // "http://example.com/b?q#f"
//     auto next = url::parse("/c", &*page);   // joined against the base
//
// Input is UTF-8; bytes that are not valid UTF-8 are read as U+FFFD, as the
// URL API reads text. A URL that parses is always written out so that it
// parses again to the same URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/host.hpp"

namespace velloran::url {

class Url {
 public:
  // The serialisation, fragment included.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp, the origin of
  // the inner URL for blob, else "null".
  std::string origin() const;

  std::string_view scheme() const { return scheme_; }  // lower case, no ":"
  std::string protocol() const { return scheme_ + ":"; }
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // Host and port as the URL API's host getter writes them; "" without host.
  std::string host() const;
  // The serialised host (IPv6 in brackets); "" without host.
  std::string_view hostname() const { return host_ ? std::string_view(host_->text) : std::string_view(); }
  // The port as text; "" when none is given or it is the scheme's default.
  std::string port() const;
  std::string_view pathname() const { return path_; }
  // "?" and the query; "" when there is none or it is empty.
  std::string search() const;
  // "#" and the fragment; "" when there is none or it is empty.
  std::string hash() const;

  const std::optional<Host>& host_record() const { return host_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_opaque_path() const { return opaque_path_; }
  // One of the schemes whose URLs always have a host: ftp, file, http,
  // https, ws, wss.
  bool is_special() const { return special_ != Special::none; }
  // The scheme's default port, if it has one.
  std::optional<std::uint16_t> default_port() const;

  bool operator==(const Url&) const = default;

 private:
  friend class Parser;
  enum class Special : std::uint8_t { none, ftp, file, http, https, ws, wss };

  std::string scheme_;
  Special special_ = Special::none;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  // Not opaque: every segment with the "/" before it ("" for no segment).
  bool opaque_path_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser. None: the input is not a URL (against `base`, when
// given).
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// The same with the base given as text; none also when the base is not a URL.
std::optional<Url> parse(std::string_view input, std::string_view base);

}  // namespace velloran::url
