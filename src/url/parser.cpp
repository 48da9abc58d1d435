// The basic URL parser of the URL Standard, without state override (the URL
// API's setters are not offered). The path is kept as its serialisation: each
// segment with the "/" before it, so that shortening the path is cutting at
// the last "/".
#include <algorithm>
#include <cstddef>

#include "url/parse_input.hpp"
#include "url/path_segments.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"

namespace velloran::url {

// A one-shot state machine: run() moves url_ out, so each Parser gives one result. p_ is signed,
// so a state can step back with "--p_" and have the same code point read again by the next state.
// That includes stepping back to -1, which means the input starts over. buffer_ gathers the token
// being read across iterations: scheme, userinfo, host, port or path segment.
class Parser {
 public:
  Parser(std::string_view input, const Url* base)
      : in_(input), n_(static_cast<std::ptrdiff_t>(input.size())), base_(base) {}

  std::optional<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };
  // at() returns kEof for any index outside the input. States test "c == kEof" to handle the end
  // of input.
  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : kEof;
  }
  // The input after the current code point.
  std::string_view remaining() const {
    // Empty when the current code point is the last one, or when it is past the end.
    return p_ + 1 < n_ ? in_.substr(static_cast<std::size_t>(p_ + 1)) : std::string_view();
  }
  bool special() const { return url_.special_ != Url::Special::none; }
  bool is_file() const { return url_.special_ == Url::Special::file; }
  // A "/", or in a special URL a "\" too.
  bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }

  static Url::Special special_of(std::string_view scheme);
  void shorten_path();
  void copy_authority_from_base();

  std::string_view in_;
  std::ptrdiff_t n_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
};

// Every segment is stored with its leading "/", so dropping the last segment means cutting at the
// last "/": "/a/b" becomes "/a", and "/a" becomes "". In a file URL, a path that is only a
// normalized drive letter such as "/C:" is kept, so ".." cannot climb above the drive.
void Parser::shorten_path() {
  std::string& path = url_.path_;
  if (is_file() && !path.empty() && path.find('/', 1) == std::string::npos &&
      is_normalized_windows_drive_letter(first_segment(path))) {
    return;
  }
  const auto last = path.rfind('/');
  if (last != std::string::npos) path.resize(last);
}

void Parser::copy_authority_from_base() {
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
}

