/*
 * Answers the URL API's getters from the fields the parser fills: href writes scheme, credentials,
 * host, port, path, query and fragment in that order, while origin and host build their text from
 * the scheme kind and the same fields. A port or host is written only when its optional field
 * holds a value.
 */
#include "url/url.hpp"

namespace velloran::url {

std::optional<std::uint16_t> Url::default_port() const {
  switch (special_) {
    case Special::http:
    case Special::ws: return 80;
    case Special::https:
    case Special::wss: return 443;
    case Special::ftp: return 21;
    case Special::file:
    case Special::none: break;
  }
  return std::nullopt;
}

std::string Url::href() const {
  std::string out;
  // The extra 16 bytes cover the separators, up to five port digits and the "/." prefix, so the
  // appends below need no regrowth.
  out.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->text.size() : 0) + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    // Credentials and "@" are written only when one of them is non-empty; a password without a
    // username gives "//:secret@host".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->text;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without it the empty first segment would read as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  switch (special_) {
    case Special::http:
    case Special::https:
    case Special::ws:
    case Special::wss:
    case Special::ftp: {
      // Special URLs always have a host, as the header states, so host_ is read without a check.
      std::string out = scheme_ + "://" + host_->text;
      if (port_) out += ":" + std::to_string(*port_);
      return out;
    }
    case Special::file: return "null";
    case Special::none: break;
  }
  if (scheme_ == "blob") {
    auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
  }
  return "null";
}

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return host_->text;
  return host_->text + ":" + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// A missing query and an empty one both give "", so "a?" and "a" have the same search.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

}  // namespace velloran::url
