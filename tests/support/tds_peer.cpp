/*
 * Implements the scripted TDS peer. An acceptor thread takes loopback connections and starts one
 * thread per connection, each running a Connection over a copy of the current script. A Connection
 * reads TDS packets and answers PRELOGIN, then runs the TLS handshake inside PRELOGIN packets over
 * OpenSSL memory BIOs and parses LOGIN7. After that it parses each request and sends the script's
 * Response framed into reply packets. Everything received is stored in sessions_ under mutex_, and
 * each change notifies changed_, which the wait_for_ calls block on. stop() shuts the sockets,
 * writes to a wake pipe that the waiting polls also watch, and joins every thread.
 */
#include "support/tds_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/loopback.hpp"
#include "support/test_certs.hpp"

namespace velloran::testing::tds {
namespace {

// Packet type bytes, taken from the first byte of the TDS header. Answers to PRELOGIN, LOGIN7 and
// requests go out as kPacketReply, while TLS handshake records go out as kPacketPrelogin.
constexpr std::uint8_t kPacketBatch = 0x01;
constexpr std::uint8_t kPacketRpc = 0x03;
constexpr std::uint8_t kPacketReply = 0x04;
constexpr std::uint8_t kPacketAttention = 0x06;
constexpr std::uint8_t kPacketLogin7 = 0x10;
constexpr std::uint8_t kPacketPrelogin = 0x12;
// Packet size for the PRELOGIN answer and the TLS handshake records, which are sent before LOGIN7
// has set packet_size_.
constexpr std::size_t kHandshakePacketSize = 4096;
// Larger messages from a client are refused; none of the tests sends one.
constexpr std::size_t kMaxMessage = 64u << 20;

// Empties OpenSSL's error queue into one string, with entries joined by "; ", so a later failure
// does not report these entries again. Returns "no detail" when the queue was empty.
std::string openssl_error() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no detail" : text;
}

// Maps the scripted Certificate to an identity. test_ca leaves the switch and gets a certificate
// issued by the shared test authority.
TlsIdentity identity_for(Certificate c) {
  switch (c) {
    case Certificate::self_signed: return self_signed_identity();
    case Certificate::wrong_host: return TestCertificateAuthority::shared().issue("DNS:other.invalid");
    case Certificate::expired: return TestCertificateAuthority::shared().issue_expired();
    case Certificate::wrong_key: return TestCertificateAuthority::shared().forge();
    case Certificate::test_ca: break;
  }
  return TestCertificateAuthority::shared().issue();
}

// Reads the offset and character count stored at offset_at and converts that span from UTF-16LE.
// The count is in characters, so the byte span is twice it: offset 94 with 5 chars covers bytes 94
// to 103. The span must start at or after the fixed part and end inside the payload, or
// out_of_range is thrown. A count of 0 returns empty without checking the offset.
std::string utf16_field(std::string_view payload, std::size_t offset_at, std::size_t fixed_end) {
  Reader in(payload.substr(offset_at, 4));
  const std::uint16_t offset = in.u16();
  const std::uint16_t chars = in.u16();
  if (chars == 0) return {};
  if (offset < fixed_end || std::size_t{offset} + std::size_t{chars} * 2 > payload.size()) {
    throw std::out_of_range("LOGIN7 field outside the record");
  }
  return from_utf16le(payload.substr(offset, std::size_t{chars} * 2));
}

// Reads the fixed 94-byte part in wire order, then each variable field through its offset/count
// pair at a fixed position; raw keeps the whole payload. An out_of_range thrown here leaves
// serve() and is recorded by Connection::run as the session's error.
LoginRecord parse_login7(std::string_view payload) {
  constexpr std::size_t kFixed = 94;
  if (payload.size() < kFixed) throw std::out_of_range("LOGIN7 shorter than its fixed part");
  LoginRecord r;
  r.raw = std::string(payload);
  Reader in(payload);
  (void)in.u32();  // length
  r.tds_version = in.u32();
  r.packet_size = in.u32();
  r.client_program_version = in.u32();
  r.client_pid = in.u32();
  (void)in.u32();  // connection id
  r.option_flags1 = in.u8();
  r.option_flags2 = in.u8();
  r.type_flags = in.u8();
  r.option_flags3 = in.u8();
  r.time_zone = static_cast<std::int32_t>(in.u32());
  r.lcid = in.u32();
  r.host_name = utf16_field(payload, 36, kFixed);
  r.user_name = utf16_field(payload, 40, kFixed);
  {
    // The password pair is read by hand because its bytes must be decoded before the UTF-16
    // conversion.
    Reader p(payload.substr(44, 4));
    const std::uint16_t offset = p.u16();
    const std::uint16_t chars = p.u16();
    if (std::size_t{offset} + std::size_t{chars} * 2 > payload.size()) {
      throw std::out_of_range("LOGIN7 password outside the record");
    }
    std::string bytes(payload.substr(offset, std::size_t{chars} * 2));
    // Each byte is XORed with 0xA5 and then has its nibbles swapped, which reverses the client's
    // scrambling. For example, wire byte 0xB3 XOR 0xA5 gives 0x16, which swaps to 0x61.
    for (char& c : bytes) {
      auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ 0xA5);
      c = static_cast<char>(static_cast<std::uint8_t>((b << 4) | (b >> 4)));
    }
    r.password = from_utf16le(bytes);
  }
  r.app_name = utf16_field(payload, 48, kFixed);
  r.server_name = utf16_field(payload, 52, kFixed);
  r.library_name = utf16_field(payload, 60, kFixed);
  r.language = utf16_field(payload, 64, kFixed);
  r.database = utf16_field(payload, 68, kFixed);
  // client_id keeps the six bytes at 72 undecoded. A nonzero SSPI length at 80 marks SSPI data as
  // present.
  r.client_id = std::string(payload.substr(72, 6));
  Reader sspi(payload.substr(80, 2));
  r.has_sspi = sspi.u16() != 0;
  return r;
}

