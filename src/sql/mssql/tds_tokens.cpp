// The token loop: each token read by its family, the tokens the caller does
// not look at read and dropped.
#include "sql/mssql/tds_tokens.hpp"

#include "sql/mssql/tds_token_reader.hpp"

namespace velloran::tds {
namespace {

// Tokens.
enum : std::uint8_t {
  kTokAltMetadata = 0x88,
  kTokAltRow = 0xD3,
  kTokColMetadata = 0x81,
  kTokColInfo = 0xA5,
  kTokDataClassification = 0xA3,
  kTokDone = 0xFD,
  kTokDoneProc = 0xFE,
  kTokDoneInProc = 0xFF,
  kTokEnvChange = 0xE3,
  kTokError = 0xAA,
  kTokFeatureExtAck = 0xAE,
  kTokFedAuthInfo = 0xEE,
  kTokInfo = 0xAB,
  kTokLoginAck = 0xAD,
  kTokNbcRow = 0xD2,
  kTokOffset = 0x78,
  kTokOrder = 0xA9,
  kTokReturnStatus = 0x79,
  kTokReturnValue = 0xAC,
  kTokRow = 0xD1,
  kTokSessionState = 0xE4,
  kTokSspi = 0xED,
  kTokTabName = 0xA4,
};

}  // namespace

// Hands out at most `piece_` bytes per call, treating a piece of 0 as 1 so every call with bytes
// left moves forward; `last` is set on the call that empties what remains. For example, 10 bytes
// with piece 4 give 4, 4, then 2 with `last`. Once empty, `take` is 0, so each further call
// returns an empty view with `last` set.
std::expected<PayloadSource::Payload, TdsError> MemorySource::next_payload() {
  const std::size_t take = std::min(piece_ == 0 ? std::size_t{1} : piece_, bytes_.size());
  Payload p{bytes_.substr(0, take), take == bytes_.size()};
  bytes_.remove_prefix(take);
  return p;
}

// The reader wraps the source by reference, so the source must outlive the decoder; the JSON limit
// stays at kNoLimit until set_row_limits is called.
TokenDecoder::TokenDecoder(PayloadSource& source, std::uint64_t max_row_bytes)
    : reader_(std::make_unique<Reader>(source)), max_row_bytes_(max_row_bytes) {}

TokenDecoder::~TokenDecoder() = default;

// Keeps one TextDecoder per code page in `decoders_by_page_`, made on first use; columns whose
// collations share a code page share one decoder. The map owns each decoder through a unique_ptr,
// so the returned reference stays valid as more pages are added.
TextDecoder& TokenDecoder::decoder_for(const Collation& collation) {
  const unsigned page = code_page_of(collation);
  auto& slot = decoders_by_page_[page];
  if (!slot) slot = std::make_unique<TextDecoder>(page);
  return *slot;
}

// One call may consume several tokens: those the caller does not see are read or skipped and the
// loop moves on, so it returns only at a token it reports, at the end of the response, or on an
// error. The end is checked before each token byte, so a response ending cleanly between tokens
// gives Token::end.
std::expected<Token, TdsError> TokenDecoder::next() {
  Reader& r = *reader_;
  for (;;) {
    bool end = false;
    TDS_TRY_SET(end, r.at_end());
    if (end) return Token::end;
    std::uint8_t token = 0;
    TDS_TRY_SET(token, r.u8());
    switch (token) {
      case kTokColMetadata: TDS_TRY(read_metadata()); return Token::metadata;
      case kTokRow: TDS_TRY(read_row(false)); return Token::row;
      case kTokNbcRow: TDS_TRY(read_row(true)); return Token::row;
      case kTokDone:
      case kTokDoneProc:
      case kTokDoneInProc: {
        // All three DONE forms share one layout: a two-byte status, two bytes skipped, then an
        // eight-byte row count.
        done_.token = token;
        std::uint64_t v = 0;
        TDS_TRY_SET(v, r.le<2>());
        done_.status = static_cast<std::uint16_t>(v);
        TDS_TRY(r.skip(2));  // the current command
        TDS_TRY_SET(done_.row_count, r.le<8>());
        return Token::done;
      }
      case kTokError: TDS_TRY(read_message()); return Token::error;
      case kTokInfo: TDS_TRY(read_message()); return Token::info;
      case kTokEnvChange: TDS_TRY(read_env_change()); return Token::env_change;
      case kTokLoginAck: TDS_TRY(read_login_ack()); return Token::login_ack;
      // The return status is a fixed four bytes, so it is skipped without a length.
      case kTokReturnStatus: TDS_TRY(r.skip(4)); continue;
      case kTokReturnValue: TDS_TRY(read_return_value()); continue;
      case kTokOrder:
      case kTokColInfo:
      case kTokTabName:
      case kTokSspi:
      case kTokOffset: {
        // These tokens carry a two-byte length before their body, and the body is skipped whole.
        std::uint64_t length = 0;
        TDS_TRY_SET(length, r.le<2>());
        TDS_TRY(r.skip(length));
        continue;
      }
      case kTokSessionState:
      case kTokFedAuthInfo:
      case kTokDataClassification: {
        // Same as above, but with a four-byte length.
        std::uint64_t length = 0;
        TDS_TRY_SET(length, r.le<4>());
        TDS_TRY(r.skip(length));
        continue;
      }
      case kTokFeatureExtAck:
        // A list of entries, each a feature byte, a four-byte length and that many bytes, closed
        // by a feature byte of 0xFF.
        for (;;) {
          std::uint8_t feature = 0;
          TDS_TRY_SET(feature, r.u8());
          if (feature == 0xFF) break;
          std::uint64_t length = 0;
          TDS_TRY_SET(length, r.le<4>());
          TDS_TRY(r.skip(length));
        }
        continue;
      case kTokAltMetadata:
      // The decoder does not read these tokens, so it cannot find where they end, and the response
      // fails here as malformed.
      case kTokAltRow: return malformed("the server sent a COMPUTE result, which this client does not read");
      // The byte is shown as two hex digits, for example 0x12 becomes "0x12".
      default: return malformed(fmt::format("the server sent an unknown token 0x{:02X}", token));
    }
  }
}

}  // namespace velloran::tds