std::optional<Url> Parser::run() {
  State state = State::scheme_start;
  // These flags last for the whole parse. The authority and host states keep them across
  // iterations.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (;;) {
    const int c = at(p_);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p_;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          url_.special_ = special_of(url_.scheme_);
          if (is_file()) {
            state = State::file;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // An invalid scheme character starts the input over as schemeless. p_ = -1 becomes 0
          // after the loop's increment, so "a b" is then read relative to the base.
          buffer_.clear();
          state = State::no_scheme;
          p_ = -1;
        }
        break;

      case State::no_scheme:
        // Without a base, schemeless input fails. Against an opaque-path base such as "mailto:a",
        // only fragment-only input like "#f" succeeds.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return std::nullopt;
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.special_ = base_->special_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (base_->special_ != Url::Special::file) {
          state = State::relative;
          --p_;
        } else {
          state = State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::relative:
        url_.scheme_ = base_->scheme_;
        url_.special_ = base_->special_;
        if (is_slash(c)) {
          state = State::relative_slash;
        } else {
          // At end of input the result is the base without its fragment: authority, path and query
          // are all copied.
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            // A path-relative reference replaces the base's last segment: base path "/a/b" with
            // input "c" becomes "/a", then "/a/c".
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        // Missing slashes are tolerated, so "http:h" without a matching base still reads "h" as
        // the authority.
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        // Any run of "/" and "\" before the authority is skipped.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A later "@" shows that the earlier one belonged to the credentials, so it is put back
          // as "%40". In "a:b@c@h" the first "@" gives user "a" and password "b", and the second
          // adds "%40c" to make the password "b%40c".
          if (at_sign_seen) buffer_.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer_) {
            // Only the first ":" across all flushed buffers separates the password. Any later ":"
            // is encoded into the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url_.password_ : url_.username_,
                                   static_cast<unsigned char>(ch), kUserinfoSet);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer_.empty()) return std::nullopt;
          // The host state rereads the text after the last "@": p_ moves back by the buffer's
          // length plus one, and the loop's increment then lands on the buffer's first character.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::host;
        } else {
          // The run up to the next delimiter is copied at once. Setting p_ to end - 1 lets the
          // loop's increment land on the delimiter.
          std::ptrdiff_t end = p_ + 1;
          while (end < n_) {
            const int d = at(end);
            if (d == '@' || d == '/' || d == '?' || d == '#' || (d == '\\' && special())) break;
            ++end;
          }
          buffer_.append(in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_)));
          p_ = end - 1;
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) return std::nullopt;
          auto host = parse_host(buffer_, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          // A special URL needs a non-empty host. A non-special URL passes even an empty buffer to
          // parse_host.
          if (special() && buffer_.empty()) return std::nullopt;
          auto host = parse_host(buffer_, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::path_start;
        } else {
          // Chunks stop at brackets, so each "[" and "]" is seen here and toggles the flag. A ":"
          // inside an IPv6 literal therefore does not start the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          std::ptrdiff_t end = p_ + 1;
          while (end < n_) {
            const int d = at(end);
            if (d == ':' || d == '[' || d == ']' || d == '/' || d == '?' || d == '#' || (d == '\\' && special())) break;
            ++end;
          }
          buffer_.append(in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_)));
          p_ = end - 1;
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            // The check after every digit stops long digit strings early. "00080" still gives 80.
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (url_.default_port() == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        url_.special_ = Url::Special::file;
        // The host starts out as an empty Host and is replaced only when a base or a host in the
        // input supplies one.
        url_.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->special_ == Url::Special::file) {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // Input that starts with a drive letter discards the base path, and any other relative
            // path shortens it.
            if (!starts_with_windows_drive_letter(in_.substr(static_cast<std::size_t>(p_)))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::path;
            --p_;
          }
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->special_ == Url::Special::file) {
            url_.host_ = base_->host_;
            const std::string_view base_first = first_segment(base_->path_);
            // "/x" against a file base of "/C:/a" keeps the base's drive: the path becomes "/C:",
            // then "/C:/x".
            if (!starts_with_windows_drive_letter(in_.substr(static_cast<std::size_t>(p_))) &&
                is_normalized_windows_drive_letter(base_first)) {
              url_.path_ += '/';
              url_.path_ += base_first;
            }
          }
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first
            // segment of the path.
            state = State::path;
          } else if (buffer_.empty()) {
            url_.host_.emplace();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return std::nullopt;
            // The host "localhost" is replaced by a default Host, which is the empty host.
            if (host->text == "localhost") host.emplace();
            url_.host_ = std::move(*host);
            buffer_.clear();
            state = State::path_start;
          }
        } else {
          // Bytes are gathered one at a time without encoding; parse_host decodes and checks them.
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          // A special URL takes one leading "/" or "\" here. Any other character is read again by
          // the path state.
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p_;
        }
        break;

      case State::path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          const bool slash = is_slash(c);
          // Both ".." and "." add a "/" when they end the path, so "/a/b/." gives "/a/b/" and
          // "/a/.." gives "/".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_ += '/';
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path_ += '/';
          } else {
            // The first segment of a file path that is a drive letter gets ":" as its second
            // character, so "C|" is stored as "C:".
            if (is_file() && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_ += '/';
            url_.path_ += buffer_;
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          // The whole run up to the next delimiter at once.
          std::ptrdiff_t end = p_ + 1;
          while (end < n_) {
            const int d = at(end);
            if (d == '/' || d == '?' || d == '#' || (d == '\\' && special())) break;
            ++end;
          }
          append_percent_encoded(buffer_, in_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_)),
                                 kPathSet);
          p_ = end - 1;
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // An opaque path is encoded one byte at a time, with only the C0 control set.
          append_percent_encoded(url_.path_, static_cast<unsigned char>(c), kC0ControlSet);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          const auto from = static_cast<std::size_t>(p_);
          // The query runs to the next "#" or the end. An npos from find is limited to the input
          // size. Special URLs use the special query set.
          const auto end = std::min(in_.find('#', from), in_.size());
          append_percent_encoded(*url_.query_, in_.substr(from, end - from), special() ? kSpecialQuerySet : kQuerySet);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          // The fragment is the rest of the input, encoded in one append.
          append_percent_encoded(*url_.fragment_, in_.substr(static_cast<std::size_t>(p_)), kFragmentSet);
          p_ = n_ - 1;
        }
        break;
    }
    // The state at p_ == n_ sees kEof once, and the loop then ends.
    if (p_ >= n_) break;
    ++p_;
  }
  return std::move(url_);
}

// Exact lower-case matches are enough, because the scheme state has already lower-cased the
// buffer.
Url::Special Parser::special_of(std::string_view scheme) {
  if (scheme == "http") return Url::Special::http;
  if (scheme == "https") return Url::Special::https;
  if (scheme == "file") return Url::Special::file;
  if (scheme == "ws") return Url::Special::ws;
  if (scheme == "wss") return Url::Special::wss;
  if (scheme == "ftp") return Url::Special::ftp;
  return Url::Special::none;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  std::string storage;
  // storage lives until run() returns, which matters because the prepared view may point into it.
  return Parser(prepare_input(input, storage), base).run();
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // The base text is parsed first. If it fails, the whole parse fails before the input is read.
  auto parsed_base = parse(base);
  if (!parsed_base) return std::nullopt;
  return parse(input, &*parsed_base);
}

}  // namespace velloran::url