// Walks the option table until the 0xFF terminator. Each entry is a token byte, then a big-endian
// offset and length into the payload. Recognised options fill the record: instance is cut at its
// first NUL, and encryption and MARS come from their first byte. Unknown tokens are skipped, and
// an option reaching past the payload throws.
PreloginRecord parse_prelogin(std::string_view payload) {
  PreloginRecord r;
  r.raw = std::string(payload);
  Reader in(payload);
  for (;;) {
    const std::uint8_t token = in.u8();
    if (token == 0xFF) break;
    const std::uint16_t offset = in.u16_be();
    const std::uint16_t length = in.u16_be();
    if (std::size_t{offset} + length > payload.size()) throw std::out_of_range("PRELOGIN option outside the message");
    const std::string_view data = payload.substr(offset, length);
    switch (token) {
      case 0x00: r.version = std::string(data); break;
      case 0x01:
        if (!data.empty()) r.encryption = static_cast<std::uint8_t>(data[0]);
        break;
      case 0x02: r.instance = std::string(data.substr(0, data.find('\0'))); break;
      case 0x04:
        if (!data.empty()) r.mars = static_cast<std::uint8_t>(data[0]);
        break;
      default: break;
    }
  }
  return r;
}

// Builds the reply in the layout parse_prelogin reads: 5-byte entries (token, big-endian offset,
// big-endian length) ended by 0xFF, then the option data in the same order. With five options the
// table is 5*5+1 = 26 bytes. So the version data starts at 26, encryption at 32, and the next
// three options at 33, 34 and 34, because the empty option adds no bytes.
std::string prelogin_answer(std::uint8_t encryption) {
  struct Option {
    std::uint8_t token;
    std::string data;
  };
  const std::vector<Option> options = {
      {0x00, std::string("\x10\x00\x03\xE8\x00\x00", 6)},  // 16.0.1000.0
      {0x01, std::string(1, static_cast<char>(encryption))},
      {0x02, std::string(1, '\0')},
      {0x03, {}},
      {0x04, std::string(1, '\0')},
  };
  std::string head;
  std::string body;
  const std::size_t start = options.size() * 5 + 1;
  for (const Option& o : options) {
    put_u8(head, o.token);
    const std::size_t offset = start + body.size();
    head += static_cast<char>(offset >> 8);
    head += static_cast<char>(offset & 0xFF);
    head += static_cast<char>(o.data.size() >> 8);
    head += static_cast<char>(o.data.size() & 0xFF);
    body += o.data;
  }
  put_u8(head, 0xFF);
  return head + body;
}

// A name length of 0xFFFF means a numeric procedure id follows in place of a UTF-16 name. Each
// parameter is a name, status, type info and value. p.raw slices those bytes out of r.raw by
// position, which works because the Reader given by parse_request runs over r.raw itself.
void parse_rpc(Request& r, Reader& in) {
  const std::uint16_t name_length = in.u16();
  if (name_length == 0xFFFF) {
    r.proc_id = in.u16();
  } else {
    r.proc_name = from_utf16le(in.take(std::size_t{name_length} * 2));
  }
  r.option_flags = in.u16();
  const std::string_view all = r.raw;
  while (!in.done()) {
    const std::uint8_t next = in.peek();
    if (next == 0x80 || next == 0xFF || next == 0xFE) break;  // a further RPC of the batch
    const std::size_t start = in.pos();
    Param p;
    p.name = in.b_varchar();
    p.status = in.u8();
    p.type = read_type_info(in);
    const ReadValue v = read_value(in, p.type);
    p.null = v.null;
    p.data = v.data;
    p.raw = std::string(all.substr(start, in.pos() - start));
    r.params.push_back(std::move(p));
  }
}

// Classifies the message by packet type; only batches and RPCs are parsed further. Both start with
// ALL_HEADERS, whose first u32 counts its own 4 bytes, so a total of 22 leaves 18 bytes to skip. A
// parse failure is kept in parse_error rather than thrown, so the request is still recorded and
// answered.
Request parse_request(std::uint8_t type, std::string payload) {
  Request r;
  r.packet_type = type;
  r.raw = std::move(payload);
  r.kind = type == kPacketBatch       ? Request::Kind::sql_batch
           : type == kPacketRpc       ? Request::Kind::rpc
           : type == kPacketAttention ? Request::Kind::attention
                                      : Request::Kind::other;
  if (r.kind != Request::Kind::sql_batch && r.kind != Request::Kind::rpc) return r;
  try {
    Reader in(r.raw);
    const std::uint32_t total = in.u32();
    if (total < 4 || total > r.raw.size()) throw std::out_of_range("ALL_HEADERS length outside the message");
    r.all_headers = r.raw.substr(0, total);
    (void)in.take(total - 4);
    if (r.kind == Request::Kind::sql_batch) {
      // A batch's remaining payload is its SQL text in UTF-16LE.
      r.sql = from_utf16le(in.take(in.left()));
    } else {
      parse_rpc(r, in);
    }
  } catch (const std::exception& e) {
    r.parse_error = e.what();
  }
  return r;
}

}  // namespace

// ---- recorded parameters ----

std::string Param::text() const {
  // The four UTF-16 types are converted to UTF-8; every other type returns data unchanged.
  const std::uint8_t t = type.token;
  if (t == kNVarChar || t == kNChar || t == kNText || t == kXml) return from_utf16le(data);
  return data;
}

// Assembles up to eight little-endian bytes, then sign-extends a shorter value whose top byte has
// its high bit set. A single byte 0xFE gives 0xFE, ones then fill bits 8 and up, and the result is
// -2. Empty data gives 0, and a bit byte 0x01 stays 1.
std::int64_t Param::integer() const {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < data.size() && i < 8; ++i)
    v |= std::uint64_t{static_cast<std::uint8_t>(data[i])} << (8 * i);
  if (!data.empty() && data.size() < 8 && (static_cast<std::uint8_t>(data.back()) & 0x80) != 0) {
    v |= ~std::uint64_t{0} << (8 * data.size());
  }
  return static_cast<std::int64_t>(v);
}

// Four bytes are copied into a float and eight into a double, in host byte order. Any other size,
// including a null's empty data, gives 0.
double Param::number() const {
  if (data.size() == 4) {
    float f;
    std::memcpy(&f, data.data(), 4);
    return f;
  }
  double d = 0;
  if (data.size() == 8) std::memcpy(&d, data.data(), 8);
  return d;
}

// sized() divides the byte length by the character width, so nvarchar with length 8000 reads
// "nvarchar(4000)"; a length of 0xFFFF gives the max form.
std::string Param::type_name() const {
  const auto sized = [&](const char* name, std::uint32_t divisor) {
    if (type.length == 0xFFFF) return std::string(name) + "(max)";
    return std::string(name) + "(" + std::to_string(type.length / divisor) + ")";
  };
  switch (type.token) {
    case kNVarChar: return sized("nvarchar", 2);
    case kNChar: return sized("nchar", 2);
    case kBigVarChar: return sized("varchar", 1);
    case kBigChar: return sized("char", 1);
    case kBigVarBinary: return sized("varbinary", 1);
    case kBigBinary: return sized("binary", 1);
    case kNText: return "ntext";
    case kText: return "text";
    case kImage: return "image";
    case kBitN:
    case kBit: return "bit";
    case kInt1: return "tinyint";
    case kInt2: return "smallint";
    case kInt4: return "int";
    case kInt8: return "bigint";
    case kIntN:
      // An IntN length other than 1, 2 or 4 is named bigint.
      return type.length == 1 ? "tinyint" : type.length == 2 ? "smallint" : type.length == 4 ? "int" : "bigint";
    case kFloat8: return "float";
    case kFloat4: return "real";
    case kFloatN: return type.length == 4 ? "real" : "float";
    case kDecimalN:
    case kNumericN:
      return std::string(type.token == kDecimalN ? "decimal" : "numeric") + "(" + std::to_string(type.precision) + "," +
             std::to_string(type.scale) + ")";
    case kGuid: return "uniqueidentifier";
    case kDateN: return "date";
    case kTimeN: return "time(" + std::to_string(type.scale) + ")";
    case kDatetime2N: return "datetime2(" + std::to_string(type.scale) + ")";
    case kDatetimeOffsetN: return "datetimeoffset(" + std::to_string(type.scale) + ")";
    case kDatetimeN: return type.length == 4 ? "smalldatetime" : "datetime";
    case kMoneyN: return type.length == 4 ? "smallmoney" : "money";
    default: return "type 0x" + std::to_string(type.token);
  }
}

// ---- responses ----

Response Response::silence() {
  Response r;
  r.end = End::silent;
  r.cut_after = 0;
  return r;
}

// respond() frames the first n bytes without end-of-message. A cut at or past the token length
// sends the tokens whole, with end-of-message, before closing.
Response Response::cut(const Tokens& tokens, std::size_t n) {
  Response r(tokens);
  r.cut_after = n;
  r.end = End::close;
  return r;
}

// With wire set, respond() writes these bytes straight to the socket, skipping framing and TLS,
// then ends as `end` says.
Response Response::wire_bytes(std::string bytes, End end) {
  Response r;
  r.wire = std::move(bytes);
  r.end = end;
  return r;
}

// ---- one connection ----

class TdsPeer::Connection {
 public:
  // Serves one accepted socket on its own thread with its own copy of the script. It reaches
  // shared state only through peer_.update or under peer_.mutex_, and finds its session by index_
  // because sessions_ may reallocate while it runs.
  Connection(TdsPeer& peer, int fd, std::size_t index, Script script)
      : peer_(peer), fd_(fd), index_(index), script_(std::move(script)) {}
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  // An exception from parsing or OpenSSL setup ends the connection with its message recorded.
  // TdsPeer::serve closes the socket afterwards.
  void run() {
    try {
      serve();
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

 private:
  struct Packet {
    std::uint8_t type = 0;
    std::uint8_t status = 0;
    std::string payload;
  };

  // Keeps only the first reason, so a later failure does not hide the original cause.
  void fail(std::string why) {
    peer_.update(index_, [&](Session& s) {
      if (s.error.empty()) s.error = std::move(why);
    });
  }

  void note_closed() {
    peer_.update(index_, [](Session& s) { s.client_closed = true; });
  }

  // Waits until the socket has something; false when the peer stops.
  bool wait_readable() {
    // Polls the socket together with the wake pipe. stop() writes one byte that nothing reads, so
    // the pipe stays readable for every waiting connection. Any event on the pipe counts as a
    // stop, even when the socket also has data.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {peer_.wake_[0], POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0) return false;
      return true;
    }
  }

  // Reads what the socket has; false at the end (the client closed) or on stop.
  bool recv_some(std::string& out) {
    if (!wait_readable()) return false;
    char buf[65536];
    // A return of 0 means the client closed; an error is treated the same way.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      note_closed();
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // More plain bytes into in_: decrypted when TLS runs.
  bool fill() {
    if (!tls_active_) return recv_some(in_);
    // The SSL object reads from a memory BIO, so WANT_READ means it needs more ciphertext. The
    // loop receives raw bytes, writes them into the read BIO and retries SSL_read, returning once
    // some plaintext arrives.
    for (;;) {
      char buf[16384];
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        note_closed();
        return false;
      }
      if (e != SSL_ERROR_WANT_READ) {
        fail("TLS read: " + openssl_error());
        return false;
      }
      std::string raw;
      if (!recv_some(raw)) return false;
      BIO_write(SSL_get_rbio(ssl_), raw.data(), static_cast<int>(raw.size()));
    }
  }

  // Loops because send may write only part. MSG_NOSIGNAL turns a closed client into an error,
  // recorded as client_closed, instead of SIGPIPE.
  bool send_raw(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        note_closed();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Moves all ciphertext OpenSSL has queued in the write BIO onto the socket; a BIO_read result of
  // 0 or less means the BIO is empty.
  bool drain_tls() {
    BIO* out = SSL_get_wbio(ssl_);
    char buf[65536];
    for (;;) {
      const int n = BIO_read(out, buf, sizeof buf);
      if (n <= 0) return true;
      if (!send_raw(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    }
  }

  bool send(std::string_view data) {
    if (!tls_active_) return send_raw(data);
    // Plaintext goes through SSL_write in pieces of at most 64 KiB, and each piece's records are
    // drained to the socket before the next is written.
    while (!data.empty()) {
      const std::size_t piece = std::min<std::size_t>(data.size(), 65536);
      if (SSL_write(ssl_, data.data(), static_cast<int>(piece)) <= 0) {
        fail("TLS write: " + openssl_error());
        return false;
      }
      if (!drain_tls()) return false;
      data.remove_prefix(piece);
    }
    return true;
  }

  // Waits for the 8-byte header, whose bytes 2 and 3 hold the big-endian length including the
  // header: 0x00 0x10 means 16 bytes with 8 of payload. Bytes past that length stay in in_ for the
  // next call. A length under 8 cannot hold its header and ends the connection.
  std::optional<Packet> read_packet() {
    while (in_.size() < 8) {
      if (!fill()) return std::nullopt;
    }
    const std::size_t length = (static_cast<std::uint8_t>(in_[2]) << 8) | static_cast<std::uint8_t>(in_[3]);
    if (length < 8) {
      fail("packet length below its header");
      return std::nullopt;
    }
    while (in_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    Packet p;
    p.type = static_cast<std::uint8_t>(in_[0]);
    p.status = static_cast<std::uint8_t>(in_[1]);
    p.payload = in_.substr(8, length - 8);
    in_.erase(0, length);
    return p;
  }

  // Packets up to the one marked end-of-message, joined.
  std::optional<Packet> read_message() {
    // Joins payloads until a packet has status bit 0x01, the end of the message. The type comes
    // from the first packet. Going over kMaxMessage ends the connection.
    Packet whole;
    for (bool first = true;; first = false) {
      auto p = read_packet();
      if (!p) return std::nullopt;
      if (first) whole.type = p->type;
      whole.payload += p->payload;
      if (whole.payload.size() > kMaxMessage) {
        fail("message larger than the peer reads");
        return std::nullopt;
      }
      if ((p->status & 0x01) != 0) return whole;
    }
  }

  // The packets of one message of `type`, each at most `packet_size` long.
  std::string frame(std::uint8_t type, std::string_view payload, std::size_t packet_size, bool end_of_message) {
    // room is the payload per packet, at least 1 because packet_size is raised to 9. With
    // packet_size 512, a 1000-byte payload becomes packets carrying 504 and 496 bytes (lengths 512
    // and 504), with end-of-message only on the second. The do-while still yields one header-only
    // packet for an empty payload.
    const std::size_t room = std::max<std::size_t>(packet_size, 9) - 8;
    std::string out;
    out.reserve(payload.size() + (payload.size() / room + 1) * 8);
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(room, payload.size() - at);
      const bool last = at + n == payload.size();
      const std::size_t length = n + 8;
      out += static_cast<char>(type);
      out += static_cast<char>(last && end_of_message ? 0x01 : 0x00);
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length & 0xFF);
      // Bytes 4 and 5 carry 51 plus the session index, byte 6 a packet id that wraps at 256, and
      // byte 7 zero.
      const std::size_t spid = 51 + index_;
      out += static_cast<char>((spid >> 8) & 0xFF);
      out += static_cast<char>(spid & 0xFF);
      out += static_cast<char>(packet_id_++);
      out += '\0';
      out.append(payload.substr(at, n));
      at += n;
    } while (at < payload.size());
    return out;
  }

  // Sleeps by polling only the wake pipe. poll returns 0 when the delay ran out, so true means the
  // wait finished and false means a stop (or a poll failure).
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    pollfd fds[1] = {{peer_.wake_[0], POLLIN, 0}};
    return ::poll(fds, 1, static_cast<int>(d.count())) == 0;
  }

  // Stays until the client closes or the peer stops, discarding input.
  void wait_for_close() {
    // recv_some returns false when the client closes or the peer stops, which ends the loop.
    std::string sink;
    while (recv_some(sink)) sink.clear();
  }

  // Runs the server side of TLS over memory BIOs so its records can travel inside PRELOGIN
  // packets. Each round drives SSL_do_handshake and frames any output as one PRELOGIN message.
  // Unless the handshake is finished, it then reads one client packet and feeds that payload to
  // the read BIO. tls_active_ is still false here, so read_packet reads plain socket bytes.
  bool tls_handshake() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) throw std::runtime_error("SSL_CTX_new");
    SSL_CTX_set_max_proto_version(ctx_, script_.max_tls_version);
    // No session tickets: under TLS 1.3 they would follow the handshake
    // outside any PRELOGIN packet, where a client does not expect them.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx_, 0);
    identity_for(script_.certificate).use_in(ctx_);
    ssl_ = SSL_new(ctx_);
    // Memory BIOs on both sides; SSL_set_bio hands them to the SSL object, and SSL_free in the
    // destructor releases them.
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string out;
      char buf[16384];
      for (int n; (n = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
      // Output is sent before the result is checked, so the final flight reaches the client even
      // in the round where the handshake completes.
      if (!out.empty() && !send_raw(frame(kPacketPrelogin, out, kHandshakePacketSize, true))) return false;
      if (r == 1) break;
      if (e != SSL_ERROR_WANT_READ) {
        fail("TLS handshake: " + openssl_error());
        return false;
      }
      auto p = read_packet();
      if (!p) return false;
      if (p->type != kPacketPrelogin) {
        fail("a packet of type " + std::to_string(p->type) + " during the TLS handshake");
        return false;
      }
      BIO_write(SSL_get_rbio(ssl_), p->payload.data(), static_cast<int>(p->payload.size()));
    }
    // Bytes that came after the handshake are TLS records already.
    if (!in_.empty()) {
      BIO_write(SSL_get_rbio(ssl_), in_.data(), static_cast<int>(in_.size()));
      in_.clear();
    }
    // From here on, fill() and send() go through the SSL object.
    tls_active_ = true;
    const std::string version = SSL_get_version(ssl_);
    peer_.update(index_, [&](Session& s) {
      s.tls = true;
      s.tls_version = version;
    });
    return true;
  }

  // A scripted token string replaces the whole answer. A refusal is error 18456 followed by a DONE
  // with its error bit set. Accepting sends the database, collation and language changes and
  // LOGINACK. It then adds either a routing change or a packet size change from packet_size_, with
  // the client's requested size as the old value.
  std::string login_answer(const LoginRecord& login) {
    const LoginReply& l = script_.login;
    if (l.tokens) return *l.tokens;
    Tokens t;
    if (l.kind == LoginReply::Kind::refuse) {
      t.error(18456, "Login failed for user '" + login.user_name + "'.", 14, 1).done(kDoneError);
      return t.bytes();
    }
    t.env_database(l.database, "master")
        .info(5701, "Changed database context to '" + l.database + "'.", 0, 2)
        .env_collation(l.collation)
        .env_language("us_english")
        .info(5703, "Changed language setting to us_english.", 0, 1)
        .login_ack();
    if (l.kind == LoginReply::Kind::route) {
      t.env_routing(l.route_host, l.route_port);
    } else {
      t.env_packet_size(static_cast<std::uint32_t>(packet_size_), login.packet_size);
    }
    t.done();
    return t.bytes();
  }

  bool respond(const Response& r) {
    if (!pause(r.delay)) return false;
    if (r.wire) {
      if (!send_raw(*r.wire)) return false;
    } else {
      // A cut at 0 of no tokens (silence()) sends nothing at all.
      const bool whole = !r.cut_after || (*r.cut_after >= r.tokens.size() && !r.tokens.empty());
      // Worked cases: with cut_after unset, everything goes out with end-of-message. With
      // cut_after 10 of 30 bytes, 10 bytes go out without it. With cut_after 0, nothing is sent,
      // because part is empty and whole is false.
      const std::string_view part = whole ? std::string_view(r.tokens)
                                          : std::string_view(r.tokens).substr(0, *r.cut_after);
      // Empty tokens with no cut still go out as one header-only packet with end-of-message.
      if (!part.empty() || whole) {
        if (!send(frame(kPacketReply, part, r.packet_size.value_or(packet_size_), whole))) return false;
      }
    }
    // A false return makes serve() stop, so the socket is closed by TdsPeer::serve.
    switch (r.end) {
      case Response::End::complete: return true;
      case Response::End::silent: wait_for_close(); return false;
      case Response::End::close: return false;
    }
    return false;
  }

  // Follows the fixed TDS order: PRELOGIN, optional TLS, LOGIN7, then requests until the client
  // leaves or a response ends the talk. Each stage is recorded in the session before any scripted
  // fault applies, so tests can inspect what arrived.
  void serve() {
    // PRELOGIN
    auto first = read_message();
    if (!first) return;
    if (first->type != kPacketPrelogin) {
      fail("the first message is not PRELOGIN");
      return;
    }
    const PreloginRecord prelogin = parse_prelogin(first->payload);
    peer_.update(index_, [&](Session& s) { s.prelogin = prelogin; });
    if (script_.prelogin == Script::Prelogin::silent) return wait_for_close();
    if (script_.prelogin == Script::Prelogin::close) return;

    // The decision uses the script's own encryption byte, not the announced one, and the client's
    // byte, taken as 0 when the client sent no encryption option.
    const auto server = static_cast<std::uint8_t>(script_.encryption);
    const std::uint8_t client = prelogin.encryption.value_or(0);
    // A scripted payload replaces the generated answer; announced_encryption only changes the byte
    // inside the generated one.
    if (!send_raw(
            frame(kPacketReply,
                  script_.prelogin_answer.value_or(prelogin_answer(script_.announced_encryption.value_or(server))),
                  kHandshakePacketSize, true))) {
      return;
    }
    // Reads one packet, the start of the client's handshake, then ends without answering it.
    if (script_.prelogin == Script::Prelogin::close_in_tls) {
      (void)read_packet();
      return;
    }
    bool tls = true;
    bool login_only = false;
    // Either side at 2 means no TLS. The talk ends only when the client said 2 and the server 1 or
    // 3. Both at 0 means TLS for the login only. Every other pair, for example server 1 with
    // client 0, runs TLS for the whole connection.
    if (server == 2 || client == 2) {
      tls = false;
      // A server that demands encryption ends the talk with a client that cannot encrypt.
      if (client == 2 && server != 0 && server != 2) return;
    } else if (server == 0 && client == 0) {
      login_only = true;
    }
    if (tls && !tls_handshake()) return;
    if (login_only) peer_.update(index_, [](Session& s) { s.login_only_tls = true; });

    // LOGIN7
    auto login_message = read_message();
    if (!login_message) return;
    if (login_message->type != kPacketLogin7) {
      fail("expected LOGIN7, got packet type " + std::to_string(login_message->type));
      return;
    }
    const LoginRecord login = parse_login7(login_message->payload);
    // A scripted size wins; otherwise the client's size is clamped to 512..32767, so 100 becomes
    // 512 and 4096 stays 4096. It must be set before login_answer, which announces it.
    packet_size_ = script_.login.packet_size != 0 ? script_.login.packet_size
                                                  : std::clamp<std::size_t>(login.packet_size, 512, 32767);
    {
      // Written under the lock directly, not through update(), so that logins_ rises together with
      // the record that wait_for_logins callers then read.
      std::lock_guard lock(peer_.mutex_);
      peer_.sessions_[index_].login = login;
      ++peer_.logins_;
    }
    peer_.changed_.notify_all();
    // With login-only encryption, everything after LOGIN7, including the login answer, goes out in
    // plain.
    if (login_only) tls_active_ = false;
    switch (script_.login.kind) {
      case LoginReply::Kind::silent: return wait_for_close();
      case LoginReply::Kind::close: return;
      default: break;
    }
    if (!send(frame(kPacketReply, login_answer(login), packet_size_, true))) return;
    // After refuse or route the peer waits for the client to leave. A scripted token answer
    // instead goes on to requests, whatever kind is set.
    if (script_.login.kind != LoginReply::Kind::accept && !script_.login.tokens) return wait_for_close();

    // Requests
    for (;;) {
      auto message = read_message();
      if (!message) return;
      Request request = parse_request(message->type, std::move(message->payload));
      {
        // request_order_ and request_slot_ keep each request's session and position, so requests()
        // can list all sessions' requests in arrival order.
        std::lock_guard lock(peer_.mutex_);
        peer_.request_order_.push_back(index_);
        peer_.request_slot_.push_back(peer_.sessions_[index_].requests.size());
        peer_.sessions_[index_].requests.push_back(request);
      }
      peer_.changed_.notify_all();
      Response response;
      // An attention always gets a DONE with the attention bit, without calling on_request.
      if (request.kind == Request::Kind::attention) {
        response = Tokens().done(kDoneAttention);
      } else if (script_.on_request) {
        response = script_.on_request(request);
      } else {
        // Without a handler, an RPC gets end_rpc() and anything else a bare DONE.
        response = request.kind == Request::Kind::rpc ? Tokens().end_rpc() : Tokens().done();
      }
      if (!respond(response)) return;
    }
  }

  TdsPeer& peer_;
  int fd_;
  std::size_t index_;
  Script script_;
  // Created in tls_handshake only when TLS runs; the destructor frees whichever exists.
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_active_ = false;
  // Bytes received but not yet consumed as packets; under TLS it holds decrypted data, apart from
  // what tls_handshake moves into the read BIO.
  std::string in_;
  // 4096 until LOGIN7 sets it from the script or the client.
  std::size_t packet_size_ = 4096;
  // Counts every packet framed on this connection, handshake packets included.
  std::uint8_t packet_id_ = 1;
};

// ---- the peer ----

TdsPeer::TdsPeer(Script script) : script_(std::move(script)) {
  // The wake pipe is made before the accept thread starts, because accept_loop polls it. If listen
  // or pipe2 fails, the listener is closed and construction throws.
  const LoopbackSocket socket = bind_loopback();
  listener_ = socket.fd;
  port_ = socket.port;
  if (::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error("TDS peer: listen");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

TdsPeer::~TdsPeer() { stop(); }

std::string TdsPeer::ca_pem() { return TestCertificateAuthority::shared().certificate_pem(); }

// Applies only to connections accepted afterwards, since each copies the script when it starts.
void TdsPeer::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// Applies f to one session under the lock and notifies after releasing it, waking any wait_for_
// call.
template <typename F>
void TdsPeer::update(std::size_t index, F&& f) {
  {
    std::lock_guard lock(mutex_);
    f(sessions_[index]);
  }
  changed_.notify_all();
}

std::vector<Session> TdsPeer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

// Copies each request out of its session in the recorded arrival order.
std::vector<Request> TdsPeer::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (std::size_t i = 0; i < request_order_.size(); ++i) {
    out.push_back(sessions_[request_order_[i]].requests[request_slot_[i]]);
  }
  return out;
}

// The count is rechecked under the lock on each notification; false means the timeout passed
// first.
bool TdsPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return request_order_.size() >= n; });
}

bool TdsPeer::wait_for_logins(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return logins_ >= n; });
}

bool TdsPeer::wait_for_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

// Waits on the listener and the wake pipe; a byte on the pipe ends the loop, and a failed accept
// is skipped.
void TdsPeer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // TCP_NODELAY lets small packets, such as cut responses, leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // stopping_ is read under the same lock stop() sets it under, so no thread is added once
    // stop() may be joining connections_.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The session slot exists before the thread starts, so the new connection's update() calls
    // always find their index.
    const std::size_t index = sessions_.size();
    sessions_.emplace_back();
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

// Runs the Connection in its own scope, so its SSL objects are freed before the socket closes. The
// fd leaves open_fds_ under the same lock as the close, so stop() never shuts down a descriptor
// number that is reused after the close.
void TdsPeer::serve(int fd, std::size_t index) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  {
    Connection connection(*this, fd, index, std::move(script));
    connection.run();
  }
  {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
    ++ended_;
  }
  changed_.notify_all();
}

// Shuts down every open socket so blocked reads end, then writes the wake byte for the polls. The
// acceptor is joined before the connections so the list no longer grows. A second call returns at
// once because stopping_ stays set.
void TdsPeer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) {
    if (t.joinable()) t.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  listener_ = wake_[0] = wake_[1] = -1;
}

}  // namespace velloran::testing::tds
